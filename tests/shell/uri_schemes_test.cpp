/*
 * Checks how a page's file address becomes a path, which files it may open and which bytes come
 * back. The pure steps are tested first on tables: decoding, extensions, folder comparison and
 * range planning. The fixture then builds a temporary home, and its tests send encoded paths
 * through the serve functions, which return a status, headers and a body. That body is read piece
 * by piece, so the tests drain it after checking the status.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <set>
#include <unistd.h>

#include "base/paths.hpp"
#include "shell/uri_schemes.hpp"
#include "support/test_support.hpp"

namespace lumora::uri_schemes {
namespace {
namespace fs = std::filesystem;

// One leading slash is dropped and percent escapes are undone, so //home/me/a.mp4 and
// /%2Fhome%2Fme%2Fa.mp4 both give /home/me/a.mp4. An empty rest, a cut-off or non-hex escape and
// bytes that are not UTF-8 give no path at all. A plus sign stays a plus.
TEST(SchemePath, Decoding) {
    struct Case {
        std::string in;
        std::optional<std::string> out;
    };
    const Case cases[] = {
        {"/", std::nullopt},
        {"", std::nullopt},
        {"/a%", std::nullopt},
        {"/a%2", std::nullopt},
        {"/a%zz", std::nullopt},
        {"/a%2g", std::nullopt},
        {"/%2Fhome%2Fme%2Fa.mp4", "/home/me/a.mp4"},
        {"/%2fx", "/x"},
        {"//home/me/a.mp4", "/home/me/a.mp4"},
        {"/%C3%A9t%C3%A9.mp4", "\xC3\xA9t\xC3\xA9.mp4"},
        {"/%E9t%E9.mp4", std::nullopt}, // a lone byte above 0x7F is not UTF-8
        {"/a+b c.mp4", "a+b c.mp4"},
        {"/a%2Bb", "a+b"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(decode_scheme_path(c.in), c.out) << c.in;

    // Building an address and decoding it again gives the path back, whatever its bytes.
    std::string odd = "/tmp/dir with space/+%/\xC3\xA9.mp4";
    // The added slash is the one that decoding drops, so the path's own first slash survives. A %
    // left unencoded would start a broken escape.
    EXPECT_EQ(decode_scheme_path("/" + encode_path_segment(odd)), odd);
}

TEST(SchemePath, ExtensionsAndContentTypes) {
    struct Case {
        std::string name;
        std::string media;
        std::string image;
    };
    // Only what follows the last dot of the file name counts, in upper or lower case. /v/mp4 has
    // no dot and /v/.mp4 only a leading one, so neither has an extension. The two lookups are
    // separate: a JPEG gets the generic type from the media one.
    const Case cases[] = {
        {"/v/CLIP.MOV", "video/quicktime", "application/octet-stream"},
        {"/v/a.b.mp4", "video/mp4", "application/octet-stream"},
        {"/v/mp4", "application/octet-stream", "application/octet-stream"},
        {"/v/.mp4", "application/octet-stream", "application/octet-stream"},
        {"/v/x.MKA", "video/x-matroska", "application/octet-stream"},
        {"/v/x.aiff", "audio/wav", "application/octet-stream"},
        {"/v/x.wv", "audio/x-wavpack", "application/octet-stream"},
        {"/v/face.JPEG", "application/octet-stream", "image/jpeg"},
        {"/v/face.webp", "application/octet-stream", "image/webp"},
        {"/v/x.\xFF", "application/octet-stream", "application/octet-stream"},
    };
    for (const auto &c : cases) {
        auto ext = extension_of(c.name);
        EXPECT_EQ(media_content_type(ext), c.media) << c.name;
        EXPECT_EQ(image_content_type(ext), c.image) << c.name;
    }
}

// A text prefix is not enough: /a/bc starts with /a/b yet lies beside it. A folder counts as under
// itself.
TEST(SchemePath, LiesUnderComparesComponents) {
    EXPECT_TRUE(lies_under("/a/b", "/a"));
    EXPECT_TRUE(lies_under("/a", "/a"));
    EXPECT_TRUE(lies_under("/a/b/c", "/a/b/"));
    EXPECT_FALSE(lies_under("/a/bc", "/a/b"));
    EXPECT_FALSE(lies_under("/a", "/a/b"));
}

std::string planned(std::optional<std::string_view> header, std::uint64_t size) {
    return content_range(plan_range(header, size).range, size);
}

TEST(RangePlanning, SmallFile) {
    struct Case {
        std::optional<std::string> header;
        std::string content_range;
    };
    // A suffix counts back from the end, 800 - 500 = 300, and stops at 0 when longer than the
    // file. A start that is not a number becomes 0 and such an end becomes 799, but without the
    // bytes= prefix or the dash the header is ignored. 18446744073709551615 still fits in 64 bits,
    // so it is a real start past the end and is refused.
    const Case cases[] = {
        {std::nullopt, "bytes 0-799/800"},
        {"bytes=0-1", "bytes 0-1/800"},
        {"bytes=100-", "bytes 100-799/800"},
        {"bytes=-500", "bytes 300-799/800"},
        {"bytes=-900", "bytes 0-799/800"},
        {"bytes=abc-100", "bytes 0-100/800"},
        {"items=0-1", "bytes 0-799/800"},
        {"Bytes=0-1", "bytes 0-799/800"},
        {"bytes=0-1\x7F", "bytes 0-799/800"}, // not printable: no range at all
        {"", "bytes 0-799/800"},
        {"bytes=+5-+9", "bytes 5-9/800"},
        {"bytes=5-9000", "bytes 5-799/800"},
        {"bytes=5-x", "bytes 5-799/800"},
        {"bytes=100", "bytes 0-799/800"},
        {"bytes=799-", "bytes 799-799/800"},
        // Refused instead of read: several ranges, a start past the end, an end before the start.
        {"bytes=0-99,200-299", "bytes */800"},
        {"bytes=800-", "bytes */800"},
        {"bytes=5-2", "bytes */800"},
        {"bytes=-0", "bytes */800"},
        {"bytes=18446744073709551615-", "bytes */800"},
        {"bytes=99999999999999999999-", "bytes 0-799/800"}, // beyond 64 bits: not a number
    };
    for (const auto &c : cases) {
        std::optional<std::string_view> h;
        if (c.header)
            h = *c.header;
        EXPECT_EQ(planned(h, 800), c.content_range) << (c.header ? *c.header : "<none>");
    }
}

