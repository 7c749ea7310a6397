// Whisper model selection, setup check, the simple download (against a local server) and the
// catalogue's folder rules.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "base/error.hpp"
#include "commands/error.hpp"
#include "commands/speech/generation.hpp"
#include "speech/generation/generation.hpp"
#include "speech/model_catalog/catalog.hpp"
#include "speech/model_catalog/download.hpp"
#include "speech/model_catalog/whisper_models.hpp"
#include "support/fake_http_server.hpp"
#include "support/models_fixture.hpp"
#include "support/raw_http_server.hpp"
#include "support/recording_app.hpp"
#include "support/test_support.hpp"

using namespace lumora;
using namespace lumora::commands::generation;
namespace fs = std::filesystem;

using test::ModelsFixture;

// The three refusals show an order of checks: an id the catalogue lacks, then an entry of another
// engine, then a missing file. "Base" fails although "base" exists, so ids are compared with their
// case.
TEST_F(ModelsFixture, SetActiveModelChecksTheCatalogueAndTheFile) {
    // Success is reported as an empty string, so one helper serves both outcomes. An exception of
    // another type than CommandError escapes it and fails the test.
    auto failure = [](const std::string &id) {
        try {
            set_active_whisper_model(id);
        } catch (const commands::CommandError &e) {
            return e.display();
        }
        return std::string();
    };
    EXPECT_EQ(failure("Base"), "Unknown model: Base");
    EXPECT_EQ(failure("qwen35-4b-q4"), "qwen35-4b-q4 is not a Whisper model");
    EXPECT_EQ(failure("tiny.en"), "tiny.en is not downloaded yet");
    // The legacy folder does not count.
    touch(model_catalog::legacy_whisper_dir() / "ggml-tiny.en.bin");
    EXPECT_EQ(failure("tiny.en"), "tiny.en is not downloaded yet");
    touch(models / "ggml-tiny.en.bin");
    EXPECT_EQ(failure("tiny.en"), "");
    // The whole file is compared, so the selection is stored as the bare id with no line end after
    // it.
    EXPECT_EQ(test::read_file(model_catalog::selected_whisper_path()), "tiny.en");
}

TEST_F(ModelsFixture, SetupCheckListsEveryRow) {
    // WHISPER_CLI_BIN points at a path in the test's home where nothing was put, so the outcome
    // does not hang on a program installed on the machine.
    test::ScopedEnv no_bin("WHISPER_CLI_BIN", (home.path() / "none").string());
    touch(models / "ggml-base.bin");
    auto setup = check_whisper_setup();
    ASSERT_EQ(setup.models.size(), 8u);
    EXPECT_EQ(setup.models[2].id, "base");
    EXPECT_TRUE(setup.models[2].downloaded);
    EXPECT_FALSE(setup.models[0].downloaded);
    // ordered_json keeps the order in which keys were added, so the dump below pins the order of
    // the fields as well as their values.
    nlohmann::ordered_json j = setup.models[2];
    EXPECT_EQ(j.dump(),
              R"({"id":"base","file_name":"ggml-base.bin","size_mb":142,"downloaded":true})");
    // With a ggml model present nothing is said about English offline; without one it is.
    EXPECT_TRUE(nlohmann::ordered_json(setup).at("offline_english").is_null());
    // The same check is made again without the file: offline_english turns from null into a text
    // that names PocketSphinx.
    fs::remove(models / "ggml-base.bin");
    const nlohmann::ordered_json without = check_whisper_setup();
    EXPECT_NE(without.at("offline_english").get<std::string>().find("PocketSphinx"),
              std::string::npos);
}

