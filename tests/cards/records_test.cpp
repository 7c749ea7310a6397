/*
 * Pins the JSON that the two kinds of deck statistics produce, down to key names and key order,
 * since a reader of that JSON depends on both.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cards/records.hpp"
#include "progress/records.hpp"

namespace lumora::db::models {
namespace {

// The vocabulary deck's statistics (progress/records.hpp) and the sentence cards' share their
// keys but for the sentence cards' extra ones.
TEST(CardRecords, StatisticsDifferOnlyInTheirExtraKeys) {
    SentenceStatCard card;
    card.card_id = "c1";
    SentenceStatData sentences;
    // Four different counts, so that two swapped ratings would show in the dump below.
    sentences.rating_counts = {1, 2, 3, 4};
    sentences.recent_cards = {card};
    Json s = sentences;
    std::vector<std::string> keys;
    for (auto &[k, _] : s.items())
        keys.push_back(k);
    // The expected order is not alphabetical, so this also requires Json to keep keys in the order
    // they were added.
    EXPECT_EQ(keys, (std::vector<std::string>{
                        "total", "newCount", "learningCount", "relearningCount", "youngCount",
                        "matureCount", "dueNow", "todayReviewed", "suspendedCount", "dailyReviews",
                        "dailyAdded", "heatmap", "intervalHistogram", "difficultyHistogram",
                        "stabilityHistogram", "ratingCounts", "recentCards"}));
    EXPECT_EQ(s["ratingCounts"].dump(), R"({"again":1,"hard":2,"good":3,"easy":4})");
    EXPECT_EQ(s["recentCards"][0].dump(),
              R"({"cardId":"c1","text":"","cardKind":"","mediaTitle":"","learningState":"",)"
              R"("intervalDays":0,"difficulty":null,"stability":null,"dueAtMs":null,)"
              R"("createdAt":0,"videoId":null,"startMs":0})");

    Json v = VocaStatData{};
    EXPECT_FALSE(v.contains("suspendedCount"));
    EXPECT_FALSE(v.contains("ratingCounts"));
    // The sentence cards' object has 17 keys; without suspendedCount and ratingCounts, 15 remain.
    EXPECT_EQ(v.size(), 15u);
}

} // namespace
} // namespace lumora::db::models
