// Opening the database and borrowing a pooled connection.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <optional>
#include <string>

#include <unistd.h>

#include "db/database.hpp"

namespace fs = std::filesystem;
using namespace lumora;

namespace {
fs::path bench_dir() {
    auto d = fs::temp_directory_path() / ("lumora-db-bench-" + std::to_string(::getpid()));
    fs::create_directories(d);
    return d;
}
} // namespace

// A new file: probe, pool of eight, the whole migration script.
static void BM_CreateAndMigrate(benchmark::State &state) {
    auto dir = bench_dir();
    int n = 0;
    for (auto _ : state) {
        auto path = (dir / ("new-" + std::to_string(n++) + ".db")).string();
        std::optional<db::Database> db = db::Database::open(path);
        benchmark::DoNotOptimize(db);
        // Closing the pool is not part of opening.
        state.PauseTiming();
        db.reset();
        state.ResumeTiming();
    }
    fs::remove_all(dir);
}
BENCHMARK(BM_CreateAndMigrate)->Unit(benchmark::kMillisecond);

// An up-to-date file: probe, version read, pool of eight; no copy, no script.
static void BM_OpenUpToDate(benchmark::State &state) {
    auto dir = bench_dir();
    auto path = (dir / "current.db").string();
    { db::Database::open(path); }
    for (auto _ : state) {
        std::optional<db::Database> db = db::Database::open(path);
        benchmark::DoNotOptimize(db);
        state.PauseTiming();
        db.reset();
        state.ResumeTiming();
    }
    fs::remove_all(dir);
}
BENCHMARK(BM_OpenUpToDate)->Unit(benchmark::kMillisecond);

// Uncontended borrow and return of one pooled connection.
static void BM_BorrowReturn(benchmark::State &state) {
    auto dir = bench_dir();
    auto db = db::Database::open((dir / "pool.db").string());
    for (auto _ : state) {
        auto conn = db.locked_conn();
        benchmark::DoNotOptimize(&*conn);
    }
    fs::remove_all(dir);
}
BENCHMARK(BM_BorrowReturn)->Unit(benchmark::kMicrosecond);
