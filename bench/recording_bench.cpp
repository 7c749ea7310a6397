// The local shadow comparison of a 5 s line of a long H.264 video (generated once, LUMORA_BENCH_
// SHADOW_SECS long, default two hours, kept in the system temporary folder) with a 5 s take,
// through the command table as the interface calls it, against the converter's two bare span
// decodes that the comparison needs (the line's span of the video, the whole take), measured
// just before it in the same run. Counters: bare_s, command_s and ratio = command / bare.
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <string>

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <unistd.h>

#include "base/app.hpp"
#include "commands/registry.hpp"
#include "commands/state.hpp"
#include "host/headless.hpp"
#include "library/videos.hpp"
#include "main/command_table.hpp"
#include "media/pcm.hpp"
#include "platform/process.hpp"
#include "pronunciation/recording_paths.hpp"
#include "subtitles/cue_store.hpp"

namespace {
namespace fs = std::filesystem;
using namespace lumora;
using Clock = std::chrono::steady_clock;

int video_secs() {
    const char *v = std::getenv("LUMORA_BENCH_SHADOW_SECS");
    return v ? std::atoi(v) : 7200;
}

// A small test pattern (H.264, a key frame every 2 s) over a 150-250 Hz vibrato "voice" that
// pauses one second in four, in AAC.
fs::path long_video() {
    const int secs = video_secs();
    fs::path p = fs::temp_directory_path() / fmt::format("lumora-bench-shadow-{}.mp4", secs);
    if (fs::exists(p))
        return p;
    fs::path part = p;
    part += ".part.mp4";
    std::string voice =
        fmt::format("sine=frequency=200:sample_rate=44100:duration={},"
                    "vibrato=f=0.5:d=0.5,volume='if(lt(mod(t,4),3),1,0)':eval=frame",
                    secs);
    auto out = process::capture(
        "ffmpeg", {"-hide_banner", "-loglevel",
                   "error",        "-y",
                   "-f",           "lavfi",
                   "-i",           fmt::format("testsrc=duration={}:size=160x120:rate=5", secs),
                   "-f",           "lavfi",
                   "-i",           voice,
                   "-c:v",         "libx264",
                   "-preset",      "ultrafast",
                   "-g",           "10",
                   "-pix_fmt",     "yuv420p",
                   "-c:a",         "aac",
                   "-b:a",         "64k",
                   "-shortest",    part.string()});
    if (!out.success())
        throw std::runtime_error("bench video: " + out.stderr_text);
    fs::rename(part, p);
    return p;
}

void drain(const std::vector<std::string> &args) {
    std::uint64_t bytes = 0;
    process::stream_stdout("/usr/bin/ffmpeg", args,
                           [&](const std::uint8_t *, std::size_t n) { bytes += n; });
    if (bytes == 0)
        throw std::runtime_error("no output");
}

void BM_SubtitleShadowCompare(benchmark::State &st) {
    const fs::path video = long_video();
    fs::path root =
        fs::temp_directory_path() / ("lumora-shadowbench-" + std::to_string(::getpid()));
    fs::create_directories(root);
    setenv("HOME", root.c_str(), 1);
    setenv("XDG_CACHE_HOME", (root / ".cache").c_str(), 1);
    setenv("XDG_DATA_HOME", (root / ".local/share").c_str(), 1);
    setenv("FFMPEG_BIN", "/usr/bin/ffmpeg", 1);

    host::PrintingEventSink sink{stderr};
    host::QueuedDialogs dialogs(stderr, {});
    host::HeadlessWindow window;
    App app(sink, dialogs, window);
    fs::create_directories(root / ".local/share/com.lumora");
    auto &state = app.states().manage(std::make_shared<commands::AppState>(
        db::Database::open((root / ".local/share/com.lumora/vuverodiv.db").string())));
    commands::Registry registry(app, main::command_table());

    // The line sits in the middle of the video; the take is 5 s of the same voice.
    const double start = video_secs() / 2.0 + 0.5;
    const std::int64_t id = db::upsert_video(state.db, video.string(), "Long").id;
    const auto cue = db::insert_subtitle(state.db, id, start, start + 5.0, "line", std::nullopt);
    fs::path takes = recording_paths::recordings_root();
    fs::create_directories(takes);
    fs::path take = takes / "pron_1.wav";
    auto made = process::capture("ffmpeg", {"-hide_banner", "-loglevel", "error", "-y", "-ss",
                                            std::to_string(start + 1.0), "-t", "5", "-i",
                                            video.string(), "-vn", "-ac", "1", "-ar", "16000",
                                            "-c:a", "pcm_s16le", take.string()});
    if (!made.success()) {
        st.SkipWithError(("take: " + made.stderr_text).c_str());
        return;
    }
    const auto start_ms = static_cast<std::int64_t>(cue.start_time * 1000.0);
    const auto end_ms = static_cast<std::int64_t>(cue.end_time * 1000.0);

    double bare_sum = 0, cmd_sum = 0;
    int n = 0;
    for (auto _ : st) {
        auto t0 = Clock::now();
        drain(audio_analysis::segment_args(video.string(), start_ms, end_ms));
        drain(audio_analysis::decode_args(take.string(), 8000));
        auto t1 = Clock::now();
        std::promise<commands::Outcome> done;
        registry.dispatch_or_reject(
            commands::Call{"subtitle_shadow_compare",
                           nlohmann::json{{"subtitleId", cue.id}, {"audioPath", take.string()}},
                           [&done](commands::Outcome o) { done.set_value(std::move(o)); }});
        auto outcome = done.get_future().get();
        auto t2 = Clock::now();
        if (!outcome.ok) {
            st.SkipWithError(outcome.value.dump().c_str());
            break;
        }
        const double bare = std::chrono::duration<double>(t1 - t0).count();
        const double cmd = std::chrono::duration<double>(t2 - t1).count();
        st.SetIterationTime(cmd);
        bare_sum += bare;
        cmd_sum += cmd;
        ++n;
    }
    if (n > 0) {
        st.counters["bare_s"] = bare_sum / n;
        st.counters["command_s"] = cmd_sum / n;
        st.counters["ratio"] = cmd_sum / bare_sum;
        st.counters["video_s"] = video_secs();
    }
    app.states().clear();
    std::error_code ec;
    fs::remove_all(root, ec);
}

} // namespace

BENCHMARK(BM_SubtitleShadowCompare)->Iterations(20)->UseManualTime()->Unit(benchmark::kMillisecond);
