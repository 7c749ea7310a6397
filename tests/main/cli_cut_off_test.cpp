// Work without a queue of its own that a quit cuts off is said at the next start: a transcription
// and an indexing run of lumora-cli asked to end while they run are named by the next call,
// through the events they already have, and only once. The quit's own run never reports an
// indexing as done.
#include <chrono>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <signal.h>

#include "base/paths.hpp"
#include "db/database.hpp"
#include "platform/process.hpp"
#include "search/memory/memory.hpp"
#include "search/text_embed/text_embed.hpp"
#include "speech/generation/generation.hpp"
#include "subtitles/cue_store.hpp"
#include "support/card_fixture.hpp"
#include "support/fake_whisper.hpp"
#include "support/media_fixtures.hpp"
#include "support/scoped_env.hpp"
#include "support/scripted_program.hpp"
#include "support/test_support.hpp"
#include "support/waits.hpp"

namespace lumora {
namespace {
namespace fs = std::filesystem;

const fs::path kFixtures = LUMORA_TEXT_FIXTURES;

struct CliCutOff : ::testing::Test {
    test::TempHome home;
    fs::path log = home.path() / "cli.err";

    // Starts lumora-cli with `command`, waits until `started` holds of its standard error, asks
    // it to end with SIGTERM and answers its standard error once it has ended.
    std::string quit_while(const std::string &command, const nlohmann::json &args,
                           const std::function<bool(const std::string &)> &started) {
        const int err = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        EXPECT_GE(err, 0);
        auto host = process::Child::spawn(LUMORA_CLI_PATH, {"invoke", command, args.dump()},
                                          {.in = process::Stdio::null,
                                           .out = process::Stdio::null,
                                           .err = process::Stdio::fd,
                                           .err_fd = err});
        ::close(err);
        EXPECT_TRUE(test::eventually([&] { return started(test::read_file(log)); },
                                     test::scaled(std::chrono::seconds(60))))
            << test::read_file(log);
        ::kill(host->pid(), SIGTERM);
        EXPECT_EQ(host->wait().signal, SIGTERM) << test::read_file(log);
        return test::read_file(log);
    }
    // Standard error of the next start: a call that does nothing of its own.
    std::string next_start() {
        const auto r = test::run_process(
            {LUMORA_CLI_PATH, "invoke", "log_frontend_error", R"({"message":"next start"})"}, {},
            60 * test::time_factor());
        EXPECT_EQ(r.exit_code, 0) << r.err;
        return r.err;
    }
    std::string program_log() {
        std::string all;
        for (const auto &e : fs::directory_iterator(paths::log_dir()))
            all += test::read_file(e.path());
        return all;
    }
};

TEST_F(CliCutOff, ATranscriptionCutOffByAQuitIsSaidAtTheNextStart) {
    const fs::path clip = home.path() / "clip.m4a", pids = home.path() / "whisper.pids";
    test::make_audio_only(clip, 2);
    const auto opened = test::run_process({LUMORA_CLI_PATH, "invoke", "open_video",
                                           nlohmann::json{{"videoPath", clip.string()}}.dump()});
    ASSERT_EQ(opened.exit_code, 0) << opened.err;
    test::FakeWhisper whisper(test::write_pids(pids) + "\nexec sleep 60");
    test::ScopedEnv bin("WHISPER_CLI_BIN", whisper.path().string());
    quit_while("generate_subtitles",
               {{"videoId", 1}, {"videoPath", clip.string()}, {"language", "en"}},
               [&](const std::string &) { return fs::exists(pids); });

    nlohmann::ordered_json said;
    said["stage"] = commands::generation::kInterruptedStage;
    said["options"] = nlohmann::ordered_json::array();
    said["options"].push_back({"videoId", "1"});
    said["options"].push_back({"video", clip.string()});
    const auto err = next_start();
    EXPECT_NE(err.find("event whisper-stage " + said.dump()), std::string::npos) << err;
    EXPECT_NE(program_log().find("transcription of video 1"), std::string::npos);
    // Said once.
    EXPECT_EQ(next_start().find("whisper-stage"), std::string::npos);
}

TEST_F(CliCutOff, AnIndexingRunCutOffByAQuitIsNotDoneAndIsSaidAtTheNextStart) {
    // A stand-in model whose run never ends on its own: the quit always comes mid-run.
    const fs::path models =
        paths::app_data_dir() / "models" / std::string(text_embed::kMultilingualFolder);
    fs::create_directories(models);
    fs::copy_file(kFixtures / "text-endless.onnx", models / "model.onnx");
    fs::copy_file(kFixtures / "wordpiece" / "tokenizer.json", models / "tokenizer.json");
    std::int64_t video = 0;
    {
        auto db = db::Database::open((paths::app_data_dir() / db::kDatabaseFileName).string());
        video = test::add_video(db, "/media/talk.mp4");
        for (int i = 0; i < 4; ++i)
            db::insert_subtitle(db, video, i, i + 1.0, "Line " + std::to_string(i), std::nullopt);
    }
    const std::string indexing = R"("phase":"indexing")";
    const auto quit =
        quit_while("memory_index_video", {{"videoId", video}},
                   [&](const std::string &err) { return err.find(indexing) != std::string::npos; });
    const std::string progress = "event " + std::string(memory::kProgressEvent) + " ";
    // Whether the run answers before the quit's end or not, it is never reported done.
    EXPECT_EQ(quit.find(R"("phase":"done")"), std::string::npos) << quit;

    const auto err = next_start();
    nlohmann::ordered_json said;
    said["videoId"] = video;
    said["processed"] = 0;
    said["total"] = 0;
    said["phase"] = memory::kInterruptedPhase;
    EXPECT_NE(err.find(progress + said.dump()), std::string::npos) << err;
    EXPECT_NE(program_log().find("indexing of video " + std::to_string(video)), std::string::npos);
    EXPECT_EQ(next_start().find(progress), std::string::npos);
}

} // namespace
} // namespace lumora
