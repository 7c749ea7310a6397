// 20,000 vocabulary cards on one library item, written like a worked-on collection (notes, tags,
// grammar readings, transcriptions, decks, a picture on every tenth card), all of them due.
//
// BM_ListCards and BM_DueCards: the card list and the due list end to end, from the database to
// the interface's JSON text (the due list as study cards with their media paths resolved).
// BM_ListCardsBareQuery and BM_DueCardsBareQuery: the same statements over the same rows, every
// column read and nothing built, the floor the end-to-end figures are measured against.
// BM_ListCardsRecords and BM_DueCardsRecords: the records alone, without the reply.
// BM_RateCard: vocab_rate_card through the command table, from the call to its answer (card read,
// schedule, schedule write, review log with its lucky roll), a different card each time.
// BM_ScheduleCard: the scheduler's step alone, for a Review card.
#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <sqlite3.h>
#include <unistd.h>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "base/json_text.hpp"
#include "cards/due_conditions.hpp"
#include "cards/media.hpp"
#include "cards/scheduler.hpp"
#include "cards/vocab_rows.hpp"
#include "commands/registry.hpp"
#include "commands/state.hpp"
#include "host/headless.hpp"
#include "library/videos.hpp"
#include "main/command_table.hpp"

namespace {
namespace fs = std::filesystem;
using namespace lumora;

constexpr int kCards = 20'000;

// The only parameter, ?1, is the library item, which bare_query binds when bind_media is set.
const std::string kListSql =
    "SELECT card_id, target_word, sentence, user_note, interval_days, last_review_ms, created_at, "
    "audio_path, media_file, media_kind, ipa_us, ipa_uk, audio_us_file, audio_uk_file, grammar, "
    "generated_sentence, card_type_id, suspended_at FROM vocab_cards WHERE media_id = ?1 "
    "ORDER BY created_at DESC";

// Put together from the shared card query and due condition, so a change to either reaches this
// statement too. Its ?1 is the current time, bound through bind_now. A card without a due time
// sorts by its last review, and one with neither sorts as 0, ahead of the dated ones.
const std::string kDueSql = std::string(db::vocab::kCardQuery) + " WHERE " +
                            vocabulary::kVocabDueCondition +
                            " ORDER BY COALESCE(vc.due_at_ms, vc.last_review_ms, 0) ASC";

// The filled database shared by the benchmarks here, except BM_ScheduleCard, which needs none. db
// is optional so that it can be opened after the environment is set and closed before the folder
// is removed.
struct World {
    fs::path dir;
    std::optional<db::Database> db;
    std::int64_t video = 0;

