// The embedding-model migration and the memory health report.
//
// - BM_MigrateMediaRatio/N: re-embedding a "media_search" table of N rows with the generated
//   stand-in embedding model, against embedding the same texts alone (chunks of 32, 4 in flight,
//   the same embedder); target at most 1.15x at 100,000 rows. peak_MB is the growth of the
//   process's high-water mark during the migration: it must not grow with N.
// - BM_MemoryHealth: `memory_health` over 200,000 bookkeeping rows and as many vector rows;
//   target under 500 ms.
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <unistd.h>

#include "db/database.hpp"
#include "search/embed_migrate.hpp"
#include "search/media_search.hpp"
#include "search/memory/bookkeeping.hpp"
#include "search/memory/health.hpp"
#include "search/text_embed/text_embed.hpp"
#include "search/vector_db/chunked_embed.hpp"

namespace {
namespace fs = std::filesystem;
using namespace lumora;
using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point t0) {
    return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

// mkdtemp needs the name to end in six X characters and overwrites them in place, hence the
// mutable string. It returns a pointer into that buffer, which the returned path copies before the
// string is destroyed.
fs::path temp_dir(const char *name) {
    std::string tmpl = (fs::temp_directory_path() / name).string() + "-XXXXXX";
    return ::mkdtemp(tmpl.data());
}

// Finds the line that starts with the key, colon included; stol skips the padding and stops at the
// unit, so "VmHWM:   2048 kB" gives 2048. A missing field gives 0.
long status_kib(const std::string &key) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(key, 0) == 0)
            return std::stol(line.substr(key.size()));
    return 0;
}

// Writing 5 makes the kernel lower VmHWM to the current resident size. The temporary stream is
// flushed and closed at the end of the statement, so the reset has been requested by the time this
// returns.
void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

std::string line_text(std::int64_t i) {
    return fmt::format("We walked to the harbour at dawn, line {}, and waited for {}.", i, i % 997);
}

// Rows written straight with a cheap vector, in batches.
void fill_media(const fs::path &folder, std::int64_t rows) {
    // Bounds how many records are held at once: 25,000 rows go out as 10,000, 10,000 and 5,000.
    constexpr std::int64_t kBatch = 10'000;
    for (std::int64_t first = 0; first < rows; first += kBatch) {
        std::vector<media_search::NoteRecord> records;
        for (std::int64_t i = first; i < std::min(rows, first + kBatch); ++i) {
            std::vector<float> v(text_embed::EMBEDDING_DIM, 0.0f);
            // One-hot vector whose position cycles with the row number, so no model has to run to
            // fill the table.
            v[static_cast<std::size_t>(i) % v.size()] = 1.0f;
            // 700 lines to a video: row 1400 becomes smem_2_c1400 of "Episode 2". BM_MemoryHealth
            // builds its bookkeeping ids by the same formula, so change both together.
            records.push_back({fmt::format("smem_{}_c{}", i / 700, i), "subtitle_memory", i,
                               i / 700, fmt::format("Episode {}", i / 700), i * 2.0, i * 2.0 + 1.5,
                               line_text(i), std::move(v)});
        }
        media_search::write_records(folder, std::move(records));
    }
}

// Member order matters: the embedder is built on the service, so it is declared last and destroyed
// first. The service's callback captures this, so the object must stay where it was built.
struct Model {
    fs::path dir = temp_dir("lumora-migratebench");
    std::unique_ptr<text_embed::EmbeddingService> service;
    std::unique_ptr<vector_db::LocalEmbedder> embedder;
    Model() {
        const fs::path model = dir / "model";
        fs::create_directories(model);
        const fs::path fixtures = LUMORA_TEXT_FIXTURES;
        fs::copy_file(fixtures / "text.onnx", model / "model.onnx");
        fs::copy_file(fixtures / "wordpiece" / "tokenizer.json", model / "tokenizer.json");
        service = std::make_unique<text_embed::EmbeddingService>([this] { return dir / "none"; });
        service->set_model_dir(model);
        embedder = std::make_unique<vector_db::LocalEmbedder>(*service);
        // A first call here keeps one-time start-up work out of the embedding-only side, which is
        // timed first.
        embedder->embed_passages({"warm up"});
    }
    ~Model() { fs::remove_all(dir); }
};

