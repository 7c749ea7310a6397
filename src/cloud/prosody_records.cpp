/*
 * Reads service replies strictly into records and writes parts of those records back as JSON.
 * parse_reply turns text into a JSON tree, then the from_wire overloads descend from the analysis
 * through segments and words to phonemes, using the small field readers in detail; the first
 * mismatch throws and ends the whole read. The second half goes the other way, turning phoneme
 * scores, timed words and normalisation bands into what is stored or sent.
 */
#include "cloud/prosody_records.hpp"

#include <cmath>
#include <limits>

#include "base/json_strict.hpp"

namespace lumora::prosody_api {

namespace detail {

// Returned rather than thrown, so the throw stays visible at the call site. A string under start
// gives the reason "string, expected a number".
static ParseError type_error(const char *key, const nlohmann::json &v, const char *expected) {
    return ParseError(std::string("invalid type for `") + key + "`: " + v.type_name() +
                      ", expected " + expected);
}

// A null pointer means the key is missing; a key holding JSON null still gives a pointer. The
// defaulted and required readers build on this difference, the optional ones on member, which
// erases it. The pointer refers into obj and lives no longer than it.
static const nlohmann::json *find(const nlohmann::json &obj, const char *key) {
    auto it = obj.find(key);
    return it == obj.end() ? nullptr : &*it;
}

const nlohmann::json *member(const nlohmann::json &obj, const char *key) {
    const auto *m = find(obj, key);
    return m && !m->is_null() ? m : nullptr;
}

const nlohmann::json &object_of(const nlohmann::json &j, const char *what) {
    if (!j.is_object())
        throw ParseError(std::string("invalid type: ") + j.type_name() + ", expected " + what);
    return j;
}

// Checks presence only: a key holding null passes and is refused by the type check that follows.
static const nlohmann::json &required(const nlohmann::json &obj, const char *key) {
    const auto *m = find(obj, key);
    if (!m)
        throw ParseError(std::string("missing field `") + key + "`");
    return *m;
}

static std::string string_of(const nlohmann::json &v, const char *key) {
    if (!v.is_string())
        throw type_error(key, v, "a string");
    return v.get<std::string>();
}

static double f64_of(const nlohmann::json &v, const char *key) {
    if (!v.is_number())
        throw type_error(key, v, "a number");
    return v.get<double>();
}

static bool bool_of(const nlohmann::json &v, const char *key) {
    if (!v.is_boolean())
        throw type_error(key, v, "a boolean");
    return v.get<bool>();
}

std::string def_string(const nlohmann::json &obj, const char *key) {
    const auto *m = find(obj, key);
    return m ? string_of(*m, key) : std::string();
}

std::optional<std::string> opt_string(const nlohmann::json &obj, const char *key) {
    const auto *m = member(obj, key);
    if (!m)
        return std::nullopt;
    return string_of(*m, key);
}

std::optional<std::uint32_t> opt_u32(const nlohmann::json &obj, const char *key) {
    const auto *m = member(obj, key);
    if (!m)
        return std::nullopt;
    // The parser stores non-negative whole numbers as unsigned, so this test refuses -1 and 2.0.
    // The range is checked on 64 bits before narrowing: 4294967295 passes, and 4294967296 throws
    // instead of wrapping to 0.
    if (m->is_number_unsigned() && m->get<std::uint64_t>() <= 0xFFFFFFFFull)
        return static_cast<std::uint32_t>(m->get<std::uint64_t>());
    throw type_error(key, *m, "an unsigned 32-bit integer");
}

std::optional<double> opt_f64(const nlohmann::json &obj, const char *key) {
    const auto *m = member(obj, key);
    if (!m)
        return std::nullopt;
    return f64_of(*m, key);
}

static double def_f64(const nlohmann::json &obj, const char *key, double fallback) {
    const auto *m = find(obj, key);
    return m ? f64_of(*m, key) : fallback;
}

std::optional<std::int64_t> opt_i64(const nlohmann::json &obj, const char *key) {
    const auto *m = member(obj, key);
    if (!m)
        return std::nullopt;
    // is_number_integer is also true for unsigned values, and one above INT64_MAX would not fit
    // the conversion. Hence 9223372036854775807 passes and 9223372036854775808 throws.
    if (m->is_number_integer() &&
        (!m->is_number_unsigned() ||
         m->get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX)))
        return m->get<std::int64_t>();
    throw type_error(key, *m, "a signed 64-bit integer");
}

static std::optional<bool> opt_bool(const nlohmann::json &obj, const char *key) {
    const auto *m = member(obj, key);
    if (!m)
        return std::nullopt;
    return bool_of(*m, key);
}

std::optional<nlohmann::json> opt_any(const nlohmann::json &obj, const char *key) {
    const auto *m = member(obj, key);
    return m ? std::optional<nlohmann::json>(*m) : std::nullopt;
}

const nlohmann::json *def_array(const nlohmann::json &obj, const char *key) {
    const auto *m = find(obj, key);
    if (m && !m->is_array())
        throw type_error(key, *m, "an array");
    return m;
}

// Reads a list element by element through the from_wire overload for T. A missing key and an empty
// array both give an empty vector, while one bad element throws and discards the whole list.
template <typename T>
static std::vector<T> def_records(const nlohmann::json &obj, const char *key) {
    std::vector<T> out;
    if (const auto *arr = def_array(obj, key)) {
        out.reserve(arr->size());
        for (const auto &item : *arr) {
            T value;
            from_wire(item, value);
            out.push_back(std::move(value));
        }
    }
    return out;
}

} // namespace detail

