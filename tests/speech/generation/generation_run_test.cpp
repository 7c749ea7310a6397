// The whisper run against a scripted program: arguments, live lines, progress, cancellation and
// exit statuses.
#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>
#include <signal.h>

#include "base/error.hpp"
#include "speech/generation/generation.hpp"
#include "support/fake_whisper.hpp"
#include "support/recording_app.hpp"
#include "support/test_support.hpp"

using namespace lumora;
using namespace lumora::commands::generation;
using lumora::process::ExitStatus;
namespace fs = std::filesystem;

namespace {

// Each test gets its own app, folder and cancel flag. work is a reference into work_tmp and has to
// stay declared after it, since members are initialised in that order.
struct RunFixture : ::testing::Test {
    test::RecordingApp rec;
    const test::TempDir work_tmp{"whisper-run"};
    const std::filesystem::path &work = work_tmp.path();
    // The flag is shared and atomic: a test can set it on its own thread while a run reads it on
    // another.
    CancelFlag cancel = std::make_shared<std::atomic<bool>>(false);
    ~RunFixture() override {
        std::error_code ec;
        fs::remove_all(work, ec);
    }
    std::vector<std::string> args() {
        // The output base is work/out, and the program adds ".srt" to it. Tests pass work/out.srt
        // as the file to follow, so the two have to change together.
        return build_whisper_args("model.bin", "audio.wav", (work / "out").string(), std::nullopt,
                                  "en");
    }
    std::vector<std::string> lines() {
        std::vector<std::string> out;
        for (const auto &[name, payload] : rec.events.events())
            if (name == "whisper-line")
                out.push_back(payload.at("text").get<std::string>());
        return out;
    }
};

} // namespace

TEST(WhisperArgs, WithoutAndWithOffset) {
    auto plain = build_whisper_args("M", "W", "B", std::nullopt, "en");
    EXPECT_EQ(plain, (std::vector<std::string>{"-m", "M", "-f", "W", "-t", "8", "--beam-size", "2",
                                               "--best-of", "2", "--language", "en",
                                               "--suppress-nst", "-osrt", "-of", "B"}));
    auto offset = build_whisper_args("M", "W", "B", 1234, "ko");
    // The offset adds two arguments to the sixteen of the plain form. They go in at 13 and 14,
    // before "-osrt", so everything from there on moves by two; the pipeline tests read the offset
    // at index 14.
    ASSERT_EQ(offset.size(), 18u);
    EXPECT_EQ(offset[13], "-ot");
    EXPECT_EQ(offset[14], "1234");
    EXPECT_EQ(offset[15], "-osrt");
    // The display form hides the model, the WAV and the output base.
    auto shown = whisper_display_options(offset, "ggml-small", "CPU");
    std::vector<std::pair<std::string, std::string>> expected{
        {"--model", "ggml-small"}, {"--threads", "8"},   {"--beam-size", "2"},
        {"--best-of", "2"},        {"--language", "ko"}, {"--suppress-nst", "on"},
        {"--offset", "1234ms"},    {"--format", "srt"},  {"--compute", "CPU"}};
    EXPECT_EQ(shown, expected);
    // A flag at the end without its value adds no pair.
    EXPECT_EQ(whisper_display_options({"-t"}, "m", "CPU").size(), 2u);
}

// A counter is an unsigned 32-bit number: 4294967295 passes and 4294967296 does not. A single plus
// and leading zeros are allowed, a minus is not.
TEST(WhisperArgs, CueCounters) {
    for (const char *yes : {"1", "+42", "4294967295", "007"})
        EXPECT_TRUE(is_cue_counter(yes)) << yes;
    for (const char *no : {"-7", "+", "", "4294967296", "12a", "++1", "1.5"})
        EXPECT_FALSE(is_cue_counter(no)) << no;
}

TEST_F(RunFixture, PassesArgumentsAndReportsOnlyTextLines) {
    // The file grows in steps, with a line cut in the middle of a write.
    test::FakeWhisper fake(R"(
printf '1\n00:00:00,000 --> 00:00:02,000\nHello there\n\n' >> "$OUT.srt"; sleep 0.4
printf '2\n00:00:02,000 --> 00:00:12,500\n+42\n-7\n+\nGeneral ' >> "$OUT.srt"; sleep 0.4
printf 'Kenobi\r\n\n' >> "$OUT.srt"
exit 0)");
    auto a = args();
    ExitStatus st = run_whisper_once(10.0, rec.app, fake.path().string(), a,
                                     fs::path(work / "out.srt"), cancel);
    EXPECT_TRUE(st.success());
    ASSERT_EQ(fake.calls().size(), 1u);
    EXPECT_EQ(fake.calls()[0], a);
    // "1", "2" and "+42" are taken for counters and the time lines are dropped, but "-7" and "+"
    // are text. "General " is reported when its piece arrives, without waiting for the line end,
    // so the rest of that line becomes an entry of its own. The trailing blank and the carriage
    // return are trimmed.
    EXPECT_EQ(lines(), (std::vector<std::string>{
                           "[Transcription] Hello there", "[Transcription] -7", "[Transcription] +",
                           "[Transcription] General", "[Transcription] Kenobi"}));
    // 12.5 s of a 10 s video shows a full bar, not more.
    EXPECT_EQ(dock_progress(), 100);
    { DockProgressClear clear(rec.app); }
    // The run left the bar at 100. It is the end of the DockProgressClear scope that takes it
    // away.
    EXPECT_EQ(dock_progress(), std::nullopt);
}

