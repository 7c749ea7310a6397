// lumora-cli ends once it has answered, whatever still runs inside it. The race that once hung it
// (the embedding model busy on a pool thread while the program ends) is made certain: the model is
// a stand-in whose run never ends on its own, kept busy by the start-up migration of a store while
// the command waits on a converter the test holds.
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/app.hpp"
#include "base/exit_watchdog.hpp"
#include "base/paths.hpp"
#include "cards/content_rows.hpp"
#include "cards/vocab_rows.hpp"
#include "commands/state.hpp"
#include "db/database.hpp"
#include "main/setup.hpp"
#include "platform/process.hpp"
#include "subtitles/cue_store.hpp"
#include "support/card_fixture.hpp"
#include "support/fake_llm_server.hpp"
#include "support/media_fixtures.hpp"
#include "support/memory_fixture.hpp"
#include "support/memory_keychain.hpp"
#include "support/recording_app.hpp"
#include "support/scoped_env.hpp"
#include "support/scripted_program.hpp"
#include "support/test_child.hpp"
#include "support/test_support.hpp"
#include "support/waits.hpp"

namespace lumora {
namespace {
namespace fs = std::filesystem;

const fs::path kFixtures = LUMORA_TEXT_FIXTURES;

// The most CPU time one thread of `pid` other than its first has used, in clock ticks.
long busiest_worker_ticks(pid_t pid) {
    long most = 0;
    std::error_code ec;
    for (const auto &task :
         fs::directory_iterator(fs::path("/proc") / std::to_string(pid) / "task", ec)) {
        if (task.path().filename() == std::to_string(pid))
            continue;
        std::ifstream in(task.path() / "stat");
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        const auto close = text.rfind(')');
        if (close == std::string::npos)
            continue;
        // After the name: state, then fields 4..13, then utime and stime (fields 14 and 15).
        std::istringstream rest(text.substr(close + 2));
        std::string field;
        long utime = 0, stime = 0;
        for (int i = 3; i <= 13 && rest >> field; ++i) {
        }
        rest >> utime >> stime;
        most = std::max(most, utime + stime);
    }
    return most;
}

TEST(CliExit, EndsAtOnceWhileTheEmbeddingModelIsBusy) {
    test::TempHome home;
    // The never-ending stand-in model, and a memory store made by another model: the start
    // re-embeds it, on a pool thread.
    test::place_memory_of_another_model(paths::app_data_dir(), kFixtures / "text-endless.onnx",
                                        kFixtures / "wordpiece" / "tokenizer.json");
    // The command waits on a converter until the test lets it fail.
    const fs::path clip = home.path() / "clip.m4a";
    test::make_audio_only(clip, 1);
    const fs::path pids = home.path() / "converter.pids";
    const fs::path go = home.path() / "go";
    const auto converter =
        test::scripted_program(home.path(), "ffmpeg",
                               test::write_pids(pids) + "\nwhile [ ! -e '" + go.string() +
                                   "' ]; do sleep 0.05; done\n" + "exit 1");
    test::ScopedEnv bin("FFMPEG_BIN", converter.string());

    const fs::path log = home.path() / "cli.err";
    const int err = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(err, 0);
    auto host =
        process::Child::spawn(LUMORA_CLI_PATH,
                              {"invoke", "get_waveform",
                               nlohmann::json{{"videoId", 1}, {"videoPath", clip.string()}}.dump()},
                              {.in = process::Stdio::null,
                               .out = process::Stdio::null,
                               .err = process::Stdio::fd,
                               .err_fd = err});
    ::close(err);
    ASSERT_FALSE(test::wait_for_pids(pids, 30 * test::time_factor()).empty())
        << test::read_file(log);
    // A second of a worker's CPU time: only the model's never-ending run spends that much.
    const long ticks = ::sysconf(_SC_CLK_TCK);
    ASSERT_TRUE(test::eventually([&] { return busiest_worker_ticks(host->pid()) >= ticks; },
                                 std::chrono::seconds(60)))
        << "the model never ran: " << test::read_file(log);

    test::write_file(go, "");
    const auto answered = std::chrono::steady_clock::now();
    process::ExitStatus status;
    try {
        status = host->wait(process::Limits{
            .time_limit = process::fixed(test::scaled(std::chrono::seconds(60))), .stop = {}});
    } catch (const process::TimedOut &) {
        FAIL() << "lumora-cli never ended: " << test::read_file(log);
    }
    const auto took = std::chrono::steady_clock::now() - answered;
    const std::string text = test::read_file(log);
    // The converter's failure is the answer; the exit stopped the model instead of waiting it
    // out, and the watchdog never had to cut the end short.
    EXPECT_EQ(status.code, 1) << text;
    EXPECT_EQ(status.signal, 0) << text;
    EXPECT_LT(took, test::scaled(App::kStopWait)) << text;
    EXPECT_EQ(text.find(exit_watchdog::kCutShortLine), std::string::npos) << text;
}

// A home whose provider is the local model at the stand-in vendor's address (no key needed, in
// this process or lumora-cli), with one cue to make a card of.
struct CardHome {
    test::TempHome home;
    test::MemoryKeychain keychain;
    test::FakeLlmServer vendor;
    std::int64_t video = 0, cue = 0;

