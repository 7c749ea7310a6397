/*
 * Checks the cosine measure on hand-built vectors, then drives the local embedder through its
 * interface. The embedder and the test share one service that starts without a model directory.
 * The second test therefore meets the unset state first, then copies in a small model and compares
 * vectors with the service's own.
 */
#include "search/vector_db/vector_db.hpp"

#include <cmath>

#include <gtest/gtest.h>

#include "search/text_embed/text_embed.hpp"
#include "support/test_support.hpp"

namespace lumora::vector_db {
namespace {

namespace fs = std::filesystem;

TEST(CosineSimilarity, ComparesTheCommonLengthAndAnswersZeroForNothing) {
    std::vector<float> long_one(384, 0.0f), short_one(10, 0.0f);
    // The ten shared values have a squared length of 385. If the 1000 at index 200 counted towards
    // the long vector's length, the result would be about 0.02 instead of 1.
    for (std::size_t i = 0; i < 10; ++i)
        long_one[i] = short_one[i] = static_cast<float>(i + 1);
    long_one[200] = 1000.0f; // beyond the shorter list: takes no part
    const std::vector<float> zero(384, 0.0f), empty;
    const std::vector<float> a = {0.3f, -1.5f, 2.0f, 0.25f};

    EXPECT_NEAR(cosine_similarity(long_one, short_one), 1.0f, 1e-6);
    // Dividing by a zero length would give NaN, which fails an equality check, so these cases need
    // an exact 0.
    EXPECT_EQ(cosine_similarity(empty, long_one), 0.0f);
    EXPECT_EQ(cosine_similarity(long_one, empty), 0.0f);
    EXPECT_EQ(cosine_similarity(zero, long_one), 0.0f);
    EXPECT_NEAR(cosine_similarity(a, a), 1.0f, 1e-6);
    const std::vector<float> opposite = {-0.3f, 1.5f, -2.0f, -0.25f};
    EXPECT_NEAR(cosine_similarity(a, opposite), -1.0f, 1e-6);
}

TEST(LocalEmbedder, RunsOnTheBlockingPoolAndPassesErrorsUnchanged) {
    const test::TempDir root_tmp{"lumora-vdb"};
    const std::filesystem::path &root = root_tmp.path();
    text_embed::EmbeddingService service([root] { return root / "models"; });
    LocalEmbedder embedder(service);
    Embedder &as_interface = embedder;
    // No model directory is set yet, so an empty list has to succeed without a model.
    EXPECT_TRUE(as_interface.embed_passages({}).empty());
    EXPECT_EQ(test::error_of([&] { as_interface.embed_query("hello"); }),
              "text_embed::set_model_dir was never called");

    const fs::path fixtures = LUMORA_TEXT_FIXTURES;
    fs::create_directories(root / "en");
    fs::copy_file(fixtures / "text.onnx", root / "en" / "model.onnx");
    fs::copy_file(fixtures / "wordpiece" / "tokenizer.json", root / "en" / "tokenizer.json");
    service.set_model_dir(root / "en");
    const auto passages = as_interface.embed_passages({"the cat went home", "good morning"});
    ASSERT_EQ(passages.size(), 2u);
    EXPECT_EQ(passages[0], service.embed_one("the cat went home", false));
    EXPECT_EQ(as_interface.embed_query("good morning"), service.embed_one("good morning", true));
    fs::remove_all(root);
}

} // namespace
} // namespace lumora::vector_db
