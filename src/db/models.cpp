/*
 * Turns database records into JSON by two routes. The value route appends each member to an
 * ordered object through Obj, with val choosing the JSON kind from the member's C++ type and
 * calling back into to_json for nested records and lists. The text route, for the few records that
 * have it, first measures a record and then writes it into a buffer of that size. Key names and
 * their order are part of the output, so renaming or moving a member in a list changes what the
 * reader receives.
 */
#include "db/models.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <concepts>
#include <cstdlib>
#include <cstring>

#include "base/json_record.hpp"
#include "base/json_text.hpp"

namespace lumora::db::models {

// Goes through decimal text rather than a cast: 0.9f becomes "0.9" and then the double 0.9. NaN
// and the infinities have no JSON number and become null.
Json real32(float v) {
    if (!std::isfinite(v))
        return nullptr;
    // The JSON value holds a double; the double nearest to the float's shortest decimal text
    // prints back as that same text (it has at most 9 significant digits), so the reader sees
    // 0.9, not the widened 0.8999999761581421.
    char buf[64];
    // One byte is held back for the terminator, which to_chars does not write and strtod needs.
    auto res = std::to_chars(buf, buf + sizeof buf - 1, v);
    *res.ptr = '\0';
    return std::strtod(buf, nullptr);
}

// The library would print NaN as null anyway; converting here makes the value itself null too, so
// code that inspects it agrees with the text.
Json real(double v) {
    if (!std::isfinite(v))
        return nullptr;
    return v;
}

namespace {

// Values in their JSON kinds; every optional becomes null when absent.
Json val(std::int64_t v) { return v; }
// Keeps flags as true and false; without it a bool would convert to a number.
Json val(bool v) { return v; }
Json val(const std::string &v) { return v; }
Json val(double v) { return real(v); }
// Without this overload a float would promote to double and print its widened digits.
Json val(float v) { return real32(v); }
// Unwraps and chooses again by the inner type, so an optional float still goes through real32 and
// a present but non-finite value is null as well.
template <typename T> Json val(const std::optional<T> &v) {
    if (!v)
        return nullptr;
    return val(*v);
}
// Accepts a type that has a to_json, which is how labels inside a video or cards inside statistics
// become nested objects.
template <typename T>
requires requires(Json &j, const T &t) { to_json(j, t); }
Json val(const T &record) {
    Json j;
    to_json(j, record);
    return j;
}
// An empty list gives [], not null. It stands after the other overloads because a call on a number
// or a standard type finds only those declared before it.
template <typename T> Json val(const std::vector<T> &list) {
    Json arr = Json::array();
    for (const auto &item : list)
        arr.push_back(val(item));
    return arr;
}

// Builds one object in the order the keys are put.
// Members are appended without a lookup (each record names a key once) into room made up front:
// lists of thousands of records are built member by member.
struct Obj {
    // Points into the target's own storage, so the target must not be reassigned or destroyed
    // while members are being added.
    Json::object_t &members;
    // The target is made an object first, dropping whatever it held; get_ref would throw on
    // another kind.
    explicit Obj(Json &target) : members((target = Json::object()).get_ref<Json::object_t &>()) {
        // A starting capacity, not a limit: VideoInfo has 17 members and simply makes the storage
        // grow.
        members.reserve(16);
    }
    // Nothing checks for duplicates, so a key put twice would appear twice in the output.
    // Returning the object itself allows the chained calls used below.
    template <typename T> Obj &operator()(const char *key, const T &v) {
        members.emplace_back(key, val(v));
        return *this;
    }
};
Obj obj(Json &j) { return Obj(j); }

using json_record::put;
using json_record::room;
using json_record::RoomObj;
using json_record::TextObj;

// One list of members per record that has both forms, so the two cannot drift apart.
template <typename O> void form(O &&o, const MediaLabel &v) {
    // `O` is either the value builder or one of the two text helpers; each is called with a key
    // and a value, so this list serves all of them.
    o("id", v.id)("name", v.name)("color", v.color);
}

template <typename O> void form(O &&o, const VideoInfo &v) {
    o("id", v.id)("path", v.path)("title", v.title)("created_at", v.created_at)(
        "subtitle_count", v.subtitle_count)("activated_path", v.activated_path)(
        "is_enhanced", v.is_enhanced)("duration_secs", v.duration_secs)("whisper_model",
                                                                        v.whisper_model)(
        "deleted_at", v.deleted_at)("folder_id", v.folder_id)("last_opened_at", v.last_opened_at)(
        "norvane_import_title", v.norvane_import_title)("norvane_import_at", v.norvane_import_at)(
        "norvane_import_cue_count",
        v.norvane_import_cue_count)("labels", v.labels)("media_missing", v.media_missing);
}

// A stored cue and a row being read have one form.
template <typename O, typename Cue>
requires std::same_as<Cue, Subtitle> || std::same_as<Cue, SubtitleRow>
void form(O &&o, const Cue &v) {
    // Both cue types must have all of these members under the same names; one added here has to be
    // added to both structs.
    o("id", v.id)("video_id", v.video_id)("start_time", v.start_time)("end_time", v.end_time)(
        "text", v.text)("speaker", v.speaker)("is_edited", v.is_edited)("note", v.note)(
        "marker_color", v.marker_color)("entity_id", v.entity_id)(
        "text_secondary", v.text_secondary)("highlights", v.highlights);
}

// Runs the member list against a counter instead of a buffer. The result holds only for the record
// as it is now, so the record, and any row its views point into, must stay unchanged until
// write_object has run.
template <typename T> std::size_t object_room(const T &record) {
    RoomObj r;
    form(r, record);
    return r.n;
}

// Does no bounds check of its own here; the caller provides the room that object_room measured for
// the same record.
template <typename T> char *write_object(char *d, const T &record) {
    TextObj o{d};
    form(o, record);
    return o.close();
}

} // namespace

void sort_by_count(std::vector<VocabEntry> &entries) {
    // Counts 3, 5, 3 become 5, 3, 3 with the two threes in their former order. The comparison must
    // stay strict, since sorting requires that equal entries compare false both ways.
    std::stable_sort(entries.begin(), entries.end(),
                     [](const VocabEntry &a, const VocabEntry &b) { return a.count > b.count; });
}

// The temporary builder lives until the end of the statement, and the members it added stay in
// `j`.
void to_json(Json &j, const MediaLabel &v) { form(obj(j), v); }
std::size_t json_room(const MediaLabel &v) { return object_room(v); }
char *write_json(char *out, const MediaLabel &v) { return write_object(out, v); }

void to_json(Json &j, const VideoInfo &v) { form(obj(j), v); }
std::size_t json_room(const VideoInfo &v) { return object_room(v); }
char *write_json(char *out, const VideoInfo &v) { return write_object(out, v); }

// This record has only the value form, so its members are listed here directly instead of in a
// shared form.
void to_json(Json &j, const LabelInfo &v) {
    obj(j)("id", v.id)("name", v.name)("color", v.color)("created_at", v.created_at)("video_count",
                                                                                     v.video_count);
}

void to_json(Json &j, const FolderInfo &v) {
    obj(j)("id", v.id)("name", v.name)("color", v.color)("sort_order", v.sort_order)(
        "created_at", v.created_at)("video_count", v.video_count);
}

void to_json(Json &j, const RelinkCandidate &v) {
    obj(j)("video_id", v.video_id)("title", v.title)("old_path", v.old_path);
}

void to_json(Json &j, const DeletionImpact &v) {
    obj(j)("subtitle_count", v.subtitle_count)("vocab_card_count", v.vocab_card_count)(
        "vocab_cards_with_audio", v.vocab_cards_with_audio)("review_log_count", v.review_log_count)(
        "note_embedding_count", v.note_embedding_count)("total_disk_bytes", v.total_disk_bytes)(
        "has_media_file", v.has_media_file)("is_already_media_deleted", v.is_already_media_deleted);
}

void to_json(Json &j, const Subtitle &v) { form(obj(j), v); }
std::size_t json_room(const Subtitle &v) { return object_room(v); }
char *write_json(char *out, const Subtitle &v) { return write_object(out, v); }
// A row view has the text form only; it gets no to_json, so it cannot be put into a Json value
// this way.
std::size_t json_room(const SubtitleRow &v) { return object_room(v); }
char *write_json(char *out, const SubtitleRow &v) { return write_object(out, v); }

// Times are whole milliseconds here but fractional seconds in Subtitle, under the same keys. The
// confidence is a float and takes the short decimal form.
void to_json(Json &j, const Word &v) {
    obj(j)("id", v.id)("video_id", v.video_id)("start_time", v.start_time)("end_time", v.end_time)(
        "text", v.text)("speaker", v.speaker)("confidence", v.confidence)("prosody_json",
                                                                          v.prosody_json);
}

// cues_json is a string member, so it goes out as a quoted JSON string, not a nested array; the
// reader has to parse it a second time.
void to_json(Json &j, const SubtitleTrack &v) {
    obj(j)("id", v.id)("video_id", v.video_id)("name", v.name)("source", v.source)("lang", v.lang)(
        "cues_json", v.cues_json)("position", v.position)("created_at", v.created_at)("is_second",
                                                                                      v.is_second);
}

void to_json(Json &j, const Speaker &v) {
    obj(j)("id", v.id)("name", v.name)("role", v.role)("hue", v.hue)("image", v.image)(
        "description", v.description)("tags", v.tags)("media_count", v.media_count)(
        "created_at", v.created_at)("updated_at", v.updated_at)("pinned_at", v.pinned_at);
}

void to_json(Json &j, const Entity &v) {
    obj(j)("id", v.id)("speaker_id", v.speaker_id)("video_id", v.video_id)("name", v.name)(
        "role", v.role)("hue", v.hue)("image", v.image)("description", v.description)("tags",
                                                                                      v.tags);
}

void to_json(Json &j, const SpeakerMediaSummary &v) {
    obj(j)("video_id", v.video_id)("video_title", v.video_title)("video_path", v.video_path)(
        "video_activated_path", v.video_activated_path)("entity_id", v.entity_id)("subtitle_count",
                                                                                  v.subtitle_count)(
        "total_duration_secs", v.total_duration_secs)("first_subtitle", v.first_subtitle);
}

void to_json(Json &j, const DayStat &v) { obj(j)("day", v.day)("count", v.count); }
// A non-finite value becomes null while its day stays in the list, so a reader of a trend must
// accept null.
void to_json(Json &j, const DayValue &v) { obj(j)("day", v.day)("value", v.value); }
void to_json(Json &j, const HistBin &v) { obj(j)("x", v.x)("count", v.count); }

void to_json(Json &j, const RatingCounts &v) {
    obj(j)("again", v.again)("hard", v.hard)("good", v.good)("easy", v.easy);
}

// Uses a named builder because two members are conditional. Each is tested at its own place in the
// order: with a pos and no kind, the object ends in "occurrences", "pos", "is_phrase".
void to_json(Json &j, const VocabEntry &v) {
    Obj o(j);
    o("text", v.text)("count", v.count)("first_start_time", v.first_start_time)(
        "avg_confidence", v.avg_confidence)("occurrences", v.occurrences);
    // The dereference matters together with the test: passing the optional itself would put the
    // key with null instead of leaving it out.
    if (v.pos)
        o("pos", *v.pos);
    o("is_phrase", v.is_phrase);
    if (v.kind)
        o("kind", *v.kind);
}

// The keys are camelCase here and in the other card, statistics and dashboard records, unlike the
// snake_case of the library records; the reader sees both styles.
void to_json(Json &j, const StatRecentCard &v) {
    obj(j)("cardId", v.card_id)("targetWord", v.target_word)("mediaTitle", v.media_title)(
        "learningState", v.learning_state)("intervalDays", v.interval_days)(
        "difficulty", v.difficulty)("stability", v.stability)("dueAtMs", v.due_at_ms)("createdAt",
                                                                                      v.created_at);
}

// An absent video gives a null "videoId", but "startMs" is still a number, 0 by default, so it
// says nothing about whether a video exists.
void to_json(Json &j, const SentenceStatCard &v) {
    obj(j)("cardId", v.card_id)("text", v.text)("cardKind", v.card_kind)(
        "mediaTitle", v.media_title)("learningState", v.learning_state)(
        "intervalDays", v.interval_days)("difficulty", v.difficulty)("stability", v.stability)(
        "dueAtMs", v.due_at_ms)("createdAt", v.created_at)("videoId", v.video_id)("startMs",
                                                                                  v.start_ms);
}

void to_json(Json &j, const VocaStatData &v) {
    obj(j)("total", v.total)("newCount", v.new_count)("learningCount", v.learning_count)(
        "relearningCount", v.relearning_count)("youngCount", v.young_count)(
        "matureCount", v.mature_count)("dueNow", v.due_now)("todayReviewed", v.today_reviewed)(
        "dailyReviews", v.daily_reviews)("dailyAdded", v.daily_added)("heatmap", v.heatmap)(
        "intervalHistogram", v.interval_histogram)("difficultyHistogram", v.difficulty_histogram)(
        "stabilityHistogram", v.stability_histogram)("recentCards", v.recent_cards);
}

// Shares most keys with VocaStatData but adds "suspendedCount" and "ratingCounts"; the latter is a
// nested object with one count per rating, not a list.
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

// The two averages are null when absent, which keeps "no score" apart from a real average of 0.
// The heatmap and daily activity carry integer counts, the trends carry reals, and the frozen days
// are plain strings.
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

// Each score is an optional float: 87.3f goes out as 87.3 and an absent one as null. raw_json and
// fidelity_json are sent as strings, not as nested values.
void to_json(Json &j, const PronunciationAttemptRow &v) {
    obj(j)("id", v.id)("subtitle_id", v.subtitle_id)("video_id", v.video_id)(
        "created_at", v.created_at)("language", v.language)("reference_text", v.reference_text)(
        "audio_path", v.audio_path)("accuracy_score", v.accuracy_score)(
        "fluency_score", v.fluency_score)("completeness_score", v.completeness_score)(
        "pron_score", v.pron_score)("raw_json", v.raw_json)("fidelity_json", v.fidelity_json)(
        "composite_score", v.composite_score);
}

// The score is not optional here, so null can only mean a non-finite number; a score that was
// never set reads as 0.
void to_json(Json &j, const DictationAttemptRow &v) {
    obj(j)("id", v.id)("subtitle_id", v.subtitle_id)("video_id", v.video_id)(
        "created_at", v.created_at)("reference_text", v.reference_text)("typed_text", v.typed_text)(
        "accuracy_score", v.accuracy_score)("word_diff_json", v.word_diff_json);
}

} // namespace lumora::db::models