TEST_F(ModelsFixture, DownloadFromTheHub) {
    test::FakeHttpServer hub;
    // 16 MiB plus 5 bytes does not end on a round block size, so a lost last piece shows in the
    // file size. It also fixes the unit of total_mb: in MiB it is 16.000005, within the 0.01
    // allowed below, while in units of 1,000,000 bytes it would be 16.78.
    const std::string body(16 * 1024 * 1024 + 5, 'w');
    hub.get("/ggerganov/whisper.cpp/resolve/main/ggml-tiny.en.bin",
            [&](const httplib::Request &, httplib::Response &res) {
                res.set_content(body, "application/octet-stream");
            });
    hub.get("/ggerganov/whisper.cpp/resolve/main/ggml-base.en.bin",
            [&](const httplib::Request &, httplib::Response &res) {
                // A chunked answer carries no Content-Length. The provider is called at offsets 0
                // and 10000 and writes 10000 bytes each time, then ends the body at 20000.
                res.set_chunked_content_provider("application/octet-stream",
                                                 [](size_t offset, httplib::DataSink &sink) {
                                                     if (offset < 20000) {
                                                         std::string piece(10000, 'c');
                                                         sink.write(piece.data(), piece.size());
                                                     } else {
                                                         sink.done();
                                                     }
                                                     return true;
                                                 });
            });
    // The slash at the end is deliberate: fetch joins model_hub_base() with a path that starts
    // with a slash, and the 404 text further down has a single one. A base that kept its slash
    // would miss the routes above.
    test::ScopedEnv base("LUMORA_MODEL_HUB_URL", hub.url() + "/");
    test::RecordingApp rec;
    fs::path dest = models / "ggml-tiny.en.bin";
    made.push_back(dest);
    made.push_back(models / "ggml-base.en.bin");
    made.push_back(models / "ggml-small.bin");
    made.push_back(models / "ggml-small.part");

    // The command checks the catalogue's SHA-1, which no local body matches: nothing is placed
    // under the model's name and no partial file is kept.
    made.push_back(models / "ggml-tiny.en.part");
    // The lambda is run on the spot and has a RecordingApp of its own, so events of the refused
    // download do not get into rec, whose events are counted later.
    const std::string mismatch = [&] {
        test::RecordingApp checked;
        try {
            download_whisper_model(checked.app, "tiny.en");
        } catch (const commands::CommandError &e) {
            return e.display();
        }
        return std::string();
    }();
    // rfind with position 0 tests for a prefix. The digest after "got " belongs to the local body
    // and is left out of the comparison.
    EXPECT_EQ(
        mismatch.rfind("Checksum mismatch (expected c78c86eb1a8faa21b369bcd33207cc90d64ae9df, "
                       "got ",
                       0),
        0u)
        << mismatch;
    EXPECT_FALSE(fs::exists(dest));
    EXPECT_FALSE(fs::exists(models / "ggml-tiny.en.part"));

    // The rest goes through the same body with no digest to check.
    auto fetch = [&](test::RecordingApp &app, const std::string &id, const std::string &file) {
        // The URL is put together at each call, from the hub address then in force. The nullopt at
        // the end stands for "no digest", which is what lets a made-up body be accepted.
        download_whisper_file(app.app, id,
                              model_hub_base() + "/ggerganov/whisper.cpp/resolve/main/" + file,
                              std::nullopt);
    };
    // The time is taken around the whole fetch because the number of events allowed depends on it:
    // a fetch of 250 ms may report 2 + 2 = 4 times. A slow machine therefore gets a higher limit
    // instead of a failure.
    const auto started = std::chrono::steady_clock::now();
    fetch(rec, "tiny.en", "ggml-tiny.en.bin");
    const auto elapsed = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(fs::file_size(dest), body.size());
    auto events = rec.events.events();
    // This has to be an ASSERT, since back() on an empty list is undefined.
    ASSERT_FALSE(events.empty());
    // Throttled: the first event, then at most one per 100 ms, then the last.
    EXPECT_LE(events.size(),
              2 + static_cast<std::size_t>(elapsed / std::chrono::milliseconds(100)));
    EXPECT_EQ(events.back().first, "whisper-model-download");
    EXPECT_EQ(events.back().second.at("percent"), 100);
    EXPECT_NEAR(events.back().second.at("total_mb").get<double>(), 16.0, 0.01);

    // Present already: no request, no event.
    auto before = hub.count();
    // Both ways in are tried with the file in place. The second one knows the catalogue's digest,
    // which the body on disk does not match, and still succeeds: a model already under its name is
    // not refused for its digest.
    fetch(rec, "tiny.en", "ggml-tiny.en.bin");
    download_whisper_model(rec.app, "tiny.en");
    EXPECT_EQ(hub.count(), before);
    EXPECT_EQ(rec.events.events().size(), events.size());

    // No announced length: totals and percentages stay 0.
    test::RecordingApp chunked;
    // A fresh RecordingApp holds the events of this download alone, so the loop below can demand
    // zeros of every one of them.
    fetch(chunked, "base.en", "ggml-base.en.bin");
    EXPECT_EQ(fs::file_size(models / "ggml-base.en.bin"), 20000u);
    ASSERT_FALSE(chunked.events.events().empty()); // at least the first and last reports
    for (const auto &[name, payload] : chunked.events.events()) {
        EXPECT_EQ(payload.at("total_mb"), 0.0);
        EXPECT_EQ(payload.at("percent"), 0);
    }

    auto failure = [&](const std::string &id) {
        try {
            download_whisper_model(rec.app, id);
        } catch (const commands::CommandError &e) {
            return e.display();
        }
        return std::string();
    };
    // A catalogue entry of another engine is "unknown" to the download, whereas
    // set_active_whisper_model names it as not a Whisper model. The two texts differ on purpose of
    // the check, not by id.
    EXPECT_EQ(failure("qwen35-4b-q4"), "Unknown model: qwen35-4b-q4");
    // The hub has no route for this file. The error carries the status, its reason and the full
    // URL.
    EXPECT_EQ(failure("small"), "HTTP 404 Not Found: " + hub.url() +
                                    "/ggerganov/whisper.cpp/resolve/main/ggml-small.bin");
    EXPECT_FALSE(fs::exists(models / "ggml-small.bin"));
    // This overrides the hub address set earlier, and the destructors put the values back in
    // reverse order. The failure comes before any HTTP status, hence another prefix than for the
    // 404; the text after it is left open.
    test::ScopedEnv closed("LUMORA_MODEL_HUB_URL", "http://127.0.0.1:1");
    EXPECT_EQ(failure("small").rfind("Download failed: ", 0), 0u);

    // A body cut short of its announced length fails and leaves no model file.
    test::RawHttpServer cut([](const std::string &) {
        // The answer is written by hand so that its header can contradict its body: 100000 bytes
        // announced, 40000 sent.
        return test::RawHttpServer::answer("200 OK", {"Content-Length: 100000"},
                                           std::string(40000, 's'));
    });
    test::ScopedEnv short_hub("LUMORA_MODEL_HUB_URL", cut.url());
    const std::string text = failure("small");
    // Either text is right: the HTTP client may report the early end itself, or the byte count may
    // be found short afterwards.
    EXPECT_TRUE(text.rfind("Stream error: ", 0) == 0 ||
                text == "Download incomplete (expected 100000 bytes, got 40000)")
        << text;
    EXPECT_FALSE(fs::exists(models / "ggml-small.bin"));
}

