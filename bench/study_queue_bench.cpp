// The study queue over a store of both card kinds.
//
// BM_StudyQueueCounts and BM_SrsDueTotal: the two counters over N cards, half of each kind, a
// tenth of each due, for N = 20,000 and 50,000 (target: under 10 ms each at 20,000).
// BM_StudyQueueDue: the merged due list end to end (both reads, the merge, the reply as JSON
// text) over 10,000 due cards of each kind; BM_StudyQueueDueBareQueries: the two due statements
// over the same rows, every column read and nothing built (target: the first at most twice this).
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include <sqlite3.h>
#include <unistd.h>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "base/json_text.hpp"
#include "cards/cards.hpp"
#include "cards/due_conditions.hpp"
#include "cards/sentence_srs/rows.hpp"
#include "cards/vocab_rows.hpp"
#include "commands/cards/study_queue_cmds.hpp"
#include "commands/state.hpp"
#include "library/videos.hpp"

namespace {
namespace fs = std::filesystem;
using namespace lumora;

// A throwaway store on disk: the constructor fills it inside one transaction, and the benchmarks
// then read it through `state`. None of the benchmarks here write cards, which is why a store can
// be shared between them.
struct World {
    fs::path dir;
    std::unique_ptr<commands::AppState> state;

    // `per_kind` cards of each kind, one in `due_every` due (New), the rest Review cards due in
    // a day.
    World(const char *name, int per_kind, int due_every) {
        // The process id keeps simultaneous runs apart, and `name` keeps apart the stores of one
        // run, such as "counts20000" and "due".
        dir = fs::temp_directory_path() / fmt::format("lumora-queue-bench-{}-{}", name, ::getpid());
        fs::create_directories(dir);
        ::setenv("XDG_DATA_HOME", dir.c_str(), 1);
        // XDG_DATA_HOME is set before this construction, so a lookup of it from here on finds the
        // temporary folder. The variable belongs to the whole process, so the World built last
        // decides its value.
        state = std::make_unique<commands::AppState>(
            db::Database::open((dir / "vuverodiv.db").string()));
        const auto &db = state->db;
        const std::int64_t video = db::upsert_video(db, "/media/series.mp4", "Series").id;
        const std::int64_t later = db::chrono_now_ms() + 86'400'000;
        // The connection stays locked until the constructor ends. One transaction around the loop
        // spares SQLite a commit for each inserted row.
        auto conn = db.locked_conn();
        db::Transaction tx(*conn);
        auto vocab = conn->prepare(
            "INSERT INTO vocab_cards (card_id, media_id, subtitle_id, sentence, target_word, "
            "surface_form, target_start, target_end, start_ms, end_ms, learning_state, "
            "created_at, due_at_ms, interval_days) VALUES (?1, ?2, ?3, ?4, ?5, ?5, 6, 13, ?6, ?7, "
            "?8, ?9, ?10, 3)");
        auto sentence = conn->prepare(
            "INSERT INTO sentence_cards (card_id, video_id, subtitle_id, text, start_ms, end_ms, "
            "source, learning_state, created_at, due_at_ms, last_review_ms, card_kind, "
            "interval_days) VALUES (?1, ?2, ?3, ?4, ?5, ?6, 'manual', ?7, ?8, ?9, ?10, ?11, 3)");
        for (int i = 0; i < per_kind; ++i) {
            // With `due_every` 10, cards 0, 10, 20 and so on are due; with 1, every card is. Zero
            // would divide by zero.
            const bool due = i % due_every == 0;
            // Cues start two seconds apart and last 1,800 ms, so card 3 runs from 6,000 to 7,800.
            const std::int64_t start = std::int64_t{i} * 2000;
            // SQLite refuses new bindings on a statement that has been stepped and not reset.
            vocab.reset();
            // Values follow the parameter numbers. The id ends in `i` as four hex digits, enough
            // for the largest store here, where `i` stops at 24,999 (61a7). A due card gets a null
            // due date and a Review card gets `later`.
            vocab.bind_all(fmt::format("vc_{:016x}{:04x}", 1'700'000'000'000'000'000ULL + i, i),
                           video, i, fmt::format("I was running late for line {}, again.", i),
                           fmt::format("running{}", i), start, start + 1800, due ? "New" : "Review",
                           std::int64_t{1'700'000'000'000} + i,
                           due ? std::optional<std::int64_t>() : later);
            vocab.run();
            sentence.reset();
            // Odd cards are dictation cards. With `due_every` 10 the due cards have even numbers,
            // so there the dictation cards are all Review cards.
            sentence.bind_all(
                fmt::format("sc_{:016x}{:04x}", 1'700'000'000'000'000'000ULL + i, i), video, i,
                fmt::format("I was running late for line {} of the episode, again.", i), start,
                start + 1800, due ? "New" : "Review", std::int64_t{1'700'000'000'000} + i,
                due ? std::optional<std::int64_t>() : later, std::int64_t{1'700'000'000'000} + i,
                i % 2 ? "dictation" : "vuverodiv");
            sentence.run();
        }
        // Assigning empty statements drops both inserts before the commit, since SQLite rejects a
        // COMMIT while a write statement is still in progress.
        vocab = db::Statement();
        sentence = db::Statement();
        tx.commit();
    }
    ~World() {
        // The state goes first, so the database is closed before its folder is deleted.
        state.reset();
        fs::remove_all(dir);
    }
};

// The store of `cards` cards, half of each kind, built once for every benchmark that asks.
World &counted(std::int64_t cards) {
    static std::map<std::int64_t, std::unique_ptr<World>> worlds;
    auto &w = worlds[cards];
    // The map's lookup leaves a null pointer for a new size, and that marks a store still to be
    // built. 20,000 cards give 10,000 of each kind with 1,000 due; 50,000 give 25,000 with 2,500
    // due.
    if (!w)
        w = std::make_unique<World>(fmt::format("counts{}", cards).c_str(),
                                    static_cast<int>(cards / 2), 10);
    return *w;
}
World &all_due() {
    static World w("due", 10'000, 1);
    return w;
}

void BM_StudyQueueCounts(benchmark::State &state) {
    // Fetched ahead of the loop, so a store built by this call stays out of the timing.
    auto &w = counted(state.range(0));
    for (auto _ : state)
        benchmark::DoNotOptimize(commands::study_queue_cmds::study_queue_counts(*w.state));
    state.counters["cards"] = static_cast<double>(state.range(0));
}
BENCHMARK(BM_StudyQueueCounts)->Arg(20'000)->Arg(50'000)->Unit(benchmark::kMillisecond);

// The two halves of the counts.
void BM_VocabCountAll(benchmark::State &state) {
    auto &w = counted(state.range(0));
    for (auto _ : state)
        benchmark::DoNotOptimize(vocabulary::vocab_count_all(w.state->db));
}
BENCHMARK(BM_VocabCountAll)->Arg(20'000)->Arg(50'000)->Unit(benchmark::kMillisecond);

void BM_SentenceCountAll(benchmark::State &state) {
    auto &w = counted(state.range(0));
    for (auto _ : state)
        benchmark::DoNotOptimize(db::sentence_count_all(w.state->db));
}
BENCHMARK(BM_SentenceCountAll)->Arg(20'000)->Arg(50'000)->Unit(benchmark::kMillisecond);

void BM_SrsDueTotal(benchmark::State &state) {
    auto &w = counted(state.range(0));
    for (auto _ : state)
        benchmark::DoNotOptimize(commands::study_queue_cmds::srs_due_total(*w.state));
    state.counters["cards"] = static_cast<double>(state.range(0));
}
BENCHMARK(BM_SrsDueTotal)->Arg(20'000)->Arg(50'000)->Unit(benchmark::kMillisecond);

void BM_StudyQueueDue(benchmark::State &state) {
    auto &w = all_due();
    std::size_t bytes = 0;
    for (auto _ : state) {
        auto reply = commands::study_queue_cmds::study_queue_due(*w.state, std::nullopt, false);
        auto text = json_text::written_text(reply);
        // Zero in the report means that no text was produced.
        bytes = text ? text->size() : 0;
        benchmark::DoNotOptimize(text);
    }
    // Two kinds of 10,000 cards from `all_due`; change the two together.
    state.counters["cards"] = 20'000;
    state.counters["json_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_StudyQueueDue)->Unit(benchmark::kMillisecond);

// The two reads alone, as records: the split of the figure above.
void BM_StudyQueueDueRecords(benchmark::State &state) {
    auto &w = all_due();
    for (auto _ : state) {
        // Same filter arguments as the full command above, so that the figures cover the same
        // cards.
        benchmark::DoNotOptimize(
            vocabulary::vocab_get_all_due_cards(w.state->db, std::nullopt, false));
        benchmark::DoNotOptimize(db::sentence_get_all_due_cards(w.state->db, std::nullopt, false));
    }
}
BENCHMARK(BM_StudyQueueDueRecords)->Unit(benchmark::kMillisecond);

// Every column of every row read, nothing kept.
std::size_t bare_query(const std::string &sql) {
    // Declared before the statement, so the statement is destroyed before the lock is released.
    auto conn = all_due().state->db.locked_conn();
    auto st = conn->prepare(sql);
    // The current time in milliseconds, taken afresh on each call.
    st.bind(1, db::chrono_now_ms());
    std::size_t bytes = 0;
    while (st.step()) {
        sqlite3_stmt *h = st.handle();
        for (int c = 0, n = st.column_count(); c < n; ++c) {
            // The type is asked before the value is fetched, because a fetch may convert it. Text
            // is fetched before its byte count, the order SQLite advises. Nulls also take the
            // integer branch and read as 0.
            if (sqlite3_column_type(h, c) == SQLITE_TEXT) {
                benchmark::DoNotOptimize(sqlite3_column_text(h, c));
                bytes += static_cast<std::size_t>(sqlite3_column_bytes(h, c));
            } else {
                benchmark::DoNotOptimize(sqlite3_column_int64(h, c));
            }
        }
    }
    return bytes;
}

void BM_StudyQueueDueBareQueries(benchmark::State &state) {
    // The SQL is put together once, outside the timing, while preparing it is timed on each pass.
    // Cards without a due date sort by their last review, and by 0 if they lack that too.
    const std::string vocab_sql = std::string(db::vocab::kCardQuery) + " WHERE " +
                                  vocabulary::kVocabDueCondition +
                                  " ORDER BY COALESCE(vc.due_at_ms, vc.last_review_ms, 0) ASC";
    const std::string sentence_sql = std::string(db::kSentenceCardQuery) + " WHERE " +
                                     vocabulary::kSentenceDueCondition +
                                     " ORDER BY COALESCE(sc.due_at_ms, sc.last_review_ms, 0) ASC";
    for (auto _ : state) {
        benchmark::DoNotOptimize(bare_query(vocab_sql));
        benchmark::DoNotOptimize(bare_query(sentence_sql));
    }
}
BENCHMARK(BM_StudyQueueDueBareQueries)->Unit(benchmark::kMillisecond);

} // namespace