using namespace detail;

void from_wire(const nlohmann::json &j, PhonemeCandidate &out) {
    const auto &o = object_of(j, "a phoneme candidate");
    out.ipa = string_of(required(o, "ipa"), "ipa");
    out.confidence = def_f64(o, "confidence", 0.0);
}

void from_wire(const nlohmann::json &j, PhonemeScore &out) {
    const auto &o = object_of(j, "a phoneme score");
    out.expected_ipa = def_string(o, "expected_ipa");
    out.accuracy = def_f64(o, "accuracy", 0.0);
    out.candidates = def_records<PhonemeCandidate>(o, "candidates");
    out.char_start = opt_i64(o, "char_start");
    out.char_end = opt_i64(o, "char_end");
    out.worse_than_ref = opt_bool(o, "worse_than_ref");
    out.tip = opt_string(o, "tip");
    out.vs_ref = opt_string(o, "vs_ref");
}

void from_wire(const nlohmann::json &j, PWord &out) {
    const auto &o = object_of(j, "a word");
    out.text = def_string(o, "text");
    out.start = opt_f64(o, "start");
    out.end = opt_f64(o, "end");
    // A missing key means false, but null is a type error, which opt_bool would let through.
    const auto *aligned = find(o, "aligned");
    out.aligned = aligned ? bool_of(*aligned, "aligned") : false;
    out.align_score = opt_f64(o, "align_score");
    // These four are copied without a look at their shape, so later code can assume nothing about
    // what they hold.
    out.prosody = opt_any(o, "prosody");
    out.visual = opt_any(o, "visual");
    out.syllables = opt_any(o, "syllables");
    out.stress_match = opt_any(o, "stress_match");
    out.phonemes = def_records<PhonemeScore>(o, "phonemes");
    out.expected_word = opt_string(o, "expected_word");
    out.align_confidence = opt_f64(o, "align_confidence");
}

void from_wire(const nlohmann::json &j, Segment &out) {
    const auto &o = object_of(j, "a segment");
    out.start = opt_f64(o, "start");
    out.end = opt_f64(o, "end");
    out.text = def_string(o, "text");
    out.words = def_records<PWord>(o, "words");
}

void from_wire(const nlohmann::json &j, NormBand &out) {
    const auto &o = object_of(j, "a normalisation band");
    out.p_low = f64_of(required(o, "p_low"), "p_low");
    out.p_high = f64_of(required(o, "p_high"), "p_high");
}

void from_wire(const nlohmann::json &j, Normalization &out) {
    const auto &o = object_of(j, "a normalisation");
    from_wire(required(o, "font_size"), out.font_size);
    from_wire(required(o, "color"), out.color);
}

void from_wire(const nlohmann::json &j, AnalysisResult &out) {
    const auto &o = object_of(j, "an analysis");
    out.segments = def_records<Segment>(o, "segments");
    // Read into a local first, so out gets both bands or neither. When the key is missing or null,
    // out.normalization is not touched, so an old value would survive in a reused record.
    if (const auto *n = member(o, "normalization")) {
        Normalization norm;
        from_wire(*n, norm);
        out.normalization = norm;
    }
}