TEST_F(RunFixture, ProgressNeedsADuration) {
    // The dock's progress is not tied to one app object, so a value left by an earlier test has to
    // be cleared first.
    set_dock_progress(rec.app, false, 0);
    test::FakeWhisper fake(R"(printf '1\n00:00:00,000 --> 00:00:05,000\nHi\n\n' >> "$OUT.srt")");
    run_whisper_once(std::nullopt, rec.app, fake.path().string(), args(), work / "out.srt", cancel);
    EXPECT_EQ(dock_progress(), std::nullopt);
    // A duration of zero is treated like none: a cue ending at 5 s has nothing to be a share of.
    run_whisper_once(0.0, rec.app, fake.path().string(), args(), work / "out.srt", cancel);
    EXPECT_EQ(dock_progress(), std::nullopt);
    set_dock_progress(rec.app, true, 0.257);
    // 0.257 is cut to 25, not rounded to 26.
    EXPECT_EQ(dock_progress(), 25);
    set_dock_progress(rec.app, false, 0);
}

TEST_F(RunFixture, NonZeroExitAndCrashAreReportedAsStatuses) {
    // A program that started and then failed is an answer, not an exception. What it wrote to
    // stderr does not become a line event, as the last check of this test shows.
    test::FakeWhisper fails("echo boom >&2; exit 3");
    ExitStatus st = run_whisper_once(std::nullopt, rec.app, fails.path().string(), args(),
                                     work / "out.srt", cancel);
    EXPECT_FALSE(st.success());
    EXPECT_EQ(st.display(), "exit status: 3");
    // The shell kills itself, so the status has to name a signal instead of an exit code.
    test::FakeWhisper crashes("kill -SEGV $$");
    st = run_whisper_once(std::nullopt, rec.app, crashes.path().string(), args(), work / "out.srt",
                          cancel);
    EXPECT_FALSE(st.success());
    EXPECT_EQ(st.display(), "signal: 11 (SIGSEGV)");
    EXPECT_TRUE(lines().empty());
}

TEST_F(RunFixture, MissingProgramFailsToStart) {
    try {
        // Here nothing could be started, so there is no status to return and the run throws.
        run_whisper_once(std::nullopt, rec.app, (work / "nope").string(), args(), work / "out.srt",
                         cancel);
        FAIL();
    } catch (const Error &e) {
        EXPECT_EQ(std::string(e.what()), "whisper failed to start: No such file or directory");
    }
}

// The fakes sleep long enough to outlast every wait here, and short enough that a cancel that
// does nothing fails the test instead of hanging it. The cancel's latency is the generation
// benchmark's to measure; the limits here only catch a run that waits for the program's end.
TEST_F(RunFixture, CancelKillsTheProgramAndWhatItStarted) {
    // The script records its own pid and that of a background sleep, then waits for it. Killing
    // the shell alone would leave the sleep running, which is what the second pid is for.
    test::FakeWhisper fake("echo $$ > \"$OUT.pid\"; sleep 20 & echo $! >> \"$OUT.pid\"; wait");
    std::atomic<bool> done{false};
    std::string answer;
    std::chrono::steady_clock::time_point ended;
    std::thread runner([&] {
        try {
            run_whisper_once(std::nullopt, rec.app, fake.path().string(), args(), work / "out.srt",
                             cancel);
        } catch (const Error &e) {
            answer = e.what();
        }
        // The time is taken inside the thread, right after the run returned, so that it does not
        // include the test's own wake-up.
        ended = std::chrono::steady_clock::now();
        done = true;
    });
    fs::path pids = work / "out.pid";
    // Waits up to 500 x 10 ms for the second line end, which means both pids are written in full.
    // With no line end yet, find gives npos, and npos + 1 wraps to 0: the search starts over and
    // still finds nothing, so the loop goes on.
    for (int i = 0; i < 500 && test::read_file(pids).find('\n', test::read_file(pids).find('\n') +
                                                                    1) == std::string::npos;
         ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::string text = test::read_file(pids);
    pid_t script = std::stoi(text);
    pid_t sleeper = std::stoi(text.substr(text.find('\n') + 1));
    // If the run had ended by itself, the cancel below would prove nothing.
    ASSERT_FALSE(done);
    auto asked = std::chrono::steady_clock::now();
    cancel->store(true);
    runner.join();
    // answer and ended are written by the other thread and may be read only now that it is joined.
    EXPECT_EQ(answer, "GENERATION_CANCELLED");
    EXPECT_LT(ended - asked, std::chrono::seconds(5));
    EXPECT_TRUE(test::process_ends(script));
    EXPECT_TRUE(test::process_ends(sleeper));
}

TEST_F(RunFixture, CancelBeforeTheStartStopsAtOnce) {
    test::FakeWhisper fake("sleep 20");
    cancel->store(true);
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_THROW(run_whisper_once(std::nullopt, rec.app, fake.path().string(), args(),
                                  work / "out.srt", cancel),
                 Error);
    // The limit is half of the fake's sleep, so a run that waits for the program cannot pass.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10));
}
