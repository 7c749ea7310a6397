/*
 * Turns the progress records into JSON, one to_json for each struct of the header. Each call of
 * obj starts a chain in which every further pair of parentheses adds one key and its value. The
 * keys are typed by hand, so renaming a struct field leaves the output unchanged, while a new
 * field stays out of it until it is added here.
 */
#include "progress/records.hpp"

namespace lumora::db::models {

using json_form::obj;

void to_json(Json &j, const DayStat &v) { obj(j)("day", v.day)("count", v.count); }
void to_json(Json &j, const DayValue &v) { obj(j)("day", v.day)("value", v.value); }
void to_json(Json &j, const HistBin &v) { obj(j)("x", v.x)("count", v.count); }

void to_json(Json &j, const StatRecentCard &v) {
    obj(j)("cardId", v.card_id)("targetWord", v.target_word)("mediaTitle", v.media_title)(
        "learningState", v.learning_state)("intervalDays", v.interval_days)(
        "difficulty", v.difficulty)("stability", v.stability)("dueAtMs", v.due_at_ms)("createdAt",
                                                                                      v.created_at);
}

// The nested lists need no code here: their elements are DayStat, HistBin and StatRecentCard,
// which have a to_json of their own above.
void to_json(Json &j, const VocaStatData &v) {
    obj(j)("total", v.total)("newCount", v.new_count)("learningCount", v.learning_count)(
        "relearningCount", v.relearning_count)("youngCount", v.young_count)(
        "matureCount", v.mature_count)("dueNow", v.due_now)("todayReviewed", v.today_reviewed)(
        "dailyReviews", v.daily_reviews)("dailyAdded", v.daily_added)("heatmap", v.heatmap)(
        "intervalHistogram", v.interval_histogram)("difficultyHistogram", v.difficulty_histogram)(
        "stabilityHistogram", v.stability_histogram)("recentCards", v.recent_cards);
}

// Keys are in camel case here, as in the statistics above, whereas the attempt rows below use
// snake case; a reader of the JSON depends on both spellings.
void to_json(Json &j, const DashboardData &v) {
    obj(j)("streakDays", v.streak_days)("bestStreak", v.best_streak)("todayCount", v.today_count)(
        "totalEvents", v.total_events)("watchTodayMs", v.watch_today_ms)(
        "watchTotalMs", v.watch_total_ms)("pronCount", v.pron_count)(
        "dictationCount", v.dictation_count)("vocabReviewCount", v.vocab_review_count)(
        "shadowReviewCount", v.shadow_review_count)("avgPronScore", v.avg_pron_score)(
        "avgComposite", v.avg_composite)("activityHeatmap", v.activity_heatmap)(
        "dailyActivity", v.daily_activity)("pronTrend", v.pron_trend)(
        "compositeTrend", v.composite_trend)("frozenDays", v.frozen_days);
}

// raw_json and fidelity_json are handed on as strings and not parsed here, so a reader gets JSON
// text inside a JSON string.
void to_json(Json &j, const PronunciationAttemptRow &v) {
    obj(j)("id", v.id)("subtitle_id", v.subtitle_id)("video_id", v.video_id)(
        "created_at", v.created_at)("language", v.language)("reference_text", v.reference_text)(
        "audio_path", v.audio_path)("accuracy_score", v.accuracy_score)(
        "fluency_score", v.fluency_score)("completeness_score", v.completeness_score)(
        "pron_score", v.pron_score)("raw_json", v.raw_json)("fidelity_json", v.fidelity_json)(
        "composite_score", v.composite_score);
}

// word_diff_json is likewise passed on as a string.
void to_json(Json &j, const DictationAttemptRow &v) {
    obj(j)("id", v.id)("subtitle_id", v.subtitle_id)("video_id", v.video_id)(
        "created_at", v.created_at)("reference_text", v.reference_text)("typed_text", v.typed_text)(
        "accuracy_score", v.accuracy_score)("word_diff_json", v.word_diff_json);
}

} // namespace lumora::db::models
