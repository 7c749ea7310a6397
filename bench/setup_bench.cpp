// The setup step to the first answered command, on a library of 10,000 items and 500,000 cues.
// "FirstLaunch" has no automatic backup yet, so the launch backup (integrity check, archive of the
// whole file) runs on the blocking pool while the first command is answered; "Warm" has a recent
// one. Target: under 300 ms to ready.
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <thread>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "backup/auto_backup.hpp"
#include "base/paths.hpp"
#include "commands/registry.hpp"
#include "db/database.hpp"
#include "host/headless.hpp"
#include "main/command_table.hpp"
#include "main/setup.hpp"

namespace {
namespace fs = std::filesystem;
using namespace lumora;

constexpr int kItems = 10'000;
constexpr int kCuesPerItem = 50;

struct Library {
    fs::path home;
    Library() {
        std::string tmpl = (fs::temp_directory_path() / "lumora-setup-bench-XXXXXX").string();
        home = ::mkdtemp(tmpl.data());
        ::setenv("HOME", home.c_str(), 1);
        for (auto [var, sub] : {std::pair{"XDG_DATA_HOME", ".local/share"},
                                {"XDG_CACHE_HOME", ".cache"},
                                {"XDG_STATE_HOME", ".local/state"},
                                {"XDG_CONFIG_HOME", ".config"}})
            ::setenv(var, (home / sub).c_str(), 1);
        ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent", 1);
        fs::create_directories(paths::app_data_dir());
        auto db = db::Database::open((paths::app_data_dir() / db::kDatabaseFileName).string());
        auto conn = db.locked_conn();
        db::Transaction tx(*conn);
        auto video = conn->prepare("INSERT INTO videos (path, title) VALUES (?1, ?2)");
        auto cue = conn->prepare(
            "INSERT INTO subtitles (video_id, start_time, end_time, text) VALUES (?1, ?2, ?3, ?4)");
        for (int i = 0; i < kItems; ++i) {
            video.reset();
            video.bind_all(fmt::format("/library/item-{}.mp4", i), fmt::format("item {}", i));
            video.run();
            auto id = conn->last_insert_rowid();
            for (int c = 0; c < kCuesPerItem; ++c) {
                cue.reset();
                cue.bind_all(id, c * 2.0, c * 2.0 + 1.5,
                             fmt::format("line {} of item {}, with a few words", c, i));
                cue.run();
            }
        }
        tx.commit();
    }
    ~Library() { fs::remove_all(home); }
    fs::path backups() const { return paths::app_data_dir() / backup::kAutoBackupDirName; }
    bool has_backup() const {
        std::error_code ec;
        for (const auto &e : fs::directory_iterator(backups(), ec))
            if (e.path().extension() == backup::kAutoBackupSuffix)
                return true;
        return false;
    }
};

Library &library() {
    static Library lib;
    return lib;
}

// One start: setup step, command table, first command answered. Answers the time to that answer;
// with `wait_for_backup`, the launch backup also finishes before the start is torn down.
double start_and_answer(bool wait_for_backup) {
    const auto t0 = std::chrono::steady_clock::now();
    host::PrintingEventSink events(stderr);
    host::QueuedDialogs dialogs(stderr, {});
    host::HeadlessWindow window;
    App app(events, dialogs, window);
    main::setup(app, {});
    commands::Registry registry(app, main::command_table());
    std::promise<commands::Outcome> done;
    auto answer = done.get_future();
    registry.dispatch_or_reject(
        commands::Call{"setting_get", nlohmann::json{{"key", "x"}},
                       [&](commands::Outcome o) { done.set_value(std::move(o)); }});
    if (!answer.get().ok)
        std::abort();
    const double ready_ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    if (wait_for_backup)
        while (!library().has_backup())
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    app.run_exit_hooks();
    app.states().clear();
    return ready_ms;
}

// The time to ready is what counts: the backup wait and the teardown are left out.
void BM_SetupToReady(benchmark::State &s, bool first_launch) {
    auto &lib = library();
    if (!first_launch && !lib.has_backup())
        start_and_answer(true);
    for (auto _ : s) {
        if (first_launch)
            fs::remove_all(lib.backups());
        const double ready_ms = start_and_answer(first_launch);
        s.SetIterationTime(ready_ms / 1000.0);
        s.counters["ready_ms"] = ready_ms;
    }
}

BENCHMARK_CAPTURE(BM_SetupToReady, FirstLaunch, true)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(5);
BENCHMARK_CAPTURE(BM_SetupToReady, Warm, false)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(10);

} // namespace
