// The voice profile's merge rule and its file.
#include <chrono>
#include <csignal>
#include <thread>

#include <gtest/gtest.h>
#include <unistd.h>

#include "speech/voice_profile.hpp"
#include "support/test_child.hpp"
#include "support/test_support.hpp"

using namespace lumora::voice_profile;
namespace fs = std::filesystem;

TEST(VoiceProfile, EmbeddingsFarFromTheCentroidAreDropped) {
    auto p = VoiceProfile::make_default();
    EXPECT_EQ(p.user_id, "current_user");
    EXPECT_GT(p.created_at, 0u);
    p.add_embeddings({{1, 0}, {1, 0}}, 2.5);
    // The mean of all three points at (2/3, 1/3): the third is at cos 0.45 and goes, its seconds
    // stay.
    p.add_embeddings({{0, 1}}, 1.0);
    EXPECT_EQ(p.segment_count, 2u);
    EXPECT_EQ(p.embeddings.size(), 2u);
    EXPECT_EQ(p.centroid, (std::vector<float>{1, 0}));
    EXPECT_DOUBLE_EQ(p.total_duration_secs, 3.5);
}

TEST(VoiceProfile, SavedWholeAndReadBackStrictly) {
    const lumora::test::TempDir dir_tmp{"lumora-profile"};
    const std::filesystem::path &dir = dir_tmp.path();
    fs::path file = dir / "data" / "voice_profile.json";
    auto p = VoiceProfile::make_default();
    p.add_embeddings({{0.6f, 0.8f}}, 1.5);
    p.save(file);
    std::string text = lumora::test::read_file(file);
    EXPECT_EQ(text.rfind("{\"user_id\":\"current_user\",\"embeddings\":[[", 0), 0u) << text;
    auto back = VoiceProfile::load(file);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->embeddings, p.embeddings);
    EXPECT_EQ(back->centroid, p.centroid);
    EXPECT_EQ(back->updated_at, p.updated_at);
    // Nothing else is left in the folder.
    EXPECT_EQ(std::distance(fs::directory_iterator(file.parent_path()), fs::directory_iterator()),
              1);
    for (const char *bad : {"", "[]", "{\"user_id\":\"u\"}", "not json",
                            "{\"user_id\":1,\"embeddings\":[],\"centroid\":[],"
                            "\"total_duration_secs\":0,\"segment_count\":0,\"created_at\":0,"
                            "\"updated_at\":0}"}) {
        lumora::test::write_file(file, bad);
        EXPECT_FALSE(VoiceProfile::load(file)) << bad;
    }
    EXPECT_FALSE(VoiceProfile::load(dir / "missing.json"));
    fs::remove_all(dir);
}

TEST(VoiceProfile, ANewProfileFileAndTheSevenValueForm) {
    const lumora::test::TempDir tmp{"lumora-profile"};
    const fs::path file = tmp.path() / "voice_profile.json";
    auto p = VoiceProfile::make_default();
    p.save(file);
    const std::string t = std::to_string(p.created_at);
    EXPECT_EQ(p.created_at, p.updated_at);
    EXPECT_EQ(lumora::test::read_file(file),
              "{\"user_id\":\"current_user\",\"embeddings\":[],\"centroid\":[],"
              "\"total_duration_secs\":0.0,\"segment_count\":0,\"created_at\":" +
                  t + ",\"updated_at\":" + t + "}");

    // The seven values as an array read as the object; an extra key is read past and dropped.
    lumora::test::write_file(file, "[\"current_user\",[[1,0]],[1,0],2.5,1,10,20]");
    auto arr = VoiceProfile::load(file);
    ASSERT_TRUE(arr);
    EXPECT_EQ(arr->segment_count, 1u);
    EXPECT_EQ(arr->updated_at, 20u);
    lumora::test::write_file(file, "[\"current_user\",[[1,0]],[1,0],2.5,1,10]");
    EXPECT_FALSE(VoiceProfile::load(file));
    lumora::test::write_file(file,
                             "{\"user_id\":\"current_user\",\"embeddings\":[],\"centroid\":[],"
                             "\"total_duration_secs\":0,\"segment_count\":0,\"created_at\":5,"
                             "\"updated_at\":6,\"mood\":\"calm\"}");
    auto extra = VoiceProfile::load(file);
    ASSERT_TRUE(extra);
    extra->save(file);
    EXPECT_EQ(lumora::test::read_file(file).find("mood"), std::string::npos);
    // Without "updated_at" there is no profile: the next enrollment starts a new one.
    lumora::test::write_file(file, "{\"user_id\":\"current_user\",\"embeddings\":[[1,0]],"
                                   "\"centroid\":[1,0],\"total_duration_secs\":9,"
                                   "\"segment_count\":1,\"created_at\":5}");
    EXPECT_FALSE(VoiceProfile::load(file));
    auto fresh = VoiceProfile::enroll(file, {{0, 1}}, 1.0);
    EXPECT_EQ(fresh.embeddings.size(), 1u);
    EXPECT_DOUBLE_EQ(fresh.total_duration_secs, 1.0);
}

