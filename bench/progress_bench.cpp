// The learner's progress reads over two years of generated history: 100,000 attempts (50,000
// pronunciation, 30,000 dictation, 20,000 instant-shadow), 200,000 review logs of both card kinds,
// 50,000 watch chunks, a completed day for most days and a reward ledger, ending today.
//
// BM_ProgressionStatus: `progression_status_data` (targets 150 ms), the day's rewards already
// settled, as every status after the first of a day finds them. BM_DashboardData: `dashboard_data`
// with the default 30-day period, its streak step included (target 200 ms). BM_StreakStatus:
// `streak_status_data` (target 50 ms).
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <unistd.h>

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "db/database.hpp"
#include "db/day_range.hpp"
#include "progress/dashboard.hpp"
#include "progress/progress_common.hpp"
#include "progress/progression.hpp"
#include "progress/rewards.hpp"
#include "progress/streak.hpp"

namespace {
namespace fs = std::filesystem;
using namespace lumora;

constexpr int kDays = 730;
// Days are stepped back in fixed 24-hour spans; local_day_of then names the calendar day.
constexpr std::int64_t kMsPerDay = 86'400'000;

// Owns the generated database and its temporary folder. The optional lets the folder be made
// before the database is opened, and lets the destructor close the database before the folder
// goes.
struct History {
    fs::path dir;
    std::optional<db::Database> db;

