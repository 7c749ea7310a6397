// The automatic backup of a large database.
//
// BM_AutoBackup: one automatic backup (integrity check, checkpoint, snapshot, archive) of a
// database of about 200 MB of subtitle-like rows. Its counters give the archive's size and, for
// comparison, the time and size of `zip -1` over the same file (the reference a fast level should
// match). The CPU column is the backup's own: all of it runs on the calling thread.
// BM_IntegrityCheck: the quick check alone, which every automatic backup runs first.
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <sys/resource.h>
#include <unistd.h>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "backup/auto_backup.hpp"
#include "db/database.hpp"

namespace {
namespace fs = std::filesystem;
using namespace lumora;

constexpr std::int64_t kTargetBytes = 200LL * 1024 * 1024;

double child_cpu_seconds() {
    rusage u{};
    ::getrusage(RUSAGE_CHILDREN, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

struct World {
    fs::path dir;
    fs::path data;
    std::optional<db::Database> db;
    std::uintmax_t db_bytes = 0;
    double zip1_seconds = 0;
    double zip1_cpu_seconds = 0;
    std::uintmax_t zip1_bytes = 0;

    World() {
        dir = fs::temp_directory_path() / fmt::format("lumora-backup-bench-{}", ::getpid());
        data = dir / "data";
        fs::create_directories(data);
        db = db::Database::open((data / backup::kDatabaseName).string());
        fill();
        db_bytes = fs::file_size(data / backup::kDatabaseName);
        reference_zip();
    }
    ~World() {
        db.reset();
        fs::remove_all(dir);
    }

    // Lines of text drawn from a few thousand words, with the times and ids a transcript keeps:
    // about as compressible as a learner's database.
    void fill() {
        std::mt19937_64 rng(42);
        std::vector<std::string> words;
        for (int i = 0; i < 4000; ++i) {
            std::string w;
            for (int n = 3 + static_cast<int>(rng() % 7); n > 0; --n)
                w += static_cast<char>('a' + rng() % 26);
            words.push_back(std::move(w));
        }
        db->with_conn([&](db::Connection &c) {
            c.execute_batch("CREATE TABLE bench_lines (id INTEGER PRIMARY KEY, video_id INTEGER "
                            "NOT NULL, start_ms INTEGER NOT NULL, end_ms INTEGER NOT NULL, text "
                            "TEXT NOT NULL, translation TEXT);"
                            "CREATE INDEX bench_lines_video ON bench_lines(video_id, start_ms);");
            for (int batch = 0;; ++batch) {
                db::Transaction tx(c);
                auto st = c.prepare("INSERT INTO bench_lines (video_id, start_ms, end_ms, text, "
                                    "translation) VALUES (?1, ?2, ?3, ?4, ?5)");
                for (int i = 0; i < 100'000; ++i) {
                    std::string text, translation;
                    for (int n = 6 + static_cast<int>(rng() % 10); n > 0; --n)
                        (text += words[rng() % words.size()]) += ' ';
                    for (int n = 5 + static_cast<int>(rng() % 10); n > 0; --n)
                        (translation += words[rng() % words.size()]) += ' ';
                    const std::int64_t start = static_cast<std::int64_t>(i) * 2500;
                    st.reset();
                    st.bind_all(batch, start, start + 1800 + static_cast<std::int64_t>(rng() % 900),
                                text, translation);
                    st.run();
                }
                st = db::Statement();
                tx.commit();
                if (c.query_int("PRAGMA page_count") * c.query_int("PRAGMA page_size") >=
                    kTargetBytes)
                    break;
            }
            c.execute_batch("PRAGMA wal_checkpoint(TRUNCATE);");
        });
    }

    void reference_zip() {
        const fs::path out = dir / "reference.zip";
        const double cpu_before = child_cpu_seconds();
        const auto start = std::chrono::steady_clock::now();
        const auto cmd = fmt::format("zip -1 -q -j '{}' '{}'", out.string(),
                                     (data / backup::kDatabaseName).string());
        if (std::system(cmd.c_str()) != 0)
            return; // no zip here: the counters stay 0
        zip1_seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        zip1_cpu_seconds = child_cpu_seconds() - cpu_before;
        zip1_bytes = fs::file_size(out);
        fs::remove(out);
    }
};

World &world() {
    static World w;
    return w;
}

void BM_AutoBackup(benchmark::State &state) {
    auto &w = world();
    std::uintmax_t archive_bytes = 0;
    for (auto _ : state) {
        auto made = backup::create_auto_backup_in(w.data, *w.db);
        state.PauseTiming();
        if (auto *c = std::get_if<backup::Created>(&made)) {
            archive_bytes = fs::file_size(c->path);
            fs::remove(c->path);
        } else {
            state.SkipWithError("no backup was made");
        }
        state.ResumeTiming();
    }
    constexpr double mb = 1048576.0;
    state.counters["db_MB"] = static_cast<double>(w.db_bytes) / mb;
    state.counters["archive_MB"] = static_cast<double>(archive_bytes) / mb;
    state.counters["zip1_MB"] = static_cast<double>(w.zip1_bytes) / mb;
    state.counters["zip1_s"] = w.zip1_seconds;
    state.counters["zip1_cpu_s"] = w.zip1_cpu_seconds;
}
BENCHMARK(BM_AutoBackup)->Unit(benchmark::kMillisecond)->Iterations(3);

// The integrity check alone, the part of BM_AutoBackup that is not the archive.
void BM_IntegrityCheck(benchmark::State &state) {
    auto &w = world();
    for (auto _ : state)
        benchmark::DoNotOptimize(backup::database_integrity(*w.db));
}
BENCHMARK(BM_IntegrityCheck)->Unit(benchmark::kMillisecond)->Iterations(3);

} // namespace
