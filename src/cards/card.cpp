/*
 * Turns stored cards into the records and JSON handed to readers, and reads and writes the text of
 * a cached answer. A VocabCard becomes a StudyCard through study_of(); that record is written
 * either as a JSON value by write_study() or straight as text by study_text_form(), and a member
 * changed in one must be changed in the other. In the opposite direction llm_answer_from_text()
 * throws on text of the wrong shape, while usable_answer() turns such failures into none. The
 * remaining functions make card ids and convert times and notes.
 */
#include "cards/card.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <limits>
#include <type_traits>
#include <utility>

#include <fmt/format.h>

#include "base/error.hpp"
#include "base/json_record.hpp"
#include "base/json_strict.hpp"
#include "base/json_text.hpp"
#include "base/utf8.hpp"
#include "db/database.hpp"

namespace lumora::vocabulary::card {
namespace {

using Json = nlohmann::ordered_json;

// Lets Members choose at compile time how to write a value; the caller strips references and const
// first, or an lvalue optional would not match.
template <typename T> struct IsOptional : std::false_type {};
template <typename T> struct IsOptional<std::optional<T>> : std::true_type {};

// Appends members without a lookup: each key is written once, and lists of thousands of cards
// are built member by member. Values given as rvalues are moved in, not copied.
class Members {
  public:
    // Whatever `j` held is discarded. m_ refers to the object inside `j`, so `j` must outlive this
    // writer and must not be reassigned while members are being added.
    explicit Members(Json &j) : m_((j = Json::object()).get_ref<Json::object_t &>()) {
        // Room for the longest record, the 21 members of write_list_item(), so the member list
        // does not reallocate while it grows.
        m_.reserve(21);
    }
    template <typename T> Members &operator()(const char *key, T &&value) {
        // An empty optional still writes its key, with null, so the set of keys is the same for
        // every card.
        if constexpr (IsOptional<std::remove_cvref_t<T>>::value) {
            if (value)
                m_.emplace_back(key, Json(*std::forward<T>(value)));
            else
                m_.emplace_back(key, Json(nullptr));
        } else {
            m_.emplace_back(key, Json(std::forward<T>(value)));
        }
        return *this;
    }

