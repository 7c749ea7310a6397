// Local subtitle generation of a 10-minute recording (recorded speech from pocketsphinx-testdata,
// looped), in one run: the PocketSphinx companion alone on the cached WAV, then the whole pipeline
// on the same WAV (the extraction is done beforehand, as for every run after a video's first).
// Counters: alone_s, pipeline_s and overhead_pct = the pipeline's own share over the program's;
// alone_peak_mb = the companion's peak resident memory in that run (its own process), and
// one_decoder_s / speedup = the same run held to one decoder, and how much faster the default is.
// LUMORA_BENCH_GEN_SECS sets another length.
//
// BM_CompanionPeak/{secs}: the companion alone, as the pipeline runs it, on a 30-minute and a
// 2-hour recording (the same speech looped, 16 kHz mono as the cached WAV is): secs and peak_mb.
//
// BM_CancelDuringExtraction: a cancellation half a second into the extraction of the same
// recording with the real converter; cancel_ms is the time from the cancel to the failure.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/app.hpp"
#include "base/paths.hpp"
#include "commands/speech/generation.hpp"
#include "commands/state.hpp"
#include "host/headless.hpp"
#include "library/videos.hpp"
#include "platform/process.hpp"
#include "speech/engine.hpp"
#include "speech/generation/generation.hpp"
#include "speech/model_catalog/whisper_models.hpp"

