// Statistics of both card kinds and the tag sweep.
//
// BM_VocabGetStats and BM_SentenceGetStats: the two commands (default 30-day range) over 50,000
// cards of the kind and 200,000 review logs spread over the last year (target: under 200 ms
// each). BM_VocabTagRename: renaming a tag held by 10,000 of 50,000 vocabulary cards, renamed
// back and forth (target: under 1 s per rename).
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <unistd.h>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "cards/card_organize.hpp"
#include "commands/cards/card_organize.hpp"
#include "commands/state.hpp"
#include "library/videos.hpp"

namespace {
namespace fs = std::filesystem;
using namespace lumora;

// Sizes per card kind: the world holds this many vocabulary cards and as many sentence cards, and
// kLogs reviews in each of the two log tables.
constexpr int kCards = 50'000;
constexpr int kLogs = 200'000;
constexpr int kTagged = 10'000;
// 31,536,000,000 ms, more than 32 bits can hold, hence the LL on the first factor.
constexpr std::int64_t kYearMs = 365LL * 86'400'000;

// The database that the three benchmarks share, filled once. The tag benchmark writes to it; the
// two statistics benchmarks only ask it for figures.
struct World {
    fs::path dir;
    std::unique_ptr<commands::AppState> state;

    World() {
        dir = fs::temp_directory_path() / fmt::format("lumora-stats-bench-{}", ::getpid());
        fs::create_directories(dir);
        ::setenv("XDG_DATA_HOME", dir.c_str(), 1);
        state = std::make_unique<commands::AppState>(
            db::Database::open((dir / "vuverodiv.db").string()));
        const auto &db = state->db;
        const std::int64_t video = db::upsert_video(db, "/media/series.mp4", "Series").id;
        const std::int64_t now = db::chrono_now_ms();
        // Picked by i % 6, so half of the cards are in Review (positions 2, 4 and 5) and a sixth
        // in each other state.
        const char *states[] = {"New", "Learning", "Review", "Relearning", "Review", "Review"};
        // The lock and the transaction cover the whole filling: 100,000 cards and 400,000 logs go
        // in with one commit, where a commit for each row would make the setup far slower.
        auto conn = db.locked_conn();
        db::Transaction tx(*conn);
        auto vocab = conn->prepare(
            "INSERT INTO vocab_cards (card_id, media_id, subtitle_id, sentence, target_word, "
            "surface_form, target_start, target_end, start_ms, end_ms, learning_state, "
            "created_at, due_at_ms, interval_days, difficulty, stability, tags) VALUES (?1, ?2, "
            "?3, 'I was running late.', ?4, ?4, 6, 13, 0, 1800, ?5, ?6, ?7, ?8, ?9, ?10, ?11)");
        auto sentence = conn->prepare(
            "INSERT INTO sentence_cards (card_id, video_id, subtitle_id, text, start_ms, end_ms, "
            "learning_state, created_at, due_at_ms, interval_days, difficulty, stability, "
            "card_kind) VALUES (?1, ?2, ?3, 'I was running late.', 0, 1800, ?4, ?5, ?6, ?7, ?8, "
            "?9, ?10)");
        for (int i = 0; i < kCards; ++i) {
            // Cards are spread evenly over the year. The step is 31,536,000,000 / 50,000 = 630,720
            // ms, so card 0 is a year old and the last card about ten and a half minutes.
            const std::int64_t created = now - kYearMs + kYearMs / kCards * i;
            const char *st = states[i % 6];
            const std::int64_t interval = i % 90;
            // Runs from 1.0 to 9.9 in steps of a tenth, and stability below from 0 to 299.25, so
            // the statistics meet a range of values and not one repeated figure.
            const double difficulty = 1.0 + (i % 90) / 10.0;
            const double stability = (i % 400) * 0.75;
            vocab.reset();
            // The due time lies i % 7 - 3 days from now, from three days ago to three days ahead.
            // The first kTagged cards carry "verb" beside "core", and those are the ones the
            // rename has to rewrite.
            vocab.bind_all(fmt::format("vc_{:08}", i), video, i, fmt::format("word{}", i), st,
                           created, now + std::int64_t{i % 7 - 3} * 86'400'000, interval,
                           difficulty, stability,
                           i < kTagged ? R"(["verb","core"])" : R"(["core"])");
            vocab.run();
            sentence.reset();
            // Takes the same state, dates and schedule as the vocabulary card of the same i; odd
            // cards are dictation cards, even ones are not.
            sentence.bind_all(fmt::format("sc_{:08}", i), video, i, st, created,
                              now + std::int64_t{i % 7 - 3} * 86'400'000, interval, difficulty,
                              stability, i % 2 ? "dictation" : "vuverodiv");
            sentence.run();
        }
        const char *ratings[] = {"Again", "Hard", "Good", "Easy"};
        for (const char *table : {"review_logs", "sentence_review_logs"}) {
            auto log = conn->prepare(fmt::format(
                "INSERT INTO {} (card_id, rating, learning_state, created_at) VALUES (?1, ?2, "
                "'Review', ?3)",
                table));
            // The first letter tells the tables apart: review_logs refers to the "vc" cards,
            // sentence_review_logs to the "sc" cards. The prefix and the eight-digit number must
            // match the ids written above.
            const char *prefix = table[0] == 'r' ? "vc" : "sc";
            for (int i = 0; i < kLogs; ++i) {
                log.reset();
                // 7919 shares no factor with 50,000, so the multiplication scatters the logs and
                // still reaches each card exactly four times. The largest product, 199,999 * 7919
                // = 1,583,792,081, fits an int; a larger kLogs could overflow it. A card's four
                // logs share one rating, because they are 50,000 apart, a multiple of 4.
                log.bind_all(fmt::format("{}_{:08}", prefix, (i * 7919) % kCards), ratings[i % 4],
                             now - kYearMs + kYearMs / kLogs * i);
                log.run();
            }
        }
        // Lets go of both insert statements before the commit. The log statements have already
        // ended with their own loop pass.
        vocab = db::Statement();
        sentence = db::Statement();
        tx.commit();
    }
    ~World() {
        // The state holds the database open, so it goes before the folder with the files is
        // removed.
        state.reset();
        fs::remove_all(dir);
    }
};

World &world() {
    static World w;
    return w;
}

// Calling world() before the loop keeps the filling out of the measured time.
void BM_VocabGetStats(benchmark::State &state) {
    auto &w = world();
    for (auto _ : state)
        benchmark::DoNotOptimize(commands::card_organize::vocab_get_stats(*w.state, std::nullopt));
    state.counters["cards"] = kCards;
    state.counters["logs"] = kLogs;
}
BENCHMARK(BM_VocabGetStats)->Unit(benchmark::kMillisecond);

void BM_SentenceGetStats(benchmark::State &state) {
    auto &w = world();
    for (auto _ : state)
        benchmark::DoNotOptimize(
            commands::card_organize::sentence_get_stats(*w.state, std::nullopt, std::nullopt));
    state.counters["cards"] = kCards;
    state.counters["logs"] = kLogs;
}
BENCHMARK(BM_SentenceGetStats)->Unit(benchmark::kMillisecond);

// Renaming one way only would leave the second pass no "verb" to find, so the direction flips
// after each pass.
void BM_VocabTagRename(benchmark::State &state) {
    auto &w = world();
    bool forth = true;
    std::uint32_t written = 0;
    for (auto _ : state) {
        written = forth ? db::vocab_tag_rename(w.state->db, "verb", "action")
                        : db::vocab_tag_rename(w.state->db, "action", "verb");
        forth = !forth;
    }
    // The number returned by the last pass alone, not a sum over the passes.
    state.counters["written"] = written;
}
BENCHMARK(BM_VocabTagRename)->Unit(benchmark::kMillisecond);

} // namespace
