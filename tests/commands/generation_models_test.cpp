// Whisper model choice, selection, setup check, the simple download (against a local server) and
// the catalogue's folder rules.
#include <chrono>

#include <gtest/gtest.h>

#include "commands/error.hpp"
#include "commands/generation.hpp"
#include "base/error.hpp"
#include "model_catalog/catalog.hpp"
#include "support/fake_http_server.hpp"
#include "support/raw_http_server.hpp"
#include "support/recording_app.hpp"
#include "support/test_support.hpp"

using namespace lumora;
using namespace lumora::commands::generation;
namespace fs = std::filesystem;

namespace {

// Gives each test a temporary home with an existing models folder. The member order matters: home
// has to be in place before models_dir() is evaluated for the next member.
struct ModelsFixture : ::testing::Test {
    test::TempHome home;
    fs::path models = model_catalog::models_dir();
    std::vector<fs::path> made;
    void SetUp() override { fs::create_directories(models); }
    // Removes the recorded paths while home still exists, since members are destroyed after this
    // body. The error code overload keeps a failed removal from throwing out of a destructor.
    ~ModelsFixture() override {
        std::error_code ec;
        for (const auto &p : made)
            fs::remove_all(p, ec);
    }
    // Creates a one-byte file, enough for code that looks at presence, and records it for removal.
    void touch(const fs::path &p) {
        fs::create_directories(p.parent_path());
        test::write_file(p, "x");
        made.push_back(p);
    }
};

} // namespace

TEST_F(ModelsFixture, ChoiceWalksTheTableFromTheLargest) {
    fs::path a = home.path() / "a", b = home.path() / "b";
    struct Case {
        std::vector<fs::path> files;
        std::optional<std::string> selected;
        std::optional<std::string> expected;
    };
    // Model rank decides before folder order: "medium" in the second folder beats "medium.en" in
    // the first. A selection whose file exists beats rank, so "tiny.en" is chosen although
    // "large-v3" is there too.
    const std::vector<Case> cases{
        {{}, std::nullopt, std::nullopt},
        {{a / "ggml-small.bin", a / "ggml-medium.en.bin"}, std::nullopt, "medium.en"},
        {{a / "ggml-small.bin", a / "ggml-medium.en.bin", b / "ggml-medium.bin"},
         std::nullopt,
         "medium"},
        {{a / "ggml-tiny.en.bin", b / "ggml-large-v3.bin"}, "tiny.en", "tiny.en"},
        // A selection whose file is gone, or that is not a whisper model, is passed over.
        {{a / "ggml-base.bin"}, "large-v3", "base"},
        {{a / "ggml-base.bin"}, "qwen35-4b-q4", "base"},
    };
    for (const auto &c : cases) {
        // Files from the previous row would otherwise still be found and could win over the
        // current ones; touch() recreates the folders it needs.
        fs::remove_all(a);
        fs::remove_all(b);
        for (const auto &f : c.files)
            touch(f);
        EXPECT_EQ(pick_whisper_id({a, b}, c.selected), c.expected) << c.files.size();
    }
}

TEST_F(ModelsFixture, SelectionFileAndEnglishModel) {
    // The stored id is trimmed, and a file with nothing but whitespace counts as no selection.
    test::write_file(selected_whisper_path(), "  base \n");
    EXPECT_EQ(load_selected_whisper_id(), "base");
    test::write_file(selected_whisper_path(), " \n");
    EXPECT_EQ(load_selected_whisper_id(), std::nullopt);

    // "small.en" only in the legacy folder: used for English, but not as the active model.
    touch(legacy_whisper_dir() / "ggml-small.en.bin");
    touch(models / "ggml-tiny.en.bin");
    test::write_file(selected_whisper_path(), "small.en");
    test::RecordingApp rec;
    EXPECT_EQ(find_whisper_model(rec.app), (legacy_whisper_dir() / "ggml-small.en.bin").string());
    EXPECT_EQ(active_whisper_id(), "tiny.en");
    // The display name of a whisper file is its name without folder and extension.
    EXPECT_EQ(model_display_name("/m/ggml-large-v3.bin"), "ggml-large-v3");

    // Without any whisper file the PocketSphinx model stands in, when installed.
    fs::remove(legacy_whisper_dir() / "ggml-small.en.bin");
    fs::remove(models / "ggml-tiny.en.bin");
    auto stand_in = find_whisper_model(rec.app);
    // Stops the test before the dereference below when no model was found.
    ASSERT_TRUE(stand_in);
    EXPECT_EQ(model_display_name(*stand_in), "pocketsphinx-en-us");
    test::ScopedEnv none("LUMORA_POCKETSPHINX_MODEL", (home.path() / "none").string());
    EXPECT_EQ(find_whisper_model(rec.app), std::nullopt);
}