namespace {
namespace fs = std::filesystem;
using namespace lumora;
using Clock = std::chrono::steady_clock;

class CountingSink final : public EventSink {
  public:
    void emit(std::string_view, const nlohmann::ordered_json &) override { ++count; }
    std::atomic<long> count{0};
};

struct ChildRun {
    bool ok = false;
    double secs = 0;
    double peak_mb = 0;
};

// Runs the program with both outputs discarded; its wall time and its peak resident memory, read
// from the kernel's account of that one child.
ChildRun run_child(const std::string &program, const std::vector<std::string> &args) {
    std::vector<char *> argv;
    argv.push_back(const_cast<char *>(program.c_str()));
    for (const auto &a : args)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    const auto start = Clock::now();
    const pid_t pid = ::fork();
    if (pid == 0) {
        std::freopen("/dev/null", "w", stdout);
        std::freopen("/dev/null", "w", stderr);
        ::execv(program.c_str(), argv.data());
        ::_exit(127);
    }
    ChildRun r;
    int status = 0;
    rusage usage{};
    if (pid < 0 || ::wait4(pid, &status, 0, &usage) != pid)
        return r;
    r.secs = std::chrono::duration<double>(Clock::now() - start).count();
    r.peak_mb = static_cast<double>(usage.ru_maxrss) / 1024.0; // kilobytes on Linux
    r.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    return r;
}

// The decoders the pipeline asks for replaced by `threads`.
std::vector<std::string> with_threads(std::vector<std::string> args, const std::string &threads) {
    for (std::size_t i = 0; i + 1 < args.size(); ++i)
        if (args[i] == "-t")
            args[i + 1] = threads;
    return args;
}

void BM_GenerateTenMinutes(benchmark::State &st) {
    const char *secs_env = std::getenv("LUMORA_BENCH_GEN_SECS");
    const int secs = secs_env ? std::atoi(secs_env) : 600;
    fs::path root = fs::temp_directory_path() / ("lumora-genbench-" + std::to_string(::getpid()));
    fs::create_directories(root);
    setenv("HOME", root.c_str(), 1);
    setenv("XDG_CACHE_HOME", (root / ".cache").c_str(), 1);
    setenv("XDG_DATA_HOME", (root / ".local/share").c_str(), 1);
    const fs::path companion = paths::executable_dir().parent_path() / "pocketsphinx-cli";
    setenv("WHISPER_CLI_BIN", companion.c_str(), 1);

    const std::string sample = "/usr/share/pocketsphinx/test/data/librivox/"
                               "sense_and_sensibility_01_austen_64kb-0870.wav";
    const fs::path media = root / "long.wav";
    auto made = process::capture("ffmpeg", {"-y", "-loglevel", "error", "-stream_loop", "-1", "-i",
                                            sample, "-t", std::to_string(secs), media.string()});
    if (!made.success()) {
        st.SkipWithError(("fixture: " + made.stderr_text).c_str());
        return;
    }

    CountingSink sink;
    host::QueuedDialogs dialogs(stderr, {});
    host::HeadlessWindow window;
    App app(sink, dialogs, window);
    auto &state = app.states().manage(
        std::make_shared<commands::AppState>(db::Database::open((root / "vuverodiv.db").string())));
    const std::int64_t video = db::upsert_video(state.db, media.string(), "Long").id;
    const std::string wav = commands::generation::ensure_cached_16k_wav(app, media.string(), video);
    const std::string model = *model_catalog::find_whisper_model(app);
    // One untimed run first: the program, the model and the WAV are then in the disk cache for
    // both timed sides, not only for the one that runs second.
    process::capture(companion.string(),
                     commands::generation::build_whisper_args(model, wav, (root / "warm").string(),
                                                              std::nullopt, "en"));

    for (auto _ : st) {
        const auto args = commands::generation::build_whisper_args(
            model, wav, (root / "alone").string(), std::nullopt, "en");
        ChildRun alone = run_child(companion.string(), args);
        auto t1 = Clock::now();
        auto subs = commands::generation::generate_subtitles(app, state, video, media.string(),
                                                             std::string("en"));
        auto t2 = Clock::now();
        benchmark::DoNotOptimize(subs);
        ChildRun one = run_child(companion.string(), with_threads(args, "1"));
        double a = alone.secs;
        double p = std::chrono::duration<double>(t2 - t1).count();
        st.counters["alone_s"] = a;
        st.counters["alone_peak_mb"] = alone.peak_mb;
        st.counters["pipeline_s"] = p;
        st.counters["overhead_pct"] = (p - a) / a * 100.0;
        st.counters["one_decoder_s"] = one.secs;
        st.counters["one_decoder_peak_mb"] = one.peak_mb;
        st.counters["speedup"] = one.secs / a;
        st.counters["cues"] = static_cast<double>(subs.size());
        st.counters["events"] = static_cast<double>(sink.count.load());
        if (!alone.ok || !one.ok)
            st.SkipWithError("pocketsphinx-cli failed");
    }
    std::error_code ec;
    fs::remove_all(root, ec);
}

void BM_CompanionPeak(benchmark::State &st) {
    const auto secs = st.range(0);
    fs::path root = fs::temp_directory_path() / ("lumora-peakbench-" + std::to_string(::getpid()));
    fs::create_directories(root);
    const fs::path companion = paths::executable_dir().parent_path() / "pocketsphinx-cli";
    const std::string sample = "/usr/share/pocketsphinx/test/data/librivox/"
                               "sense_and_sensibility_01_austen_64kb-0870.wav";
    const fs::path wav = root / "long.wav";
    auto made = process::capture("ffmpeg", {"-y", "-loglevel", "error", "-stream_loop", "-1", "-i",
                                            sample, "-t", std::to_string(secs), "-ac", "1", "-ar",
                                            "16000", "-c:a", "pcm_s16le", wav.string()});
    if (!made.success()) {
        st.SkipWithError(("fixture: " + made.stderr_text).c_str());
        return;
    }
    const auto args =
        commands::generation::build_whisper_args(speech::default_model_dir().string(), wav.string(),
                                                 (root / "out").string(), std::nullopt, "en");
    for (auto _ : st) {
        ChildRun r = run_child(companion.string(), args);
        st.SetIterationTime(r.secs);
        st.counters["secs"] = r.secs;
        st.counters["peak_mb"] = r.peak_mb;
        st.counters["media_s"] = static_cast<double>(secs);
        if (!r.ok)
            st.SkipWithError("pocketsphinx-cli failed");
    }
    std::error_code ec;
    fs::remove_all(root, ec);
}

void BM_CancelDuringExtraction(benchmark::State &st) {
    fs::path root =
        fs::temp_directory_path() / ("lumora-cancelbench-" + std::to_string(::getpid()));
    fs::create_directories(root);
    setenv("HOME", root.c_str(), 1);
    setenv("XDG_CACHE_HOME", (root / ".cache").c_str(), 1);
    const std::string sample = "/usr/share/pocketsphinx/test/data/librivox/"
                               "sense_and_sensibility_01_austen_64kb-0870.wav";
    const fs::path media = root / "long.m4a";
    auto made = process::capture("ffmpeg", {"-y", "-loglevel", "error", "-stream_loop", "-1", "-i",
                                            sample, "-t", "600", media.string()});
    if (!made.success()) {
        st.SkipWithError(("fixture: " + made.stderr_text).c_str());
        return;
    }
    CountingSink sink;
    host::QueuedDialogs dialogs(stderr, {});
    host::HeadlessWindow window;
    App app(sink, dialogs, window);
    double worst_ms = 0, sum_ms = 0;
    int n = 0;
    for (auto _ : st) {
        auto cancel = std::make_shared<std::atomic<bool>>(false);
        std::string failure;
        Clock::time_point failed;
        std::thread run([&] {
            try {
                commands::generation::ensure_cached_16k_wav(app, media.string(), 1, cancel);
            } catch (const std::exception &e) {
                failure = e.what();
            }
            failed = Clock::now();
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        const auto asked = Clock::now();
        cancel->store(true);
        run.join();
        if (failure != commands::generation::kCancelled ||
            fs::exists(commands::generation::cached_16k_wav_path(1, media.string()))) {
            st.SkipWithError(("not cancelled: " + failure).c_str());
            break;
        }
        double ms = std::chrono::duration<double, std::milli>(failed - asked).count();
        worst_ms = std::max(worst_ms, ms);
        sum_ms += ms;
        ++n;
    }
    st.counters["cancel_ms"] = n ? sum_ms / n : 0;
    st.counters["worst_cancel_ms"] = worst_ms;
    std::error_code ec;
    fs::remove_all(root, ec);
}

} // namespace

BENCHMARK(BM_GenerateTenMinutes)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_CompanionPeak)
    ->Arg(1800)
    ->Arg(7200)
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseManualTime();
BENCHMARK(BM_CancelDuringExtraction)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();
