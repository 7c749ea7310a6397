// The library memory's vector table at library size. Targets: search_hybrid over 100,000 rows of
// 384 floats under 30 ms with and without a video filter (beside a baseline that reads every
// vector blob from SQLite for each query); appending one video's 750 rows to a 150,000-row table
// under 1 s, the 200th video's append within twice the first's. Counters give the resident bytes
// of the held vectors and the process's resident memory.
//
// At 250,000 and 1,000,000 rows (each store made once per run, in a private temporary folder
// removed at exit), beside a bare scan of the same vectors (the flat copy's bytes mapped and
// scanned by as many threads as the store's scan: the memory-bandwidth limit, which a loaded
// machine moves with the searches): the warm search by meaning alone (target within 2x the bare
// scan) and the warm hybrid search with rare and common words (target at most 50 ms); a first
// search in a process that holds nothing, the query embedded by the tests' stand-in model, once
// the store's flat copy is beside it (target at most 300 ms), with the memory it adds (resident,
// and anonymous: target at most 100 MB) and the first search that had to read the store and write
// the copy; the same first search after another process indexed a video (target at most 300 ms,
// the copy answering); a search filtered to one video, warm, at both sizes (the same cost); and at
// 250,000 rows a video's write followed by a search beside the search alone.
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <future>
#include <malloc.h>
#include <map>
#include <random>
#include <string>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include "base/private_temp_dir.hpp"
#include "db/sqlite.hpp"
#include "search/media_search.hpp"
#include "search/text_embed/text_embed.hpp"
#include "search/vector_db/store.hpp"
#include "search/vector_db/vector_db.hpp"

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

// Kept by every benchmark below, so that each store is made once in a run.
constexpr std::int64_t kLarge[] = {250'000, 1'000'000};

struct LargeStore {
    std::unique_ptr<lumora::PrivateTempDir> temp;
    fs::path folder;
    double read_ms = 0; // the first search, which read the store and wrote the copy
};

double ms_between(std::chrono::steady_clock::time_point a,
                  std::chrono::steady_clock::time_point b) {
    return std::chrono::duration<double, std::milli>(b - a).count();
}

// `rows` rows in videos of 750, made once, with its flat copy written by a first search.
const LargeStore &large_store(std::size_t rows) {
    static std::map<std::size_t, LargeStore> made;
    auto &s = made[rows];
    if (!s.temp) {
        s.temp = std::make_unique<lumora::PrivateTempDir>("lumora-bench-large-");
        s.folder = fill_store(s.temp->path(), rows, 5);
        std::mt19937 rng(1);
        const auto query = unit_vector(rng);
        lumora::vector_db::clear_cache();
        const auto t0 = std::chrono::steady_clock::now();
        lumora::media_search::search_hybrid_gated(query, s.folder, "", 10, std::nullopt, 1.0f);
        s.read_ms = ms_between(t0, std::chrono::steady_clock::now());
    }
    return s;
}

fs::path flat_copy(const LargeStore &s) {
    return lumora::vector_db::flat_copy_path(s.folder, lumora::media_search::kTableName);
}

// The tests' stand-in embedding model, loaded once (a process's start, not its search).
lumora::vector_db::Embedder &stand_in_model() {
    struct Model {
        lumora::PrivateTempDir dir{"lumora-bench-model-"};
        std::unique_ptr<lumora::text_embed::EmbeddingService> service;
        std::unique_ptr<lumora::vector_db::LocalEmbedder> embedder;
        Model() {
            const fs::path model = dir.path() / "model";
            fs::create_directories(model);
            const fs::path fixtures = LUMORA_TEXT_FIXTURES;
            fs::copy_file(fixtures / "text.onnx", model / "model.onnx");
            fs::copy_file(fixtures / "wordpiece" / "tokenizer.json", model / "tokenizer.json");
            service = std::make_unique<lumora::text_embed::EmbeddingService>(
                [this] { return dir.path() / "none"; });
            service->set_model_dir(model);
            embedder = std::make_unique<lumora::vector_db::LocalEmbedder>(*service);
            embedder->embed_query("warm up");
        }
    };
    static Model m;
    return *m.embedder;
}

std::size_t status_bytes(const char *field) {
    std::ifstream in("/proc/self/status");
    std::string line;
    const std::string want = std::string(field) + ":";
    while (std::getline(in, line))
        if (line.starts_with(want))
            return std::strtoull(line.c_str() + want.size(), nullptr, 10) * 1024;
    return 0;
}

// The bare scan: the flat copy's bytes mapped and read as vectors of kDim floats by as many
// threads as the store's scan uses, the closest distance kept; nothing else.
void BM_BareScan(benchmark::State &state) {
    const auto &s = large_store(static_cast<std::size_t>(state.range(0)));
    std::mt19937 rng(11);
    const auto query = unit_vector(rng);
    const int fd = ::open(flat_copy(s).c_str(), O_RDONLY);
    struct stat st {};
    ::fstat(fd, &st);
    const auto length = static_cast<std::size_t>(st.st_size);
    void *map = ::mmap(nullptr, length, PROT_READ, MAP_SHARED, fd, 0);
    ::close(fd);
    const auto *floats = static_cast<const float *>(map);
    const std::size_t vectors = length / (kDim * sizeof(float));
    const std::size_t threads = std::min<std::size_t>(12, std::thread::hardware_concurrency());
    auto part = [&](std::size_t from, std::size_t to) {
        float best = 1e30f;
        for (std::size_t r = from; r < to; ++r) {
            const float *v = floats + r * kDim;
            float lane[8] = {};
            for (std::size_t i = 0; i < kDim; i += 8)
                for (std::size_t k = 0; k < 8; ++k) {
                    const float d = v[i + k] - query[i + k];
                    lane[k] += d * d;
                }
            best = std::min(best, ((lane[0] + lane[1]) + (lane[2] + lane[3])) +
                                      ((lane[4] + lane[5]) + (lane[6] + lane[7])));
        }
        return best;
    };
    double seconds = 0;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        std::vector<std::future<float>> parts;
        const std::size_t step = vectors / threads;
        for (std::size_t i = 0; i < threads; ++i)
            parts.push_back(std::async(std::launch::async, part, i * step,
                                       i + 1 == threads ? vectors : (i + 1) * step));
        float best = 1e30f;
        for (auto &f : parts)
            best = std::min(best, f.get());
        benchmark::DoNotOptimize(best);
        seconds += ms_between(t0, std::chrono::steady_clock::now()) / 1000;
    }
    ::munmap(map, length);
    state.counters["GB_per_s"] =
        static_cast<double>(length) * static_cast<double>(state.iterations()) / 1e9 / seconds;
}
BENCHMARK(BM_BareScan)
    ->Arg(kLarge[0])
    ->Arg(kLarge[1])
    ->ArgNames({"rows"})
    ->Unit(benchmark::kMillisecond);