TEST(RangePlanning, LargeFileWindowAndEmptyFile) {
    // 5242883 bytes, more than twice the 2097152-byte window. An open range ends at start +
    // 2097152 - 1, so 1000 gives 2098151, or at the last byte if that comes first. An explicit end
    // is not shortened by the window.
    const std::uint64_t s = 5 * 1024 * 1024 + 3;
    const std::string total = "/" + std::to_string(s);
    EXPECT_EQ(planned(std::nullopt, s), "bytes 0-2097151" + total);
    EXPECT_EQ(planned("bytes=0-", s), "bytes 0-2097151" + total);
    EXPECT_EQ(planned("bytes=1000-", s), "bytes 1000-2098151" + total);
    EXPECT_EQ(planned("bytes=0-" + std::to_string(s - 1), s),
              "bytes 0-" + std::to_string(s - 1) + total);
    EXPECT_EQ(planned("bytes=" + std::to_string(s - 10) + "-", s),
              "bytes " + std::to_string(s - 10) + "-" + std::to_string(s - 1) + total);
    // Without a window (the media server) an open range runs to the end.
    EXPECT_EQ(content_range(plan_range("bytes=1000-", s, 0).range, s),
              "bytes 1000-" + std::to_string(s - 1) + total);
    EXPECT_EQ(content_range(plan_range(std::nullopt, s, 0).range, s),
              "bytes 0-" + std::to_string(s - 1) + total);
    // An empty file selects byte 0, which reading then lacks.
    EXPECT_EQ(planned(std::nullopt, 0), "bytes 0-0/0");
}

// A read of 0 bytes marks the end of the window. An exception from read passes through to the
// caller.
std::string drain(FileWindow &w, std::size_t piece = 7000) {
    std::string out;
    std::vector<char> buf(piece);
    while (std::size_t n = w.read(buf))
        out.append(buf.data(), n);
    return out;
}

// i * 131 alone repeats after 256 bytes; i / 251 makes bytes 256 apart differ, so a window shifted
// by that much does not match. Byte 1 is 131 and byte 251 is 114.
std::string pattern(std::size_t n) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i)
        s[i] = static_cast<char>((i * 131 + i / 251) & 0xFF);
    return s;
}

// A temporary home with the application-data folder, its media folders and the files a page must
// never read, plus a library folder outside it.
struct SchemeFixture : ::testing::Test {
    // Must stay the first member: lib calls home.path() while the members are being initialised in
    // order.
    test::TempHome home;
    fs::path app = paths::app_data_dir();
    fs::path lib = home.path() / "Videos";
    std::set<fs::path> known;
    // Reads known at call time, so a test can insert a file after SetUp and have it admitted. The
    // entries are canonical, so a path matches once its links are resolved.
    KnownMedia is_known = [this](const fs::path &p) { return known.count(p) > 0; };

