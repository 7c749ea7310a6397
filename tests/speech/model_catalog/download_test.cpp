/*
 * Runs the model downloader against local HTTP servers and checks what ends up on disk, which
 * requests were sent and which error text comes back. Most tests put a `.part` file or nothing
 * beside the destination, call `stream_to_file`, then look at the finished file, the partial file
 * and the recorded Range headers. The later tests go up a level: a model with its voice pack,
 * progress throttling, and the registry that keeps one download per id. Steps inside a test often
 * build on the files the previous step left, so their order matters.
 */
#include "speech/model_catalog/download.hpp"

#include <filesystem>

#include <gtest/gtest.h>

#include "support/fake_http_server.hpp"
#include "support/raw_http_server.hpp"
#include "support/recording_app.hpp"
#include "support/test_support.hpp"

namespace lumora::model_catalog::download {
namespace {
namespace fs = std::filesystem;

using test::error_of;

// Serves `content` at /m.bin with ranges; chunked: without a length.
struct ModelServer {
    test::FakeHttpServer fake;
    // httplib calls the handler on its own threads, so the handler holds this while it reads the
    // settings and records the request.
    std::mutex mu;
    // Must stay equal to `kContent`, because `kDigest` is computed from that. The change of letter
    // at 200000 makes a resume at the wrong offset visible in the bytes.
    std::string content = std::string(200'000, 'a') + std::string(100'000, 'b');
    bool chunked = false;
    // One entry per request, refused ones included; a request without the header adds an empty
    // string.
    std::vector<std::string> range_headers;
    std::function<void()> after_first_piece;
    ModelServer() {
        fake.get("/m.bin", [this](const httplib::Request &req, httplib::Response &res) {
            std::lock_guard lock(mu);
            range_headers.push_back(req.get_header_value("Range"));
            std::size_t from = 0;
            auto range = req.get_header_value("Range");
            if (range.rfind("bytes=", 0) == 0) {
                // `substr(6)` skips "bytes=" and `stoull` stops at the dash, so "bytes=200000-"
                // gives 200000.
                from = std::stoull(range.substr(6));
                // The last valid start is 299999. A client that already holds all 300000 bytes
                // asks from 300000 and gets 416 with the full size and no body.
                if (from >= content.size()) {
                    res.status = 416;
                    res.set_header("Content-Range", "bytes */" + std::to_string(content.size()));
                    return;
                }
            }
            // The server library cuts the requested range itself (206 with Content-Range).
            auto body = content;
            if (chunked) {
                // The provider runs after this handler has returned and released the lock, so it
                // owns a copy of the body instead of reading `content`.
                res.set_chunked_content_provider(
                    "application/octet-stream",
                    [body](std::size_t offset, httplib::DataSink &sink) {
                        // Pieces of at most 8192 bytes: 300000 bytes go out as 36 full pieces and
                        // one of 5088. `done` then ends the chunked body.
                        if (offset < body.size())
                            sink.write(body.data() + offset,
                                       std::min<std::size_t>(8192, body.size() - offset));
                        else
                            sink.done();
                        // Returning false would make httplib break off the response.
                        return true;
                    });
            } else {
                res.set_content(body, "application/octet-stream");
            }
        });
    }
    std::string url() { return fake.url() + "/m.bin"; }
};

const std::string kContent = std::string(200'000, 'a') + std::string(100'000, 'b');
// Goes through a real file because `digest_file` takes a path. The expected digests therefore come
// from the same function on known bytes.
std::string digest_of(const std::string &content, Digest::Kind kind) {
    const test::TempDir dir_tmp{"lumora-digest"};
    const std::filesystem::path &dir = dir_tmp.path();
    test::write_file(dir / "f", content);
    auto d = digest_file(dir / "f", kind);
    fs::remove_all(dir);
    return d;
}
// Built during static initialisation, in the order written: `kContent`, then this, then `kDigest`.
// Moving one above the value it uses would read an unconstructed string.
const std::string kSha256 = digest_of(kContent, Digest::Kind::Sha256);
const Digest kDigest = Digest::sha256(kSha256);

// The partial file is named after the destination with its extension replaced, so `m.bin` resumes
// from `m.part`. It holds exactly the 'a' run here, which leaves the 100000 'b' bytes to fetch.
TEST(ModelDownload, ResumesAPartialFileAndPlacesItOnlyAtTheEnd) {
    ModelServer server;
    const test::TempDir dir_tmp{"lumora-dl"};
    const std::filesystem::path &dir = dir_tmp.path();
    const fs::path dest = dir / "models" / "m.bin";
    fs::create_directories(dest.parent_path());
    test::write_file(dir / "models" / "m.part", std::string(200'000, 'a'));
    std::vector<std::pair<std::uint64_t, std::uint64_t>> calls;
    bool seen_dest_early = false;
    // Hex digests must compare without regard to case, so the expected one is given in capitals.
    std::string upper = kSha256;
    for (auto &c : upper)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    stream_to_file(server.url(), dest, Digest::sha256(upper), nullptr,
                   [&](std::uint64_t w, std::uint64_t t) {
                       // The flag stays set once the destination has been seen, so one early
                       // sighting among many callbacks is enough to fail the test.
                       calls.emplace_back(w, t);
                       seen_dest_early = seen_dest_early || fs::exists(dest);
                   });
    EXPECT_EQ(server.range_headers, std::vector<std::string>{"bytes=200000-"});
    EXPECT_FALSE(seen_dest_early);
    EXPECT_EQ(test::read_file(dest), server.content);
    EXPECT_FALSE(fs::exists(dir / "models" / "m.part"));
    ASSERT_FALSE(calls.empty());
    // Both numbers describe the whole file: the 200000 bytes already on disk count as written, and
    // the total is not just the remaining 100000.
    EXPECT_EQ(calls.back(), (std::pair<std::uint64_t, std::uint64_t>{300'000, 300'000}));
    // A finished file is never fetched again.
    stream_to_file(server.url(), dest, Digest::sha256("00"), nullptr, nullptr);
    // The digest "00" can match no file, yet the call succeeds: an existing destination is
    // accepted before any request or checksum.
    EXPECT_EQ(server.range_headers.size(), 1u);

    fs::remove_all(dir);
}

// With 300000 bytes in the partial file, a request for the rest starts past the end and is
// answered 416. That has to lead to a finished, verified file, not to an error.
TEST(ModelDownload, CompletePartialIsKeptAndChecked) {
    ModelServer server;
    const test::TempDir dir_tmp{"lumora-dl"};
    const std::filesystem::path &dir = dir_tmp.path();
    const fs::path dest = dir / "m.bin";
    test::write_file(dir / "m.part", server.content);
    stream_to_file(server.url(), dest, kDigest, nullptr, nullptr);
    EXPECT_EQ(test::read_file(dest), server.content);
    fs::remove_all(dir);
}

TEST(ModelDownload, ChecksumSizeCancelAndStatusFailures) {
    ModelServer server;
    const test::TempDir dir_tmp{"lumora-dl"};
    const std::filesystem::path &dir = dir_tmp.path();
    const fs::path dest = dir / "m.bin";
    const fs::path part = dir / "m.part";

    // A well-formed digest that does not match. The partial file must go as well: its length is
    // complete, so keeping it would make later attempts fail on the same bytes.
    auto text = error_of([&] {
        stream_to_file(server.url(), dest, Digest::sha256(std::string(64, '0')), nullptr, nullptr);
    });
    EXPECT_EQ(text,
              "Checksum mismatch (expected " + std::string(64, '0') + ", got " + kSha256 + ")");
    EXPECT_FALSE(fs::exists(part));
    EXPECT_FALSE(fs::exists(dest));

    // No content length (chunked): accepted when the digest matches, without a size to check.
    server.chunked = true;
    std::vector<std::uint64_t> totals;
    stream_to_file(server.url(), dest, kDigest, nullptr,
                   [&](std::uint64_t, std::uint64_t t) { totals.push_back(t); });
    EXPECT_EQ(test::read_file(dest), server.content);
    // A total of 0 tells the callback that the size is unknown.
    EXPECT_EQ(totals.back(), 0u);
    fs::remove(dest);

    // Cancellation after the first piece keeps what arrived, for the next attempt.
    auto flag = std::make_shared<std::atomic<bool>>(false);
    // The callback sets the flag while the transfer is running, and the downloader has to notice
    // it before the body ends. The server still answers chunked here.
    EXPECT_EQ(error_of([&] {
                  stream_to_file(server.url(), dest, kDigest, flag,
                                 [&](std::uint64_t, std::uint64_t) { flag->store(true); });
              }),
              "cancelled");
    EXPECT_FALSE(fs::exists(dest));
    // Strictly between nothing and everything: some bytes were saved, and the transfer really
    // stopped early.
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
    // The temporary server is gone when the block ends, so its address no longer answers. A
    // failure to connect has its own prefix, apart from the HTTP status errors above.
    std::string gone;
    {
        test::FakeHttpServer tmp;
        gone = tmp.url();
    }
    EXPECT_EQ(error_of([&] {
                  stream_to_file(gone + "/m.bin", dest, std::nullopt, nullptr, nullptr);
              }).rfind("Download failed: ", 0),
              0u);
    // About 9.2 * 10^18 bytes, more than a disk offers, against a single byte that a usable
    // temporary folder can hold.
    EXPECT_FALSE(has_free_space(dir, UINT64_MAX / 2));
    EXPECT_TRUE(has_free_space(dir, 1));
    fs::remove_all(dir);
}

TEST(ModelDownload, ServerIgnoringTheRangeRestartsFromZero) {
    const std::string content = std::string(200'000, 'a') + std::string(100'000, 'b');
    // With a length, and close-delimited without one: either way the body is the whole file.
    for (bool with_length : {true, false}) {
        // The request head is ignored on purpose, so a Range request still gets 200 and the full
        // body.
        test::RawHttpServer server([&](const std::string &) {
            std::vector<std::string> headers{"Content-Type: application/octet-stream"};
            if (with_length)
                headers.push_back("Content-Length: " + std::to_string(content.size()));
            return test::RawHttpServer::answer("200 OK", headers, content);
        });
        const test::TempDir dir_tmp{"lumora-dl"};
        const std::filesystem::path &dir = dir_tmp.path();
        const fs::path dest = dir / "m.bin";
        // 'z' does not occur in the content, so a single byte kept from this partial file would
        // show in the comparison and in the digest.
        test::write_file(dir / "m.part", std::string(100, 'z'));
        std::uint64_t first_written = 0;
        stream_to_file(server.url() + "/m.bin", dest, kDigest, nullptr,
                       [&](std::uint64_t w, std::uint64_t) {
                           if (!first_written)
                               first_written = w;
                       });
        auto heads = server.heads();
        // The 200 answer is used as it comes; the downloader does not ask a second time without a
        // range.
        ASSERT_EQ(heads.size(), 1u);
        EXPECT_EQ(test::RawHttpServer::header(heads[0], "Range"), "bytes=100-");
        EXPECT_EQ(test::read_file(dest), content) << with_length;
        EXPECT_EQ(sha256_file(dest), kSha256);
        EXPECT_FALSE(fs::exists(dir / "m.part"));
        // Progress counts from byte 0, not from the discarded partial file.
        EXPECT_LE(first_written, content.size());
        EXPECT_GT(first_written, 0u);
        fs::remove_all(dir);
    }
}

TEST(ModelDownload, RangeFromAnotherOffsetDropsThePartialFileAndStartsAgain) {
    // Asked for bytes from 100, the server answers 206 with the range from 50: appending it would
    // give a file of the right size and the wrong bytes.
    const std::string content = kContent;
    test::RawHttpServer server([&](const std::string &head) {
        auto range = test::RawHttpServer::header(head, "Range");
        if (!range)
            return test::RawHttpServer::answer(
                "200 OK", {"Content-Length: " + std::to_string(content.size())}, content);
        // Asked for "bytes=100-", this gives 50, and the answer announces bytes 50-299999, which
        // is 299950 bytes.
        const std::size_t from = std::stoull(range->substr(6)) - 50;
        return test::RawHttpServer::answer(
            "206 Partial Content",
            {"Content-Length: " + std::to_string(content.size() - from),
             "Content-Range: bytes " + std::to_string(from) + "-" +
                 std::to_string(content.size() - 1) + "/" + std::to_string(content.size())},
            content.substr(from));
    });
    const test::TempDir dir_tmp{"lumora-dl"};
    const std::filesystem::path &dir = dir_tmp.path();
    const fs::path dest = dir / "m.bin";
    test::write_file(dir / "m.part", std::string(100, 'a'));
    // Without a digest, no checksum can reveal a wrong join, so the downloader has to compare the
    // offset in Content-Range with the one it asked for.
    stream_to_file(server.url() + "/m.bin", dest, std::nullopt, nullptr, nullptr);
    auto heads = server.heads();
    ASSERT_EQ(heads.size(), 2u);
    EXPECT_EQ(test::RawHttpServer::header(heads[0], "Range"), "bytes=100-");
    // The second request carries no Range because the partial file was dropped first.
    EXPECT_EQ(test::RawHttpServer::header(heads[1], "Range"), std::nullopt);
    EXPECT_EQ(test::read_file(dest), content);
    EXPECT_FALSE(fs::exists(dir / "m.part"));
    fs::remove_all(dir);
}

TEST(ModelDownload, Sha1DigestsAreCheckedAsSha1) {
    ModelServer server;
    const test::TempDir dir_tmp{"lumora-dl"};
    const std::filesystem::path &dir = dir_tmp.path();
    // Only the last extension is replaced, so the partial file is `ggml-tiny.en.part` and keeps
    // the ".en".
    const fs::path dest = dir / "ggml-tiny.en.bin";
    const std::string sha1 = digest_of(kContent, Digest::Kind::Sha1);
    // SHA-1 has 160 bits, written as 40 hex digits; SHA-256 takes 64.
    ASSERT_EQ(sha1.size(), 40u);
    // A SHA-1 mismatch: no file under the model's name and no partial file either.
    const std::string wrong(40, 'f');
    // The "got" value in the message shows that the kind stored in the digest selects the
    // algorithm.
    EXPECT_EQ(error_of([&] {
                  stream_to_file(server.url(), dest, Digest::sha1(wrong), nullptr, nullptr);
              }),
              "Checksum mismatch (expected " + wrong + ", got " + sha1 + ")");
    EXPECT_FALSE(fs::exists(dest));
    EXPECT_FALSE(fs::exists(dir / "ggml-tiny.en.part"));
    stream_to_file(server.url(), dest, Digest::sha1(sha1), nullptr, nullptr);
    EXPECT_EQ(test::read_file(dest), kContent);
    fs::remove_all(dir);
}

TEST(ModelDownload, WhisperRowsCarryThePublishedSha1) {
    for (const auto *row : for_engine(Engine::Whisper)) {
        // ASSERT, because the next lines dereference the digest.
        ASSERT_TRUE(row->digest) << row->id;
        EXPECT_EQ(row->digest->kind, Digest::Kind::Sha1) << row->id;
        EXPECT_EQ(row->digest->hex.size(), 40u) << row->id;
    }
    // One literal value, since the length check above would still pass if a row carried another
    // model's digest.
    EXPECT_EQ(find("tiny.en")->digest->hex, "c78c86eb1a8faa21b369bcd33207cc90d64ae9df");
}

TEST(ModelDownload, ShortBodyIsAnErrorAndKeepsWhatArrivedForTheNextAttempt) {
    const std::string content = std::string(200'000, 'a') + std::string(100'000, 'b');
    const std::size_t sent = 120'000;
    // The first request has no Range and gets 120000 of the 300000 announced bytes. The second
    // asks from 120000 and gets the remaining 180000.
    test::RawHttpServer server([&](const std::string &head) {
        auto range = test::RawHttpServer::header(head, "Range");
        if (!range)
            // Announces the whole file, sends part of it and hangs up.
            return test::RawHttpServer::answer(
                "200 OK", {"Content-Length: " + std::to_string(content.size())},
                content.substr(0, sent));
        const std::size_t from = std::stoull(range->substr(6));
        return test::RawHttpServer::answer(
            "206 Partial Content",
            {"Content-Length: " + std::to_string(content.size() - from),
             "Content-Range: bytes " + std::to_string(from) + "-" +
                 std::to_string(content.size() - 1) + "/" + std::to_string(content.size())},
            content.substr(from));
    });
    const test::TempDir dir_tmp{"lumora-dl"};
    const std::filesystem::path &dir = dir_tmp.path();
    const fs::path dest = dir / "m.bin";
    const fs::path part = dir / "m.part";

    // No digest in the catalogue: the length alone must catch the short body.
    auto text = error_of(
        [&] { stream_to_file(server.url() + "/m.bin", dest, std::nullopt, nullptr, nullptr); });
    // Either text is right: the HTTP client may report the lost connection itself, or the
    // downloader may find the length short afterwards.
    EXPECT_TRUE(text.rfind("Download incomplete (expected 300000 bytes, got 120000)", 0) == 0 ||
                text.rfind("Stream error: ", 0) == 0)
        << text;
    EXPECT_FALSE(fs::exists(dest));
    // Unlike after a checksum mismatch, the partial file stays, because its bytes are a correct
    // beginning of the file.
    EXPECT_EQ(test::read_file(part), content.substr(0, sent));

    // The digest now covers the joined file, the 120000 old bytes and the 180000 new ones.
    stream_to_file(server.url() + "/m.bin", dest, kDigest, nullptr, nullptr);
    auto heads = server.heads();
    ASSERT_EQ(heads.size(), 2u);
    EXPECT_EQ(test::RawHttpServer::header(heads[1], "Range"), "bytes=120000-");
    EXPECT_EQ(test::read_file(dest), content);
    EXPECT_FALSE(fs::exists(part));
    fs::remove_all(dir);
}

TEST(ModelDownload, VoiceBundleEndToEnd) {
    test::TempHome home;
    // The catalogue's voice row, pointed at a local hub.
    CatalogModel row = *find("kokoro-v1");
    // A reference into the local copy `row`, so the new URLs below take effect for the download
    // and leave the catalogue itself unchanged.
    auto &bundle = std::get<KokoroBundleSource>(row.source);
    ASSERT_EQ(bundle.voice_names.size(), 11u);
    const std::string model_body(50'000, 'm');
    // Guards the two voice names and `fetched`, which the hub's handler threads share with the
    // test body.
    std::mutex mu;
    std::string failing_voice, short_voice;
    std::vector<std::string> fetched;
    test::FakeHttpServer hub;
    hub.get("/model.onnx", [&](const httplib::Request &, httplib::Response &res) {
        res.set_content(model_body, "application/octet-stream");
    });
    hub.get(R"(/voices/(.+)\.bin)", [&](const httplib::Request &req, httplib::Response &res) {
        std::lock_guard lock(mu);
        const std::string name = req.matches[1];
        fetched.push_back(name);
        if (name == failing_voice) {
            res.status = 404;
            return;
        }
        // Each voice filled with its own first letter; the short one answers too short a body.
        res.set_content(name == short_voice ? std::string(100, 'x')
                                            : std::string(kVoiceBytes, name[0]),
                        "application/octet-stream");
    });
    // The model body here is made up, so a digest from the catalogue could not match it.
    row.digest = std::nullopt;
    bundle.model_url = hub.url() + "/model.onnx";
    bundle.voices_base_url = hub.url() + "/voices";
    const fs::path models = models_dir();
    const fs::path model = models / row.file_name, pack = models / bundle.voices_file_name;
    // The models folder may be shared with other tests once the setup step has fixed it.
    struct Cleanup {
        // The destructor also runs when an ASSERT leaves the test early, and the `error_code`
        // overload keeps `remove` from throwing inside it.
        std::vector<fs::path> files;
        ~Cleanup() {
            std::error_code ec;
            for (const auto &f : files)
                fs::remove(f, ec);
        }
    } cleanup{{model, pack}};
    // Finished files are skipped, so leftovers from another test would hide the requests this one
    // expects.
    fs::remove(model);
    fs::remove(pack);
    // 50000 + 11 * 522240 = 5794640 bytes, the total that progress must report for model and
    // voices together.
    const std::uint64_t all = model_body.size() + 11 * kVoiceBytes;

    // A failing voice places no pack and leaves no partial pack; the model stays finished.
    failing_voice = bundle.voice_names[5];
    // The model is fetched before the voices, so it is already in place when the sixth voice
    // fails.
    EXPECT_EQ(error_of([&] { download_catalog_model(row, nullptr, nullptr); }),
              "Voice " + failing_voice + ": HTTP 404 Not Found");
    EXPECT_EQ(test::read_file(model), model_body);
    EXPECT_FALSE(fs::exists(pack));
    EXPECT_FALSE(fs::exists(models / "kokoro-voices.part"));

    // A voice answered 200 with a body of another length (an error page) is refused whole.
    {
        std::lock_guard lock(mu);
        failing_voice.clear();
        short_voice = bundle.voice_names[3];
    }
    // The server sends these 100 bytes with a correct length of their own, so the transfer looks
    // complete. Only the fixed voice size tells that the body is wrong.
    EXPECT_EQ(error_of([&] { download_catalog_model(row, nullptr, nullptr); }),
              "Voice " + short_voice + ": Download incomplete (expected 522240 bytes, got 100)");
    EXPECT_FALSE(fs::exists(pack));
    EXPECT_FALSE(fs::exists(models / "kokoro-voices.part"));

    // Cancelled after the second voice: nothing more is fetched and nothing is placed.
    {
        std::lock_guard lock(mu);
        short_voice.clear();
        fetched.clear();
    }
    auto flag = std::make_shared<std::atomic<bool>>(false);
    EXPECT_EQ(error_of([&] {
                  // The limit is 50000 + 2 * 522240 = 1094480. The model finished earlier still
                  // counts towards `d`; without it two voices would reach just 1044480 and a third
                  // would be fetched.
                  download_catalog_model(row, flag, [&](std::uint64_t d, std::uint64_t) {
                      if (d >= model_body.size() + 2 * kVoiceBytes)
                          flag->store(true);
                  });
              }),
              "cancelled");
    EXPECT_EQ(fetched.size(), 2u);
    EXPECT_FALSE(fs::exists(pack));

    // The whole pack: the voices in catalogue order.
    fs::remove(model);
    std::vector<std::pair<std::uint64_t, std::uint64_t>> calls;
    // Model and pack are both absent now, so the recorded progress covers the entire download.
    download_catalog_model(row, nullptr,
                           [&](std::uint64_t d, std::uint64_t t) { calls.emplace_back(d, t); });
    EXPECT_EQ(test::read_file(model), model_body);
    const std::string got = test::read_file(pack);
    ASSERT_EQ(got.size(), 11 * kVoiceBytes);
    EXPECT_EQ(got.size(), 5'744'640u);
    // Voice i must fill the bytes from i * 522240 on; voice 2, for example, starts at 1044480.
    for (std::size_t i = 0; i < 11; ++i) {
        const char fill = bundle.voice_names[i][0];
        EXPECT_EQ(got.substr(i * kVoiceBytes, kVoiceBytes), std::string(kVoiceBytes, fill)) << i;
    }
    EXPECT_FALSE(fs::exists(models / "kokoro-voices.part"));
    ASSERT_FALSE(calls.empty());
    // The total includes the voices from the first call on, so a percentage does not fall back
    // when the model ends and the voices begin.
    for (const auto &c : calls)
        EXPECT_EQ(c.second, all);
    EXPECT_EQ(calls.back().first, all);

    // Both files present: done at once, without a request.
    const auto before = hub.count();
    download_catalog_model(row, nullptr, nullptr);
    EXPECT_EQ(hub.count(), before);
}

TEST(ModelDownload, VoicePackAndProgressEvents) {
    std::string v(kVoiceBytes, 'v');
    // The pack is the plain concatenation of the voices, with no header or padding. Offsets depend
    // on equal sizes, so a voice of another length is refused.
    EXPECT_EQ(assemble_voices({v, v}), v + v);
    EXPECT_EQ(error_of([&] {
                  assemble_voices({v, "short"});
              }),
              "Download incomplete (expected 522240 bytes, got 5)");

    // Sizes are divided by 1048576: 1 MB of 4 MB gives 25 percent.
    auto e = commands::progress_event("base", 1048576, 4194304);
    nlohmann::ordered_json j = e;
    EXPECT_EQ(
        j.dump(),
        R"({"id":"base","downloaded_mb":1.0,"total_mb":4.0,"percent":25,"stage":"downloading"})");
    // An unknown total gives 0 percent instead of a division by zero.
    EXPECT_EQ(commands::progress_event("x", 5, 0).percent, 0u);

    std::vector<std::uint64_t> emitted;
    // Of 1000 calls fewer than 20 may pass, but the first and the one that reaches the total must
    // be among them, or a display would start late or stop short of the end.
    ThrottledProgress throttled([&](std::uint64_t d, std::uint64_t) { emitted.push_back(d); });
    for (std::uint64_t i = 1; i <= 1000; ++i)
        throttled(i, 1000);
    EXPECT_LT(emitted.size(), 20u);
    EXPECT_EQ(emitted.front(), 1u);
    EXPECT_EQ(emitted.back(), 1000u);
    // Without a total the last call is only known at the end: `finish` sends it if held back.
    emitted.clear();
    ThrottledProgress unknown([&](std::uint64_t d, std::uint64_t) { emitted.push_back(d); });
    for (std::uint64_t i = 1; i <= 1000; ++i)
        unknown(i, 0);
    unknown.finish();
    EXPECT_LT(emitted.size(), 20u);
    EXPECT_EQ(emitted.back(), 1000u);
    // `finish` may be called again: once the held-back call has been sent, it adds nothing.
    const auto sent = emitted.size();
    unknown.finish(); // nothing held back any more
    EXPECT_EQ(emitted.size(), sent);

    commands::DownloadState state;
    // The flag is shared between the registry and the download, so cancelling by id reaches the
    // running transfer. Another id must leave it untouched.
    auto flag = state.start("m");
    commands::cancel_model_download(state, "other");
    EXPECT_FALSE(flag->load());
    commands::cancel_model_download(state, "m");
    EXPECT_TRUE(flag->load());
    state.finish("m");
    EXPECT_FALSE(state.running("m"));
}

TEST(ModelDownload, CommandRefusesUnknownIdsAndASecondDownloadOfOneId) {
    test::RecordingApp rec;
    commands::DownloadState state;
    EXPECT_EQ(error_of([&] { commands::download_model(rec.app, state, "nope"); }),
              "Unknown model: nope");
    // A refused id must not stay registered as running.
    EXPECT_FALSE(state.running("nope"));

    // A running download keeps its registration and its flag when a second one is refused.
    auto flag = state.start("tiny.en");
    // The refused call must not clean up an entry it did not create. Otherwise the first download
    // would lose its registration, and cancelling by id would no longer reach it.
    EXPECT_EQ(error_of([&] { commands::download_model(rec.app, state, "tiny.en"); }),
              "Download already in progress: tiny.en");
    EXPECT_TRUE(state.running("tiny.en"));
    commands::cancel_model_download(state, "tiny.en");
    EXPECT_TRUE(flag->load());
    EXPECT_TRUE(rec.events.events().empty());
    state.finish("tiny.en");

    // Registering is one step: of many simultaneous starts of one id exactly one wins.
    std::atomic<int> winners{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 16; ++i)
        threads.emplace_back([&] {
            // Checking and registering have to happen together; with a separate check first, two
            // threads could both find "base" free and both start.
            if (state.try_start("base"))
                ++winners;
        });
    // The threads use `state` and `winners` by reference, so they must end before the count is
    // read and before both go out of scope.
    for (auto &t : threads)
        t.join();
    EXPECT_EQ(winners.load(), 1);
}

} // namespace
} // namespace lumora::model_catalog::download