// The warm search by meaning alone.
void BM_SearchVectorLarge(benchmark::State &state) {
    const auto &s = large_store(static_cast<std::size_t>(state.range(0)));
    std::mt19937 rng(11);
    const auto query = unit_vector(rng);
    lumora::media_search::search_hybrid_gated(query, s.folder, "", 10, std::nullopt, 1.0f);
    for (auto _ : state)
        benchmark::DoNotOptimize(
            lumora::media_search::search_hybrid_gated(query, s.folder, "", 10, std::nullopt, 1.0f));
}
BENCHMARK(BM_SearchVectorLarge)
    ->Arg(kLarge[0])
    ->Arg(kLarge[1])
    ->ArgNames({"rows"})
    ->Unit(benchmark::kMillisecond);

// The warm hybrid search at library size, rare words (no row holds them) or common ones, in the
// whole library or filtered to one video.
void BM_SearchHybridLarge(benchmark::State &state) {
    const auto &s = large_store(static_cast<std::size_t>(state.range(0)));
    std::mt19937 rng(11);
    const auto query = unit_vector(rng);
    const std::string text = state.range(1) ? "quiet harbour" : "lighthouse";
    std::optional<lumora::media_search::Filter> filter;
    if (state.range(2))
        filter = lumora::media_search::Filter{.video_id = 42};
    lumora::media_search::search_hybrid_gated(query, s.folder, text, 10, filter, 1.0f);
    for (auto _ : state)
        benchmark::DoNotOptimize(
            lumora::media_search::search_hybrid_gated(query, s.folder, text, 10, filter, 1.0f));
}
BENCHMARK(BM_SearchHybridLarge)
    ->ArgsProduct({{kLarge[0], kLarge[1]}, {0, 1}, {0, 1}})
    ->ArgNames({"rows", "words", "video_filter"})
    ->Unit(benchmark::kMillisecond);