    CardHome() {
        test::write_file(home.path() / ".config/lumora/active_provider.json",
                         nlohmann::json{{"provider", "local"},
                                        {"model_id", nullptr},
                                        {"base_url", vendor.base_url()}}
                             .dump());
        fs::create_directories(paths::app_data_dir());
        auto db = open();
        video = test::add_video(db, "/media/talk.mp4");
        cue = db::insert_subtitle(db, video, 1.0, 2.0, "A plan.", std::nullopt).id;
    }
    db::Database open() const {
        return db::Database::open((paths::app_data_dir() / db::kDatabaseFileName).string());
    }
    std::vector<std::string> add_card_argv() const {
        return {LUMORA_CLI_PATH, "invoke", "vocab_add_card",
                nlohmann::json{{"subtitleId", cue}, {"targetWord", "plan"}}.dump()};
    }
    // Whatever reaches the vendor is held until the exit cuts it off.
    void stall() {
        vendor.set_fallback([](const test::SeenRequest &) {
            test::LlmReply silent;
            silent.stall = test::LlmReply::Stall::BeforeHeaders;
            return silent;
        });
    }
};

// The answer is written before the exit work: a bound far shorter than that work (the watchdog
// ends the process in the middle of it) still leaves the whole answer on standard output.
TEST(CliExit, AnswersEvenWhenTheExitBoundCutsItsExitWorkShort) {
    test::TempHome home;
    int cut_short = 0;
    // A millisecond is shorter than the exit work on any machine; a few calls make sure the
    // watchdog really did end some of them.
    for (int i = 0; i < 5 && cut_short < 2; ++i) {
        const auto r = test::run_process(
            {LUMORA_CLI_PATH, "invoke", "log_frontend_error", R"({"message":"from test"})"},
            {{exit_watchdog::kBoundEnv, "1"}}, 60 * test::time_factor());
        EXPECT_EQ(r.exit_code, 0) << r.err;
        EXPECT_EQ(r.out, "null\n") << r.err;
        if (r.err.find(exit_watchdog::kCutShortLine) != std::string::npos)
            ++cut_short;
    }
    EXPECT_GT(cut_short, 0) << "the bound never ended an exit";
}

// A card added through lumora-cli gets its example sentence before the call ends: the call waits
// for the work its command started.
TEST(CliExit, ANewCardGetsItsSentenceBeforeTheCallEnds) {
    CardHome h;
    h.vendor.set_fallback([](const test::SeenRequest &) {
        return test::llm_reply::openai_text("We made a plan for the weekend.");
    });
    const auto added = test::run_process(h.add_card_argv(), {}, 90 * test::time_factor());
    ASSERT_EQ(added.exit_code, 0) << added.err;
    const auto card = nlohmann::json::parse(added.out, nullptr, false);
    ASSERT_TRUE(card.is_object()) << added.out;
    EXPECT_EQ(added.err.find("postponed"), std::string::npos) << added.err;
    EXPECT_EQ(added.err.find("left for the next start"), std::string::npos) << added.err;
    auto db = h.open();
    EXPECT_TRUE(db::vocab_example_queue_take(db, h.video).empty());
    const auto cards = db::vocab_cards_missing_example(db, h.video);
    EXPECT_TRUE(cards.empty()) << "the card has no sentence: " << added.err;
}

// A new card's sentence still unanswered when the call's wait ends: one line says what is left,
// the exit cuts the request off, the card waits on the example queue, and the next start writes
// its sentence.
TEST(CliExit, ANewCardsSentenceCutOffByTheExitIsWrittenAtTheNextStart) {
    // The next start is the setup step in this process, whose folders, hooks and sweeps stay the
    // process's for the rest of its life.
    RUN_IN_A_PROCESS_OF_ITS_OWN();
    CardHome h;
    h.stall();
    const auto added = test::run_process(h.add_card_argv(), {{"LUMORA_CLI_WAIT_MS", "300"}},
                                         60 * test::time_factor());
    ASSERT_EQ(added.exit_code, 0) << added.err;
    EXPECT_NE(added.err.find("lumora-cli: still running after 300 ms; left for the next start: "
                             "card sentence "),
              std::string::npos)
        << added.err;
    EXPECT_NE(added.err.find("postponed to the next start"), std::string::npos) << added.err;
    EXPECT_EQ(added.err.find("sentence gen failed"), std::string::npos) << added.err;
    std::string card_id;
    {
        auto db = h.open();
        const auto queued = db::vocab_example_queue_take(db, h.video);
        ASSERT_EQ(queued.size(), 1u);
        card_id = queued[0];
        EXPECT_EQ(db::vocab_get_card(db, card_id).generated_sentence, std::nullopt);
    }

    // The next start, with a vendor that answers.
    h.vendor.set_fallback([](const test::SeenRequest &) {
        return test::llm_reply::openai_text("We made a plan for the weekend.");
    });
    test::RecordingApp host;
    main::setup(host.app, {});
    auto &state = *host.app.states().try_get<commands::AppState>();
    EXPECT_TRUE(test::eventually([&] {
        return db::vocab_get_card(state.db, card_id).generated_sentence.has_value();
    })) << "the queued card never got its sentence";
    EXPECT_EQ(db::vocab_get_card(state.db, card_id).generated_sentence,
              "We made a plan for the weekend.");
    EXPECT_TRUE(
        test::eventually([&] { return db::vocab_example_queue_take(state.db, h.video).empty(); }));
    host.app.shutdown();
}

// An interrupt while the call waits for its command's work ends the wait at once: the answer is
// out already, one line says what is left, and the program ends by the signal.
TEST(CliExit, AnInterruptEndsTheWaitForTheCommandsWork) {
    CardHome h;
    h.stall();
    const fs::path err = h.home.path() / "cli.err";
    const int err_fd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(err_fd, 0);
    const auto argv = h.add_card_argv();
    // The answer is a line of a few hundred bytes: the pipe holds it until the test reads it.
    auto cli = process::Child::spawn(argv[0], {argv.begin() + 1, argv.end()},
                                     {.in = process::Stdio::null,
                                      .out = process::Stdio::pipe,
                                      .err = process::Stdio::fd,
                                      .err_fd = err_fd});
    ::close(err_fd);
    // The sentence's request has reached the vendor: the call now waits for it.
    ASSERT_TRUE(h.vendor.wait_for(1, test::scaled(std::chrono::seconds(60))))
        << test::read_file(err);
    ::kill(cli->pid(), SIGINT);
    const auto asked = std::chrono::steady_clock::now();
    process::ExitStatus status;
    try {
        status = cli->wait(process::Limits{
            .time_limit = process::fixed(test::scaled(std::chrono::seconds(30))), .stop = {}});
    } catch (const process::TimedOut &) {
        FAIL() << "lumora-cli never ended: " << test::read_file(err);
    }
    const std::string text = test::read_file(err);
    EXPECT_LT(std::chrono::steady_clock::now() - asked, test::scaled(std::chrono::seconds(20)));
    EXPECT_EQ(status.signal, SIGINT) << text;
    const std::string answer = process::read_to_end(cli->stdout_fd());
    EXPECT_TRUE(nlohmann::json::parse(answer, nullptr, false).is_object()) << answer;
    EXPECT_NE(text.find("lumora-cli: interrupted; left for the next start: card sentence "),
              std::string::npos)
        << text;
    EXPECT_EQ(db::vocab_example_queue_take(h.open(), h.video).size(), 1u) << text;
}

} // namespace
} // namespace lumora
