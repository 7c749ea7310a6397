#include "search/text_embed/text_embed.hpp"

#include <cmath>
#include <future>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "search/text_embed/tokenizer.hpp"
#include "search/vector_db/vector_db.hpp"
#include "support/test_support.hpp"
#include "support/waits.hpp"

namespace lumora::text_embed {
namespace {

namespace fs = std::filesystem;

const fs::path kFixtures = LUMORA_TEXT_FIXTURES;

float norm(const std::vector<float> &v) {
    float s = 0;
    for (float x : v)
        s += x * x;
    return std::sqrt(s);
}

float dot(const std::vector<float> &a, const std::vector<float> &b) {
    float s = 0;
    for (std::size_t i = 0; i < a.size(); ++i)
        s += a[i] * b[i];
    return s;
}

// A model folder: one of the stand-in graphs and one of the tokenizers.
fs::path model_folder(const fs::path &dir, const std::string &graph = "text",
                      const std::string &tokenizer = "wordpiece") {
    fs::create_directories(dir);
    fs::copy_file(kFixtures / (graph + ".onnx"), dir / "model.onnx",
                  fs::copy_options::overwrite_existing);
    fs::copy_file(kFixtures / tokenizer / "tokenizer.json", dir / "tokenizer.json",
                  fs::copy_options::overwrite_existing);
    return dir;
}

class TextEmbedTest : public ::testing::Test {
  protected:
    void TearDown() override { fs::remove_all(root); }
    // A service whose models folder has no multilingual model, so the English one is active.
    std::unique_ptr<EmbeddingService> english(const fs::path &dir) {
        auto s = std::make_unique<EmbeddingService>([this] { return root / "models"; });
        s->set_model_dir(dir);
        return s;
    }
    const test::TempDir root_tmp{"lumora-embed"};
    const std::filesystem::path &root = root_tmp.path();
};

TEST_F(TextEmbedTest, ModelChoiceNeedsBothMultilingualFiles) {
    struct Case {
        bool model, tokenizer;
        const EmbedModel *expected;
    };
    const std::vector<Case> cases = {{true, true, &kMultilingualE5Small},
                                     {true, false, &kBgeSmallEn},
                                     {false, true, &kBgeSmallEn},
                                     {false, false, &kBgeSmallEn}};
    for (const auto &c : cases) {
        const fs::path models =
            root / ("m" + std::to_string(c.model) + std::to_string(c.tokenizer));
        fs::create_directories(models / kMultilingualFolder);
        if (c.model)
            test::write_file(models / kMultilingualFolder / "model.onnx", "x");
        if (c.tokenizer)
            test::write_file(models / kMultilingualFolder / "tokenizer.json", "{}");
        EXPECT_EQ(&resolve_model(models), c.expected) << c.model << c.tokenizer;
    }
    // A folder named "model.onnx" is not the model.
    const fs::path odd = root / "odd" / kMultilingualFolder;
    fs::create_directories(odd / "model.onnx");
    test::write_file(odd / "tokenizer.json", "{}");
    EXPECT_EQ(&resolve_model(root / "odd"), &kBgeSmallEn);

    // The service decides once: installing the model later changes nothing.
    EmbeddingService s([this] { return root / "late"; });
    EXPECT_EQ(&s.active_model(), &kBgeSmallEn);
    model_folder(root / "late" / kMultilingualFolder, "text", "unigram");
    EXPECT_EQ(&s.active_model(), &kBgeSmallEn);
    EmbeddingService fresh([this] { return root / "late"; });
    EXPECT_EQ(fresh.active_model().name, "multilingual-e5-small");
}

TEST_F(TextEmbedTest, PrefixesOfTheTwoModels) {
    EXPECT_EQ(kBgeSmallEn.query_prefix.size(), 57u);
    EXPECT_EQ(kBgeSmallEn.query_prefix.back(), ' ');
    EXPECT_EQ(kBgeSmallEn.passage_prefix, "");
    EXPECT_EQ(kMultilingualE5Small.query_prefix, "query: ");
    EXPECT_EQ(kMultilingualE5Small.passage_prefix, "passage: ");

    // With the English model a passage is embedded as passed in, a query after the instruction.
    auto s = english(model_folder(root / "en"));
    const std::string text = "the learner watches a video";
    const auto query = s->embed_one(text, true);
    const auto as_passage = s->embed_one(std::string(kBgeSmallEn.query_prefix) + text, false);
    EXPECT_EQ(query, as_passage);
    EXPECT_NE(query, s->embed_one(text, false));
}

TEST_F(TextEmbedTest, NoFolderRecordedFailsButAnEmptyListNeedsNoModel) {
    EmbeddingService s([this] { return root / "models"; });
    EXPECT_TRUE(s.embed({}, false).empty());
    EXPECT_EQ(s.stats().loaded, 0u);
    EXPECT_EQ(test::error_of([&] { s.embed({"hello"}, false); }),
              "text_embed::set_model_dir was never called");
    // The first recorded folder wins.
    s.set_model_dir(model_folder(root / "first"));
    s.set_model_dir(root / "second");
    EXPECT_EQ(s.embed({"hello", "world"}, false).size(), 2u);
}

TEST_F(TextEmbedTest, PoolingSkipsMaskedTokensAndNormalises) {
    std::vector<float> hidden(3 * EMBEDDING_DIM, 0.0f);
    hidden[0] = 3.0f;                     // token 0
    hidden[EMBEDDING_DIM + 1] = 100.0f;   // token 1, masked
    hidden[2 * EMBEDDING_DIM + 0] = 1.0f; // token 2
    hidden[2 * EMBEDDING_DIM + 2] = 2.0f;
    const std::vector<std::int64_t> mask = {1, 0, 1};
    auto v = pool(hidden, mask);
    ASSERT_EQ(v.size(), EMBEDDING_DIM);
    EXPECT_FLOAT_EQ(v[1], 0.0f);
    // mean (2, 0, 1) over tokens 0 and 2, normalised by sqrt(5)
    EXPECT_NEAR(v[0], 2.0f / std::sqrt(5.0f), 1e-6);
    EXPECT_NEAR(v[2], 1.0f / std::sqrt(5.0f), 1e-6);
    EXPECT_NEAR(norm(v), 1.0f, 1e-6);

    const auto zero = pool(hidden, std::vector<std::int64_t>{0, 0, 0});
    EXPECT_EQ(zero, std::vector<float>(EMBEDDING_DIM, 0.0f));
}

TEST_F(TextEmbedTest, TheModelRunsAndTextsThatShareWordsAreClose) {
    auto s = english(model_folder(root / "en"));
    const auto v = s->embed({"the cat went home", "the cat went back home", "日本語の学生",
                             std::string(3000, 'x') + " 語"},
                            false);
    ASSERT_EQ(v.size(), 4u);
    for (const auto &x : v) {
        ASSERT_EQ(x.size(), EMBEDDING_DIM);
        EXPECT_NEAR(norm(x), 1.0f, 1e-5);
    }
    EXPECT_GT(dot(v[0], v[1]), 0.6f);
    EXPECT_LT(dot(v[0], v[2]), 0.4f);
    EXPECT_NEAR(vector_db::cosine_similarity(v[0], v[1]), dot(v[0], v[1]), 1e-5);
}

TEST_F(TextEmbedTest, ALongTextIsCutAtThePositionLimitNotFailed) {
    const std::string chars = "日本語学生中文"; // seven characters of three bytes
    std::string note;
    for (int i = 0; i < 800; ++i)
        note += chars.substr(3 * (i % 7), 3);
    // 800 CJK characters are 802 tokens under the English tokenizer: past the 512 positions.
    auto s = english(model_folder(root / "en"));
    std::vector<std::string> batch(32, "a short line");
    batch[5] = note;
    EXPECT_EQ(s->embed(batch, false).size(), 32u);

    // A model with a fixed input length is cut at that length.
    auto fixed = english(model_folder(root / "static", "text-static"));
    EXPECT_EQ(fixed->embed({note}, false).size(), 1u);
}

TEST_F(TextEmbedTest, LoadFailuresSayWhatIsWrongAndLeaveTheSlotEmpty) {
    const fs::path dir = root / "broken";
    fs::create_directories(dir);
    auto s = english(dir);
    // No model at all: said plainly, with the folder a download fills and the program reads
    // (never the shipped folder, which no download fills), and how to get one.
    const std::string missing = test::error_of([&] { s->embed({"x"}, false); });
    const fs::path download = root / "models" / kMultilingualFolder;
    EXPECT_EQ(missing, missing_model_text(download));
    EXPECT_EQ(s->missing_model(), missing);
    EXPECT_NE(
        missing.find("missing from " + download.string() + ". Download \"Multilingual embeddings"),
        std::string::npos)
        << missing;

    fs::copy_file(kFixtures / "text.onnx", dir / "model.onnx");
    // Half a model is a load failure of the missing half.
    EXPECT_TRUE(test::error_of([&] {
                    s->embed({"x"}, false);
                }).starts_with("Failed to load tokenizer.json: "));
    EXPECT_EQ(s->missing_model(), missing);
    test::write_file(dir / "tokenizer.json", R"({"model": {"type": "BPE"}})");
    EXPECT_EQ(s->missing_model(), std::nullopt);
    const std::string bad = test::error_of([&] { s->embed({"x"}, false); });
    EXPECT_EQ(bad.rfind("Failed to load tokenizer.json: ", 0), 0u) << bad;

    // Mended files load at the next call.
    model_folder(dir);
    EXPECT_EQ(s->embed({"x"}, false).size(), 1u);
    EXPECT_EQ(s->stats().installed, 1u);
}

TEST_F(TextEmbedTest, APooledOutputFailsWithItsSize) {
    auto s = english(model_folder(root / "pooled", "text-pooled"));
    const std::string text = "the way back home";
    const std::size_t n =
        Tokenizer::from_json(test::read_file(kFixtures / "wordpiece" / "tokenizer.json"))
            .encode(text)
            .ids.size();
    EXPECT_EQ(test::error_of([&] {
                  s->embed({"a short line", text}, false);
              }).find("unexpected"),
              0u);
    EXPECT_EQ(test::error_of([&] { s->embed({text}, false); }),
              "unexpected output len 384 (seq=" + std::to_string(n) + ", dim=384)");
}

TEST_F(TextEmbedTest, ConcurrentFirstCallsInstallOneEmbedderAndTakeTurns) {
    auto s = english(model_folder(root / "en"));
    std::vector<std::vector<std::vector<float>>> results(8);
    {
        std::vector<std::jthread> threads;
        for (std::size_t i = 0; i < results.size(); ++i)
            threads.emplace_back([&, i] {
                results[i] = s->embed({"the cat went home", "a second line of text"}, i % 2);
            });
    }
    const auto stats = s->stats();
    EXPECT_EQ(stats.installed, 1u);
    EXPECT_GE(stats.loaded, 1u);
    EXPECT_EQ(stats.max_parallel_runs, 1u);
    for (std::size_t i = 2; i < results.size(); ++i)
        EXPECT_EQ(results[i], results[i % 2]);
}

// The exit's release while a run is under way: the run ends at once with the runtime's text, the
// session goes with it, and a later call loads the model again.
TEST_F(TextEmbedTest, ReleaseEndsARunUnderWayAndALaterCallLoadsAgain) {
    const fs::path dir = model_folder(root / "en", "text-endless");
    auto s = english(dir);
    auto busy = std::async(std::launch::async, [&] {
        return test::error_of([&] { s->embed({"the cat went home"}, false); });
    });
    // The run has begun once it is counted.
    ASSERT_TRUE(test::eventually([&] { return s->stats().max_parallel_runs == 1; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_EQ(busy.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
    s->release();
    ASSERT_EQ(busy.wait_for(test::scaled(std::chrono::seconds(5))), std::future_status::ready)
        << "the run under way did not end";
    EXPECT_NE(busy.get(), "<no error>");

    // The folder now holds a model that answers: the service loads it afresh.
    model_folder(dir, "text");
    EXPECT_EQ(s->embed_one("the cat went home", false).size(), EMBEDDING_DIM);
    EXPECT_EQ(s->stats().installed, 2u);
    s->release();
    s->release(); // nothing loaded: nothing to do
}

TEST_F(TextEmbedTest, TheMultilingualModelUsesItsOwnFolderAndPrefixes) {
    model_folder(root / "models" / kMultilingualFolder, "text", "unigram");
    EmbeddingService s([this] { return root / "models"; });
    EXPECT_EQ(&s.active_model(), &kMultilingualE5Small);
    const auto q = s.embed_one("Hello world", true);
    EXPECT_NE(q, s.embed_one("Hello world", false));
    EXPECT_NEAR(norm(q), 1.0f, 1e-5);
}

} // namespace
} // namespace lumora::text_embed
