#pragma once
// Known-word coverage of a video: each distinct lemma and part of speech of its lemma tokens is
// graded (the dictionary's easiest level, expression levels, contractions, fillers, probable
// proper nouns), the learner's mark and level put it in a bucket (known, unknown, excluded), and
// the report counts occurrences, lists the words and tallies them per CEFR band. Pure routines;
// the coverage command reads the inputs.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "words/known_words.hpp"
#include "words/nlp.hpp"

namespace lumora::vocabulary::coverage {

// Bucket codes, shared with db::known_words::OverrideState (Known 0, Unknown 1, Excluded 2).
inline constexpr std::uint8_t kKnown = 0;
inline constexpr std::uint8_t kUnknown = 1;
inline constexpr std::uint8_t kExcluded = 2;
// No mark.
inline constexpr std::uint8_t kNoOverride = 255;

// What the dictionary and the word's shape say about one word.
struct CoverageResolution {
    enum class Kind { AlwaysKnown, Excluded, Level, Unlisted };
    Kind kind = Kind::Unlisted;
    std::string level; // for Level only
    bool operator==(const CoverageResolution &) const = default;
};

using Levels = nlp::TextMap<std::vector<academic::PosLevel>>;
using Overrides = std::map<db::known_words::PairKey, db::known_words::OverrideState>;

// One graded word of a video.
struct CovToken {
    std::string lemma; // lower case
    std::string pos;   // "" for none
    std::optional<std::string> cefr;
    std::int64_t count = 0;
    std::int64_t first_start_ms = 0;
    std::uint8_t bucket = kUnknown;
};

// {"lemma", "pos", "cefr", "count", "first_start_ms"}
struct CoverageWord {
    std::string lemma;
    std::optional<std::string> pos;
    std::optional<std::string> cefr;
    std::int64_t count = 0;
    std::int64_t first_start_ms = 0;
};

// {"band", "known_types", "unknown_types"}
struct BandStat {
    std::string band;
    std::uint64_t known_types = 0;
    std::uint64_t unknown_types = 0;
};

// {"level", "total_tokens", "known_tokens", "excluded_tokens", "token_pct", "bands", "unknown",
// "known"}
struct CoverageReport {
    std::optional<std::string> level;
    std::uint64_t total_tokens = 0;
    std::uint64_t known_tokens = 0;
    std::uint64_t excluded_tokens = 0;
    double token_pct = 0;
    std::vector<BandStat> bands;
    std::vector<CoverageWord> unknown;
    std::vector<CoverageWord> known;
};

// {"lemma", "pos"}
struct ExcludedWord {
    std::string lemma;
    std::optional<std::string> pos;
};

void to_json(nlohmann::ordered_json &j, const CoverageWord &w);
void to_json(nlohmann::ordered_json &j, const BandStat &b);
void to_json(nlohmann::ordered_json &j, const CoverageReport &r);
void to_json(nlohmann::ordered_json &j, const ExcludedWord &w);

// The level in lower case when it is one of the six (any case, no trimming); none otherwise.
std::optional<std::string> normalize_level(std::string_view level);

// The word's lowest valid level as the dictionary stores it (the first among equals), or none.
std::optional<std::string> easiest_level(const Levels &levels, std::string_view word);
// One level above the hardest easiest level of the expression's words (split at spaces and
// hyphens), at most c2; none when no word has a level.
std::optional<std::string> phrase_coverage_cefr(const Levels &levels, std::string_view phrase);

CoverageResolution resolve_coverage(const Levels &levels, std::string_view lemma, bool is_phrase,
                                    std::int64_t capitals, std::int64_t count);
// The mark's bucket code for exactly (lemma, pos), else for (lemma, ""), else kNoOverride.
std::uint8_t resolve_override(const Overrides &overrides, const std::string &lemma,
                              const std::string &pos);
// The bucket and the level kept for the report, given the learner's level rank.
std::pair<std::uint8_t, std::optional<std::string>>
bucket_of(const CoverageResolution &resolution, std::uint8_t override_code, std::uint8_t rank);

CoverageWord word_row(const CovToken &token);
CoverageReport compute_coverage(const std::vector<CovToken> &tokens,
                                const std::optional<std::string> &level);

} // namespace lumora::vocabulary::coverage
