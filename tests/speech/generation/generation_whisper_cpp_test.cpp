// whisper.cpp's own program, as the build places it beside the executables: its options, a run
// over a tiny random-weight model (meaningless text, so only the shape of the output is checked),
// cancellation, and missing or damaged model files.
#include <atomic>
#include <chrono>
#include <cmath>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include "base/error.hpp"
#include "media/wav_io.hpp"
#include "platform/process.hpp"
#include "speech/generation/generation.hpp"
#include "subtitles/srt.hpp"
#include "support/fake_whisper.hpp"
#include "support/recording_app.hpp"
#include "support/test_support.hpp"
#include "support/tiny_whisper_model.hpp"

using namespace lumora;
using namespace lumora::commands::generation;
namespace fs = std::filesystem;

namespace {

// Our children named whisper-cli, from /proc.
std::vector<pid_t> whisper_children() {
    std::vector<pid_t> out;
    for (const auto &e : fs::directory_iterator("/proc")) {
        const std::string name = e.path().filename().string();
        // Only directories with all-digit names in /proc stand for processes; the rest, such as
        // "self" or "meminfo", are skipped, which also keeps std::stoi below from throwing.
        if (name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        std::ifstream stat(e.path() / "stat");
        std::string line;
        // A process can end between the directory listing and this read. The line then stays
        // empty, neither parenthesis is found, and the entry is skipped.
        std::getline(stat, line);
        // The program name sits in parentheses and may itself hold spaces or parentheses, so it
        // runs from the first '(' to the last ')'.
        auto open = line.find('('), close = line.rfind(')');
        if (open == std::string::npos || close == std::string::npos)
            continue;
        const std::string comm = line.substr(open + 1, close - open - 1);
        // Skips ") " to reach the state and parent fields: "812 (whisper-cli) S 640" gives the
        // name whisper-cli, st 'S' and ppid 640.
        std::istringstream rest(line.substr(close + 2));
        char st = 0;
        pid_t ppid = 0;
        rest >> st >> ppid;
        // A zombie has already exited and only waits to be collected, so it is left out: an empty
        // result means no such child is still running.
        if (comm == "whisper-cli" && ppid == ::getpid() && st != 'Z')
            out.push_back(std::stoi(name));
    }
    return out;
}

struct RealWhisper : ::testing::Test {
    test::RecordingApp rec;
    const test::TempDir work_tmp{"real-whisper"};
    // Refers into work_tmp and is used to build model, so these three members must stay declared
    // in this order.
    const std::filesystem::path &work = work_tmp.path();
    fs::path model = work / "ggml-base.bin";
    // Shared with the call made in run(), so a test can set it from its own thread while another
    // thread is inside that call.
    CancelFlag cancel = std::make_shared<std::atomic<bool>>(false);
    void SetUp() override { test::write_tiny_whisper_model(model); }
    ~RealWhisper() override {
        // The error_code overload keeps a failed removal from throwing out of the destructor,
        // which would end the whole test program.
        std::error_code ec;
        fs::remove_all(work, ec);
    }
    // Noise bursts with pauses, `secs` long.
    fs::path make_wav(double secs) {
        // The fixed seed makes the samples repeat from run to run.
        std::mt19937 rng(3);
        std::normal_distribution<float> noise(0.0f, 0.1f);
        std::vector<float> s(static_cast<std::size_t>(secs * 16000));
        // i / 16000 is the whole second a sample falls in, and every third second is silent: a 12
        // s file has noise in seconds 0 and 1, silence in 2, and so on up to silence in 11.
        for (std::size_t i = 0; i < s.size(); ++i)
            s[i] = (i / 16000) % 3 == 2 ? 0.0f : noise(rng);
        fs::path wav = work / "audio.wav";
        wav_io::save_wav_16k(s, wav);
        return wav;
    }
    process::ExitStatus run(const fs::path &wav, const fs::path &model_path) {
        // The output base has no extension; the subtitle path handed over for the result is the
        // same base with ".srt" added, so the two must change together.
        const std::string base = (work / "out").string();
        return run_whisper_once(
            std::nullopt, rec.app, test::real_whisper_cli().string(),
            build_whisper_args(model_path.string(), wav.string(), base, std::nullopt, "en"),
            base + ".srt", cancel);
    }
};

} // namespace

TEST(RealWhisperCli, AnswersHelpWithWhisperCppOptions) {
    // Both streams are joined, so the check does not depend on which one carries the help text.
    auto out = process::capture(test::real_whisper_cli().string(), {"--help"});
    const std::string text = out.stdout_text + out.stderr_text;
    for (const char *option : {"--output-srt", "--vad-model", "--suppress-nst", "--beam-size",
                               "--offset-t", "--best-of"})
        EXPECT_NE(text.find(option), std::string::npos) << option;
}

TEST_F(RealWhisper, TinyRandomModelWritesAnSrtWhoseLinesAreReported) {
    const fs::path wav = make_wav(12.0);
    auto status = run(wav, model);
    EXPECT_TRUE(status.success()) << status.display();
    const auto entries = srt::parse_srt(work / "out.srt");
    ASSERT_FALSE(entries.empty());
    std::size_t text_lines = 0;
    for (const auto &e : entries) {
        EXPECT_LE(e.start, e.end);
        // Entries without text are not counted, as the model's output is arbitrary and the
        // comparison below only needs a report for each line with words.
        if (!e.text.empty())
            ++text_lines;
    }
    std::size_t events = 0;
    for (const auto &[name, payload] : rec.events.events())
        if (name == "whisper-line") {
            ++events;
            // rfind with position 0 can match only at the start, so this tests for the prefix.
            EXPECT_EQ(payload.at("text").get<std::string>().rfind("[Transcription] ", 0), 0u);
        }
    EXPECT_GE(events, text_lines);
    EXPECT_TRUE(whisper_children().empty());
}

TEST_F(RealWhisper, CancelReapsTheProgram) {
    // Ten minutes of audio, 9,600,000 samples, keep the program busy long enough for the cancel to
    // arrive in mid-run.
    const fs::path wav = make_wav(600.0);
    std::atomic<bool> done{false};
    std::string answer;
    std::chrono::steady_clock::time_point ended;
    // run() blocks until the program ends, so it gets its own thread. A cancelled run comes back
    // as an Error, which must be caught here because an exception leaving a thread ends the
    // process.
    std::thread runner([&] {
        try {
            run(wav, model);
        } catch (const Error &e) {
            answer = e.what();
        }
        // answer and ended are plain variables written by this thread; the test reads them only
        // after join(), which makes that free of a race.
        ended = std::chrono::steady_clock::now();
        done = true;
    });
    std::vector<pid_t> children;
    // Polls for the child for about 5 s at most, 500 tries 10 ms apart, and stops at the first
    // sighting.
    for (int i = 0; i < 500 && children.empty(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        children = whisper_children();
    }
    ASSERT_EQ(children.size(), 1u);
    // Lets the program get past its start, then confirms the run has not finished by itself, since
    // otherwise the cancel would prove nothing.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ASSERT_FALSE(done);
    auto asked = std::chrono::steady_clock::now();
    cancel->store(true);
    runner.join();
    EXPECT_EQ(answer, "GENERATION_CANCELLED");
    // A guard against waiting for the run's end; the benchmark carries the cancel's latency.
    EXPECT_LT(ended - asked, std::chrono::seconds(5));
    EXPECT_TRUE(test::process_ends(children[0]));
}

TEST_F(RealWhisper, MissingOrDamagedModelEndsTheRunWithAFailureAndNoChildLeft) {
    const fs::path wav = make_wav(3.0);
    const fs::path damaged = work / "ggml-small.bin";
    test::write_file(damaged, "\x13\x37 a few random bytes");
    // ggml-medium.bin is never written, so the first pass covers a missing model and the second a
    // damaged one.
    for (const fs::path &m : {work / "ggml-medium.bin", damaged}) {
        SCOPED_TRACE(m.filename().string());
        auto t0 = std::chrono::steady_clock::now();
        // A failing program is reported through the returned status here, unlike a cancel, which
        // throws.
        auto status = run(wav, m);
        EXPECT_FALSE(status.success());
        EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(60));
        EXPECT_TRUE(whisper_children().empty());
        EXPECT_FALSE(fs::exists(work / "out.srt"));
    }
}

// Through lumora-cli, whose folder holds the built whisper-cli: WHISPER_CLI_BIN first, then the
// program beside the executables, and only then one on the search path. Stand-ins that fail sit
// on the search path and in the variable, so only the real program can succeed.
TEST(RealWhisperCli, LookupOrderIsVariableThenBesideTheExecutablesThenSearchPath) {
    test::TempHome home;
    const test::TempDir work_tmp{"whisper-lookup"};
    const std::filesystem::path &work = work_tmp.path();
    const fs::path models = home.path() / ".local/share/com.lumora/models";
    fs::create_directories(models);
    test::write_tiny_whisper_model(models / "ggml-base.bin");
    std::vector<float> samples(4 * 16000);
    std::mt19937 rng(5);
    std::normal_distribution<float> noise(0.0f, 0.1f);
    for (float &s : samples)
        s = noise(rng);
    const fs::path media = work / "clip.wav";
    wav_io::save_wav_16k(samples, media);
    const fs::path decoys = work / "bin";
    fs::create_directories(decoys);
    test::write_file(decoys / "whisper-cli", "#!/bin/sh\nexit 7\n");
    // The script needs its execute permission, or it could not be started and exit status 7 would
    // never appear.
    fs::permissions(decoys / "whisper-cli", fs::perms::owner_all);
    const std::string path = decoys.string() + ":/usr/bin:/bin";

    // env is taken by value, so each call gets its own map, and PATH is set last so that the decoy
    // folder leads the search path in every call.
    auto cli = [&](const std::vector<std::string> &args, std::map<std::string, std::string> env) {
        std::vector<std::string> argv{LUMORA_CLI_PATH};
        argv.insert(argv.end(), args.begin(), args.end());
        env["PATH"] = path;
        return test::run_process(argv, env, 120);
    };
    auto opened = cli({"invoke", "open_video",
                       nlohmann::json{{"videoPath", media.string()}, {"srtPath", nullptr}}.dump()},
                      {{"WHISPER_CLI_BIN", ""}});
    ASSERT_EQ(opened.exit_code, 0) << opened.err;
    // The reply is a JSON array whose first element is the video's id, which the generate request
    // needs.
    const auto id = nlohmann::json::parse(opened.out).at(0).get<std::int64_t>();
    const std::string generate =
        nlohmann::json{{"videoId", id}, {"videoPath", media.string()}, {"language", "ko"}}.dump();

    // Status 7 can come only from the decoy script, so seeing it in the message shows that the
    // variable won over the program beside the executables.
    auto chosen = cli({"invoke", "generate_subtitles", generate},
                      {{"WHISPER_CLI_BIN", (decoys / "whisper-cli").string()}});
    EXPECT_EQ(chosen.exit_code, 1);
    EXPECT_NE(chosen.err.find("whisper exited with status: exit status: 7"), std::string::npos)
        << chosen.err;

    // The decoy still leads the search path, so success here means the program beside the
    // executables was chosen before it.
    auto beside = cli({"invoke", "generate_subtitles", generate}, {{"WHISPER_CLI_BIN", ""}});
    EXPECT_EQ(beside.exit_code, 0) << beside.err;
    // Progress events arrive on stderr, which leaves stdout as pure JSON that can be parsed whole.
    EXPECT_NE(beside.err.find("whisper-stage"), std::string::npos);
    EXPECT_TRUE(nlohmann::json::parse(beside.out).is_array());
    std::error_code ec;
    fs::remove_all(work, ec);
}