    // Files are written before they are inserted, because fs::canonical throws on a path that does
    // not exist. other.mp4 is not inserted and so counts as unknown.
    void SetUp() override {
        test::write_file(app / "recordings/day1/take.wav", pattern(800));
        test::write_file(app / "recordings/empty.wav", "");
        fs::create_directories(app / "recordings/folder.wav");
        test::write_file(app / "vuverodiv.db", "SQLite format 3");
        test::write_file(app / "vuverodiv.db-wal", "wal");
        test::write_file(app / "vuverodiv.db.premigrate-v46-1.bak", "old");
        test::write_file(app / "auto_backups/auto.zip", "zip");
        test::write_file(app / "tool_permissions.json", "{}");
        test::write_file(app / "speaker_images/7.png", "png");
        test::write_file(app / "samples/sample.mp4", pattern(800));
        test::write_file(paths::cache_dir() / "media-cache/1/scrub.jpg", "jpg");
        test::write_file(paths::user_config_dir() / "keys.json", "secret");
        test::write_file(lib / "movie.mp4", pattern(800));
        test::write_file(lib / "other.mp4", pattern(10));
        fs::create_symlink(lib / "movie.mp4", home.path() / "link.mp4");
        fs::create_symlink(lib / "movie.mp4", app / "recordings/to_movie.mp4");
        fs::create_symlink(lib / "other.mp4", app / "recordings/to_other.mp4");
        known.insert(fs::canonical(lib / "movie.mp4"));
        // Even a library row naming the database or the keys does not open them.
        known.insert(fs::canonical(app / "vuverodiv.db"));
        known.insert(fs::canonical(paths::user_config_dir() / "keys.json"));
    }

    Response media(const fs::path &p, std::optional<std::string_view> range = std::nullopt) {
        return serve_media("/" + encode_path_segment(p.native()), range, Folders::current(),
                           is_known);
    }
};

TEST_F(SchemeFixture, MediaAdmission) {
    struct Case {
        fs::path path;
        int status;
        std::string text;
    };
    // A file is admitted by lying in a media folder or by being in known, judged on the resolved
    // path. Being known does not override the refusal of the database and keys.json. An admitted
    // directory or empty file gives 500, since neither has a byte to send.
    const Case cases[] = {
        {lib / "movie.mp4", 206, ""},
        {home.path() / "link.mp4", 206, ""},                 // a link to a library file
        {lib / "../Videos/./movie.mp4", 206, ""},            // ".." form of it
        {app / "recordings/day1/take.wav", 206, ""},         // a media folder, no library needed
        {app / "samples/sample.mp4", 206, ""},               // the bundled sample's copy
        {app / "recordings/to_movie.mp4", 206, ""},          // judged by its target: library
        {app / "recordings/to_other.mp4", 403, "Forbidden"}, // judged by its target: unknown
        {lib / "other.mp4", 403, "Forbidden"},
        {app / "vuverodiv.db", 403, "Forbidden"},
        {app / "vuverodiv.db-wal", 403, "Forbidden"},
        {app / "vuverodiv.db.premigrate-v46-1.bak", 403, "Forbidden"},
        {app / "auto_backups/auto.zip", 403, "Forbidden"},
        {app / "tool_permissions.json", 403, "Forbidden"},
        {app / "recordings/../vuverodiv.db", 403, "Forbidden"}, // "../" escape
        {paths::user_config_dir() / "keys.json", 403, "Forbidden"},
        {paths::cache_dir() / "media-cache/1/scrub.jpg", 403, "Forbidden"},
        {lib / "missing.mp4", 404, "Not Found"},
        {app / "recordings/folder.wav", 500, "Failed to read file"},
        {app / "recordings/empty.wav", 500, "Failed to read file"},
    };
    for (const auto &c : cases) {
        Response r = media(c.path);
        EXPECT_EQ(r.status, c.status) << c.path;
        EXPECT_EQ(r.text, c.text) << c.path;
        if (c.status != 206) {
            EXPECT_TRUE(r.headers.empty()) << c.path;
            EXPECT_FALSE(r.body) << c.path;
        }
    }
    EXPECT_EQ(serve_media("/%zz", std::nullopt, Folders::current(), is_known).status, 404);
}

