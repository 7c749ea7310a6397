// The library memory's vector table at library size. Targets: search_hybrid over 100,000 rows of
// 384 floats under 30 ms with and without a video filter (beside a baseline that reads every
// vector blob from SQLite for each query); appending one video's 750 rows to a 150,000-row table
// under 1 s, the 200th video's append within twice the first's. Counters give the resident bytes
// of the held vectors and the process's resident memory.
//
// At 250,000 rows (LUMORA_BENCH_ROWS sets another count): the warm hybrid search with rare and
// common words (target at most 50 ms); a first search in a process that holds nothing, once the
// store's flat copy is beside it, with its time (target at most 300 ms) and the resident bytes it
// leaves per stored row beside the vector's own bytes (target at most 1.2x), with and without a
// video filter, and the first search that had to read the store and write the copy; the same first
// search after another process indexed a video (target at most 300 ms); and a video's write
// followed by a search beside the search alone.
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <malloc.h>
#include <random>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include "base/private_temp_dir.hpp"
#include "db/sqlite.hpp"
#include "search/media_search.hpp"
#include "search/vector_db/store.hpp"

namespace {

namespace fs = std::filesystem;
using lumora::media_search::NoteRecord;

constexpr std::size_t kDim = 384;
constexpr std::size_t kRowsPerVideo = 750;

const std::vector<std::string> kWords = {"harbour", "morning", "coffee", "train", "window",
                                         "answer",  "little",  "garden", "quiet", "market",
                                         "letter",  "summer",  "yellow", "river", "doctor"};

std::vector<float> unit_vector(std::mt19937 &rng) {
    std::normal_distribution<float> n(0.0f, 1.0f);
    std::vector<float> v(kDim);
    float sq = 0;
    for (auto &x : v) {
        x = n(rng);
        sq += x * x;
    }
    for (auto &x : v)
        x /= std::sqrt(sq);
    return v;
}

std::vector<NoteRecord> video_rows(std::int64_t video, std::size_t count, std::mt19937 &rng) {
    std::vector<NoteRecord> out;
    for (std::size_t i = 0; i < count; ++i) {
        std::string text;
        for (int w = 0; w < 8; ++w)
            text += (w ? " " : "") + kWords[rng() % kWords.size()];
        out.push_back({std::to_string(video) + ":" + std::to_string(i), "subtitle_memory",
                       static_cast<std::int64_t>(i), video, "Video " + std::to_string(video),
                       static_cast<double>(i), static_cast<double>(i) + 2.5, text,
                       unit_vector(rng)});
    }
    return out;
}

std::size_t rss_bytes() {
    std::ifstream in("/proc/self/statm");
    std::size_t pages = 0, resident = 0;
    in >> pages >> resident;
    return resident * 4096;
}

// `rows` rows in videos of kRowsPerVideo (the last one shorter), written into `folder`.
fs::path fill_store(const fs::path &folder, std::size_t rows, unsigned seed) {
    const fs::path f = folder / "memory_lancedb";
    std::mt19937 rng(seed);
    for (std::int64_t video = 1; rows > 0; ++video) {
        const std::size_t n = std::min(kRowsPerVideo, rows);
        lumora::media_search::write_records(f, video_rows(video, n, rng));
        rows -= n;
    }
    return f;
}

// 100,000 rows in 134 videos, made once.
const fs::path &search_store() {
    // A private folder, so that two runs at once never write into each other's table.
    static const lumora::PrivateTempDir temp("lumora-bench-vectors-");
    static const fs::path folder = fill_store(temp.path(), 100'000, 7);
    return folder;
}

void BM_SearchHybrid(benchmark::State &state) {
    const auto &folder = search_store();
    std::mt19937 rng(11);
    const auto query = unit_vector(rng);
    std::optional<lumora::media_search::Filter> filter;
    if (state.range(0))
        filter = lumora::media_search::Filter{.video_id = 42};
    // Words that occur in most rows (the full-text side's worst case), or none (vector side only).
    const std::string text = state.range(1) ? "quiet harbour" : "";
    lumora::media_search::search_hybrid_gated(query, folder, text, 10, filter, 1.0f);
    for (auto _ : state)
        benchmark::DoNotOptimize(
            lumora::media_search::search_hybrid_gated(query, folder, text, 10, filter, 1.0f));
    state.counters["cache_MB"] =
        static_cast<double>(lumora::vector_db::cached_bytes()) / (1024.0 * 1024.0);
    state.counters["rss_MB"] = static_cast<double>(rss_bytes()) / (1024.0 * 1024.0);
}
BENCHMARK(BM_SearchHybrid)
    ->ArgsProduct({{0, 1}, {0, 1}})
    ->ArgNames({"video_filter", "words"})
    ->Unit(benchmark::kMillisecond);

// The baseline: every vector blob read from SQLite for each query, distances computed as read.
void BM_BlobScanBaseline(benchmark::State &state) {
    const auto &folder = search_store();
    std::mt19937 rng(11);
    const auto query = unit_vector(rng);
    lumora::db::Connection conn((folder / lumora::vector_db::kStoreFileName).string());
    for (auto _ : state) {
        auto st = conn.prepare(state.range(0)
                                   ? "SELECT _row, embedding FROM media_search WHERE video_id = 42"
                                   : "SELECT _row, embedding FROM media_search");
        float best = 1e9f;
        while (st.step()) {
            const auto blob = st.get_blob(1);
            const auto *v = reinterpret_cast<const float *>(blob.data());
            float d = 0;
            for (std::size_t i = 0; i < kDim; ++i)
                d += (v[i] - query[i]) * (v[i] - query[i]);
            best = std::min(best, d);
        }
        benchmark::DoNotOptimize(best);
    }
}
BENCHMARK(BM_BlobScanBaseline)
    ->Arg(0)
    ->Arg(1)
    ->ArgNames({"video_filter"})
    ->Unit(benchmark::kMillisecond);

// 200 videos of 750 rows appended one after the other: the first and the 200th append's times.
void BM_AppendVideo(benchmark::State &state) {
    for (auto _ : state) {
        const lumora::PrivateTempDir temp("lumora-bench-append-");
        const fs::path folder = temp.path() / "memory_lancedb";
        std::mt19937 rng(3);
        double first = 0, last = 0, worst = 0;
        for (std::int64_t video = 1; video <= 200; ++video) {
            auto rows = video_rows(video, kRowsPerVideo, rng);
            const auto t0 = std::chrono::steady_clock::now();
            lumora::media_search::write_records(folder, std::move(rows));
            const double s =
                std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
            if (video == 1)
                first = s;
            last = s;
            worst = std::max(worst, s);
        }
        state.counters["first_ms"] = first * 1000;
        state.counters["video200_ms"] = last * 1000;
        state.counters["worst_ms"] = worst * 1000;
        state.counters["ratio"] = last / first;
    }
}
BENCHMARK(BM_AppendVideo)->Iterations(1)->Unit(benchmark::kSecond);

// ---- at library size ----------------------------------------------------------------------

std::size_t large_rows() {
    const char *env = std::getenv("LUMORA_BENCH_ROWS");
    return env ? static_cast<std::size_t>(std::strtoull(env, nullptr, 10)) : 250'000;
}

// large_rows() rows in videos of 750, made once.
const fs::path &large_store() {
    static const lumora::PrivateTempDir temp("lumora-bench-large-");
    static const fs::path folder = fill_store(temp.path(), large_rows(), 5);
    return folder;
}

double ms_between(std::chrono::steady_clock::time_point a,
                  std::chrono::steady_clock::time_point b) {
    return std::chrono::duration<double, std::milli>(b - a).count();
}

// The warm hybrid search at library size, rare words (no row holds them) or common ones.
void BM_SearchHybridLarge(benchmark::State &state) {
    const auto &folder = large_store();
    std::mt19937 rng(11);
    const auto query = unit_vector(rng);
    const std::string text = state.range(0) ? "quiet harbour" : "lighthouse";
    lumora::media_search::search_hybrid_gated(query, folder, text, 10, std::nullopt, 1.0f);
    for (auto _ : state)
        benchmark::DoNotOptimize(
            lumora::media_search::search_hybrid_gated(query, folder, text, 10, std::nullopt, 1.0f));
}
BENCHMARK(BM_SearchHybridLarge)->Arg(0)->Arg(1)->ArgNames({"words"})->Unit(benchmark::kMillisecond);

// A search in a process that holds nothing yet: its time, and what it leaves resident. The first
// search ever reads the store and writes its flat copy (read_ms); the timed ones find the copy,
// as a new process after it would.
void BM_ColdSearch(benchmark::State &state) {
    const auto &folder = large_store();
    std::mt19937 rng(11);
    const auto query = unit_vector(rng);
    std::optional<lumora::media_search::Filter> filter;
    if (state.range(0))
        filter = lumora::media_search::Filter{.video_id = 42};
    static double read_ms = 0;
    if (read_ms == 0) {
        lumora::vector_db::clear_cache();
        std::filesystem::remove(
            lumora::vector_db::flat_copy_path(folder, lumora::media_search::kTableName));
        const auto t0 = std::chrono::steady_clock::now();
        lumora::media_search::search_hybrid_gated(query, folder, "", 10, std::nullopt, 1.0f);
        read_ms = ms_between(t0, std::chrono::steady_clock::now());
    }
    state.counters["read_ms"] = read_ms;
    double ms = 0, grown = 0;
    for (auto _ : state) {
        lumora::vector_db::clear_cache();
        ::malloc_trim(0);
        const std::size_t before = rss_bytes();
        const auto t0 = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(
            lumora::media_search::search_hybrid_gated(query, folder, "", 10, filter, 1.0f));
        ms += ms_between(t0, std::chrono::steady_clock::now());
        grown += static_cast<double>(rss_bytes()) - static_cast<double>(before);
    }
    const auto n = static_cast<double>(state.iterations());
    const auto rows = static_cast<double>(large_rows());
    const double vector_bytes = kDim * sizeof(float);
    state.counters["rows"] = rows;
    state.counters["search_ms"] = ms / n;
    state.counters["resident_MB"] = grown / n / (1024.0 * 1024.0);
    state.counters["resident_per_row"] = grown / n / rows;
    state.counters["vector_bytes"] = vector_bytes;
    state.counters["per_row_ratio"] = grown / n / rows / vector_bytes;
    state.counters["cache_per_row_ratio"] =
        static_cast<double>(lumora::vector_db::cached_bytes()) / rows / vector_bytes;
}
BENCHMARK(BM_ColdSearch)
    ->Arg(0)
    ->Arg(1)
    ->ArgNames({"video_filter"})
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);

// A first search in a process that holds nothing, after another process that held the table
// indexed a video and exited: its time (search_ms), and how often the copy answered it
// (copy_answered, 1 when every time; a search that reads the store writes the copy anew).
void BM_ColdSearchAfterWrite(benchmark::State &state) {
    const auto &folder = large_store();
    const fs::path copy =
        lumora::vector_db::flat_copy_path(folder, lumora::media_search::kTableName);
    std::mt19937 rng(17);
    const auto query = unit_vector(rng);
    std::int64_t video = 2'000'000;
    double ms = 0, answered = 0;
    // Nothing of this process's own writing while a child is forked.
    lumora::vector_db::finish_flat_copies(std::chrono::milliseconds(60'000));
    for (auto _ : state) {
        state.PauseTiming();
        auto rows = video_rows(++video, kRowsPerVideo, rng);
        lumora::vector_db::clear_cache();
        const pid_t child = ::fork();
        if (child == 0) {
            lumora::media_search::search_hybrid_gated(query, folder, "", 10, std::nullopt, 1.0f);
            lumora::media_search::write_records(folder, std::move(rows));
            // What its exit does.
            lumora::vector_db::finish_flat_copies(std::chrono::milliseconds(1500));
            ::_exit(0);
        }
        int status = 0;
        ::waitpid(child, &status, 0);
        struct stat before {};
        ::stat(copy.c_str(), &before);
        state.ResumeTiming();
        const auto t0 = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(
            lumora::media_search::search_hybrid_gated(query, folder, "", 10, std::nullopt, 1.0f));
        ms += ms_between(t0, std::chrono::steady_clock::now());
        state.PauseTiming();
        struct stat after {};
        ::stat(copy.c_str(), &after);
        answered += after.st_ino == before.st_ino ? 1 : 0;
        lumora::media_search::delete_by_filter(folder, {.video_id = video});
        lumora::vector_db::finish_flat_copies(std::chrono::milliseconds(60'000));
        state.ResumeTiming();
    }
    const auto n = static_cast<double>(state.iterations());
    state.counters["search_ms"] = ms / n;
    state.counters["copy_answered"] = answered / n;
}
BENCHMARK(BM_ColdSearchAfterWrite)->Iterations(3)->Unit(benchmark::kMillisecond);

// "Index a video, search, index the next": one video's write and a search, beside the search
// alone. A cache rebuilt after every write makes each round cost a whole reload.
void BM_WriteThenSearch(benchmark::State &state) {
    const auto &folder = large_store();
    std::mt19937 rng(13);
    const auto query = unit_vector(rng);
    lumora::media_search::search_hybrid_gated(query, folder, "", 10, std::nullopt, 1.0f);
    double write = 0, after_write = 0, alone = 0;
    std::int64_t video = 1'000'000;
    for (auto _ : state) {
        auto rows = video_rows(++video, kRowsPerVideo, rng);
        const auto t0 = std::chrono::steady_clock::now();
        lumora::media_search::write_records(folder, std::move(rows));
        const auto t1 = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(
            lumora::media_search::search_hybrid_gated(query, folder, "", 10, std::nullopt, 1.0f));
        const auto t2 = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(
            lumora::media_search::search_hybrid_gated(query, folder, "", 10, std::nullopt, 1.0f));
        const auto t3 = std::chrono::steady_clock::now();
        write += ms_between(t0, t1);
        after_write += ms_between(t1, t2);
        alone += ms_between(t2, t3);
        lumora::media_search::delete_by_filter(folder, {.video_id = video});
    }
    const auto n = static_cast<double>(state.iterations());
    state.counters["write_ms"] = write / n;
    state.counters["search_after_write_ms"] = after_write / n;
    state.counters["search_alone_ms"] = alone / n;
    state.counters["ratio"] = (write + after_write) / alone;
    state.counters["search_after_write_ratio"] = after_write / alone;
}
BENCHMARK(BM_WriteThenSearch)->Iterations(10)->Unit(benchmark::kMillisecond);

} // namespace
