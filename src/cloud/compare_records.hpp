#pragma once
// The result of a prosody comparison job: the service's report scoring a learner's take against
// the reference along named dimensions, its word-level findings, and its word analysis of both
// recordings. The report is passed on whole, so its output form is fixed here too.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "cloud/prosody_records.hpp"

namespace lumora::prosody_api {

struct CompareDimension {
    std::optional<double> score;
    std::int64_t n_compared = 0;
    std::int64_t n_issues = 0;
    std::optional<nlohmann::json> detail;
};

struct CompareFinding {
    std::optional<std::int64_t> word_index_ref;
    std::string word_text;
    std::string dimension;
    std::string severity;
    nlohmann::json ref_value;     // null included, kept as received
    nlohmann::json learner_value; // likewise
    std::string message_key;
    std::optional<std::string> tip;
};

struct CompareReport {
    std::string status;
    std::optional<std::string> reason;
    std::optional<double> overall;
    std::optional<double> completeness_factor;
    // Keyed by the service's dimension names; their order carries no meaning.
    std::map<std::string, CompareDimension> dimensions;
    std::vector<CompareFinding> findings;
};

struct CompareOutcome {
    CompareReport comparison;
    AnalysisResult reference;
    AnalysisResult learner;
};

// Readers with the defaults of each record; a wrong type or a missing "comparison" or "status"
// throws ParseError.
void from_wire(const nlohmann::json &j, CompareDimension &out);
void from_wire(const nlohmann::json &j, CompareFinding &out);
void from_wire(const nlohmann::json &j, CompareReport &out);
void from_wire(const nlohmann::json &j, CompareOutcome &out);

// The keys of a comparison's status reply down to the object of dimensions, where a name given
// twice is taken (the later value wins) instead of making the reply unreadable.
inline const std::vector<std::string_view> kRepeatableDimensionsPath = {"result", "comparison",
                                                                        "dimensions"};

// The output form: "completeness_factor" only when present, a dimension's "detail" only when
// present, every other key always (null when absent, and for a non-finite number).
nlohmann::ordered_json to_json(const CompareDimension &d);
nlohmann::ordered_json to_json(const CompareFinding &f);
nlohmann::ordered_json to_json(const CompareReport &r);

} // namespace lumora::prosody_api