void BM_MigrateMediaRatio(benchmark::State &st) {
    static Model model;
    const std::int64_t rows = st.range(0);
    const fs::path folder = model.dir / fmt::format("memory_{}", rows);
    fill_media(folder, rows);
    std::vector<std::string> texts;
    texts.reserve(static_cast<std::size_t>(rows));
    for (std::int64_t i = 0; i < rows; ++i)
        texts.push_back(line_text(i));
    const embed_migrate::Model m{model.embedder.get(), "bench/384", nullptr};
    double full = 0, bare = 0, peak_mb = 0;
    for (auto _ : st) {
        auto t0 = Clock::now();
        {
            // The inner scope frees the vectors of all the texts before the peak is reset, so they
            // do not raise the baseline for the migration.
            auto embedded = vector_db::embed_in_chunks(texts, *model.embedder, "bench", "bench");
            benchmark::DoNotOptimize(embedded);
        }
        bare += ms_since(t0);
        reset_peak();
        // Straight after the reset the high-water mark is about the current resident size, so the
        // later difference is the migration's own growth.
        const long before = status_kib("VmHWM:");
        t0 = Clock::now();
        embed_migrate::reembed_lance_media(folder, m);
        const double one = ms_since(t0);
        peak_mb = std::max(peak_mb, (status_kib("VmHWM:") - before) / 1024.0);
        full += one;
        // Reports the migration alone, in seconds; the embedding-only pass is left out of the
        // benchmark's time.
        st.SetIterationTime(one / 1000.0);
    }
    const auto n = static_cast<double>(st.iterations());
    st.counters["migrate_ms"] = full / n;
    st.counters["embed_only_ms"] = bare / n;
    // Both totals cover the same iterations, so the count cancels out: 1,150 ms against 1,000 ms
    // gives 1.15.
    st.counters["ratio"] = full / bare;
    st.counters["peak_MB"] = peak_mb;
    fs::remove_all(folder);
}
// One iteration, because the table is filled once before the loop and a second pass would start
// from rows already migrated.
BENCHMARK(BM_MigrateMediaRatio)
    ->Arg(25'000)
    ->Arg(100'000)
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

void BM_MemoryHealth(benchmark::State &st) {
    constexpr std::int64_t kRows = 200'000;
    const fs::path dir = temp_dir("lumora-healthbench");
    {
        auto db = db::Database::open((dir / "vuverodiv.db").string());
        std::vector<db::MemoryRecord> rows;
        for (std::int64_t i = 0; i < kRows; ++i)
            rows.push_back({fmt::format("smem_{}_c{}", i / 700, i), i / 700,
                            fmt::format("Episode {}", i / 700), i * 2.0, i * 2.0 + 1.5,
                            line_text(i)});
        // The rows and their vectors are written before the loop, so the set-up is not timed.
        db::upsert_memory_records(db, rows);
        // Nine rows in ten have their vector row.
        fill_media(dir / "memory_lancedb", kRows * 9 / 10);
        // The inner block ends before the directory is removed, so the database object is
        // destroyed while its file still exists.
        std::size_t videos = 0;
        for (auto _ : st) {
            auto health = memory::memory_health(db, dir / "memory_lancedb");
            videos = health.size();
            benchmark::DoNotOptimize(health);
        }
        st.counters["videos"] = static_cast<double>(videos);
    }
    fs::remove_all(dir);
}
BENCHMARK(BM_MemoryHealth)->Iterations(5)->Unit(benchmark::kMillisecond);

} // namespace
