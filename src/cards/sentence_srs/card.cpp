/*
 * Converts sentence-card records to JSON and reads the stored segments back. Cues and study cards
 * each have a single member list, a form function, which is run with different receivers to build
 * a tree, count the room needed or write text directly; this keeps the outputs on the same keys
 * and order. The command replies are built as trees only. On the way to the interface, a stored
 * card passes through SentenceStudyCard::from, which decodes its segments text, and is then
 * serialized.
 */
#include "cards/sentence_srs/card.hpp"

#include <utility>

#include "base/json_record.hpp"
#include "base/json_strict.hpp"
#include "db/record_json.hpp"

namespace lumora::sentence_srs {
namespace {

using Json = nlohmann::ordered_json;

template <typename T> Json opt(const std::optional<T> &v) { return v ? Json(*v) : Json(nullptr); }
// Floats go through real32 here just as in val(float), so scores take the same form in replies and
// in cards.
Json opt_real32(const std::optional<float> &v) {
    return v ? db::models::real32(*v) : Json(nullptr);
}

// Members appended in the order written, whatever their names.
class Object {
  public:
    // Whatever j held before is discarded. Only a reference is kept, so j must outlive this
    // object, while copies of the object still write to the same tree.
    explicit Object(Json &j) : j_(j) { j_ = Json::object(); }
    Object &operator()(const char *key, Json value) {
        // The object of ordered_json is a vector of pairs underneath, and emplace_back skips the
        // search for an existing key. A key given twice would therefore appear twice, so each list
        // must name a key once.
        j_.get_ref<Json::object_t &>().emplace_back(key, std::move(value));
        return *this;
    }