TEST_F(ModelsFixture, SetActiveModelChecksTheCatalogueAndTheFile) {
    // Returns the message of a CommandError, or an empty string on success; an exception of
    // another type escapes and fails the test.
    auto failure = [](const std::string &id) {
        try {
            set_active_whisper_model(id);
        } catch (const commands::CommandError &e) {
            return e.display();
        }
        return std::string();
    };
    // The checks run from the id to the disk: an unknown id (case matters), then an entry of
    // another kind, then a file that is not in the models folder.
    EXPECT_EQ(failure("Base"), "Unknown model: Base");
    EXPECT_EQ(failure("qwen35-4b-q4"), "qwen35-4b-q4 is not a Whisper model");
    EXPECT_EQ(failure("tiny.en"), "tiny.en is not downloaded yet");
    touch(legacy_whisper_dir() / "ggml-tiny.en.bin"); // the legacy folder does not count
    EXPECT_EQ(failure("tiny.en"), "tiny.en is not downloaded yet");
    touch(models / "ggml-tiny.en.bin");
    EXPECT_EQ(failure("tiny.en"), "");
    EXPECT_EQ(test::read_file(selected_whisper_path()), "tiny.en");
}

TEST_F(ModelsFixture, SetupCheckListsEveryRow) {
    test::ScopedEnv no_bin("WHISPER_CLI_BIN", (home.path() / "none").string());
    touch(models / "ggml-base.bin");
    auto setup = check_whisper_setup();
    // The list has a row for each whisper model, downloaded or not, so a single file on disk still
    // gives eight; the size is asserted before indexing.
    ASSERT_EQ(setup.models.size(), 8u);
    EXPECT_EQ(setup.models[2].id, "base");
    EXPECT_TRUE(setup.models[2].downloaded);
    EXPECT_FALSE(setup.models[0].downloaded);
    // ordered_json keeps the members in the order they were written; plain json would sort them by
    // key and the text below would not match.
    nlohmann::ordered_json j = setup.models[2];
    EXPECT_EQ(j.dump(),
              R"({"id":"base","file_name":"ggml-base.bin","size_mb":142,"downloaded":true})");
}

