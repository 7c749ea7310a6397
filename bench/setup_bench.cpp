// The setup step to the first answered command, on a library of 10,000 items and 500,000 cues.
// "FirstLaunch" has no automatic backup yet, so the launch backup (integrity check, archive of the
// whole file) runs on the blocking pool while the first command is answered; "Warm" has a recent
// one. Target: under 300 ms to ready.
//
// The very first start of the home also sets up the word dictionary (the shipped file copied in,
// then its one-time migrations, on the start's own thread as the setup step orders). It is taken
// once, before the timed starts, and reported beside them: first_start_ms whole, and its parts
// measured again on their own (dictionary_place_ms, dictionary_migrate_ms) with the dictionary
// removed, the rest of the start being one of the timed ones. That start's launch upkeep also
// fills the keyword index once (index_fill_ms, from the start to the index's existence); the
// timed starts begin after it.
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
#include "search/subtitle_search_index.hpp"
#include "words/dict_setup.hpp"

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

double ms_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

// The home's first start, and the dictionary's parts of it measured once more on their own.
struct FirstStart {
    double whole_ms = 0, place_ms = 0, migrate_ms = 0, index_fill_ms = 0;
};
const FirstStart &first_start() {
    static const FirstStart measured = [] {
        FirstStart f;
        const auto began = std::chrono::steady_clock::now();
        f.whole_ms = start_and_answer(true);
        // The launch upkeep's first fill of the keyword index (one write transaction over every
        // cue) outlives that start: a start during it waits for the write lock. The timed starts
        // come after it, as every start but the first of a home does.
        {
            db::Connection conn((paths::app_data_dir() / db::kDatabaseFileName).string());
            while (!db::subtitle_search_index_ready(conn))
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        f.index_fill_ms = ms_since(began);
        const fs::path dictionary =
            paths::app_data_dir() / vocabulary::dict_setup::kDictionaryFileName;
        fs::remove(dictionary);
        auto t0 = std::chrono::steady_clock::now();
        vocabulary::dict_setup::place_shipped_dictionary(
            paths::app_data_dir(), vocabulary::dict_setup::shipped_dictionary());
        f.place_ms = ms_since(t0);
        t0 = std::chrono::steady_clock::now();
        vocabulary::dict_setup::ensure_dictionary_migrations();
        f.migrate_ms = ms_since(t0);
        return f;
    }();
    return measured;
}

// The time to ready is what counts: the backup wait and the teardown are left out.
void BM_SetupToReady(benchmark::State &s, bool first_launch) {
    auto &lib = library();
    const FirstStart &first = first_start();
    s.counters["first_start_ms"] = first.whole_ms;
    s.counters["dictionary_place_ms"] = first.place_ms;
    s.counters["dictionary_migrate_ms"] = first.migrate_ms;
    s.counters["index_fill_ms"] = first.index_fill_ms;
    if (!first_launch && !lib.has_backup())
        start_and_answer(true);
    double worst = 0;
    for (auto _ : s) {
        if (first_launch)
            fs::remove_all(lib.backups());
        const double ready_ms = start_and_answer(first_launch);
        s.SetIterationTime(ready_ms / 1000.0);
        s.counters["ready_ms"] = ready_ms;
        worst = std::max(worst, ready_ms);
    }
    s.counters["worst_ready_ms"] = worst;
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