// Folds the parser's exceptions into ParseError, so callers have one type to catch for an
// unreadable body. Repeated-key and depth messages pass unchanged; other JSON errors get a prefix
// saying that decoding failed.
nlohmann::json parse_reply(std::string_view body,
                           const std::vector<std::string_view> *repeatable_at) {
    try {
        return repeatable_at ? json_strict::parse_with_repeats_at(body, *repeatable_at)
                             : json_strict::parse(body);
    } catch (const json_strict::DuplicateKey &e) {
        throw ParseError(e.what());
    } catch (const json_strict::TooDeep &e) {
        throw ParseError(e.what());
    } catch (const nlohmann::json::exception &e) {
        throw ParseError(std::string("error decoding response body: ") + e.what());
    }
}

AnalysisResult parse_analysis_result(std::string_view body) {
    AnalysisResult r;
    from_wire(parse_reply(body), r);
    return r;
}

// ---- writing ---------------------------------------------------------------------------------

static nlohmann::ordered_json number_or_null(double v) {
    return std::isfinite(v) ? nlohmann::ordered_json(v) : nlohmann::ordered_json();
}

template <typename T> static nlohmann::ordered_json or_null(const std::optional<T> &v) {
    return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json();
}

nlohmann::ordered_json to_json(const PhonemeCandidate &c) {
    // ordered_json keeps keys in the order they are first assigned, so moving the lines below
    // changes the written text.
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["ipa"] = c.ipa;
    j["confidence"] = number_or_null(c.confidence);
    return j;
}

nlohmann::ordered_json to_json(const PhonemeScore &p) {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["expected_ipa"] = p.expected_ipa;
    j["accuracy"] = number_or_null(p.accuracy);
    auto candidates = nlohmann::ordered_json::array();
    for (const auto &c : p.candidates)
        candidates.push_back(to_json(c));
    j["candidates"] = std::move(candidates);
    j["char_start"] = or_null(p.char_start);
    j["char_end"] = or_null(p.char_end);
    j["worse_than_ref"] = or_null(p.worse_than_ref);
    j["tip"] = or_null(p.tip);
    j["vs_ref"] = or_null(p.vs_ref);
    return j;
}

// ---- conversions -----------------------------------------------------------------------------

std::vector<PreparedWord> flatten_segment_words(const Segment &segment, double offset_secs) {
    // Words without both times are dropped, so the result can be shorter than segment.words and
    // its indices need not match. With an offset of 30.0, a word from 1.25 to 1.5 is stored as
    // 31.25 to 31.5.
    std::vector<PreparedWord> out;
    for (const auto &w : segment.words) {
        if (!w.start || !w.end)
            continue;
        PreparedWord p;
        p.text = w.text;
        // Only prosody or visual triggers the measures: a word with nothing but syllables or
        // stress_match gets no prosody_json. Once built, the object has all four keys, with null
        // for each absent measure.
        if (w.prosody || w.visual) {
            // nlohmann::json keeps keys sorted, which is the stored order.
            nlohmann::json measures = nlohmann::json::object();
            measures["prosody"] = w.prosody.value_or(nullptr);
            measures["stress_match"] = w.stress_match.value_or(nullptr);
            measures["syllables"] = w.syllables.value_or(nullptr);
            measures["visual"] = w.visual.value_or(nullptr);
            try {
                p.prosody_json = measures.dump();
            } catch (const nlohmann::json::exception &) {
                // Text that is not valid UTF-8 cannot be stored as JSON; the word keeps its times.
            }
        }
        p.start = offset_secs + *w.start;
        p.end = offset_secs + *w.end;
        // A missing score is stored as 0, which can no longer be told from a real score of 0.
        p.confidence = w.align_score ? static_cast<float>(*w.align_score) : 0.0f;
        out.push_back(std::move(p));
    }
    return out;
}

// Names change on the way out: font_size becomes the energy pair and color the pitch pair. With
// font_size 0.1 to 0.9 and color 2 to 5, energy_p_high is 0.9 and pitch_p_low is 2.0. Plain json
// sorts its keys, so the order of the assignments does not affect the text.
std::string norm_bounds_json(const Normalization &n) {
    auto num = [](double v) { return std::isfinite(v) ? nlohmann::json(v) : nlohmann::json(); };
    nlohmann::json j = nlohmann::json::object();
    j["energy_p_high"] = num(n.font_size.p_high);
    j["energy_p_low"] = num(n.font_size.p_low);
    j["pitch_p_high"] = num(n.color.p_high);
    j["pitch_p_low"] = num(n.color.p_low);
    return j.dump();
}

} // namespace lumora::prosody_api
