#pragma once
// The per-word fidelity view of a comparison: how the learner's words follow the reference's
// pitch contour, normalised pitch and energy, and whether the learner stressed the syllable that
// carries the stress. Built from the service's aligned words; never fails, missing or ill-typed
// measures simply give absent values, empty lists or false flags.
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "cloud/prosody_records.hpp"

namespace lumora::fidelity {

struct FidelitySyllable {
    std::string text;
    std::optional<float> prominence;
    bool is_target = false;
    bool is_realized = false;
};

// The form written out; the same fields.
using ComparisonSyllable = FidelitySyllable;

struct FidelityWord {
    std::string text;
    std::vector<float> contour;
    std::vector<FidelitySyllable> syllables;
    std::optional<float> energy_norm;
    std::optional<float> pitch_norm;
    double start_ms = 0.0;
    double end_ms = 0.0;

    // None when the word lacks a start or an end.
    static std::optional<FidelityWord> from_prosody_word(const prosody_api::PWord &word);
};

struct Measures {
    std::vector<float> contour;
    std::vector<FidelitySyllable> syllables;
    std::optional<float> energy_norm;
    std::optional<float> pitch_norm;
};
// The measures of a word's "visual" and "syllables" values (null where absent).
Measures measures_from_blob(const nlohmann::json &visual, const nlohmann::json &syllables);

struct ComparisonWord {
    std::string text;
    double start_ms = 0.0;
    double end_ms = 0.0;
    std::vector<float> contour;
    std::optional<float> pitch_norm;
    std::optional<float> energy_norm;
    std::vector<ComparisonSyllable> syllables;
    std::optional<bool> stress_match;

    static ComparisonWord from_word(const FidelityWord &word);
};

// Whether the realised stress falls on the target syllable: the first syllable marked realised,
// else the most prominent one (the later of equals); none with fewer than two syllables, without
// any realised or prominent syllable, or without a target.
std::optional<bool> stress_match(const std::vector<FidelitySyllable> &syllables);

struct FidelityResult {
    bool available = false;
    std::vector<ComparisonWord> reference_words;
    std::vector<ComparisonWord> user_words;

    static FidelityResult from_words(const std::vector<FidelityWord> &reference,
                                     const std::vector<FidelityWord> &user);
};

// Every key written, in the record's order; absent values and non-finite numbers as null.
void to_json(nlohmann::ordered_json &j, const ComparisonSyllable &s);
void to_json(nlohmann::ordered_json &j, const ComparisonWord &w);
void to_json(nlohmann::ordered_json &j, const FidelityResult &r);

} // namespace lumora::fidelity
