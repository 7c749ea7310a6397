#pragma once
// The word analysis the prosody service answers for a stretch of speech, and the two conversions
// into what is stored with a video: per-word timings with their measures, and the normalisation
// band sent back with later requests.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.hpp"

namespace lumora::prosody_api {

// Thrown when a reply does not have the expected shape; the whole reply is then unreadable.
class ParseError : public Error {
  public:
    using Error::Error;
};

struct PhonemeCandidate {
    std::string ipa;
    double confidence = 0.0;
};

struct PhonemeScore {
    std::string expected_ipa;
    double accuracy = 0.0;
    std::vector<PhonemeCandidate> candidates;
    std::optional<std::int64_t> char_start;
    std::optional<std::int64_t> char_end;
    std::optional<bool> worse_than_ref;
    std::optional<std::string> tip;
    std::optional<std::string> vs_ref;
};

struct PWord {
    std::string text;
    std::optional<double> start;
    std::optional<double> end;
    bool aligned = false;
    std::optional<double> align_score;
    // Measures of the service, kept verbatim.
    std::optional<nlohmann::json> prosody;
    std::optional<nlohmann::json> visual;
    std::optional<nlohmann::json> syllables;
    std::optional<nlohmann::json> stress_match;
    std::vector<PhonemeScore> phonemes;
    std::optional<std::string> expected_word;
    std::optional<double> align_confidence;
};

struct Segment {
    std::optional<double> start;
    std::optional<double> end;
    std::string text;
    std::vector<PWord> words;
};

struct NormBand {
    double p_low = 0.0;
    double p_high = 0.0;
};

struct Normalization {
    NormBand font_size;
    NormBand color;
};

struct AnalysisResult {
    std::vector<Segment> segments;
    std::optional<Normalization> normalization;
};

// One word as stored with a video: times on the video's time line.
struct PreparedWord {
    std::string text;
    std::optional<std::string> prosody_json;
    double start = 0.0;
    double end = 0.0;
    float confidence = 0.0f;
};

// Readers: keys not listed are skipped, a repeated key, a missing required key or a wrong type
// throws ParseError and nothing is returned.
void from_wire(const nlohmann::json &j, PhonemeCandidate &out);
void from_wire(const nlohmann::json &j, PhonemeScore &out);
void from_wire(const nlohmann::json &j, PWord &out);
void from_wire(const nlohmann::json &j, Segment &out);
void from_wire(const nlohmann::json &j, NormBand &out);
void from_wire(const nlohmann::json &j, Normalization &out);
void from_wire(const nlohmann::json &j, AnalysisResult &out);
// A whole reply body; repeated keys anywhere in it are refused.
AnalysisResult parse_analysis_result(std::string_view body);
// Strict parse of a reply body: ParseError for malformed text or a repeated key, except inside
// the one object `repeatable_at` names (see json_strict::parse_with_repeats_at).
nlohmann::json parse_reply(std::string_view body,
                           const std::vector<std::string_view> *repeatable_at = nullptr);

// Every key written, absent values and non-finite numbers as null.
nlohmann::ordered_json to_json(const PhonemeCandidate &c);
nlohmann::ordered_json to_json(const PhonemeScore &p);

std::vector<PreparedWord> flatten_segment_words(const Segment &segment, double offset_secs);
std::string norm_bounds_json(const Normalization &normalization);

namespace detail {
// Field readers of the strict records. A key with a default takes it when missing, and a JSON
// null there is a type error; an optional key is absent when missing or null.
const nlohmann::json *member(const nlohmann::json &obj, const char *key);
const nlohmann::json &object_of(const nlohmann::json &j, const char *what);
std::string def_string(const nlohmann::json &obj, const char *key);
std::optional<std::string> opt_string(const nlohmann::json &obj, const char *key);
std::optional<std::uint32_t> opt_u32(const nlohmann::json &obj, const char *key);
std::optional<double> opt_f64(const nlohmann::json &obj, const char *key);
std::optional<std::int64_t> opt_i64(const nlohmann::json &obj, const char *key);
// Any value kept as received; absent when missing or null.
std::optional<nlohmann::json> opt_any(const nlohmann::json &obj, const char *key);
// The array under `key`, or null when the key is missing.
const nlohmann::json *def_array(const nlohmann::json &obj, const char *key);
} // namespace detail

} // namespace lumora::prosody_api
