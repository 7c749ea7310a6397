// Opening a long media file with a 2,000-cue subtitle file into a library of 10,000 items.
//
// BM_ReopenWithSrt is the opening without the prober (the duration is already stored): register,
// stat, read and parse the SRT, replace the cues in one transaction, read them back.
// BM_FirstOpenWithSrt is a first opening of a new path, prober run included; BM_ProbeDuration is
// the prober run alone, so the difference between the two is the rest of the work.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "commands/media/media.hpp"
#include "db/sqlite.hpp"
#include "media/ffmpeg.hpp"
#include "platform/process.hpp"

namespace {
namespace fs = std::filesystem;
using namespace lumora;

constexpr int kLibraryItems = 10'000;
constexpr int kCuesPerItem = 10;
constexpr int kSrtCues = 2'000;
constexpr int kMediaSecs = 2 * 3600;

std::string srt_time(double secs) {
    auto ms = static_cast<long long>(secs * 1000.0 + 0.5);
    return fmt::format("{:02}:{:02}:{:02},{:03}", ms / 3'600'000, ms / 60'000 % 60, ms / 1000 % 60,
                       ms % 1000);
}

struct World {
    fs::path dir;
    fs::path media;
    fs::path srt;
    std::unique_ptr<commands::AppState> state;
    int next_link = 0;

    World() {
        std::string tmpl = (fs::temp_directory_path() / "lumora-bench-XXXXXX").string();
        dir = ::mkdtemp(tmpl.data());
        media = dir / "two-hours.wav";
        auto made = process::capture("ffmpeg", {"-hide_banner", "-loglevel", "error", "-y", "-f",
                                                "lavfi", "-i", "anullsrc=r=8000:cl=mono", "-t",
                                                std::to_string(kMediaSecs), "-c:a", "pcm_u8",
                                                media.string()});
        if (!made.success())
            std::abort();

        std::ofstream out(dir / "talk.srt", std::ios::binary);
        const double step = static_cast<double>(kMediaSecs) / kSrtCues;
        for (int i = 0; i < kSrtCues; ++i) {
            out << i + 1 << "\r\n"
                << srt_time(i * step) << " --> " << srt_time(i * step + step * 0.9) << "\r\n"
                << "Line number " << i + 1 << " of the talk,\r\nwith a second line.\r\n\r\n";
        }
        srt = dir / "talk.srt";

        state = std::make_unique<commands::AppState>(
            db::Database::open((dir / "vuverodiv.db").string()));
        auto conn = state->db.locked_conn();
        db::Transaction tx(*conn);
        auto video = conn->prepare("INSERT INTO videos (path, title, duration_secs, "
                                   "file_size_bytes) VALUES (?1, ?2, 600.0, 1000000)");
        auto cue = conn->prepare(
            "INSERT INTO subtitles (video_id, start_time, end_time, text) VALUES (?1, ?2, ?3, ?4)");
        for (int i = 0; i < kLibraryItems; ++i) {
            video.reset();
            video.bind_all(fmt::format("/library/item-{}.mp4", i), fmt::format("item {}", i));
            video.run();
            auto id = conn->last_insert_rowid();
            for (int c = 0; c < kCuesPerItem; ++c) {
                cue.reset();
                cue.bind_all(id, c * 2.0, c * 2.0 + 1.5, "existing cue");
                cue.run();
            }
        }
        tx.commit();
    }
    // A first opening adds an item and its cues; they go again so the library keeps its size.
    void forget(const std::string &path) {
        auto conn = state->db.locked_conn();
        db::Transaction tx(*conn);
        auto cues = conn->prepare(
            "DELETE FROM subtitles WHERE video_id IN (SELECT id FROM videos WHERE path = ?1)");
        cues.bind_all(path);
        cues.run();
        auto video = conn->prepare("DELETE FROM videos WHERE path = ?1");
        video.bind_all(path);
        video.run();
        tx.commit();
    }
    std::int64_t items() {
        return state->db.locked_conn()->query_int("SELECT COUNT(*) FROM videos");
    }

    ~World() {
        state.reset();
        fs::remove_all(dir);
    }
    // A new path for the same file, so each first opening registers a new item.
    std::string fresh_path() {
        fs::path link = dir / fmt::format("first-{}.wav", next_link++);
        fs::create_symlink(media, link);
        return link.string();
    }
};

World &world() {
    static World w;
    return w;
}

void BM_ReopenWithSrt(benchmark::State &s) {
    auto &w = world();
    const std::string path = w.media.string();
    commands::media::open_video(*w.state, path, w.srt.string()); // registers and probes once
    for (auto _ : s) {
        auto r = commands::media::open_video(*w.state, path, w.srt.string());
        if (r[1].size() != kSrtCues)
            s.SkipWithError("wrong cue count");
        benchmark::DoNotOptimize(r);
    }
}
BENCHMARK(BM_ReopenWithSrt)->Unit(benchmark::kMillisecond);

void BM_FirstOpenWithSrt(benchmark::State &s) {
    auto &w = world();
    const auto size = w.items();
    for (auto _ : s) {
        s.PauseTiming();
        std::string path = w.fresh_path();
        s.ResumeTiming();
        auto r = commands::media::open_video(*w.state, path, w.srt.string());
        benchmark::DoNotOptimize(r);
        s.PauseTiming();
        w.forget(path);
        s.ResumeTiming();
    }
    if (w.items() != size)
        s.SkipWithError("the library did not keep its size");
}
BENCHMARK(BM_FirstOpenWithSrt)->Unit(benchmark::kMillisecond);

void BM_ProbeDuration(benchmark::State &s) {
    auto &w = world();
    for (auto _ : s) {
        auto d = ffmpeg::probe_duration(w.media.string());
        if (!d || *d < kMediaSecs - 1)
            s.SkipWithError("probe failed");
        benchmark::DoNotOptimize(d);
    }
}
BENCHMARK(BM_ProbeDuration)->Unit(benchmark::kMillisecond);

} // namespace
