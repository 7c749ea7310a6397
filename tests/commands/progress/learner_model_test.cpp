/*
 * Runs the learner's memory commands against stores on disk with an embedder whose vectors the
 * test picks, so the similarity of two texts is a known number. Mistakes and saved expressions go
 * into separate stores. Their texts are embedded when recorded, so vectors must be set before the
 * recording call; clustering and recommending then work from the stored rows. The last test turns
 * to weak points and dictation scores, for which no vectors are set.
 */
#include "commands/progress/learner_model.hpp"

#include <cmath>
#include <map>
#include <thread>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "base/paths.hpp"
#include "search/mistakes_search.hpp"
#include "search/vector_db/store.hpp"
#include "search/vector_db/vector_db.hpp"
#include "support/command_fixture.hpp"

namespace lumora::commands::learner {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

// Vectors chosen by the test, per text; any other text gets a vector of its own far from all.
class FakeEmbedder : public vector_db::Embedder {
  public:
    std::map<std::string, std::vector<float>> vectors;
    // Counts the texts asked for, before drop_one takes effect, so a test can tell whether a known
    // text was embedded again.
    std::size_t passages_embedded = 0;
    bool drop_one = false;
    std::optional<std::string> missing;
    std::vector<float> embed_query(const std::string &text) override { return of(text); }
    std::optional<std::string> missing_model() override { return missing; }
    std::vector<std::vector<float>> embed_passages(const std::vector<std::string> &texts) override {
        passages_embedded += texts.size();
        std::vector<std::vector<float>> out;
        for (const auto &t : texts)
            out.push_back(of(t));
        if (drop_one)
            out.pop_back();
        return out;
    }

  private:
    std::vector<float> of(const std::string &text) {
        auto it = vectors.find(text);
        if (it != vectors.end())
            return it->second;
        std::vector<float> v(8, 0.0f);
        // The hash picks one of eight axes, so a text gets the same unit vector each time it is
        // embedded in a run.
        v[std::hash<std::string>{}(text) % 8] = 1.0f;
        return v;
    }
};

// A unit vector at `similarity` to the unit vector e0 (in the plane of e0 and e_k).
std::vector<float> at(float similarity, std::size_t k = 1) {
    std::vector<float> v(8, 0.0f);
    v[0] = similarity;
    // Makes the length 1: for 0.9 it is sqrt(0.19), about 0.436, and 0.81 + 0.19 = 1. `k` must be
    // 1 to 7, since 0 would overwrite the similarity.
    v[k] = std::sqrt(1.0f - similarity * similarity);
    return v;
}

class LearnerModelTest : public test::CommandTest {
  protected:
    void SetUp() override {
        CommandTest::SetUp();
        // The wrapper has to refer to this fake_, not to a copy: tests change its vectors and
        // flags later and expect the commands to follow.
        app_.app.states().manage(std::make_shared<MemoryEmbedder>(MemoryEmbedder{fake_}));
    }
    std::size_t stored(const fs::path &store) {
        return mistakes_search::get_indexed_ids(store).size();
    }
    json item(const std::string &text, const std::string &category = "grammar") {
        return {{"text", text}, {"category", category}, {"video_id", 3}};
    }
    FakeEmbedder fake_;
};

TEST_F(LearnerModelTest, RecordingSkipsKnownBlankAndRepeatedTexts) {
    // With nothing to record, not even the store folder is made.
    ok("agent_mistakes_record", {{"speakerId", "s"}, {"items", json::array()}});
    EXPECT_FALSE(fs::exists(learner_lance_path()));

    ok("agent_mistakes_record", {{"speakerId", "s"}, {"items", {item("Goes  "), item(" ")}}});
    // Case and outer spaces are ignored, so this is the text stored above; with the blank skipped
    // as well, only one passage is embedded.
    ok("agent_mistakes_record", {{"speakerId", "s"}, {"items", {item("goes")}}});
    EXPECT_EQ(fake_.passages_embedded, 1u);
    // An item may also be a list of text, category and video id. The same text under another
    // speaker is a second row.
    ok("agent_mistakes_record",
       {{"speakerId", "t"}, {"items", {json::array({"goes", "grammar", 1})}}});
    EXPECT_EQ(stored(learner_lance_path()), 2u);
    EXPECT_EQ(learner_lance_path(), paths::app_data_dir() / "learner_lancedb");

    // Fewer vectors than texts must be refused, since text and vector could no longer be paired.
    fake_.drop_one = true;
    auto o = call("agent_mistakes_record", json{{"speakerId", "s"}, {"items", {item("new one")}}});
    EXPECT_FALSE(o.ok);
    EXPECT_EQ(o.value, "embedding count mismatch");
    EXPECT_FALSE(
        call("agent_mistakes_record", json{{"speakerId", "s"}, {"items", {{{"text", "x"}}}}}).ok);
}

// Similarity is measured against the cluster's seed, not against its other members, so a text does
// not join through a chain of neighbours.
TEST_F(LearnerModelTest, ClustersGroupAroundTheirSeedOnly) {
    auto clusters = [&](const std::string &speaker, json extra = json::object()) {
        extra["speakerId"] = speaker;
        return ok("agent_mistakes_clusters", extra);
    };
    // B and C near A, C far from B: one cluster of three seeded by A.
    fake_.vectors = {{"A", at(1.0f)}, {"B", at(0.9f, 1)}, {"C", at(0.9f, 2)}};
    ok("agent_mistakes_record",
       {{"speakerId", "one"}, {"items", {item("A"), item("B"), item("C")}}});
    EXPECT_EQ(clusters("one"), json::parse(R"([{"category":"grammar","size":3,
        "representative":"A","examples":["A","B","C"]}])"));