TEST_F(ModelsFixture, DownloadCancelledMidwayResumesWhereItStopped) {
    // The pause at 100,000 lies inside the 'x' part. A tail appended from a wrong offset would
    // change the length or move the border at 300,000, and the comparison with the whole body
    // would show it.
    const std::string body = std::string(300'000, 'x') + std::string(200'000, 'y');
    std::mutex mu;
    std::condition_variable cv;
    bool released = false;
    std::vector<std::string> ranges;
    test::FakeHttpServer hub;
    hub.get("/ggml-small.bin", [&](const httplib::Request &req, httplib::Response &res) {
        {
            // Handlers run on the server's threads, so ranges and released are shared under mu. A
            // request without the header records an empty string, which keeps ranges[0] for the
            // first attempt and ranges[1] for the resumed one.
            std::lock_guard lock(mu);
            ranges.push_back(req.get_header_value("Range"));
        }
        if (req.has_header("Range")) {
            res.set_content(body, "application/octet-stream"); // the library answers the range
            return;
        }
        // The first 100 000 bytes, then nothing until the test has cancelled.
        res.set_content_provider(
            body.size(), "application/octet-stream",
            [&](std::size_t offset, std::size_t, httplib::DataSink &sink) {
                // Pieces of 50,000 go out at offsets 0 and 50,000; the call at 100,000 blocks
                // here. The wait is bounded so that a failing test does not hold the server thread
                // for good, and the predicate covers a notification that came before the wait.
                if (offset >= 100'000) {
                    std::unique_lock lock(mu);
                    cv.wait_for(lock, std::chrono::seconds(10), [&] { return released; });
                }
                const std::size_t n = std::min<std::size_t>(50'000, body.size() - offset);
                return sink.write(body.data() + offset, n);
            });
    });
    made.push_back(models / "ggml-small.bin");
    made.push_back(models / "ggml-small.part");
    test::RecordingApp rec;
    auto &downloads =
        rec.app.states().manage(std::make_shared<model_catalog::commands::DownloadState>());
    const std::string url = hub.url() + "/ggml-small.bin";

    std::string first_error;
    // The error is caught inside the thread, because an exception leaving a thread ends the
    // process. first_error may be read only after join.
    std::thread first([&] {
        try {
            download_whisper_file(rec.app, "small", url, std::nullopt);
        } catch (const commands::CommandError &e) {
            first_error = e.display();
        }
    });
    // The first event proves that the download is under way. Without this wait the second start
    // could come first and be the one accepted.
    ASSERT_TRUE(rec.events.wait_for(1));
    // The same set of downloads as `download_model`: a second start of the id is refused.
    EXPECT_THROW(download_whisper_file(rec.app, "small", url, std::nullopt),
                 commands::CommandError);
    // The cancel comes before the release. In the other order the server could send the rest and
    // the download might finish.
    model_catalog::commands::cancel_model_download(downloads, "small");
    {
        std::lock_guard lock(mu);
        released = true;
    }
    cv.notify_all();
    first.join();
    EXPECT_EQ(first_error, "cancelled");
    EXPECT_FALSE(fs::exists(models / "ggml-small.bin"));
    // The partial file outlives the cancel, and its size is what the next request asks to continue
    // from.
    const auto kept = fs::file_size(models / "ggml-small.part");
    EXPECT_GT(kept, 0u);
    EXPECT_LE(kept, 100'000u);

    // Same id, same URL: with 100,000 bytes kept, the request says "bytes=100000-" and the answer
    // is appended to them. A second start also shows that the cancelled id was released.
    download_whisper_file(rec.app, "small", url, std::nullopt);
    EXPECT_EQ(test::read_file(models / "ggml-small.bin"), body);
    EXPECT_FALSE(fs::exists(models / "ggml-small.part"));
    std::lock_guard lock(mu);
    // Two requests in all: the refused start did not reach the server.
    ASSERT_EQ(ranges.size(), 2u);
    EXPECT_EQ(ranges[1], "bytes=" + std::to_string(kept) + "-");
}

TEST_F(ModelsFixture, CatalogueFilesAndDeletion) {
    // These counts, and the fixed rows in SetupCheckListsEveryRow, have to follow any change to
    // the catalogue.
    ASSERT_EQ(model_catalog::catalog().size(), 13u);
    EXPECT_EQ(model_catalog::find("Base"), nullptr);
    EXPECT_EQ(model_catalog::find("base")->display_name, "Whisper Base (multilingual)");
    EXPECT_EQ(model_catalog::for_engine(model_catalog::Engine::Whisper).size(), 8u);

    // A model of several files counts as downloaded once all of them are there; the first of the
    // two is not enough.
    const auto *kokoro = model_catalog::find("kokoro-v1");
    touch(models / "kokoro-v1_0.onnx");
    EXPECT_FALSE(model_catalog::is_fully_downloaded(*kokoro));
    touch(models / "kokoro-voices.bin");
    EXPECT_TRUE(model_catalog::is_fully_downloaded(*kokoro));

    const auto *tiny = model_catalog::find("tiny.en");
    touch(models / "ggml-tiny.en.bin.part");
    EXPECT_FALSE(model_catalog::is_fully_downloaded(*tiny));

    // This model has a folder to itself, and removing it takes the folder away, not just the two
    // files.
    const auto *e5 = model_catalog::find("multilingual-e5-small");
    fs::path folder = models / "embeddings-multilingual-e5-small";
    touch(folder / "model.onnx");
    touch(folder / "tokenizer.json");
    EXPECT_TRUE(model_catalog::is_fully_downloaded(*e5));
    model_catalog::remove_model("multilingual-e5-small");
    EXPECT_FALSE(fs::exists(folder));
    model_catalog::remove_model("tiny.en"); // a missing file is not an error
    EXPECT_TRUE(fs::exists(models / "ggml-tiny.en.bin.part"));
    EXPECT_THROW(model_catalog::remove_model("nope"), Error);

    // Engines are written in lower case. "TTS" must throw; an enum mapping made with the JSON
    // library's own macro would quietly turn an unknown text into its first entry.
    nlohmann::json engine = model_catalog::Engine::Tts;
    EXPECT_EQ(engine, "tts");
    EXPECT_THROW(nlohmann::json("TTS").get<model_catalog::Engine>(), nlohmann::json::exception);
}

TEST(GenerationSmallCommands, ProsodyAvailabilityFollowsTheProxyAddress) {
    // Unset or blank falls back to the built-in address; one that cleans to nothing is none.
    const std::pair<std::optional<std::string>, bool> cases[] = {
        {"https://proxy.example", true},
        {std::nullopt, true},
        {"  ", true},
        {"///", false},
        {" / ", false},
    };
    for (const auto &[value, available] : cases) {
        // The variable holds for one round and is put back before the next row.
        test::ScopedEnv proxy("NORVANE_PROXY_URL", value);
        EXPECT_EQ(prosody_subtitles_available(), available) << value.value_or("(unset)");
    }
}
