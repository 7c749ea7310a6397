/*
 * Drives stream_to_file against a local HTTP server and checks what each outcome leaves on disk:
 * the partial file with the .part extension and the destination beside it. ModelServer supplies
 * the content and records the Range headers, kDigest is the checksum expected of that content, and
 * error_of turns an exception into text to compare. The last test needs no server and covers voice
 * packing, progress events, throttling and the cancel flags.
 */
#include "model_catalog/download.hpp"

#include <filesystem>

#include <gtest/gtest.h>

#include "support/fake_http_server.hpp"
#include "support/test_support.hpp"

namespace lumora::model_catalog::download {
namespace {
namespace fs = std::filesystem;

// Gives the message of whatever f throws, or a marker text when it throws nothing, so one
// comparison catches both a missing failure and a wrong message.
std::string error_of(const std::function<void()> &f) {
    try {
        f();
    } catch (const std::exception &e) {
        return e.what();
    }
    return "<no error>";
}

// Serves `content` at /m.bin with ranges; chunked: without a length.
struct ModelServer {
    test::FakeHttpServer fake;
    // The handler holds this on a server thread while it uses the fields below. The tests touch
    // those fields without it, so they do so only between downloads.
    std::mutex mu;
    // 200000 a's are an exact prefix of this content, so a partial file can be made by hand, and
    // bytes resumed from a wrong offset would change the result.
    std::string content = std::string(200'000, 'a') + std::string(100'000, 'b');
    bool chunked = false;
    std::vector<std::string> range_headers;
    std::function<void()> after_first_piece;
    ModelServer() {
        fake.get("/m.bin", [this](const httplib::Request &req, httplib::Response &res) {
            std::lock_guard lock(mu);
            range_headers.push_back(req.get_header_value("Range"));
            std::size_t from = 0;
            auto range = req.get_header_value("Range");
            if (range.rfind("bytes=", 0) == 0) {
                // For "bytes=200000-" the text after the six-character prefix is "200000-", and
                // stoull stops at the dash, giving 200000.
                from = std::stoull(range.substr(6));
                if (from >= content.size()) {
                    res.status = 416;
                    res.set_header("Content-Range", "bytes */" + std::to_string(content.size()));
                    return;
                }
            }
            // The server library cuts the requested range itself (206 with Content-Range).
            auto body = content;
            if (chunked) {
                // Each call sends at most 8192 bytes, so the 300000 bytes take 37 pieces, the last
                // one 5088 long. Then done() ends the body.
                res.set_chunked_content_provider(
                    "application/octet-stream",
                    [body](std::size_t offset, httplib::DataSink &sink) {
                        if (offset < body.size())
                            sink.write(body.data() + offset,
                                       std::min<std::size_t>(8192, body.size() - offset));
                        else
                            sink.done();
                        return true;
                    });
            } else {
                res.set_content(body, "application/octet-stream");
            }
        });
    }
    std::string url() { return fake.url() + "/m.bin"; }
};

// Computed at static initialisation from a second copy of the server's content. The two
// expressions must stay equal, or downloads checked against this digest end in a mismatch.
const std::string kDigest = [] {
    auto dir = test::make_temp_dir("lumora-digest");
    test::write_file(dir / "f", std::string(200'000, 'a') + std::string(100'000, 'b'));
    auto d = sha256_file(dir / "f");
    fs::remove_all(dir);
    return d;
}();

TEST(ModelDownload, ResumesAPartialFileAndPlacesItOnlyAtTheEnd) {
    ModelServer server;
    auto dir = test::make_temp_dir("lumora-dl");
    const fs::path dest = dir / "models" / "m.bin";
    fs::create_directories(dest.parent_path());
    // The partial file is the destination with its extension replaced, m.part for m.bin. Only the
    // 100000 b's are left to fetch.
    test::write_file(dir / "models" / "m.part", std::string(200'000, 'a'));
    std::vector<std::pair<std::uint64_t, std::uint64_t>> calls;
    bool seen_dest_early = false;
    // The digest comparison must ignore case. The cast to unsigned char is needed because toupper
    // is undefined for negative values.
    std::string upper = kDigest;
    for (auto &c : upper)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    stream_to_file(server.url(), dest, upper, nullptr, [&](std::uint64_t w, std::uint64_t t) {
        calls.emplace_back(w, t);
        // Once set it stays set, so a destination visible during one progress call is enough to
        // fail the test.
        seen_dest_early = seen_dest_early || fs::exists(dest);
    });
    EXPECT_EQ(server.range_headers, std::vector<std::string>{"bytes=200000-"});
    EXPECT_FALSE(seen_dest_early);
    EXPECT_EQ(test::read_file(dest), server.content);
    EXPECT_FALSE(fs::exists(dir / "models" / "m.part"));
    ASSERT_FALSE(calls.empty());
    // Progress counts the whole file, 200000 bytes resumed plus 100000 fetched, not just those of
    // this request.
    EXPECT_EQ(calls.back(), (std::pair<std::uint64_t, std::uint64_t>{300'000, 300'000}));
    // A finished file is never fetched again.
    stream_to_file(server.url(), dest, "00", nullptr, nullptr);
    EXPECT_EQ(server.range_headers.size(), 1u);

    fs::remove_all(dir);
}

TEST(ModelDownload, CompletePartialIsKeptAndChecked) {
    ModelServer server;
    auto dir = test::make_temp_dir("lumora-dl");
    const fs::path dest = dir / "m.bin";
    // Resuming here would start at 300000, where the server has nothing more to send; the download
    // must still finish with the file in place.
    test::write_file(dir / "m.part", server.content);
    stream_to_file(server.url(), dest, kDigest, nullptr, nullptr);
    EXPECT_EQ(test::read_file(dest), server.content);
    fs::remove_all(dir);
}

TEST(ModelDownload, ChecksumSizeCancelAndStatusFailures) {
    ModelServer server;
    auto dir = test::make_temp_dir("lumora-dl");
    const fs::path dest = dir / "m.bin";
    const fs::path part = dir / "m.part";

    auto text = error_of(
        [&] { stream_to_file(server.url(), dest, std::string(64, '0'), nullptr, nullptr); });
    EXPECT_EQ(text,
              "Checksum mismatch (expected " + std::string(64, '0') + ", got " + kDigest + ")");
    // The partial file must go after a mismatch, or the next attempt would resume from bad bytes.
    EXPECT_FALSE(fs::exists(part));
    EXPECT_FALSE(fs::exists(dest));

    // No content length (chunked): accepted when the digest matches, without a size to check.
    server.chunked = true;
    std::vector<std::uint64_t> totals;
    stream_to_file(server.url(), dest, kDigest, nullptr,
                   [&](std::uint64_t, std::uint64_t t) { totals.push_back(t); });
    EXPECT_EQ(test::read_file(dest), server.content);
    // A total of 0 stands for an unknown size.
    EXPECT_EQ(totals.back(), 0u);
    fs::remove(dest);

    // Cancellation after the first piece keeps what arrived, for the next attempt.
    auto flag = std::make_shared<std::atomic<bool>>(false);
    // The progress callback sets the flag itself, so the cancel lands while pieces are still
    // arriving and the partial size falls strictly between 0 and 300000.
    EXPECT_EQ(error_of([&] {
                  stream_to_file(server.url(), dest, kDigest, flag,
                                 [&](std::uint64_t, std::uint64_t) { flag->store(true); });
              }),
              "cancelled");
    EXPECT_FALSE(fs::exists(dest));
    EXPECT_GT(resume_offset(part), 0u);
    EXPECT_LT(resume_offset(part), server.content.size());
    fs::remove(part);

    EXPECT_EQ(error_of([&] {
                  stream_to_file(server.fake.url() + "/missing", dest, std::nullopt, nullptr,
                                 nullptr);
              }),
              "HTTP 404 Not Found: " + server.fake.url() + "/missing");
    EXPECT_EQ(error_of([&] {
                  stream_to_file(server.fake.url() + "/x", dest, std::nullopt, nullptr, nullptr);
              }).rfind("HTTP 404", 0),
              0u);
    std::string gone;
    {
        // The server ends with this block, so its old address no longer answers and the failure
        // comes from the connection, not from an HTTP status.
        test::FakeHttpServer tmp;
        gone = tmp.url();
    }
    EXPECT_EQ(error_of([&] {
                  stream_to_file(gone + "/m.bin", dest, std::nullopt, nullptr, nullptr);
              }).rfind("Download failed: ", 0),
              0u);
    EXPECT_FALSE(has_free_space(dir, UINT64_MAX / 2));
    EXPECT_TRUE(has_free_space(dir, 1));
    fs::remove_all(dir);
}

TEST(ModelDownload, VoicePackAndProgressEvents) {
    std::string v(kVoiceBytes, 'v');
    auto pack = assemble_voices({v, "short"});
    ASSERT_EQ(pack.size(), 2 * kVoiceBytes);
    EXPECT_EQ(pack.substr(0, kVoiceBytes), v);
    // A voice of the wrong length is replaced by zeros, not padded: the five bytes of "short" do
    // not appear, and the slot keeps its full size.
    EXPECT_EQ(pack.substr(kVoiceBytes), std::string(kVoiceBytes, '\0'));

    auto e = commands::progress_event("base", 1048576, 4194304);
    nlohmann::ordered_json j = e;
    EXPECT_EQ(
        j.dump(),
        R"({"id":"base","downloaded_mb":1.0,"total_mb":4.0,"percent":25,"stage":"downloading"})");
    // With an unknown total the percentage is 0 instead of a division by zero.
    EXPECT_EQ(commands::progress_event("x", 5, 0).percent, 0u);

    std::vector<std::uint64_t> emitted;
    // A fast run of 1000 calls must shrink to fewer than 20 events, yet keep the first and the one
    // that reaches the total, so a progress bar ends full.
    ThrottledProgress throttled([&](std::uint64_t d, std::uint64_t) { emitted.push_back(d); });
    for (std::uint64_t i = 1; i <= 1000; ++i)
        throttled(i, 1000);
    EXPECT_LT(emitted.size(), 20u);
    EXPECT_EQ(emitted.front(), 1u);
    EXPECT_EQ(emitted.back(), 1000u);

    commands::DownloadState state;
    auto flag = state.start("m");
    // Cancelling goes by id: another id leaves this flag alone. The flag is shared, so the
    // download holding it sees the change.
    commands::cancel_model_download(state, "other");
    EXPECT_FALSE(flag->load());
    commands::cancel_model_download(state, "m");
    EXPECT_TRUE(flag->load());
    state.finish("m");
    EXPECT_FALSE(state.running("m"));
}

} // namespace
} // namespace lumora::model_catalog::download
