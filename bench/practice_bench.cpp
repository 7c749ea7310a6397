// Practice scoring and activity XP at their sizes of concern.
//
// BM_ScoreDictationAtBound: `score_dictation` of a 2,000-word reference against a 2,000-word typed
// text (the longest scored) that differs in every seventh word and drops or adds a few; the
// counter "peak_heap_mb" is the most heap the call held at once (counted by this program's own
// operator new). BM_ScoreKaraokeWord: `score_dictation` of a cue that is one word of 2,000
// karaoke syllables ("{\k10}la" each), typed whole (/0) or split at every syllable (/1): either
// split is right, and it is found in time that grows with the cue, not with a power of its
// syllables. BM_DailyActivityXp: `daily_activity_xp` of the last day over two years of
// activity: 100,000 attempts, 200,000 review logs and 50,000 watch chunks on 730 days.
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <new>
#include <optional>
#include <string>

#include <malloc.h>
#include <unistd.h>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "commands/progress/learner.hpp"
#include "db/database.hpp"
#include "progress/rewards.hpp"

namespace {
// Bytes held at the moment and the highest value seen since the last reset. Both have constant
// initialisers, so they are ready before any constructor of a global object allocates.
std::atomic<std::size_t> g_live{0};
std::atomic<std::size_t> g_peak{0};

void *counted(std::size_t n) {
    // malloc(0) may return null, which would pass for a failure here, while operator new must give
    // a real pointer even for size 0.
    void *p = std::malloc(n ? n : 1);
    if (!p)
        throw std::bad_alloc();
    // fetch_add returns the total from before, so the block's size is added once more to get the
    // new one. The usable size is counted and not n, because the release sees only the pointer and
    // must take off the same amount.
    const std::size_t live = g_live.fetch_add(malloc_usable_size(p)) + malloc_usable_size(p);
    std::size_t peak = g_peak.load();
    // Raises the peak without a lock. A failed exchange loads the current peak into the local, and
    // the loop ends once this total is stored or another thread has stored one at least as high.
    while (live > peak && !g_peak.compare_exchange_weak(peak, live)) {
    }
    return p;
}
void uncounted(void *p) noexcept {
    if (!p)
        return;
    // The size has to be read before the block is freed; afterwards the pointer may no longer be
    // asked about.
    g_live.fetch_sub(malloc_usable_size(p));
    std::free(p);
}
} // namespace

// These replace the global operators for the whole program, so they must stand outside the unnamed
// namespace. All six go through the same pair of functions, which keeps the count balanced
// whichever form a caller uses.
void *operator new(std::size_t n) { return counted(n); }
void *operator new[](std::size_t n) { return counted(n); }
void operator delete(void *p) noexcept { uncounted(p); }
void operator delete[](void *p) noexcept { uncounted(p); }
// The size the compiler passes is ignored in favour of the allocator's own figure, the one that
// was added.
void operator delete(void *p, std::size_t) noexcept { uncounted(p); }
void operator delete[](void *p, std::size_t) noexcept { uncounted(p); }

namespace {
namespace fs = std::filesystem;
using namespace lumora;

// Untyped text is "Word0, Word1, " and so on. In typed text word 3 becomes "typo3" and word 5
// becomes "word5 extra". The typo is tested first, so word 199, which meets both conditions, is a
// typo without an extra word.
std::string words(std::size_t n, bool typed) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) {
        if (typed && i % 7 == 3)
            out += fmt::format("typo{} ", i);
        else if (typed && i % 97 == 5)
            out += fmt::format("word{} extra ", i);
        else
            out += fmt::format("Word{}, ", i);
    }
    return out;
}

void BM_ScoreDictationAtBound(benchmark::State &state) {
    const std::string reference = words(commands::learner::kMaxDictationTokens, false);
    // Twenty words fewer, to leave room for the added ones: 1,980 words gain 18 times "extra",
    // giving 1,998, just within the bound of 2,000.
    std::string typed = words(commands::learner::kMaxDictationTokens - 20, true);
    double peak_mb = 0;
    for (auto _ : state) {
        // The peak is set back to what is already held, so the two texts and the library's own
        // memory do not count. Taking the base again in each pass keeps the difference from going
        // below zero.
        const std::size_t base = g_live.load();
        g_peak.store(base);
        auto tokens = commands::learner::score_dictation(reference, typed);
        benchmark::DoNotOptimize(tokens.data());
        peak_mb = static_cast<double>(g_peak.load() - base) / (1024.0 * 1024.0);
    }
    state.counters["peak_heap_mb"] = peak_mb;
}
BENCHMARK(BM_ScoreDictationAtBound)->Unit(benchmark::kMillisecond);

// The reference shows 4,000 letters in one word once the tags are taken out. The argument chooses
// between typing it as one word and as 2,000 separate ones.
void BM_ScoreKaraokeWord(benchmark::State &state) {
    constexpr std::size_t kSyllables = 2000;
    std::string reference, whole, split;
    for (std::size_t i = 0; i < kSyllables; ++i) {
        reference += "{\\k10}la";
        whole += "la";
        split += i ? " la" : "la";
    }
    // Both branches are strings of the same kind, so this binds to one of them without a copy.
    const std::string &typed = state.range(0) ? split : whole;
    float accuracy = 0;
    for (auto _ : state) {
        auto tokens = commands::learner::score_dictation(reference, typed);
        accuracy = commands::learner::dictation_accuracy(tokens);
        benchmark::DoNotOptimize(tokens.data());
    }
    // An exact comparison is meant: anything below full marks shows that the split was not
    // matched, and a fast but wrong result must not pass as a timing.
    if (accuracy != 100.0f)
        state.SkipWithError("the karaoke word typed right did not score 100");
}
BENCHMARK(BM_ScoreKaraokeWord)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