  private:
    Json &j_;
};
Object object(Json &j) { return Object(j); }

// The value form of a member, for the one member list both forms share.
Json val(std::int64_t v) { return v; }
Json val(std::uint32_t v) { return v; }
Json val(const std::string &v) { return v; }
Json val(float v) { return db::models::real32(v); }
// Converts through the segment's own to_json, so a cue inside a list has the same keys as a cue
// alone.
Json val(const SubtitleSegment &v) { return v; }
// Declared ahead because the optional overload below calls it for an optional list such as
// segments; without this, that call would not find it.
template <typename T> Json val(const std::vector<T> &list);
template <typename T> Json val(const std::optional<T> &v) { return v ? val(*v) : Json(nullptr); }
template <typename T> Json val(const std::vector<T> &list) {
    // Starting from array() makes an empty list come out as [] and not as null.
    Json arr = Json::array();
    for (const auto &item : list)
        arr.push_back(val(item));
    return arr;
}

// Gives the tree the same call shape as the room counter and the text writer, so that form can
// take any of the three.
struct TreeObj {
    Object o;
    template <typename T> TreeObj &operator()(const char *key, const T &v) {
        o(key, val(v));
        return *this;
    }
};

// The receiver decides what a member call does; this list decides only the keys and their order. A
// change here reaches the tree, the count and the text together. The forwarding reference accepts
// both a temporary and a named receiver.
template <typename O> void form(O &&o, const SubtitleSegment &s) {
    o("id", s.id)("text", s.text)("startMs", s.start_ms)("endMs", s.end_ms);
}

// A new field reaches the interface only when it is listed here and also copied in
// SentenceStudyCard::from.
template <typename O> void form(O &&o, const SentenceStudyCard &c) {
    o("cardId", c.card_id)("videoId", c.video_id)("mediaTitle", c.media_title)(
        "subtitleId", c.subtitle_id)("text", c.text)("startMs", c.start_ms)("endMs", c.end_ms)(
        "source", c.source)("lastScore", c.last_score)("learningState", c.learning_state)(
        "currentStepIndex", c.current_step_index)("dueAtMs", c.due_at_ms)(
        "clipAudioPath", c.clip_audio_path)("clipImagePath", c.clip_image_path)("status", c.status)(
        "segments", c.segments)("contextAudioPath", c.context_audio_path)(
        "contextText", c.context_text)("deckId", c.deck_id)("deckName", c.deck_name)(
        "note", c.note)("tags", c.tags)("intervalDays", c.interval_days)("lastReviewMs",
                                                                         c.last_review_ms)(
        "suspendedAt", c.suspended_at)("createdAt", c.created_at)("cardKind", c.card_kind);
}

template <typename T> std::size_t object_room(const T &record) {
    json_record::RoomObj r;
    form(r, record);
    return r.n;
}

// No buffer size is passed, so the memory at d must already have the room that object_room counts
// for the same, unchanged record.
template <typename T> char *write_object(char *d, const T &record) {
    json_record::TextObj o{d};
    form(o, record);
    return o.close();
}

// Uses find because operator[] on a const object is undefined for a missing key. The pointer
// refers into o and is good only while o lives.
const nlohmann::json *member(const nlohmann::json &o, const char *key) {
    auto it = o.find(key);
    return it == o.end() ? nullptr : &*it;
}

} // namespace

std::string segments_to_json(const std::vector<SubtitleSegment> &segments) {
    // One cue gives [{"id":7,"text":"Hi","startMs":1000,"endMs":2000}]. dump throws if a text is
    // not valid UTF-8.
    return val(segments).dump();
}

std::optional<std::vector<SubtitleSegment>> segments_from_json(std::string_view text) {
    nlohmann::json v;
    try {
        v = json_strict::parse(text);
    } catch (const std::exception &) {
        return std::nullopt;
    }
    // Valid JSON of another shape, such as null or {}, is refused here, while [] passes and gives
    // a present but empty list.
    if (!v.is_array())
        return std::nullopt;
    std::vector<SubtitleSegment> out;
    out.reserve(v.size());
    for (const auto &e : v) {
        if (!e.is_object())
            return std::nullopt;
        const auto *id = member(e, "id");
        const auto *t = member(e, "text");
        const auto *start = member(e, "startMs");
        const auto *end = member(e, "endMs");
        // The null checks come first, so no missing member is dereferenced. Times must be JSON
        // integers: 1000 passes, 1000.0 does not. One bad element rejects the whole list, so a
        // caller never gets part of a selection.
        if (!id || !t || !start || !end || !id->is_number_integer() || !t->is_string() ||
            !start->is_number_integer() || !end->is_number_integer())
            return std::nullopt;
        out.push_back({id->get<std::int64_t>(), t->get<std::string>(), start->get<std::int64_t>(),
                       end->get<std::int64_t>()});
    }
    return out;
}

// Takes the card by value and moves its strings out, so a caller that passes an rvalue avoids
// copying them.
SentenceStudyCard SentenceStudyCard::from(SentenceCard c) {
    SentenceStudyCard s;
    s.card_id = std::move(c.card_id);
    s.video_id = c.video_id;
    s.media_title = std::move(c.media_title);
    s.subtitle_id = c.subtitle_id;
    s.text = std::move(c.text);
    s.start_ms = c.start_ms;
    s.end_ms = c.end_ms;
    s.source = std::move(c.source);
    s.last_score = c.last_score;
    s.learning_state = std::move(c.learning_state);
    s.current_step_index = c.current_step_index;
    s.due_at_ms = c.due_at_ms;
    s.clip_audio_path = std::move(c.clip_audio_path);
    s.clip_image_path = std::move(c.clip_image_path);
    s.status = std::move(c.status);
    // Unreadable text comes back as none instead of an exception, so it costs the card its
    // segments and not the whole conversion.
    if (c.segments_json)
        s.segments = segments_from_json(*c.segments_json);
    s.context_audio_path = std::move(c.context_audio_path);
    s.context_text = std::move(c.context_text);
    s.deck_id = std::move(c.deck_id);
    s.deck_name = std::move(c.deck_name);
    s.note = std::move(c.note);
    s.tags = std::move(c.tags);
    s.interval_days = c.interval_days;
    s.last_review_ms = c.last_review_ms;
    s.suspended_at = c.suspended_at;
    s.created_at = c.created_at;
    s.card_kind = std::move(c.card_kind);
    return s;
}

void to_json(Json &j, const SubtitleSegment &s) { form(TreeObj{object(j)}, s); }
std::size_t json_room(const SubtitleSegment &s) { return object_room(s); }
char *write_json(char *out, const SubtitleSegment &s) { return write_object(out, s); }

void to_json(Json &j, const SentenceStudyCard &c) { form(TreeObj{object(j)}, c); }
std::size_t json_room(const SentenceStudyCard &c) { return object_room(c); }
char *write_json(char *out, const SentenceStudyCard &c) { return write_object(out, c); }

void to_json(Json &j, const DictationCheckResult &r) {
    Json tokens = Json::array();
    for (const auto &t : r.tokens)
        tokens.push_back(t);
    object(j)("accuracyScore", db::models::real32(r.accuracy_score))("tokens", std::move(tokens))(
        "suggestedRating", r.suggested_rating);
}

// A missing score keeps its key with null. rawJson goes out as one escaped string, not as a nested
// object.
void to_json(Json &j, const SentenceAssessResult &r) {
    object(j)("pronScore", opt_real32(r.pron_score))("accuracyScore", opt_real32(r.accuracy_score))(
        "fluencyScore", opt_real32(r.fluency_score))("completenessScore",
                                                     opt_real32(r.completeness_score))(
        "prosodyScore", opt_real32(r.prosody_score))("status", r.status)(
        "suggestedRating", r.suggested_rating)("rawJson", opt(r.raw_json));
}

// The missing score is settled before the value is read. The first bound reached wins: 89.9 is
// "Good" and 74.9 is "Hard". These bounds differ from dictation_rating, where 90 is only "Good".
std::string_view assess_suggested_rating(std::optional<float> pron_score) {
    if (!pron_score)
        return "Good";
    if (*pron_score >= 90.0f)
        return "Easy";
    if (*pron_score >= 75.0f)
        return "Good";
    if (*pron_score >= 60.0f)
        return "Hard";
    return "Again";
}

// The cards use the study form, through their own to_json. The audio path may be null, but the
// context text is a plain string and is at least "".
void to_json(Json &j, const MaterializeResult &r) {
    Json cards = Json::array();
    for (const auto &c : r.cards)
        cards.push_back(c);
    object(j)("cards", std::move(cards))("contextAudioPath",
                                         opt(r.context_audio_path))("contextText", r.context_text);
}

} // namespace lumora::sentence_srs