    // C near B only: A and B cluster, C alone is dropped, or kept with "minSize" 0.
    fake_.vectors = {{"A2", at(1.0f)}, {"B2", at(0.9f, 1)}, {"C2", at(0.1f, 1)}};
    ok("agent_mistakes_record",
       {{"speakerId", "two"}, {"items", {item("A2"), item("B2"), item("C2")}}});
    // A2 and B2 join at 0.9. C2 has only 0.1 to the seed A2, and about 0.52 to B2, so it stays
    // alone and the default minimum size removes it.
    EXPECT_EQ(clusters("two").size(), 1u);
    EXPECT_EQ(clusters("two")[0]["size"], 2);
    EXPECT_EQ(clusters("two", {{"minSize", 0}}).size(), 2u);
    EXPECT_EQ(clusters("two", {{"limit", 0}}), json::array());
    EXPECT_EQ(clusters("nobody"), json::array());
}

TEST_F(LearnerModelTest, ClusterSizesOrderAndExamples) {
    fake_.vectors.clear();
    json items = json::array();
    // Texts of one group point along the same axis with a tiny tilt of 0.01 * i, so they are
    // almost identical to each other and almost at right angles to the other groups.
    auto group = [&](const std::string &name, int n, std::size_t axis) {
        for (int i = 0; i < n; ++i) {
            std::vector<float> v(8, 0.0f);
            v[axis] = 1.0f;
            v[7] = 0.01f * static_cast<float>(i);
            fake_.vectors[name + std::to_string(i)] = v;
            items.push_back(item(name + std::to_string(i), name));
        }
    };
    group("x", 2, 0);
    group("y", 7, 1);
    group("z", 2, 2);
    ok("agent_mistakes_record", {{"speakerId", "s"}, {"items", items}});
    auto got = ok("agent_mistakes_clusters", {{"speakerId", "s"}});
    ASSERT_EQ(got.size(), 3u);
    // Largest cluster first. Its examples stop at four, in recording order, and of the two
    // clusters of size 2, x comes before z.
    EXPECT_EQ(got[0]["size"], 7);
    EXPECT_EQ(got[0]["examples"], json({"y0", "y1", "y2", "y3"}));
    EXPECT_EQ(got[1]["category"], "x");
    EXPECT_EQ(got[2]["category"], "z");
}

