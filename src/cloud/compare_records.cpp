/*
 * Turns the JSON of a comparison job into records and writes those records out again as ordered
 * JSON. The from_wire overloads nest: an outcome reads its report, and the report reads its
 * dimensions and findings, so a ParseError thrown deep inside reaches the outermost caller.
 * Records are filled in place, which means a throw can leave one partly filled. The to_json
 * overloads follow the same nesting but start at the report, not the outcome.
 */
#include "cloud/compare_records.hpp"

#include <cmath>

namespace lumora::prosody_api {

using namespace detail;

namespace {

// A missing key counts as 0, but an explicit null is an error. The null check comes first so that
// a null cannot end up as the 0 of value_or.
std::int64_t def_i64(const nlohmann::json &obj, const char *key) {
    auto it = obj.find(key);
    if (it == obj.end())
        return 0;
    if (it->is_null())
        throw ParseError(std::string("invalid type for `") + key +
                         "`: null, expected a signed 64-bit integer");
    return opt_i64(obj, key).value_or(0);
}

// A value that may be any JSON, null included; null when missing.
nlohmann::json any_or_null(const nlohmann::json &obj, const char *key) {
    auto it = obj.find(key);
    return it == obj.end() ? nlohmann::json() : *it;
}

// An analysis under `key`; an empty one when missing.
AnalysisResult def_analysis(const nlohmann::json &obj, const char *key) {
    // Only a missing key gives the empty analysis; a null under the key still goes to from_wire
    // and is judged there.
    AnalysisResult a;
    auto it = obj.find(key);
    if (it != obj.end())
        from_wire(*it, a);
    return a;
}

// NaN and infinity have no JSON form, so they become null in the tree itself, not just when it is
// printed.
nlohmann::ordered_json real_or_null(const std::optional<double> &v) {
    return v && std::isfinite(*v) ? nlohmann::ordered_json(*v) : nlohmann::ordered_json();
}

template <typename T> nlohmann::ordered_json or_null(const std::optional<T> &v) {
    return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json();
}

} // namespace

// The score stays optional, so "not scored" differs from a score of 0, while the two counts fall
// back to 0.
void from_wire(const nlohmann::json &j, CompareDimension &out) {
    const auto &o = object_of(j, "a dimension");
    out.score = opt_f64(o, "score");
    out.n_compared = def_i64(o, "n_compared");
    out.n_issues = def_i64(o, "n_issues");
    out.detail = opt_any(o, "detail");
}

void from_wire(const nlohmann::json &j, CompareFinding &out) {
    const auto &o = object_of(j, "a finding");
    out.word_index_ref = opt_i64(o, "word_index_ref");
    out.word_text = def_string(o, "word_text");
    out.dimension = def_string(o, "dimension");
    out.severity = def_string(o, "severity");
    out.ref_value = any_or_null(o, "ref_value");
    out.learner_value = any_or_null(o, "learner_value");
    out.message_key = def_string(o, "message_key");
    out.tip = opt_string(o, "tip");
}

// Expects a fresh record: findings are appended and dimensions merged by name, so a reused one
// would keep its earlier entries.
void from_wire(const nlohmann::json &j, CompareReport &out) {
    const auto &o = object_of(j, "a comparison report");
    auto status = o.find("status");
    if (status == o.end())
        throw ParseError("missing field `status`");
    if (!status->is_string())
        throw ParseError(std::string("invalid type for `status`: ") + status->type_name() +
                         ", expected a string");
    out.status = status->get<std::string>();
    out.reason = opt_string(o, "reason");
    out.overall = opt_f64(o, "overall");
    out.completeness_factor = opt_f64(o, "completeness_factor");
    // A missing map leaves the dimensions empty, but a null or an array here throws.
    if (auto dims = o.find("dimensions"); dims != o.end()) {
        if (!dims->is_object())
            throw ParseError(std::string("invalid type for `dimensions`: ") + dims->type_name() +
                             ", expected a map");
        for (const auto &[name, value] : dims->items()) {
            CompareDimension d;
            from_wire(value, d);
            out.dimensions[name] = std::move(d);
        }
    }
    if (const auto *findings = def_array(o, "findings"))
        for (const auto &f : *findings) {
            CompareFinding finding;
            from_wire(f, finding);
            out.findings.push_back(std::move(finding));
        }
}

// Only the report is required; either analysis may be missing and is then left empty.
void from_wire(const nlohmann::json &j, CompareOutcome &out) {
    const auto &o = object_of(j, "a comparison outcome");
    auto report = o.find("comparison");
    if (report == o.end())
        throw ParseError("missing field `comparison`");
    from_wire(*report, out.comparison);
    out.reference = def_analysis(o, "reference");
    out.learner = def_analysis(o, "learner");
}

// ordered_json keeps insertion order, so the order of these assignments is the key order of the
// output.
nlohmann::ordered_json to_json(const CompareDimension &d) {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["score"] = real_or_null(d.score);
    j["n_compared"] = d.n_compared;
    j["n_issues"] = d.n_issues;
    if (d.detail)
        j["detail"] = *d.detail;
    return j;
}

nlohmann::ordered_json to_json(const CompareFinding &f) {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["word_index_ref"] = or_null(f.word_index_ref);
    j["word_text"] = f.word_text;
    j["dimension"] = f.dimension;
    j["severity"] = f.severity;
    j["ref_value"] = f.ref_value;
    j["learner_value"] = f.learner_value;
    j["message_key"] = f.message_key;
    j["tip"] = or_null(f.tip);
    return j;
}

nlohmann::ordered_json to_json(const CompareReport &r) {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["status"] = r.status;
    j["reason"] = or_null(r.reason);
    j["overall"] = real_or_null(r.overall);
    // The test is for presence, not for a usable number: an absent factor leaves the key out,
    // while a present NaN writes the key with null.
    if (r.completeness_factor)
        j["completeness_factor"] = real_or_null(r.completeness_factor);
    auto dims = nlohmann::ordered_json::object();
    // The std::map yields the names in sorted order, whatever order they arrived in; the findings
    // below keep theirs.
    for (const auto &[name, d] : r.dimensions)
        dims[name] = to_json(d);
    j["dimensions"] = std::move(dims);
    auto findings = nlohmann::ordered_json::array();
    for (const auto &f : r.findings)
        findings.push_back(to_json(f));
    j["findings"] = std::move(findings);
    return j;
}

} // namespace lumora::prosody_api