    History() {
        std::string tmpl = (fs::temp_directory_path() / "lumora-bench-XXXXXX").string();
        dir = ::mkdtemp(tmpl.data());
        db.emplace(db::Database::open((dir / "vuverodiv.db").string()));
        // Read once, so that all days count back from the same moment even if midnight passes
        // during the fill.
        const std::int64_t now = db::rewards::now_ms();
        std::vector<std::int64_t> noon(kDays);
        std::vector<std::string> day(kDays);
        for (int d = 0; d < kDays; ++d) {
            // Local noon-ish of each of the last 730 days, today last.
            const std::int64_t at = now - static_cast<std::int64_t>(kDays - 1 - d) * kMsPerDay;
            day[d] = db::rewards::local_day_of(at);
            // The day's start plus 43,200,000 ms. Counting from the day's bounds, not from the
            // time of the run, keeps the rows away from midnight. Index 0 is 729 days ago and
            // index 729 is today.
            noon[d] = db::day_range::bounds(day[d])->first + 12 * 3'600'000;
        }
        auto conn = db->locked_conn();
        // One transaction holds some 350,000 inserts; a commit for each row would make the fill
        // far slower.
        db::Transaction tx(*conn, "BEGIN IMMEDIATE");
        // In the fresh database this row gets id 1, which the inserts below write literally as
        // video_id.
        conn->execute_batch("INSERT INTO videos (path, title) VALUES ('/v.mp4', 'v')");
        // Runs one prepared insert `rows` times, dealing the rows out to the days in turn: 50,000
        // rows give 69 to each of the first 360 days and 68 to the others.
        auto fill = [&](const char *sql, int rows, auto bind) {
            auto st = conn->prepare(sql);
            for (int i = 0; i < rows; ++i) {
                const int d = i % kDays;
                // No table reaches 3,600,000 rows, so the offset is simply i ms: row 730 is back
                // on day 0, 730 ms after row 0, and times within a table stay distinct.
                bind(st, i, noon[d] + i % 3'600'000, day[d]);
                st.run();
                // SQLite refuses new bindings on a statement that has run and was not reset.
                st.reset();
            }
        };
        using S = db::Statement;
        fill("INSERT INTO pronunciation_attempts (subtitle_id, video_id, created_at, language, "
             "reference_text, raw_json, pron_score, composite_score, day) "
             "VALUES (?1, 1, ?2, 'en', 'x', '{}', ?3, ?4, ?5)",
             50'000, [](S &st, int i, std::int64_t at, const std::string &d) {
                 // Every third row has no composite score: row 0 gets 50 and none, row 1 gets 51
                 // and 61.
                 st.bind_all(i % 500, at, 50.0 + i % 50,
                             i % 3 ? std::optional<double>(60.0 + i % 40) : std::nullopt, d);
             });
        fill("INSERT INTO dictation_attempts (subtitle_id, video_id, created_at, reference_text, "
             "typed_text, accuracy_score, word_diff_json, day) "
             "VALUES (?1, 1, ?2, 'x', 'x', 100, '{}', ?3)",
             30'000, [](S &st, int i, std::int64_t at, const std::string &d) {
                 st.bind_all(i % 500, at, d);
             });
        fill("INSERT INTO instant_shadow_attempts (subtitle_id, video_id, created_at, "
             "accuracy_score, transcript, day) VALUES (?1, 1, ?2, 0.5, 'x', ?3)",
             20'000, [](S &st, int i, std::int64_t at, const std::string &d) {
                 // 37 shares no factor with 730, so the 540 or so attempts on one cue fall on
                 // different days.
                 st.bind_all(i % 37, at, d);
             });
        fill("INSERT INTO review_logs (card_id, rating, learning_state, created_at, day) "
             "VALUES (?1, 'Good', 'Review', ?2, ?3)",
             120'000, [](S &st, int i, std::int64_t at, const std::string &d) {
                 // Each card gets 40 logs on 40 different days, since 3,000 times k is a multiple
                 // of 730 only from k = 73.
                 st.bind_all(fmt::format("vc_{}", i % 3000), at, d);
             });
        fill("INSERT INTO sentence_review_logs (card_id, rating, learning_state, created_at, day) "
             "VALUES (?1, 'Good', 'Review', ?2, ?3)",
             80'000, [](S &st, int i, std::int64_t at, const std::string &d) {
                 st.bind_all(fmt::format("sc_{}", i % 2000), at, d);
             });
        fill("INSERT INTO watch_chunks (video_id, active_ms, created_at, day) "
             "VALUES (1, ?1, ?2, ?3)",
             50'000, [](S &st, int i, std::int64_t at, const std::string &d) {
                 st.bind_all(15'000 + i % 45'000, at, d);
             });
        // Most days completed, a challenge reward on each, a few freezes.
        std::vector<std::string> completed;
        for (int d = 0; d < kDays; ++d) {
            // Leaves out days 17, 67 and so on to 717, 15 in all. That gives 715 completed days,
            // the last 12 of them an unbroken run up to today.
            if (d % 50 == 17)
                continue;
            completed.push_back(day[d]);
            db::rewards::insert_reward(*conn, noon[d], day[d], db::rewards::kKindChallenge,
                                       "dictation", 30, "{}");
            if (d % 60 == 0)
                db::rewards::insert_reward(*conn, noon[d], day[d], db::rewards::kKindFreezeGrant,
                                           "", 0, "{}");
        }
        db::progress::set_setting_in(*conn, db::progress::kKeyStreakCompletedDays,
                                     nlohmann::json(completed).dump());
        // Day 365, so the history has days on both sides of this date.
        db::progress::set_setting_in(*conn, db::progress::kKeyStreakRuleSince, day[kDays / 2]);
        tx.commit();
        // Gathers the planner's statistics once the rows are in place, so the reads are planned
        // for tables of this size.
        conn->execute_batch("ANALYZE");
    }
    ~History() {
        db.reset();
        fs::remove_all(dir);
    }
};

History &history() {
    // Built on first use, outside the timed loops, and shared by the three benchmarks; whatever
    // one of them writes, the next one finds.
    static History h;
    return h;
}

void BM_ProgressionStatus(benchmark::State &state) {
    auto &h = history();
    db::progression_status_data(*h.db); // settles today's rewards
    for (auto _ : state) {
        auto s = db::progression_status_data(*h.db);
        benchmark::DoNotOptimize(s.xp);
    }
}
BENCHMARK(BM_ProgressionStatus)->Unit(benchmark::kMillisecond);

void BM_DashboardData(benchmark::State &state) {
    auto &h = history();
    for (auto _ : state) {
        auto d = db::dashboard_data(*h.db, 30);
        benchmark::DoNotOptimize(d.total_events);
    }
}
BENCHMARK(BM_DashboardData)->Unit(benchmark::kMillisecond);

void BM_StreakStatus(benchmark::State &state) {
    auto &h = history();
    for (auto _ : state) {
        auto s = db::streak_status_data(*h.db);
        benchmark::DoNotOptimize(s.streak_days);
    }
}
BENCHMARK(BM_StreakStatus)->Unit(benchmark::kMillisecond);

} // namespace