TEST_F(LearnerModelTest, SavedExpressionsAreKeptOnceAndRecommendedByMeaning) {
    fake_.vectors = {{"query", at(1.0f)},
                     {"copy", at(0.99f)},
                     {"close", at(0.98f)},
                     {"far", at(0.5f)},
                     {"q2", at(1.0f, 3)}};
    EXPECT_EQ(ok("saved_expression_recommend", {{"speakerId", "s"}, {"queries", {"query"}}}),
              json::array());
    // Five adds leave three rows: the second "close" and the blank text are dropped.
    for (const char *t : {"copy", "close", "far", "close", "   "})
        ok("saved_expression_add", {{"speakerId", "s"}, {"text", t}});
    EXPECT_EQ(stored(saved_lance_path()), 3u);
    EXPECT_FALSE(fs::exists(learner_lance_path()));

    // Both queries have the same vector, yet each expression is answered once. "copy" at 0.99 is
    // left out as a repeat of the query itself, while "close" at 0.98 is kept, so the cut lies
    // between them.
    auto recs =
        ok("saved_expression_recommend", {{"speakerId", "s"}, {"queries", {"query", "q2"}}});
    ASSERT_EQ(recs.size(), 2u);
    EXPECT_EQ(recs[0]["text"], "close");
    EXPECT_NEAR(recs[0]["score"].get<double>(), 0.98, 1e-5);
    EXPECT_EQ(recs[1]["text"], "far");
    EXPECT_EQ(ok("saved_expression_recommend", {{"speakerId", "s"}, {"queries", json::array()}}),
              json::array());

    for (int i = 0; i < 8; ++i)
        ok("saved_expression_add", {{"speakerId", "s"}, {"text", "extra " + std::to_string(i)}});
    // Eleven expressions are stored by now, but one reply holds five by default.
    EXPECT_EQ(ok("saved_expression_recommend", {{"speakerId", "s"}, {"queries", {"query"}}}).size(),
              5u);
}

// Without an embedding model mistakes and expressions are refused in its words, nothing stored.
TEST_F(LearnerModelTest, WithoutAnEmbeddingModelTheReplyNamesIt) {
    fake_.missing = "No embedding model is installed (test)";
    const json calls[][2] = {
        {"agent_mistakes_record", {{"speakerId", "s"}, {"items", {item("I goed")}}}},
        {"saved_expression_add", {{"speakerId", "s"}, {"text", "on the way"}}},
        {"saved_expression_recommend", {{"speakerId", "s"}, {"queries", {"way"}}}},
    };
    for (const auto &[name, args] : calls) {
        auto o = call(name.get<std::string>(), args);
        EXPECT_FALSE(o.ok) << name;
        EXPECT_EQ(o.value, *fake_.missing) << name;
    }
    // The model is checked before anything is embedded or a folder made.
    EXPECT_EQ(fake_.passages_embedded, 0u);
    EXPECT_FALSE(fs::exists(learner_lance_path()));
    EXPECT_FALSE(fs::exists(saved_lance_path()));
}

TEST_F(LearnerModelTest, AStoreThatCannotBeReadIsAnErrorNotAnEmptyAnswer) {
    // A FIFO at the mistakes store's folder, a folder at the saved store's file.
    fs::create_directories(learner_lance_path().parent_path());
    // Neither path can be read as a store, yet both exist, so they must not pass for a store that
    // was never created, which is answered with an empty list.
    ASSERT_EQ(::mkfifo(learner_lance_path().c_str(), 0600), 0);
    fs::create_directories(saved_lance_path() / vector_db::kStoreFileName);
    const std::pair<const char *, json> calls[] = {
        {"agent_mistakes_clusters", {{"speakerId", "s"}}},
        {"saved_expression_recommend", {{"speakerId", "s"}, {"queries", {"way"}}}},
    };
    const fs::path stores[] = {learner_lance_path(), saved_lance_path()};
    for (std::size_t i = 0; i < 2; ++i) {
        auto o = call(calls[i].first, calls[i].second);
        EXPECT_FALSE(o.ok) << calls[i].first << ": " << o.value;
        EXPECT_NE(o.value.dump().find("Vector store " + stores[i].string() + " cannot be read"),
                  std::string::npos)
            << o.value;
    }
}

