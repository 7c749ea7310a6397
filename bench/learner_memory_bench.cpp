// The learner model's reads and the conversation store at the sizes the learner reaches: 5,000
// conversations of 40 messages each, 2,000 stored mistakes of one speaker, and the axes summary
// over a full window of attempts.
#include <filesystem>
#include <optional>
#include <random>
#include <string>

#include <unistd.h>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "commands/progress/learner_model.hpp"
#include "db/database.hpp"
#include "progress/conversations.hpp"
#include "progress/learner_axes.hpp"
#include "progress/practice.hpp"
#include "progress/weak_points.hpp"
#include "search/mistakes_search.hpp"

namespace {
using namespace lumora;
namespace fs = std::filesystem;
using db::conversations::ChatMessage;

// Fills a temporary database and a vector store once, then times searches, an unchanged save,
// clustering and the axes summary on them. One fixture, built by the first benchmark that asks for
// it, serves the others too, and each benchmark fetches it before its loop, so filling is not
// timed. The clustering reads the learner_lancedb directory; the other benchmarks use the database
// file beside it. The save writes back messages the fixture kept, so the conversations keep their
// size.
struct Fixture {
    fs::path dir;
    std::optional<db::Database> db;
    std::vector<ChatMessage> big; // the 500-message conversation as saved
    Fixture() {
        dir = fs::temp_directory_path() / fmt::format("lumora-learner-bench-{}", ::getpid());
        // A directory left by an earlier process with the same id would bring old rows along, so
        // it is removed first.
        fs::remove_all(dir);
        fs::create_directories(dir);
        db.emplace(db::Database::open((dir / "vuverodiv.db").string()));
        // Sentences and vectors draw from this one generator in turn, so an added draw changes all
        // the data that follows.
        std::mt19937 rng(7);
        const char *words[] = {"river",   "morning", "coffee", "station", "yesterday", "garden",
                               "quickly", "window",  "friend", "summer",  "answer",    "bridge"};
        auto sentence = [&] {
            std::string s;
            for (int w = 0; w < 8; ++w)
                s += std::string(words[rng() % 12]) + " ";
            return s;
        };
        for (int c = 0; c < 5000; ++c) {
            std::vector<ChatMessage> msgs;
            // Only c0 is long: 500 messages there and 40 in each of the 4,999 others make 200,460.
            const int n = c == 0 ? 500 : 40;
            for (int m = 0; m < n; ++m)
                msgs.push_back({fmt::format("m{}-{}", c, m), m % 2 ? "assistant" : "user",
                                sentence(), m, std::nullopt, std::nullopt});
            if (c == 0)
                big = msgs;
            db::upsert_conversation(*db, fmt::format("c{}", c), "chat", c, c, false, std::nullopt,
                                    msgs);
        }
        // Each recursive query counts i from 1 to 200 and so gives 200 attempts. They are spread
        // over the subtitle ids 0 to 29, and i serves as the creation time, which gives them a
        // definite order.
        db->locked_conn()->execute_batch(
            "INSERT INTO videos (path, title) VALUES ('/a.mp4', 'a');"
            "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 200) "
            "INSERT INTO dictation_attempts (subtitle_id, video_id, created_at, reference_text, "
            "typed_text, accuracy_score, word_diff_json, day) SELECT i % 30, 1, i, 'x', 'x', 70, "
            "'{\"tokens\":[{\"ref\":\"river\",\"typed\":null,\"status\":\"missing\"}]}', "
            "'2024-01-01' FROM n;"
            "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 200) "
            "INSERT INTO pronunciation_attempts (subtitle_id, video_id, created_at, language, "
            "reference_text, raw_json, pron_score, day) SELECT i % 30, 1, i, 'en', 'x', "
            "'{\"phoneme_breakdown\":[{\"phonemes\":[{\"expected_ipa\":\"r\",\"accuracy\":60}]}],"
            "\"report\":{\"dimensions\":{\"melody\":{\"score\":70}}}}', 80, '2024-01-01' FROM n;");
        // 2,000 mistakes of one speaker, spread over random directions.
        std::normal_distribution<float> g;
        std::vector<mistakes_search::MistakeRecord> records;
        for (int i = 0; i < 2000; ++i) {
            std::vector<float> v(384);
            // Independent normal components give directions with no preference. In 384 dimensions
            // two such vectors are nearly at right angles, so the clustering finds little natural
            // grouping.
            for (auto &x : v)
                x = g(rng);
            records.push_back({fmt::format("s:{}", i), "s", "grammar", fmt::format("text {}", i), 1,
                               0, std::move(v)});
        }
        mistakes_search::write_records(dir / "learner_lancedb", records);
    }
    ~Fixture() {
        // The database is closed before its directory is deleted.
        db.reset();
        fs::remove_all(dir);
    }
};

Fixture &fixture() {
    // Built on first use and destroyed at program exit, which removes the files. Running a single
    // benchmark still fills everything.
    static Fixture f;
    return f;
}

// Both words are in the fixture's list of twelve, so matches are plentiful and the limit of 50
// matters.
void BM_TrigramSearch(benchmark::State &state) {
    auto &f = fixture();
    for (auto _ : state)
        benchmark::DoNotOptimize(db::search_conversations(*f.db, "coffee station", 50));
}
BENCHMARK(BM_TrigramSearch)->Unit(benchmark::kMillisecond);

// No word in the fixture contains these letters, so no match can fill the limit and end the search
// early. The query is also shorter than a trigram.
void BM_TwoCharacterSearch(benchmark::State &state) {
    auto &f = fixture();
    for (auto _ : state)
        benchmark::DoNotOptimize(db::search_conversations(*f.db, "zq", 50));
}
BENCHMARK(BM_TwoCharacterSearch)->Unit(benchmark::kMillisecond);

// The messages are the ones already stored under c0, so this is the price of a save that brings no
// new message.
void BM_SaveUnchanged500(benchmark::State &state) {
    auto &f = fixture();
    for (auto _ : state)
        db::upsert_conversation(*f.db, "c0", "chat", 0, 1, false, std::nullopt, f.big);
}
BENCHMARK(BM_SaveUnchanged500)->Unit(benchmark::kMillisecond);

void BM_Cluster2000(benchmark::State &state) {
    auto &f = fixture();
    // The speaker "s" and the directory must match what the fixture wrote, or there is nothing to
    // cluster.
    for (auto _ : state)
        benchmark::DoNotOptimize(
            commands::learner::mistake_clusters(f.dir / "learner_lancedb", "s", 2, 6));
}
BENCHMARK(BM_Cluster2000)->Unit(benchmark::kMillisecond);

void BM_AxesSummary(benchmark::State &state) {
    auto &f = fixture();
    // The five reads are arguments inside the loop, so the time covers the queries as well as the
    // summary. With 200 attempts of each kind, the 50 newest and the 50 oldest do not overlap.
    for (auto _ : state)
        benchmark::DoNotOptimize(learner_axes::build(
            db::list_recent_dictation_attempts(*f.db, 50),
            db::list_recent_pronunciation_attempts(*f.db, 50),
            db::agent_weak_patterns_global(*f.db), db::list_oldest_dictation_attempts(*f.db, 50),
            db::list_oldest_pronunciation_attempts(*f.db, 50)));
}
BENCHMARK(BM_AxesSummary)->Unit(benchmark::kMillisecond);

} // namespace
