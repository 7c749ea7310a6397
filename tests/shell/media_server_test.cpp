/*
 * Starts a real media server on the loopback address and talks to it with an HTTP client. The
 * fixture writes sample files and keeps a set of admitted paths, which the server consults through
 * a callback. Tests turn a file into a request path with the server's own URL builder, then check
 * status, headers and bytes. A file created inside a test has to be added to the set before it is
 * requested.
 */
#include <gtest/gtest.h>

#include <set>

#include <httplib.h>

#include "base/paths.hpp"
#include "shell/media_server.hpp"
#include "support/test_support.hpp"

namespace lumora::media_server {
namespace {
namespace fs = std::filesystem;

// The low byte of i * 7 repeats every 256 bytes, so i / 509 is added to make later blocks differ.
// Byte 0 is 0, while byte 512 is 1, so data read from a wrong block offset shows up.
std::string pattern(std::size_t n) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i)
        s[i] = static_cast<char>((i * 7 + i / 509) & 0xFF);
    return s;
}

// Members are destroyed in reverse order: the client and server go before the set that the
// callback reads, and the temporary home goes last.
struct MediaServerTest : ::testing::Test {
    test::TempHome home;
    fs::path lib = home.path() / "Movies dir";
    std::set<fs::path> known;
    std::unique_ptr<MediaServer> server;
    std::unique_ptr<httplib::Client> client;

    void SetUp() override {
        // The space and the accented letter need percent-encoding, so each request for this clip
        // also tests that round trip.
        test::write_file(lib / "clip é.mp4", pattern(3000));
        test::write_file(lib / "secret.txt", "no");
        test::write_file(paths::app_data_dir() / "vuverodiv.db", "SQLite format 3");
        // The lookup compares whole paths, so the canonical form is stored. fs::canonical throws
        // for a missing file, hence the writes come first.
        known.insert(fs::canonical(lib / "clip é.mp4"));
        // Known to the library as well: only the server's own rule keeps the database out.
        known.insert(fs::canonical(paths::app_data_dir() / "vuverodiv.db"));
        server =
            std::make_unique<MediaServer>([this](const fs::path &p) { return known.count(p) > 0; });
        client = std::make_unique<httplib::Client>("127.0.0.1", server->port());
        client->set_read_timeout(10, 0);
    }

    // The request path of a URL the server handed out.
    std::string path_of(const fs::path &file) {
        return server->url_for(file).substr(server->origin().size());
    }
};

TEST_F(MediaServerTest, AnswersRangesLikeTheScheme) {
    EXPECT_EQ(server->origin(), "http://127.0.0.1:" + std::to_string(server->port()));
    // Both ends of a byte range are inclusive: 100 to 1099 is 1000 bytes.
    auto r = client->Get(path_of(lib / "clip é.mp4"), {{"Range", "bytes=100-1099"}});
    ASSERT_TRUE(r) << httplib::to_string(r.error());
    EXPECT_EQ(r->status, 206);
    EXPECT_EQ(r->get_header_value("Content-Range"), "bytes 100-1099/3000");
    EXPECT_EQ(r->get_header_value("Content-Type"), "video/mp4");
    EXPECT_EQ(r->get_header_value("Accept-Ranges"), "bytes");
    EXPECT_EQ(r->get_header_value("Content-Length"), "1000");
    EXPECT_EQ(r->body, pattern(3000).substr(100, 1000));

    // Without a Range header the reply is still 206, covering the whole file, not 200.
    auto none = client->Get(path_of(lib / "clip é.mp4"));
    ASSERT_TRUE(none);
    EXPECT_EQ(none->status, 206);
    EXPECT_EQ(none->get_header_value("Content-Range"), "bytes 0-2999/3000");
    EXPECT_EQ(none->body, pattern(3000));

    // Several ranges in one request are refused, and the reply gives the size with a star in place
    // of a range.
    auto multi = client->Get(path_of(lib / "clip é.mp4"), {{"Range", "bytes=0-1,4-5"}});
    ASSERT_TRUE(multi);
    EXPECT_EQ(multi->status, 416);
    EXPECT_EQ(multi->get_header_value("Content-Range"), "bytes */3000");

    auto head = client->Head(path_of(lib / "clip é.mp4"), {{"Range", "bytes=0-9"}});
    ASSERT_TRUE(head);
    EXPECT_EQ(head->status, 206);
    EXPECT_EQ(head->get_header_value("Content-Length"), "10");
    EXPECT_TRUE(head->body.empty());
}