TEST_F(LearnerModelTest, OverlappingSavesOfOneTextStoreItOnce) {
    // Looking for the text and writing it must act as one step: otherwise several threads could
    // each find it absent and each add a row.
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([&] { add_saved_expression(fake_, saved_lance_path(), "s", "same"); });
    for (auto &t : threads)
        t.join();
    EXPECT_EQ(mistakes_search::load_for_speaker(saved_lance_path(), "s").size(), 1u);
}

TEST_F(LearnerModelTest, WeakPointCommandsAndTheAxesSummary) {
    EXPECT_EQ(ok("learner_axes_summary"),
              json::parse(R"({"listening":null,"pronunciation":null,"prosody":null,
                              "production":null})"));
    // A count of zero is accepted but does not appear in the summary; grammar adds up to 3 + 2 = 5
    // over two sessions.
    ok("agent_weakpoints_record",
       {{"speakerId", "s"}, {"sessionMs", 1}, {"counts", {{"grammar", 3}, {"linking", 0}}}});
    ok("agent_weakpoints_record", {{"speakerId", "s"},
                                   {"videoId", nullptr},
                                   {"sessionMs", 2},
                                   {"counts", {{"grammar", 2}, {"stress", 4}}}});
    EXPECT_EQ(ok("agent_weakpoints_summary", {{"speakerId", "s"}}),
              json::parse(R"([{"category":"grammar","sessions":2,"total":5},
                              {"category":"stress","sessions":1,"total":4}])"));
    EXPECT_EQ(ok("agent_weakpoints_global").size(), 2u);
    EXPECT_FALSE(call("agent_weakpoints_record",
                      json{{"speakerId", "s"}, {"sessionMs", 1}, {"counts", {{"grammar", "x"}}}})
                     .ok);

    // Stored dictations: 19 give no trend, 20 do, 50 count all and score the newest 20.
    auto add_dictations = [&](int n, double score) {
        // The creation time is 1000 plus the number of rows already stored, so a later row is
        // newer; the score of the newest 20 relies on this.
        for (int i = 0; i < n; ++i)
            db().locked_conn()->execute(
                "INSERT INTO dictation_attempts (subtitle_id, video_id, created_at, "
                "reference_text, typed_text, accuracy_score, word_diff_json, day) "
                "VALUES (1, 1, ?1, 'x', 'x', ?2, '{}', '2024-01-01')",
                std::int64_t{1000} + static_cast<std::int64_t>(db().locked_conn()->query_int(
                                         "SELECT COUNT(*) FROM dictation_attempts")),
                score);
    };
    db().locked_conn()->execute_batch("INSERT INTO videos (path, title) VALUES ('/a.mp4', 'a')");
    add_dictations(19, 50);
    auto axes = ok("learner_axes_summary");
    EXPECT_EQ(axes["listening"]["trend"], nullptr);
    EXPECT_EQ(axes["listening"]["attempts"], 19);
    EXPECT_EQ(axes["production"]["weak_items"].size(), 2u);
    add_dictations(1, 50);
    EXPECT_EQ(ok("learner_axes_summary")["listening"]["trend"], 0.0);
    add_dictations(30, 70);
    axes = ok("learner_axes_summary");
    // All 19 + 1 + 30 attempts are counted, but the newest 20 scored 70 each; the mean of the 50
    // would be 62.
    EXPECT_EQ(axes["listening"]["attempts"], 50);
    EXPECT_EQ(axes["listening"]["score"], 70.0);
}

} // namespace
} // namespace lumora::commands::learner
