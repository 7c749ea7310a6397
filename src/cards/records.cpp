/*
 * Builds the JSON objects of the sentence statistics, turning the snake_case fields into the
 * camelCase keys the interface reads. Each call in a chain adds one key and its value. The keys
 * are plain text that the compiler cannot check against the interface, so renaming one means
 * changing its reader too.
 */
#include "cards/records.hpp"

namespace lumora::db::models {

using json_form::obj;

void to_json(Json &j, const RatingCounts &v) {
    obj(j)("again", v.again)("hard", v.hard)("good", v.good)("easy", v.easy);
}

void to_json(Json &j, const SentenceStatCard &v) {
    obj(j)("cardId", v.card_id)("text", v.text)("cardKind", v.card_kind)(
        "mediaTitle", v.media_title)("learningState", v.learning_state)(
        "intervalDays", v.interval_days)("difficulty", v.difficulty)("stability", v.stability)(
        "dueAtMs", v.due_at_ms)("createdAt", v.created_at)("videoId", v.video_id)("startMs",
                                                                                  v.start_ms);
}

// The nested values, such as ratingCounts and the entries of recentCards, go through their own
// to_json, so a change to those forms shows up here as well.
void to_json(Json &j, const SentenceStatData &v) {
    obj(j)("total", v.total)("newCount", v.new_count)("learningCount", v.learning_count)(
        "relearningCount", v.relearning_count)("youngCount", v.young_count)(
        "matureCount", v.mature_count)("dueNow", v.due_now)("todayReviewed", v.today_reviewed)(
        "suspendedCount", v.suspended_count)("dailyReviews", v.daily_reviews)(
        "dailyAdded", v.daily_added)("heatmap", v.heatmap)("intervalHistogram",
                                                           v.interval_histogram)(
        "difficultyHistogram", v.difficulty_histogram)("stabilityHistogram", v.stability_histogram)(
        "ratingCounts", v.rating_counts)("recentCards", v.recent_cards);
}

} // namespace lumora::db::models