    World() {
        dir = fs::temp_directory_path() / ("lumora-cards-bench-" + std::to_string(::getpid()));
        fs::create_directories(dir);
        // The card media folder the due list resolves names in.
        ::setenv("XDG_DATA_HOME", dir.c_str(), 1);
        db.emplace(db::Database::open((dir / "vuverodiv.db").string()));
        video = db::upsert_video(*db, "/media/series.mp4", "Series").id;
        // Held to the end of the constructor, so the deck and the 20,000 cards are written under
        // one lock and in one transaction.
        auto conn = db->locked_conn();
        db::Transaction tx(*conn);
        conn->execute("INSERT INTO vocab_decks (id, name, position, created_at) VALUES "
                      "('vd_1', 'Verbs', 1, 1)");
        // ?5 is used twice, as the target word and as the surface form, so 16 bound values fill
        // more columns than that.
        auto st = conn->prepare(
            "INSERT INTO vocab_cards (card_id, media_id, subtitle_id, sentence, target_word, "
            "surface_form, target_start, target_end, start_ms, end_ms, learning_state, "
            "created_at, user_note, ipa_us, ipa_uk, grammar, generated_sentence, deck_id, tags, "
            "media_file, media_kind, due_at_ms, interval_days) VALUES (?1, ?2, ?3, ?4, ?5, ?5, 6, "
            "13, ?6, ?7, 'New', ?8, ?9, '/ˈrʌnɪŋ/', '/ˈrʌnɪŋ/', ?10, ?11, ?12, ?13, ?14, ?15, "
            "?16, 3)");
        for (int i = 0; i < kCards; ++i) {
            st.reset();
            bool pic = i % 10 == 0;
            // The id is 16 hex digits of a rising number followed by i in four more. The highest
            // i, 19,999, is 4e1f, so the width stays fixed and text order equals creation order.
            // The remainders decide which optional parts a card has: a note on each third, grammar
            // on each second, a deck on each fourth, tags on each fifth. Card 0 has them all. The
            // last value, the due time, lies in November 2023, so the cards count as due.
            st.bind_all(
                fmt::format("vc_{:016x}{:04x}", 1'700'000'000'000'000'000ULL + i, i), video, i,
                fmt::format("I was running late for line {} of the episode, again.", i),
                fmt::format("running{}", i), std::int64_t{i} * 2000, std::int64_t{i} * 2000 + 1800,
                std::int64_t{1'700'000'000'000} + i,
                i % 3 == 0 ? std::optional<std::string>("heard at the station") : std::nullopt,
                i % 2 == 0
                    ? std::optional<std::string>(R"([{"pos":"verb","form":"gerund_participle"}])")
                    : std::nullopt,
                "She kept running until the bus stopped.",
                i % 4 == 0 ? std::optional<std::string>("vd_1") : std::nullopt,
                i % 5 == 0 ? R"(["travel","daily"])" : "[]",
                pic ? std::optional<std::string>("0123456789abcdef.jpg") : std::nullopt,
                pic ? std::optional<std::string>("image") : std::nullopt,
                std::int64_t{1'700'000'000'000} + i);
            st.run();
        }
        // Gives up the insert statement before the commit.
        st = db::Statement();
        tx.commit();
    }
    ~World() {
        db.reset();
        fs::remove_all(dir);
    }
};

World &world() {
    static World w;
    return w;
}

// Every column of every row read as the records read it, nothing kept.
std::size_t bare_query(const std::string &sql, bool bind_media, bool bind_now) {
    // bind_media and bind_now both fill parameter 1, so a caller sets just the one its statement
    // needs. The statement is declared after the connection and therefore ends before the lock is
    // released.
    auto &w = world();
    auto conn = w.db->locked_conn();
    auto st = conn->prepare(sql);
    if (bind_media)
        st.bind(1, w.video);
    if (bind_now)
        st.bind(1, db::chrono_now_ms());
    std::size_t bytes = 0;
    while (st.step()) {
        sqlite3_stmt *h = st.handle();
        for (int c = 0, n = st.column_count(); c < n; ++c) {
            // The type is asked first, because reading a column as another type may convert it and
            // make the type unreliable. For text the pointer is fetched before the length, so the
            // length is that of the UTF-8 text. Whatever is not text is read as an integer, NULL
            // giving 0.
            if (sqlite3_column_type(h, c) == SQLITE_TEXT) {
                benchmark::DoNotOptimize(sqlite3_column_text(h, c));
                bytes += static_cast<std::size_t>(sqlite3_column_bytes(h, c));
            } else {
                benchmark::DoNotOptimize(sqlite3_column_int64(h, c));
            }
        }
    }
    // The count of text bytes gives the caller a result to keep, so the reading can't be optimized
    // away.
    return bytes;
}

// Times three steps together: reading the records, turning each into JSON, and writing the text.
// Freeing the records and the reply falls within an iteration too.
void BM_ListCards(benchmark::State &state) {
    auto &w = world();
    std::size_t bytes = 0;
    for (auto _ : state) {
        auto items = db::vocab_list_all_cards(*w.db, w.video);
        nlohmann::ordered_json reply = nlohmann::ordered_json::array();
        // Working on the array behind the JSON value allows reserving the space for all items at
        // once, so it does not reallocate while it grows.
        auto &arr = reply.get_ref<nlohmann::ordered_json::array_t &>();
        arr.reserve(items.size());
        for (auto &item : items) {
            // Replaces the stored file name by the resolved path before the item is moved into the
            // reply; afterwards item must not be read.
            item.media_path = vocabulary::resolved_media_path(item.media_path);
            arr.emplace_back(std::move(item));
        }
        auto text = json_text::dump(reply);
        bytes = text.size();
        benchmark::DoNotOptimize(text);
    }
    state.counters["cards"] = kCards;
    state.counters["json_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_ListCards)->Unit(benchmark::kMillisecond);

void BM_ListCardsBareQuery(benchmark::State &state) {
    for (auto _ : state)
        benchmark::DoNotOptimize(bare_query(kListSql, true, false));
}
BENCHMARK(BM_ListCardsBareQuery)->Unit(benchmark::kMillisecond);

// Follows the same path as BM_ListCards, with one more step: each record is turned into a study
// card, and that is what the reply holds.
void BM_DueCards(benchmark::State &state) {
    auto &w = world();
    std::size_t bytes = 0, count = 0;
    for (auto _ : state) {
        auto cards = db::vocab_get_all_due_cards(*w.db, std::nullopt, false);
        nlohmann::ordered_json reply = nlohmann::ordered_json::array();
        auto &arr = reply.get_ref<nlohmann::ordered_json::array_t &>();
        arr.reserve(cards.size());
        for (auto &card : cards) {
            // The conversion consumes the record, so nothing may read card after this line.
            auto study = std::move(card).to_study_card();
            study.media_path = vocabulary::resolved_media_path(study.media_path);
            arr.emplace_back(std::move(study));
        }
        // Moving from the elements leaves the vector's length unchanged, so the count is still
        // right here. It is taken from the result and not from kCards, which shows whether the due
        // condition really matched the whole set.
        count = cards.size();
        auto text = json_text::dump(reply);
        bytes = text.size();
        benchmark::DoNotOptimize(text);
    }
    state.counters["cards"] = static_cast<double>(count);
    state.counters["json_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_DueCards)->Unit(benchmark::kMillisecond);

void BM_DueCardsBareQuery(benchmark::State &state) {
    for (auto _ : state)
        benchmark::DoNotOptimize(bare_query(kDueSql, false, true));
}
BENCHMARK(BM_DueCardsBareQuery)->Unit(benchmark::kMillisecond);

// The records alone, without the reply: the split of the end-to-end figures above.
void BM_ListCardsRecords(benchmark::State &state) {
    auto &w = world();
    for (auto _ : state)
        benchmark::DoNotOptimize(db::vocab_list_all_cards(*w.db, w.video));
}
BENCHMARK(BM_ListCardsRecords)->Unit(benchmark::kMillisecond);

// Makes the same call with the same arguments as BM_DueCards, so the difference between the two is
// the cost of the study cards, their paths and the JSON.
void BM_DueCardsRecords(benchmark::State &state) {
    auto &w = world();
    for (auto _ : state)
        benchmark::DoNotOptimize(db::vocab_get_all_due_cards(*w.db, std::nullopt, false));
}
BENCHMARK(BM_DueCardsRecords)->Unit(benchmark::kMillisecond);

// The command table over the same database, as a host calls it.
struct Host {
    host::PrintingEventSink events{stderr};
    host::QueuedDialogs dialogs{stderr, {}};
    host::HeadlessWindow window;
    App app{events, dialogs, window};
    std::optional<commands::Registry> registry;
    std::vector<std::string> ids;

    Host() {
        auto &w = world();
        app.states().manage(std::make_shared<commands::AppState>(*w.db));
        registry.emplace(app, main::command_table());
        // The lock is local to the constructor and must be gone before the first call is
        // dispatched, since the command works on the same database.
        auto conn = w.db->locked_conn();
        auto st = conn->prepare("SELECT card_id FROM vocab_cards ORDER BY card_id");
        while (st.step())
            ids.push_back(st.get_text(0));
    }
    // Takes things down in the reverse of their setup: first the registry, then the states, both
    // while app still exists. The world was finished before this object, so as a static it is
    // destroyed after it, and its files are still there at this point.
    ~Host() {
        registry.reset();
        app.states().clear();
    }
};

// The ratings are written to the shared world. Benchmarks run in the order they are registered, so
// the due lists above are measured before any card is rated; moving this one ahead of them would
// change their figures.
void BM_RateCard(benchmark::State &state) {
    static Host host;
    std::size_t next = 0;
    for (auto _ : state) {
        std::promise<commands::Outcome> answered;
        auto done = answered.get_future();
        // The index wraps after the last id, so beyond 20,000 iterations cards are rated again.
        // The callback hands the outcome to the promise, and done.get() waits for it, which makes
        // an iteration last from the call to its answer.
        host.registry->dispatch_or_reject(commands::Call{
            "vocab_rate_card",
            nlohmann::json{{"cardId", host.ids[next++ % host.ids.size()]}, {"rating", "Good"}},
            [&answered](commands::Outcome o) { answered.set_value(std::move(o)); }});
        auto outcome = done.get();
        // A refused rating ends the run with the reply's text as its error, so that failed calls
        // don't pass for fast ones.
        if (!outcome.ok) {
            state.SkipWithError(outcome.value.dump().c_str());
            break;
        }
    }
    state.counters["cards"] = kCards;
}
// Wall time is used because the calling thread spends time waiting for the answer, and its CPU
// time would leave out work done on another thread.
BENCHMARK(BM_RateCard)->Unit(benchmark::kMillisecond)->UseRealTime();

// Touches no database. The clock gives a fixed time and the card is constant, starting ten days
// before that time, so each iteration computes the same step and no result feeds the next.
void BM_ScheduleCard(benchmark::State &state) {
    const std::int64_t now = 1'700'000'000'000;
    const vocabulary::scheduler::CardSchedule card{now - 10 * vocabulary::scheduler::kDayMs, 10.0f,
                                                   5.0f, 10};
    const vocabulary::scheduler::Clock clock = [now] { return now; };
    for (auto _ : state)
        benchmark::DoNotOptimize(vocabulary::scheduler::schedule_card(
            card, vocabulary::scheduler::LearningState::Review, 0, "Good", clock));
}
BENCHMARK(BM_ScheduleCard);

} // namespace