TEST_F(ModelsFixture, DownloadFromTheHub) {
    test::FakeHttpServer hub;
    // 16 MiB plus 5 bytes: big enough to arrive in many pieces, and not a multiple of a round
    // buffer size, so a lost tail would show in the file size.
    const std::string body(16 * 1024 * 1024 + 5, 'w');
    hub.get("/ggerganov/whisper.cpp/resolve/main/ggml-tiny.en.bin",
            [&](const httplib::Request &, httplib::Response &res) {
                res.set_content(body, "application/octet-stream");
            });
    hub.get("/ggerganov/whisper.cpp/resolve/main/ggml-base.en.bin",
            [&](const httplib::Request &, httplib::Response &res) {
                // Sends 10000 bytes at offsets 0 and 10000 and ends at 20000. A chunked answer
                // carries no Content-Length, so the client cannot know the total.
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
    // The extra slash must not be doubled in the request path, or the routes above would not
    // match.
    test::ScopedEnv base("LUMORA_MODEL_HUB_URL", hub.url() + "/");
    test::RecordingApp rec;
    fs::path dest = models / "ggml-tiny.en.bin";
    // The download writes these files itself, so touch() never records them; the "small" ones are
    // listed in case a failed download leaves something behind.
    made.push_back(dest);
    made.push_back(models / "ggml-base.en.bin");
    made.push_back(models / "ggml-small.bin");
    made.push_back(models / "ggml-small.tmp");

    const auto started = std::chrono::steady_clock::now();
    download_whisper_model(rec.app, "tiny.en");
    const auto elapsed = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(fs::file_size(dest), body.size());
    auto events = rec.events.events();
    ASSERT_FALSE(events.empty());
    // Throttled: the first event, then at most one per 100 ms, then the last.
    EXPECT_LE(events.size(),
              2 + static_cast<std::size_t>(elapsed / std::chrono::milliseconds(100)));
    EXPECT_EQ(events.back().first, "whisper-model-download");
    EXPECT_EQ(events.back().second.at("percent"), 100);
    // The unit is 1024 * 1024 bytes, so the 5 extra bytes vanish within the tolerance.
    EXPECT_NEAR(events.back().second.at("total_mb").get<double>(), 16.0, 0.01);

    // Present already: no request, no event.
    auto before = hub.count();
    download_whisper_model(rec.app, "tiny.en");
    EXPECT_EQ(hub.count(), before);
    EXPECT_EQ(rec.events.events().size(), events.size());

    // No announced length: totals and percentages stay 0.
    test::RecordingApp chunked;
    download_whisper_model(chunked.app, "base.en");
    EXPECT_EQ(fs::file_size(models / "ggml-base.en.bin"), 20000u);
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
    // A catalogue entry that is not a whisper model is reported as unknown here, unlike in the
    // selection of the active model.
    EXPECT_EQ(failure("qwen35-4b-q4"), "Unknown model: qwen35-4b-q4");
    // The hub has no route for this file, hence the 404; the address in the message again has a
    // single slash.
    EXPECT_EQ(failure("small"), "HTTP 404 Not Found: " + hub.url() +
                                    "/ggerganov/whisper.cpp/resolve/main/ggml-small.bin");
    EXPECT_FALSE(fs::exists(models / "ggml-small.bin"));
    // Port 1 normally has no listener, so the connection itself fails and the message differs from
    // that of an HTTP status.
    test::ScopedEnv closed("LUMORA_MODEL_HUB_URL", "http://127.0.0.1:1");
    EXPECT_EQ(failure("small").rfind("Download failed: ", 0), 0u);

    // A body cut short of its announced length fails and leaves no model file.
    test::RawHttpServer cut([](const std::string &) {
        return test::RawHttpServer::answer("200 OK", {"Content-Length: 100000"},
                                           std::string(40000, 's'));
    });
    test::ScopedEnv short_hub("LUMORA_MODEL_HUB_URL", cut.url());
    const std::string text = failure("small");
    // Either layer may notice the cut first: the HTTP client while reading, or the comparison of
    // 40000 received bytes with the 100000 announced.
    EXPECT_TRUE(text.rfind("Stream error: ", 0) == 0 ||
                text == "Download incomplete (expected 100000 bytes, got 40000)")
        << text;
    EXPECT_FALSE(fs::exists(models / "ggml-small.bin"));
}

TEST_F(ModelsFixture, CatalogueFilesAndDeletion) {
    ASSERT_EQ(model_catalog::catalog().size(), 13u);
    EXPECT_EQ(model_catalog::find("Base"), nullptr);
    EXPECT_EQ(model_catalog::find("base")->display_name, "Whisper Base (multilingual)");
    EXPECT_EQ(model_catalog::for_engine(model_catalog::Engine::Whisper).size(), 8u);

    const auto *kokoro = model_catalog::find("kokoro-v1");
    touch(models / "kokoro-v1_0.onnx");
    // This model consists of two files and counts as downloaded only when both are present.
    EXPECT_FALSE(model_catalog::is_fully_downloaded(*kokoro));
    touch(models / "kokoro-voices.bin");
    EXPECT_TRUE(model_catalog::is_fully_downloaded(*kokoro));

    const auto *tiny = model_catalog::find("tiny.en");
    // A partial file does not count as the model, and removing the model further down leaves it in
    // place.
    touch(models / "ggml-tiny.en.bin.part");
    EXPECT_FALSE(model_catalog::is_fully_downloaded(*tiny));

    const auto *e5 = model_catalog::find("multilingual-e5-small");
    fs::path folder = models / "embeddings-multilingual-e5-small";
    touch(folder / "model.onnx");
    touch(folder / "tokenizer.json");
    EXPECT_TRUE(model_catalog::is_fully_downloaded(*e5));
    // This model has a folder of its own, and removal takes the folder too, not just its files.
    model_catalog::remove_model("multilingual-e5-small");
    EXPECT_FALSE(fs::exists(folder));
    model_catalog::remove_model("tiny.en"); // a missing file is not an error
    EXPECT_TRUE(fs::exists(models / "ggml-tiny.en.bin.part"));
    // An unknown id is an error, in contrast to a known model whose file is missing.
    EXPECT_THROW(model_catalog::remove_model("nope"), Error);

    nlohmann::json engine = model_catalog::Engine::Tts;
    EXPECT_EQ(engine, "tts");
    // Engine names are matched exactly, and an unknown one throws instead of falling back to a
    // default value.
    EXPECT_THROW(nlohmann::json("TTS").get<model_catalog::Engine>(), nlohmann::json::exception);
}

TEST(GenerationSmallCommands, ProsodyAvailabilityFollowsTheProxyAddress) {
    // The variable is set only for this scope; having an address is enough for the feature to be
    // reported as available.
    test::ScopedEnv proxy("NORVANE_PROXY_URL", "https://proxy.example");
    EXPECT_TRUE(prosody_subtitles_available());
}