TEST_F(SchemeFixture, MediaAnswerHeadersAndBody) {
    // Both ends are inclusive, so 100-199 is 199 - 100 + 1 = 100 bytes, and the body must start at
    // offset 100 of the file.
    Response r = media(home.path() / "link.mp4", "bytes=100-199");
    ASSERT_EQ(r.status, 206);
    EXPECT_EQ(r.reason, "Partial Content");
    using H = std::vector<std::pair<std::string, std::string>>;
    EXPECT_EQ(r.headers, (H{{"Content-Type", "video/mp4"},
                            {"Accept-Ranges", "bytes"},
                            {"Content-Length", "100"},
                            {"Content-Range", "bytes 100-199/800"}}));
    ASSERT_TRUE(r.body);
    EXPECT_EQ(r.body_length, 100u);
    EXPECT_EQ(drain(*r.body), pattern(800).substr(100, 100));

    // Unlike the other refusals, a 416 keeps one header, which tells the client the size to ask
    // within.
    Response multi = media(lib / "movie.mp4", "bytes=0-1,5-6");
    EXPECT_EQ(multi.status, 416);
    EXPECT_EQ(multi.headers, (H{{"Content-Range", "bytes */800"}}));
    EXPECT_FALSE(multi.body);
    EXPECT_EQ(media(lib / "movie.mp4", "bytes=9-3").status, 416);
}

TEST_F(SchemeFixture, LargeFileIsServedInItsWindowPieceByPiece) {
    const std::size_t size = 5 * 1024 * 1024 + 17;
    const std::string content = pattern(size);
    test::write_file(lib / "big.mkv", content);
    known.insert(fs::canonical(lib / "big.mkv"));

    // From 1000 the window ends at 2098151, well short of the file's 5242897 bytes. The header
    // indexes 0 and 3 rely on the order checked in MediaAnswerHeadersAndBody.
    Response open_ended = media(lib / "big.mkv", "bytes=1000-");
    ASSERT_EQ(open_ended.status, 206);
    EXPECT_EQ(open_ended.body_length, kOpenEndedWindow);
    EXPECT_EQ(open_ended.headers[0].second, "video/x-matroska");
    EXPECT_EQ(open_ended.headers[3].second, "bytes 1000-2098151/" + std::to_string(size));
    EXPECT_EQ(drain(*open_ended.body), content.substr(1000, kOpenEndedWindow));

    // An explicit end is answered whole, still pulled a piece at a time.
    Response whole = media(lib / "big.mkv", "bytes=0-" + std::to_string(size - 1));
    ASSERT_EQ(whole.status, 206);
    EXPECT_EQ(whole.body_length, size);
    std::vector<char> piece(kReadChunk * 4);
    std::size_t largest = 0, total = 0;
    while (std::size_t n = whole.body->read(piece)) {
        largest = std::max(largest, n);
        total += n;
    }
    EXPECT_EQ(total, size);
    EXPECT_LE(largest, piece.size());
}

TEST_F(SchemeFixture, FileShorterThanItsAnswerFailsTheRead) {
    test::write_file(lib / "shrinks.mp4", pattern(200000));
    known.insert(fs::canonical(lib / "shrinks.mp4"));
    Response r = media(lib / "shrinks.mp4", "bytes=0-199999");
    ASSERT_EQ(r.status, 206);
    // The file shrinks after the headers were decided: the body fails instead of running short.
    ASSERT_EQ(truncate((lib / "shrinks.mp4").c_str(), 100), 0);
    // The headers promised 200000 bytes and 100 remain. Ending normally here would make a
    // truncated body look complete.
    EXPECT_THROW(drain(*r.body), std::system_error);
}

// Images are answered whole with status 200 and may be cached for an hour. The folders differ from
// those for media: scrub.jpg is served here and refused there, take.wav the reverse. The library
// callback is not passed in, so movie.mp4 is refused although it is in known.
TEST_F(SchemeFixture, SpeakerImages) {
    auto image = [&](const fs::path &p) {
        return serve_speaker_image("/" + encode_path_segment(p.native()), Folders::current());
    };
    Response ok = image(app / "speaker_images/7.png");
    ASSERT_EQ(ok.status, 200);
    using H = std::vector<std::pair<std::string, std::string>>;
    EXPECT_EQ(ok.headers,
              (H{{"Content-Type", "image/png"}, {"Cache-Control", "public, max-age=3600"}}));
    EXPECT_EQ(drain(*ok.body), "png");
    EXPECT_EQ(image(paths::cache_dir() / "media-cache/1/scrub.jpg").status, 200);
    EXPECT_EQ(image(app / "vuverodiv.db").status, 403);
    EXPECT_EQ(image(app / "recordings/day1/take.wav").status, 403);
    EXPECT_EQ(image(app / "speaker_images/../vuverodiv.db").status, 403);
    EXPECT_EQ(image(lib / "movie.mp4").status, 403);
    EXPECT_EQ(image(app / "speaker_images/none.png").status, 404);
}

} // namespace
} // namespace lumora::uri_schemes