TEST(VoiceProfile, CentroidAndOutlierArithmetic) {
    // One direction: a unit centroid along it, both kept.
    auto same = VoiceProfile::make_default();
    same.add_embeddings({{2, 0}, {0.5f, 0}}, 4.5);
    EXPECT_EQ(same.centroid, (std::vector<float>{1, 0}));
    EXPECT_EQ(same.segment_count, 2u);

    // Exactly 0.6 stays; 0.59 goes and no longer counts.
    VoiceProfile edge;
    edge.embeddings = {{3, 4}, {0.59f, 0.807403f}};
    edge.centroid = {1, 0};
    edge.filter_by_similarity(kSimilarityThreshold);
    ASSERT_EQ(edge.embeddings.size(), 1u);
    EXPECT_EQ(edge.embeddings[0], (std::vector<float>{3, 4}));
    EXPECT_EQ(edge.segment_count, 1u);
    EXPECT_EQ(edge.centroid, (std::vector<float>{0.6f, 0.8f}));

    // A zero vector has similarity 0; opposite vectors leave a zero mean and nothing at all.
    auto zero = VoiceProfile::make_default();
    zero.add_embeddings({{1, 0}, {1, 0}, {0, 0}}, 1.0);
    EXPECT_EQ(zero.segment_count, 2u);
    auto opposite = VoiceProfile::make_default();
    opposite.add_embeddings({{1, 0}, {-1, 0}}, 3.0);
    EXPECT_TRUE(opposite.embeddings.empty());
    EXPECT_TRUE(opposite.centroid.empty());
    EXPECT_EQ(opposite.segment_count, 0u);

    // Seconds add up even when embeddings are dropped.
    same.add_embeddings({{-1, 0}}, 3.0);
    EXPECT_DOUBLE_EQ(same.total_duration_secs, 7.5);
    EXPECT_EQ(same.segment_count, 2u);

    // Nothing to compare with: nothing changes, not even the count.
    VoiceProfile none;
    none.embeddings = {{1, 0}};
    none.segment_count = 7;
    none.filter_by_similarity(0.6f);
    EXPECT_EQ(none.segment_count, 7u);
}

// The save the test below kills: a large profile over the file at args[0], a byte on standard
// output just before the save begins.
LUMORA_TEST_CHILD(voice_profile_large_save) {
    auto big = VoiceProfile::make_default();
    big.embeddings.assign(10000, std::vector<float>(192, 0.123456f));
    (void)!::write(1, "x", 1);
    big.save(args.at(0));
    return 0;
}

TEST(VoiceProfile, AKilledSaveLeavesTheOldFile) {
    const lumora::test::TempDir tmp{"lumora-profile"};
    const fs::path file = tmp.path() / "voice_profile.json";
    auto old = VoiceProfile::make_default();
    old.add_embeddings({{1, 0}}, 1.0);
    old.save(file);
    for (int delay_ms : {0, 5, 20}) {
        auto child = lumora::test::spawn_child("voice_profile_large_save", {file.string()},
                                               {.out = lumora::process::Stdio::pipe});
        char c;
        ASSERT_EQ(::read(child->stdout_fd(), &c, 1), 1) << delay_ms;
        std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
        child->kill_and_reap();
        // Either the old profile or the whole new one, never a torn file.
        auto back = VoiceProfile::load(file);
        ASSERT_TRUE(back) << delay_ms;
        EXPECT_TRUE(back->embeddings.size() == 1 || back->embeddings.size() == 10000);
        old.save(file);
    }
}

TEST(VoiceProfile, ConcurrentEnrollmentsKeepEveryEmbedding) {
    const lumora::test::TempDir tmp{"lumora-profile"};
    const fs::path file = tmp.path() / "voice_profile.json";
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 5; ++i)
                VoiceProfile::enroll(file, {{1.0f, 0.01f * static_cast<float>(t * 5 + i)}}, 0.5);
        });
    for (auto &th : threads)
        th.join();
    auto p = VoiceProfile::load(file);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->segment_count, 30u);
    EXPECT_DOUBLE_EQ(p->total_duration_secs, 15.0);
}