struct Activity {
    fs::path dir;
    std::optional<db::Database> db;
    std::string last_day;

    Activity() {
        std::string tmpl = (fs::temp_directory_path() / "lumora-bench-XXXXXX").string();
        dir = ::mkdtemp(tmpl.data());
        db.emplace(db::Database::open((dir / "vuverodiv.db").string()));
        auto conn = db->locked_conn();
        // One transaction for the 350,000 rows; IMMEDIATE takes the write lock at the start and
        // not at the first insert.
        db::Transaction tx(*conn, "BEGIN IMMEDIATE");
        // The only video, so it gets id 1 in the fresh table, the number written into the
        // statements below.
        conn->execute_batch("INSERT INTO videos (path, title) VALUES ('/v.mp4', 'v')");
        constexpr int kDays = 730;
        const std::int64_t first = 19'723; // 2024-01-01
        // Deals the rows out over the days in turn: rows 0, 730 and 1,460 all fall on the first
        // day.
        auto day = [&](int i) { return db::rewards::epoch_days_to_date_str(first + i % kDays); };
        // Milliseconds since the epoch: midnight of the row's day plus i ms. Row 731 is 731 ms
        // into the second day. The largest i is 119,999, far below the 86,400,000 ms of a day, so
        // created_at and day agree.
        auto at = [&](int i) -> std::int64_t { return (first + i % kDays) * 86'400'000 + i; };
        // Prepares the statement once and resets it after each row, without which the next binding
        // would be refused.
        auto fill = [&](const char *sql, int rows, auto bind) {
            auto st = conn->prepare(sql);
            for (int i = 0; i < rows; ++i) {
                bind(st, i);
                st.run();
                st.reset();
            }
        };
        // The three attempt tables get 40,000, 30,000 and 30,000 rows, which make up the 100,000
        // attempts.
        fill("INSERT INTO pronunciation_attempts (subtitle_id, video_id, created_at, language, "
             "reference_text, raw_json, pron_score, day) VALUES (?1, 1, ?2, 'en', 'x', '{}', 80, "
             "?3)",
             40'000, [&](db::Statement &st, int i) { st.bind_all(i % 500, at(i), day(i)); });
        fill("INSERT INTO dictation_attempts (subtitle_id, video_id, created_at, reference_text, "
             "typed_text, accuracy_score, word_diff_json, day) VALUES (?1, 1, ?2, 'x', 'x', 100, "
             "'{}', ?3)",
             30'000, [&](db::Statement &st, int i) { st.bind_all(i % 500, at(i), day(i)); });
        fill("INSERT INTO instant_shadow_attempts (subtitle_id, video_id, created_at, "
             "accuracy_score, transcript, day) VALUES (?1, 1, ?2, 0.5, 'x', ?3)",
             30'000, [&](db::Statement &st, int i) { st.bind_all(i % 37, at(i), day(i)); });
        // With 3,000 cards over 730 days, a card and day pair would first repeat after 219,000
        // rows, so no card is reviewed twice on one day.
        fill("INSERT INTO review_logs (card_id, rating, learning_state, created_at, day) "
             "VALUES (?1, 'Good', 'Review', ?2, ?3)",
             120'000, [&](db::Statement &st, int i) {
                 st.bind_all(fmt::format("vc_{}", i % 3000), at(i), day(i));
             });
        fill("INSERT INTO sentence_review_logs (card_id, rating, learning_state, created_at, day) "
             "VALUES (?1, 'Good', 'Review', ?2, ?3)",
             80'000, [&](db::Statement &st, int i) {
                 st.bind_all(fmt::format("sc_{}", i % 2000), at(i), day(i));
             });
        fill("INSERT INTO watch_chunks (video_id, active_ms, created_at, day) "
             "VALUES (1, ?1, ?2, ?3)",
             50'000,
             [&](db::Statement &st, int i) { st.bind_all(15'000 + i % 45'000, at(i), day(i)); });
        tx.commit();
        // Gathers the statistics SQLite's planner goes by. It comes after the commit so that they
        // describe the full tables.
        conn->execute_batch("ANALYZE");
        // Index 729 is the last day, 2025-12-30; kDays itself would wrap round to the first.
        last_day = day(kDays - 1);
    }
    ~Activity() {
        db.reset();
        fs::remove_all(dir);
    }
};

void BM_DailyActivityXp(benchmark::State &state) {
    // Static because the library may call this function several times while it settles on a number
    // of passes; the tables are filled only once.
    static Activity world;
    auto conn = world.db->locked_conn();
    db::rewards::ActivityXp xp;
    for (auto _ : state) {
        xp = db::rewards::daily_activity_xp(*conn, world.last_day);
        benchmark::DoNotOptimize(xp);
    }
    // Shown so that a change in the computed XP is noticed beside the timing; the data is fixed,
    // so the values should stay the same from run to run.
    state.counters["today_xp"] = static_cast<double>(xp.today_xp);
    state.counters["best_before"] = static_cast<double>(xp.best_before);
}
BENCHMARK(BM_DailyActivityXp)->Unit(benchmark::kMillisecond);

} // namespace