// A first search in a process that holds nothing yet, the query embedded by the stand-in model:
// its time, and the memory it adds (resident: the copy's pages it maps, shared with every other
// process; anonymous: this process's own). The first search ever read the store and wrote its
// flat copy (read_ms); the timed ones find the copy, as a new process after it would.
void BM_ColdSearch(benchmark::State &state) {
    const auto &s = large_store(static_cast<std::size_t>(state.range(0)));
    auto &model = stand_in_model();
    std::mt19937 rng(11);
    const auto query = unit_vector(rng);
    std::optional<lumora::media_search::Filter> filter;
    if (state.range(1))
        filter = lumora::media_search::Filter{.video_id = 42};
    double ms = 0, grown = 0, anon = 0;
    for (auto _ : state) {
        lumora::vector_db::clear_cache();
        ::malloc_trim(0);
        const std::size_t before = rss_bytes(), anon_before = status_bytes("RssAnon");
        const auto t0 = std::chrono::steady_clock::now();
        // The stand-in's vectors are not of the store's width: its time is what counts here.
        benchmark::DoNotOptimize(model.embed_query("quiet harbour"));
        benchmark::DoNotOptimize(
            lumora::media_search::search_hybrid_gated(query, s.folder, "", 10, filter, 1.0f));
        ms += ms_between(t0, std::chrono::steady_clock::now());
        grown += static_cast<double>(rss_bytes()) - static_cast<double>(before);
        anon += static_cast<double>(status_bytes("RssAnon")) - static_cast<double>(anon_before);
    }
    const auto n = static_cast<double>(state.iterations());
    const auto rows = static_cast<double>(state.range(0));
    const double vector_bytes = kDim * sizeof(float);
    state.counters["read_ms"] = s.read_ms;
    state.counters["search_ms"] = ms / n;
    state.counters["resident_MB"] = grown / n / (1024.0 * 1024.0);
    state.counters["anon_MB"] = anon / n / (1024.0 * 1024.0);
    state.counters["per_row_ratio"] = grown / n / rows / vector_bytes;
}
BENCHMARK(BM_ColdSearch)
    ->ArgsProduct({{kLarge[0], kLarge[1]}, {0, 1}})
    ->ArgNames({"rows", "video_filter"})
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);

// A first search in a process that holds nothing, after another process that did not hold the
// table indexed a video and exited: its time (search_ms), and how often the copy answered it
// (copy_answered, 1 when every time: a search that reads the store writes another copy).
void BM_ColdSearchAfterWrite(benchmark::State &state) {
    const auto &s = large_store(static_cast<std::size_t>(state.range(0)));
    const fs::path copy = flat_copy(s);
    std::mt19937 rng(17);
    const auto query = unit_vector(rng);
    std::int64_t video = 2'000'000;
    double ms = 0, answered = 0;
    for (auto _ : state) {
        state.PauseTiming();
        auto rows = video_rows(++video, kRowsPerVideo, rng);
        lumora::vector_db::clear_cache();
        // The child is a fork without exec: no log copy of the last round may hold SQLite's
        // locks as it starts.
        lumora::vector_db::wait_for_log_copies();
        const pid_t child = ::fork();
        if (child == 0) {
            lumora::media_search::write_records(s.folder, std::move(rows));
            ::_exit(0);
        }
        int status = 0;
        ::waitpid(child, &status, 0);
        struct stat before {};
        ::stat(copy.c_str(), &before);
        state.ResumeTiming();
        const auto t0 = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(
            lumora::media_search::search_hybrid_gated(query, s.folder, "", 10, std::nullopt, 1.0f));
        ms += ms_between(t0, std::chrono::steady_clock::now());
        state.PauseTiming();
        struct stat after {};
        ::stat(copy.c_str(), &after);
        answered += after.st_ino == before.st_ino ? 1 : 0;
        lumora::media_search::delete_by_filter(s.folder, {.video_id = video});
        state.ResumeTiming();
    }
    const auto n = static_cast<double>(state.iterations());
    state.counters["search_ms"] = ms / n;
    state.counters["copy_answered"] = answered / n;
}
BENCHMARK(BM_ColdSearchAfterWrite)
    ->Arg(kLarge[0])
    ->Arg(kLarge[1])
    ->ArgNames({"rows"})
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);

// "Index a video, search, index the next": one video's write and a search, beside the search
// alone. A cache rebuilt after every write makes each round cost a whole reload.
void BM_WriteThenSearch(benchmark::State &state) {
    const auto &s = large_store(kLarge[0]);
    const auto &folder = s.folder;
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
