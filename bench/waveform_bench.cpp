// Building the peak file, the pitch cache and the spectrogram cache of a long item, each against
// the converter's bare decode of the same file to PCM, measured in the same run.
//
// Every measurement runs in a forked child, so "peak_rss_mb" is the build's own peak resident
// memory above what the child held when forked (the converter is a separate process and not
// counted). "ratio" is the median over the runs of the build's wall time over the bare decode's
// wall time, the mean of one decode just before the build and one just after it: the machine's
// pace drifts, and a lone decode on a shared machine moves by a third from one run to the next. The
// item is generated once with the converter (a vibrato tone with noise and pauses, AAC,
// LUMORA_BENCH_SECS long, default one hour) and kept in the system temporary folder.
//
// The BM_Cli benchmarks time the whole command as a user runs it: lumora-cli answering
// get_waveform, get_pitch_contour or get_spectrogram for the item (start-up, build, reply and
// exit), with no cache, in a home whose database and daily backup already exist, against the
// converter alone (the same decode written to /dev/null) measured just before and just after each
// run, as above.
// BM_CliPitchThenSpectrogram opens both analysis views of a new item, one command after the
// other, against that one bare decode. Their ratio is the median of the paired runs: five of them
// for the pair and for BM_PitchAndSpectrogramCaches, whose targets they are.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <string>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "base/paths.hpp"
#include "media/audio_analysis.hpp"
#include "media/binaries.hpp"
#include "media/ffmpeg.hpp"
#include "media/pcm.hpp"
#include "media/peak_file.hpp"
#include "platform/process.hpp"

#include "median.hpp"

namespace {
namespace fs = std::filesystem;
using namespace lumora;
using Clock = std::chrono::steady_clock;

int media_secs() {
    const char *v = std::getenv("LUMORA_BENCH_SECS");
    return v ? std::atoi(v) : 3600;
}

const fs::path &media() {
    static fs::path path = [] {
        int secs = media_secs();
        fs::path p = fs::temp_directory_path() / fmt::format("lumora-bench-speech-{}.m4a", secs);
        if (!fs::exists(p)) {
            fs::path part = p;
            part += ".part.m4a";
            // A 150-250 Hz vibrato "voice", switched off for 1 s in every 4, over soft noise.
            std::string voice =
                fmt::format("sine=frequency=200:sample_rate=44100:duration={},"
                            "vibrato=f=0.5:d=0.5,volume='if(lt(mod(t,4),3),1,0)':eval=frame",
                            secs);
            std::string noise = fmt::format("anoisesrc=d={}:c=pink:r=44100:a=0.02", secs);
            auto out = process::capture("ffmpeg", {"-hide_banner",
                                                   "-loglevel",
                                                   "error",
                                                   "-y",
                                                   "-f",
                                                   "lavfi",
                                                   "-i",
                                                   voice,
                                                   "-f",
                                                   "lavfi",
                                                   "-i",
                                                   noise,
                                                   "-filter_complex",
                                                   "amix=inputs=2:normalize=0",
                                                   "-ac",
                                                   "1",
                                                   "-c:a",
                                                   "aac",
                                                   "-b:a",
                                                   "64k",
                                                   part.string()});
            if (!out.success())
                throw std::runtime_error("bench media: " + out.stderr_text);
            fs::rename(part, p);
        }
        return p;
    }();
    return path;
}

// A "Name:   123 kB" line of /proc/self/status, in kB (0 when missing).
long status_kb(const std::string &name) {
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind(name, 0) == 0)
            return std::strtol(line.c_str() + name.size(), nullptr, 10);
    return 0;
}

struct ChildRun {
    double secs = 0;
    double peak_rss_mb = 0;
};

// Runs `work` in a child process; answers its wall time and its own peak resident memory.
ChildRun in_child(const std::function<void()> &work) {
    int fds[2];
    if (::pipe(fds) != 0)
        throw std::runtime_error("pipe");
    auto start = Clock::now();
    pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        // A forked child starts with the parent's pages and peak: reset the peak to what it holds
        // now and count only what the work adds.
        { std::ofstream("/proc/self/clear_refs") << "5"; }
        const long at_start = status_kb("VmRSS:");
        int code = 0;
        try {
            work();
        } catch (const std::exception &e) {
            fmt::print(stderr, "bench work failed: {}\n", e.what());
            code = 1;
        }
        long kb = std::max(0L, status_kb("VmHWM:") - at_start);
        (void)!::write(fds[1], &kb, sizeof kb);
        ::_exit(code);
    }
    ::close(fds[1]);
    long kb = 0;
    (void)!::read(fds[0], &kb, sizeof kb);
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ChildRun r;
    r.secs = std::chrono::duration<double>(Clock::now() - start).count();
    r.peak_rss_mb = static_cast<double>(kb) / 1024.0;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        throw std::runtime_error("bench child failed");
    return r;
}