  private:
    Json::object_t &m_;
};

Members members(Json &j) { return Members(j); }

template <typename List> Json readings(List &&list) {
    Json arr = Json::array();
    auto &items = arr.get_ref<Json::array_t &>();
    items.reserve(list.size());
    for (auto &r : list)
        items.emplace_back(r);
    return arr;
}

// The result is unsigned, so a stored negative must become 0 first: -1 would otherwise wrap to
// 18446744073709551615.
std::uint64_t span_end(std::int64_t v) {
    return static_cast<std::uint64_t>(std::max<std::int64_t>(v, 0));
}

} // namespace

namespace {

// One body serves both to_study_card() forms. For a const card std::move() yields a const rvalue,
// which the strings can only copy, so the card stays whole; for an rvalue card the same lines take
// its contents.
template <typename V> StudyCard study_of(V &&card) {
    auto &&c = std::forward<V>(card);
    StudyCard s;
    s.card_id = std::move(c.card_id);
    s.media_title = std::move(c.media_title);
    s.subtitle_text = std::move(c.sentence);
    s.target_word = std::move(c.target_word);
    s.surface_form = std::move(c.surface_form);
    s.target_start = span_end(c.target_start);
    s.target_end = span_end(c.target_end);
    s.learning_state = std::move(c.learning_state);
    s.current_step_index = c.current_step_index;
    s.due_at_ms = c.due_at_ms;
    s.generated_sentence = std::move(c.generated_sentence);
    s.audio_path = std::move(c.audio_path);
    s.media_path = std::move(c.media_file);
    s.media_kind = std::move(c.media_kind);
    s.ipa_us = std::move(c.ipa_us);
    s.ipa_uk = std::move(c.ipa_uk);
    // Only the presence of a recording goes into the record, not its file. These two fields are
    // not moved from above, so the test still sees the stored state.
    s.has_audio_us = c.audio_us_file.has_value();
    s.has_audio_uk = c.audio_uk_file.has_value();
    s.grammar = grammar::parse_stored(c.grammar);
    s.card_type_id = std::move(c.card_type_id);
    return s;
}

} // namespace

StudyCard VocabCard::to_study_card() const & { return study_of(*this); }
StudyCard VocabCard::to_study_card() && { return study_of(std::move(*this)); }

// One writer for both forms of a record: fields of an rvalue record are moved into the value.
template <typename C> void write_study(Json &j, C &&c) {
    auto &&f = std::forward<C>(c);
    members(j)("cardId", std::move(f.card_id))("mediaTitle", std::move(f.media_title))(
        "subtitleText", std::move(f.subtitle_text))("targetWord", std::move(f.target_word))(
        "surfaceForm", std::move(f.surface_form))("targetSpan",
                                                  Json::array({f.target_start, f.target_end}))(
        "learningState", std::move(f.learning_state))("currentStepIndex", f.current_step_index)(
        "dueAtMs", f.due_at_ms)("generatedSentence", std::move(f.generated_sentence))(
        "audioPath", std::move(f.audio_path))("mediaPath", std::move(f.media_path))(
        "mediaKind", std::move(f.media_kind))("ipaUs", std::move(f.ipa_us))(
        "ipaUk", std::move(f.ipa_uk))("hasAudioUs", f.has_audio_us)("hasAudioUk", f.has_audio_uk)(
        "grammar", readings(f.grammar))("cardTypeId", std::move(f.card_type_id));
}

namespace {

// The study form straight as text, for long due lists; the same members in the same order as
// write_study above.
struct TargetSpan {
    std::uint64_t start = 0;
    std::uint64_t end = 0;
};
// Two integers plus 3 characters for the brackets and the comma; it must stay in step with what
// write_json() below puts out.
std::size_t json_room(const TargetSpan &) { return 2 * json_text::kIntegerRoom + 3; }
char *write_json(char *d, const TargetSpan &s) {
    *d++ = '[';
    d = json_record::put(d, s.start);
    *d++ = ',';
    d = json_record::put(d, s.end);
    *d++ = ']';
    return d;
}

// Runs once with RoomObj to add up the room and once with TextObj to write, so a member added here
// enters both passes. The order follows write_study(), and a difference would give the two forms
// of a card different text.
template <typename O> void study_text_form(O &&o, const StudyCard &f) {
    o("cardId", f.card_id)("mediaTitle", f.media_title)("subtitleText", f.subtitle_text)(
        "targetWord", f.target_word)("surfaceForm", f.surface_form)(
        "targetSpan", TargetSpan{f.target_start, f.target_end})("learningState", f.learning_state)(
        "currentStepIndex", f.current_step_index)("dueAtMs", f.due_at_ms)("generatedSentence",
                                                                          f.generated_sentence)(
        "audioPath", f.audio_path)("mediaPath", f.media_path)("mediaKind", f.media_kind)(
        "ipaUs", f.ipa_us)("ipaUk", f.ipa_uk)("hasAudioUs", f.has_audio_us)(
        "hasAudioUk", f.has_audio_uk)("grammar", f.grammar)("cardTypeId", f.card_type_id);
}

} // namespace

// The buffer passed to write_json() needs at least this much room, and the card must not change
// between the two calls.
std::size_t json_room(const StudyCard &c) {
    json_record::RoomObj r;
    study_text_form(r, c);
    return r.n;
}

char *write_json(char *out, const StudyCard &c) {
    json_record::TextObj o{out};
    study_text_form(o, c);
    return o.close();
}

// Works as write_study() does: a const item is copied from, an rvalue item gives up its fields and
// should not be read afterwards.
template <typename C> void write_list_item(Json &j, C &&c) {
    auto &&f = std::forward<C>(c);
    members(j)("cardId", std::move(f.card_id))("targetWord", std::move(f.target_word))(
        "sentence", std::move(f.sentence))("generatedSentence", std::move(f.generated_sentence))(
        "userNote", std::move(f.user_note))("intervalDays", f.interval_days)(
        "lastReviewMs", f.last_review_ms)("createdAt", f.created_at)("hasAudio", f.has_audio)(
        "deckId", std::move(f.deck_id))("deckName", std::move(f.deck_name))(
        "tags", std::move(f.tags))("mediaPath", std::move(f.media_path))(
        "mediaKind", std::move(f.media_kind))("ipaUs", std::move(f.ipa_us))(
        "ipaUk", std::move(f.ipa_uk))("hasAudioUs", f.has_audio_us)("hasAudioUk", f.has_audio_uk)(
        "grammar", readings(f.grammar))("cardTypeId", std::move(f.card_type_id))("suspendedAt",
                                                                                 f.suspended_at);
}

// The JSON library finds these overloads by argument-dependent lookup and forwards the value's
// category, so building a Json from std::move(card) picks the moving form.
void to_json(Json &j, const StudyCard &c) { write_study(j, c); }
void to_json(Json &j, StudyCard &&c) { write_study(j, std::move(c)); }
void to_json(Json &j, const CardListItem &c) { write_list_item(j, c); }
void to_json(Json &j, CardListItem &&c) { write_list_item(j, std::move(c)); }

// ---- the cached answer ---------------------------------------------------------------------

namespace {

// The order must match the VerdictKind enumerators, because an index here is cast to the
// enumeration when reading and back when writing.
constexpr std::array<std::string_view, 3> kVerdictNames = {"Correct", "Partial", "Incorrect"};

[[noreturn]] void bad(const std::string &what) { throw Error(what); }

std::string text_of(const nlohmann::json &v, const char *key) {
    if (!v.is_string())
        bad(fmt::format("invalid type for `{}`, expected a string", key));
    return v.get<std::string>();
}

std::vector<std::string> texts_of(const nlohmann::json &v, const char *key) {
    if (!v.is_array())
        bad(fmt::format("invalid type for `{}`, expected a sequence", key));
    std::vector<std::string> out;
    // An element that is not a string fails the whole list, and the message names the list's key
    // rather than the position.
    for (const auto &item : v)
        out.push_back(text_of(item, key));
    return out;
}

// Accepts "Partial" or {"Partial": null}. Any other shape leaves `name` empty, which matches no
// variant and ends in the error; bad() does not return, so no value is needed after it.
VerdictKind verdict_kind_of(const nlohmann::json &v) {
    std::string name;
    if (v.is_string())
        name = v.get<std::string>();
    else if (v.is_object() && v.size() == 1 && v.begin().value().is_null())
        name = v.begin().key(); // the one-key object form of an enumeration value
    for (std::size_t i = 0; i < kVerdictNames.size(); ++i)
        if (name == kVerdictNames[i])
            return static_cast<VerdictKind>(i);
    bad("unknown variant for `judgment`, expected one of `Correct`, `Partial`, `Incorrect`");
}

// The value under `key`, matched exactly; none when absent. The strict parser has already refused
// a key given twice.
const nlohmann::json *member(const nlohmann::json &obj, const char *key) {
    // The pointer leads into `obj` and lasts only as long as it does. A key whose value is null
    // gives a pointer to that null, not nullptr, so callers can tell the two apart.
    auto it = obj.find(key);
    return it == obj.end() ? nullptr : &*it;
}

const nlohmann::json &required(const nlohmann::json *v, const char *key) {
    // Tests presence only; a null value passes here and is refused by the type check that follows
    // in the callers.
    if (!v)
        bad(fmt::format("missing field `{}`", key));
    return *v;
}

// Null means no verdict. The array form is positional and needs all three elements, with null for
// a missing correction; the object form may also leave that key out.
std::optional<Verdict> verdict_of(const nlohmann::json &v) {
    if (v.is_null())
        return std::nullopt;
    Verdict out;
    if (v.is_array()) {
        if (v.size() != 3)
            bad("invalid length for `verdict`, expected 3 elements");
        out.judgment = verdict_kind_of(v[0]);
        out.rationale = text_of(v[1], "rationale");
        if (!v[2].is_null())
            out.suggested_correction = text_of(v[2], "suggestedCorrection");
        return out;
    }
    if (!v.is_object())
        bad("invalid type for `verdict`, expected an object");
    out.judgment = verdict_kind_of(required(member(v, "judgment"), "judgment"));
    out.rationale = text_of(required(member(v, "rationale"), "rationale"), "rationale");
    if (auto *s = member(v, "suggestedCorrection"); s && !s->is_null())
        out.suggested_correction = text_of(*s, "suggestedCorrection");
    return out;
}

} // namespace

void to_json(Json &j, const LlmAnswer &a) {
    // Stays null when there is no verdict, so the key is written either way and verdict_of() reads
    // it back as none.
    Json verdict = nullptr;
    if (a.verdict)
        members(verdict)("judgment", kVerdictNames[static_cast<std::size_t>(a.verdict->judgment)])(
            "rationale", a.verdict->rationale)("suggestedCorrection",
                                               a.verdict->suggested_correction);
    members(j)("definition", a.definition)("contextualMeaning", a.contextual_meaning)(
        "exampleSentences", a.example_sentences)("categories", a.categories)(
        "verdict", std::move(verdict))("spokenAnswer", a.spoken_answer);
}

std::string to_text(const LlmAnswer &a) {
    Json j;
    to_json(j, a);
    return json_text::dump(j);
}

// Takes an object, or an array whose six elements stand in the order to_json() writes the members.
// Unknown keys of an object are ignored; wrong types, missing required fields and wrong lengths
// throw.
LlmAnswer llm_answer_from_text(std::string_view text) {
    const auto v = json_strict::parse(text);
    LlmAnswer a;
    if (v.is_array()) {
        if (v.size() != 6)
            bad("invalid length, expected an answer with 6 elements");
        a.definition = text_of(v[0], "definition");
        a.contextual_meaning = text_of(v[1], "contextualMeaning");
        a.example_sentences = texts_of(v[2], "exampleSentences");
        a.categories = texts_of(v[3], "categories");
        a.verdict = verdict_of(v[4]);
        a.spoken_answer = text_of(v[5], "spokenAnswer");
        return a;
    }
    if (!v.is_object())
        bad("invalid type, expected an answer object");
    a.definition = text_of(required(member(v, "definition"), "definition"), "definition");
    a.contextual_meaning =
        text_of(required(member(v, "contextualMeaning"), "contextualMeaning"), "contextualMeaning");
    a.example_sentences =
        texts_of(required(member(v, "exampleSentences"), "exampleSentences"), "exampleSentences");
    // A missing key leaves the list as LlmAnswer starts it, but an explicit null is refused by
    // texts_of(). The verdict below accepts both absence and null.
    if (auto *c = member(v, "categories"))
        a.categories = texts_of(*c, "categories");
    if (auto *verdict = member(v, "verdict"))
        a.verdict = verdict_of(*verdict);
    a.spoken_answer = text_of(required(member(v, "spokenAnswer"), "spokenAnswer"), "spokenAnswer");
    return a;
}

// Nothing stored, unreadable text and a blank definition all give none, so the caller has one case
// to handle.
std::optional<LlmAnswer> usable_answer(const std::optional<std::string> &stored) {
    if (!stored)
        return std::nullopt;
    try {
        auto answer = llm_answer_from_text(*stored);
        // lossy() comes first because trim() expects valid UTF-8; the answer itself is returned
        // unchanged.
        if (utf8::trim(utf8::lossy(answer.definition)).empty())
            return std::nullopt;
        return answer;
    } catch (const std::exception &) {
        return std::nullopt;
    }
}

// ---- ids, clock, notes ---------------------------------------------------------------------

std::string gen_card_id() {
    // One counter for every thread: two threads reading the same nanosecond must still differ,
    // or the insert that ignores duplicates would drop a card without a word.
    static std::atomic<std::uint32_t> counter{0};
    // Relaxed order is enough: the increment is atomic, so each thread gets its own number, and no
    // other memory depends on it.
    const std::uint32_t n = counter.fetch_add(1, std::memory_order_relaxed);
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
    // Time 255 ns with counter 1 gives "vc_00000000000000ff0001". Four digits are a minimum, not a
    // limit: counter 65536 prints as "10000" and makes the id one character longer. A clock before
    // 1970 counts as 0.
    return fmt::format("vc_{:016x}{:04x}",
                       static_cast<std::uint64_t>(std::max<std::int64_t>(ns, 0)), n);
}

std::int64_t now_ms() { return db::chrono_now_ms(); }

std::int64_t cue_ms(double seconds) {
    // Cuts toward zero, so 1.2345 seconds gives 1234 and -1.2345 gives -1234. NaN must be caught
    // before the range tests, because every comparison with it is false and it would reach the
    // cast.
    const double ms = std::trunc(seconds * 1000.0);
    if (std::isnan(ms))
        return 0;
    // 2^63 is exact in a double; everything below it converts.
    if (ms >= 9'223'372'036'854'775'808.0)
        return std::numeric_limits<std::int64_t>::max();
    // -2^63 itself fits in the result, hence < here against >= above. Without both bounds the cast
    // of an out-of-range double would be undefined.
    if (ms < -9'223'372'036'854'775'808.0)
        return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(ms);
}

// Blankness is judged on a trimmed copy, but a kept note comes back exactly as given, with its
// outer spaces.
std::optional<std::string> note_or_none(const std::optional<std::string> &note) {
    if (!note || utf8::trim(utf8::lossy(*note)).empty())
        return std::nullopt;
    return note;
}

} // namespace lumora::vocabulary::card