TEST_F(MediaServerTest, RefusesWithoutTheTokenAndUnadmittedFiles) {
    const std::string good = path_of(lib / "clip é.mp4");
    // The token is the 64 characters after the origin and a slash; what follows it in a file URL
    // is kept as file_part.
    const std::string token = server->base_url().substr(server->origin().size() + 1, 64);
    const std::string file_part = good.substr(1 + token.size());
    std::string wrong_token = token;
    // Changes the first character whatever it was and keeps the length, so the token is wrong by
    // value alone.
    wrong_token[0] = wrong_token[0] == 'a' ? 'b' : 'a';

    struct Case {
        std::string path;
        int status;
    };
    // The missing file is not in the admitted set either, yet it expects 404 rather than 403. The
    // last row shows that the unaltered URL works, so the refusals come from what each row
    // changes.
    const Case cases[] = {
        {file_part, 403},                                       // no token
        {"/" + wrong_token + file_part, 403},                   // another token
        {"/" + token.substr(0, 63) + file_part, 403},           // a prefix of it
        {"/" + token + "x" + file_part, 403},                   // token glued to more
        {path_of(lib / "secret.txt"), 403},                     // not a library file
        {path_of(paths::app_data_dir() / "vuverodiv.db"), 403}, // the database
        {path_of(lib / "missing.mp4"), 404},
        {good, 206},
    };
    for (const auto &c : cases) {
        auto r = client->Get(c.path);
        ASSERT_TRUE(r) << c.path;
        EXPECT_EQ(r->status, c.status) << c.path;
        if (c.status == 403)
            EXPECT_EQ(r->body, "Forbidden") << c.path;
    }
    // The URL is the one that just gave 206, so the method alone causes the 405.
    auto post = client->Post(good, "x", "text/plain");
    ASSERT_TRUE(post);
    EXPECT_EQ(post->status, 405);
    // Two servers never share a token.
    MediaServer other([](const fs::path &) { return true; });
    // The origins are cut off because they contain the port; different ports would make the
    // comparison pass even with equal tokens.
    EXPECT_NE(other.base_url().substr(other.origin().size()),
              server->base_url().substr(server->origin().size()));
}

TEST_F(MediaServerTest, StreamsOpenRangesToTheEnd) {
    // That is 6291461 bytes, so the open range below ends at 6291460. The five extra bytes leave a
    // partial block at the end.
    const std::size_t size = 6 * 1024 * 1024 + 5;
    const std::string content = pattern(size);
    test::write_file(lib / "big.webm", content);
    known.insert(fs::canonical(lib / "big.webm"));

    auto open = client->Get(path_of(lib / "big.webm"), {{"Range", "bytes=4000000-"}});
    ASSERT_TRUE(open);
    EXPECT_EQ(open->status, 206);
    EXPECT_EQ(open->get_header_value("Content-Range"),
              "bytes 4000000-" + std::to_string(size - 1) + "/" + std::to_string(size));
    // A plain comparison inside EXPECT_TRUE keeps megabytes of binary data out of the failure
    // message.
    EXPECT_TRUE(open->body == content.substr(4000000));

    auto whole =
        client->Get(path_of(lib / "big.webm"), {{"Range", "bytes=0-" + std::to_string(size - 1)}});
    ASSERT_TRUE(whole);
    EXPECT_EQ(whole->status, 206);
    EXPECT_TRUE(whole->body == content);
}

} // namespace
} // namespace lumora::media_server