// The converter the commands find (FFMPEG_BIN, then the installed one, then the sidecar), so the
// baseline decodes with the same program as the builds.
const std::string &converter() {
    static const std::string path = [] {
        auto found = binaries::find_ffmpeg();
        if (!found)
            throw std::runtime_error("no converter");
        return *found;
    }();
    return path;
}

// The builds' own converter arguments, buffered output included, so a ratio counts what the
// builds add to the decode and not how the converter writes.
std::vector<std::string> bare_decode_args(const std::string &format) {
    return ffmpeg::buffered_pipe_output(format == "s16le"
                                            ? peak_file::decode_args(media().string())
                                            : audio_analysis::decode_args(media().string(), 16000));
}

void bare_decode(const char *format) {
    std::vector<std::string> args = bare_decode_args(format);
    std::uint64_t bytes = 0;
    process::stream_stdout(converter(), args,
                           [&](const std::uint8_t *, std::size_t n) { bytes += n; });
    if (bytes == 0)
        throw std::runtime_error("no output");
}

void run(benchmark::State &state, const char *format,
         const std::function<void(const fs::path &)> &build) {
    media();
    fs::path dir = fs::temp_directory_path() / fmt::format("lumora-bench-wave-{}", ::getpid());
    fs::create_directories(dir);
    std::vector<double> ratios;
    double rss = 0, decode_sum = 0;
    int n = 0;
    for (auto _ : state) {
        const double before = in_child([&] { bare_decode(format); }).secs;
        ChildRun b = in_child([&] { build(dir); });
        const double decode = (before + in_child([&] { bare_decode(format); }).secs) / 2;
        state.SetIterationTime(b.secs);
        ratios.push_back(b.secs / decode);
        decode_sum += decode;
        rss = std::max(rss, b.peak_rss_mb);
        ++n;
    }
    fs::remove_all(dir);
    state.counters["ratio"] = bench::median(ratios);
    state.counters["decode_s"] = decode_sum / n;
    state.counters["peak_rss_mb"] = rss;
    state.counters["media_s"] = media_secs();
}

void BM_PeakFile(benchmark::State &state) {
    run(state, "s16le", [](const fs::path &dir) {
        peak_file::build(converter(), media().string(), dir / "waveform.pek");
    });
}

void BM_PitchCache(benchmark::State &state) {
    run(state, "f32le", [](const fs::path &dir) {
        fs::path p = dir / "pitch.bin";
        audio_analysis::build_analysis_caches(media().string(), &p, nullptr);
    });
}

void BM_SpectrogramCache(benchmark::State &state) {
    run(state, "f32le", [](const fs::path &dir) {
        fs::path s = dir / "spec.bin";
        audio_analysis::build_analysis_caches(media().string(), nullptr, &s);
    });
}

void BM_PitchAndSpectrogramCaches(benchmark::State &state) {
    run(state, "f32le", [](const fs::path &dir) {
        fs::path p = dir / "pitch.bin", s = dir / "spec.bin";
        audio_analysis::build_analysis_caches(media().string(), &p, &s);
    });
}

// A home of the benchmark's own for lumora-cli (HOME and the XDG folders point into it).
fs::path make_cli_home() {
    fs::path h = fs::temp_directory_path() / fmt::format("lumora-bench-cli-{}", ::getpid());
    fs::create_directories(h);
    ::setenv("HOME", h.c_str(), 1);
    for (const char *var : {"XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME", "XDG_CONFIG_HOME"})
        ::setenv(var, (h / var).c_str(), 1);
    return h;
}

fs::path lumora_cli() { return paths::executable_dir().parent_path() / "lumora-cli"; }

// One lumora-cli invocation, its reply discarded; its wall time.
double cli_secs(const std::string &command, const std::string &args) {
    auto start = Clock::now();
    auto host = process::Child::spawn(
        lumora_cli().string(), {"invoke", command, args},
        {.in = process::Stdio::null, .out = process::Stdio::null, .err = process::Stdio::null});
    if (!host->wait().success())
        throw std::runtime_error("lumora-cli " + command + " failed");
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// The converter alone: the same decode written to /dev/null, read by nobody; its wall time.
double converter_alone_secs(const char *format) {
    auto start = Clock::now();
    auto st = process::run(
        converter(), bare_decode_args(format),
        {.in = process::Stdio::null, .out = process::Stdio::null, .err = process::Stdio::null});
    if (!st.success())
        throw std::runtime_error("bare decode failed");
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// `commands` are answered one after another for the same item, as the player asks for its views.
void run_cli(benchmark::State &state, const char *format,
             std::initializer_list<const char *> commands) {
    media();
    const fs::path home = make_cli_home();
    const std::string args =
        fmt::format(R"({{"videoId": 1, "videoPath": "{}"}})", media().string());
    // The database created and the launch's daily backup taken, as on any day after the first.
    cli_secs("get_all_videos", "{}");
    std::vector<double> ratios;
    double decode_sum = 0, cli_sum = 0;
    int n = 0;
    for (auto _ : state) {
        fs::remove_all(paths::cache_dir() / "media-cache");
        const double before = converter_alone_secs(format);
        double secs = 0;
        for (const char *command : commands)
            secs += cli_secs(command, args);
        const double decode = (before + converter_alone_secs(format)) / 2;
        state.SetIterationTime(secs);
        ratios.push_back(secs / decode);
        decode_sum += decode;
        cli_sum += secs;
        ++n;
    }
    fs::remove_all(home);
    state.counters["ratio"] = bench::median(ratios);
    state.counters["decode_s"] = decode_sum / n;
    state.counters["cli_s"] = cli_sum / n;
    state.counters["media_s"] = media_secs();
}

void BM_CliWaveform(benchmark::State &state) { run_cli(state, "s16le", {"get_waveform"}); }
void BM_CliPitchContour(benchmark::State &state) { run_cli(state, "f32le", {"get_pitch_contour"}); }
void BM_CliSpectrogram(benchmark::State &state) { run_cli(state, "f32le", {"get_spectrogram"}); }
// Both analysis views of a new item: the first request builds both caches, the second reads.
void BM_CliPitchThenSpectrogram(benchmark::State &state) {
    run_cli(state, "f32le", {"get_pitch_contour", "get_spectrogram"});
}

// The analyses alone over one minute of a synthetic vibrato tone, no converter.
std::vector<float> minute_16k() {
    std::vector<float> s(60 * 16000);
    double phase = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
        double t = static_cast<double>(i) / 16000;
        phase += 2 * M_PI * (200 + 40 * std::sin(2 * M_PI * 0.5 * t)) / 16000;
        s[i] = std::fmod(t, 4.0) < 3.0 ? 0.3f * static_cast<float>(std::sin(phase)) : 0.0f;
    }
    return s;
}

void BM_PitchComputeMinute(benchmark::State &state) {
    auto half = audio_analysis::decimate2(minute_16k());
    for (auto _ : state)
        benchmark::DoNotOptimize(audio_analysis::compute_pitch_from_pcm(half));
}

void BM_SpectrogramComputeMinute(benchmark::State &state) {
    auto samples = minute_16k();
    for (auto _ : state)
        benchmark::DoNotOptimize(audio_analysis::compute_spec_from_pcm16(samples));
}

BENCHMARK(BM_PitchComputeMinute)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SpectrogramComputeMinute)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PeakFile)->UseManualTime()->Iterations(2)->Unit(benchmark::kSecond);
BENCHMARK(BM_PitchCache)->UseManualTime()->Iterations(2)->Unit(benchmark::kSecond);
BENCHMARK(BM_SpectrogramCache)->UseManualTime()->Iterations(2)->Unit(benchmark::kSecond);
BENCHMARK(BM_PitchAndSpectrogramCaches)->UseManualTime()->Iterations(5)->Unit(benchmark::kSecond);
BENCHMARK(BM_CliWaveform)->UseManualTime()->Iterations(3)->Unit(benchmark::kSecond);
BENCHMARK(BM_CliPitchContour)->UseManualTime()->Iterations(3)->Unit(benchmark::kSecond);
BENCHMARK(BM_CliSpectrogram)->UseManualTime()->Iterations(3)->Unit(benchmark::kSecond);
BENCHMARK(BM_CliPitchThenSpectrogram)->UseManualTime()->Iterations(5)->Unit(benchmark::kSecond);

} // namespace
