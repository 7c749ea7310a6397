/*
 * Grades the words of a video and sums them into a coverage report that can be written as JSON. A
 * word first gets a resolution from its shape and the dictionary levels, then bucket_of weighs
 * that against the learner's mark and level rank. The report step does no grading: it trusts the
 * bucket and level already set on each token, so the caller must run the earlier steps first.
 * Nothing here keeps state between calls.
 */
#include "words/coverage.hpp"

#include <algorithm>
#include <array>

namespace lumora::vocabulary::coverage {

namespace {

constexpr std::array<std::string_view, 13> kFillers{"uh",  "um",  "er",  "hm",  "mm",  "eh", "umm",
                                                    "uhh", "erm", "hmm", "mmm", "huh", "mhm"};
constexpr std::array<std::string_view, 7> kInformal{"gonna", "wanna", "gotta", "kinda",
                                                    "gimme", "lemme", "dunno"};
// One past the last level's index, so tallies that include this band need kNoneBand + 1 slots.
constexpr std::size_t kNoneBand = academic::kCefrLevels.size();

template <std::size_t N>
bool one_of(const std::array<std::string_view, N> &list, std::string_view w) {
    return std::find(list.begin(), list.end(), w) != list.end();
}

// The index of the level's band: 0 to 5 for a1 to c2, kNoneBand for any other text.
std::size_t band_index(std::string_view level) {
    const std::uint8_t rank = academic::cefr_rank(level);
    // Ranks start at 1 and 0 means no valid level, so b1 with rank 3 lands at index 2.
    return rank == 0 ? kNoneBand : rank - 1u;
}

std::optional<std::string> none_if_empty(const std::string &text) {
    return text.empty() ? std::nullopt : std::optional<std::string>(text);
}

} // namespace

// ordered_json keeps insertion order, so the order of these assignments is the order of the keys
// in the output.
void to_json(nlohmann::ordered_json &j, const CoverageWord &w) {
    j = nlohmann::ordered_json::object();
    j["lemma"] = w.lemma;
    // A missing value is written as null, so the key is present either way.
    j["pos"] = w.pos ? nlohmann::ordered_json(*w.pos) : nlohmann::ordered_json(nullptr);
    j["cefr"] = w.cefr ? nlohmann::ordered_json(*w.cefr) : nlohmann::ordered_json(nullptr);
    j["count"] = w.count;
    j["first_start_ms"] = w.first_start_ms;
}

void to_json(nlohmann::ordered_json &j, const BandStat &b) {
    j = nlohmann::ordered_json::object();
    j["band"] = b.band;
    j["known_types"] = b.known_types;
    j["unknown_types"] = b.unknown_types;
}

void to_json(nlohmann::ordered_json &j, const CoverageReport &r) {
    j = nlohmann::ordered_json::object();
    j["level"] = r.level ? nlohmann::ordered_json(*r.level) : nlohmann::ordered_json(nullptr);
    j["total_tokens"] = r.total_tokens;
    j["known_tokens"] = r.known_tokens;
    j["excluded_tokens"] = r.excluded_tokens;
    j["token_pct"] = r.token_pct;
    // The vectors convert through the to_json overloads of their element types, which the library
    // finds only in those types' namespace.
    j["bands"] = r.bands;
    j["unknown"] = r.unknown;
    j["known"] = r.known;
}

void to_json(nlohmann::ordered_json &j, const ExcludedWord &w) {
    j = nlohmann::ordered_json::object();
    j["lemma"] = w.lemma;
    j["pos"] = w.pos ? nlohmann::ordered_json(*w.pos) : nlohmann::ordered_json(nullptr);
}

std::optional<std::string> normalize_level(std::string_view level) {
    if (academic::cefr_rank(level) == 0)
        return std::nullopt;
    return std::string(academic::kCefrLevels[academic::cefr_rank(level) - 1u]);
}

std::optional<std::string> easiest_level(const Levels &levels, std::string_view word) {
    auto it = levels.find(word);
    if (it == levels.end())
        return std::nullopt;
    const std::string *best = nullptr;
    std::uint8_t best_rank = 0;
    for (const auto &[pos, level] : it->second) {
        const std::uint8_t rank = academic::cefr_rank(level);
        // The strict comparison keeps the first of equal ranks, and rank 0 is skipped so an
        // invalid level can't pass for the easiest.
        if (rank != 0 && (!best || rank < best_rank)) {
            best = &level;
            best_rank = rank;
        }
    }
    return best ? std::optional<std::string>(*best) : std::nullopt;
}

std::optional<std::string> phrase_coverage_cefr(const Levels &levels, std::string_view phrase) {
    std::vector<std::string> found;
    std::size_t start = 0;
    // Running one step past the end closes the last word too: "well-known fact" is cut at 4, 10
    // and 15.
    for (std::size_t i = 0; i <= phrase.size(); ++i) {
        if (i < phrase.size() && phrase[i] != ' ' && phrase[i] != '-')
            continue;
        // Two separators in a row, or one at either end, leave an empty piece that is not looked
        // up.
        if (i > start)
            if (auto level = easiest_level(levels, phrase.substr(start, i - start)))
                found.push_back(std::move(*level));
        start = i + 1;
    }
    return academic::phrase_cefr(found);
}

CoverageResolution resolve_coverage(const Levels &levels, std::string_view lemma, bool is_phrase,
                                    std::int64_t capitals, std::int64_t count) {
    using Kind = CoverageResolution::Kind;
    // A token with a digit ("1990s", "3pm", "mp3") has no level to know: it counts as neither
    // known nor unknown.
    if (std::any_of(lemma.begin(), lemma.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return {Kind::Excluded, {}};
    if (lemma.find('\'') != std::string_view::npos)
        return {Kind::AlwaysKnown, {}};
    // Tested before the dictionary, so a filler stays excluded even where the dictionary gives it
    // a level.
    if (one_of(kFillers, lemma))
        return {Kind::Excluded, {}};
    if (one_of(kInformal, lemma))
        return {Kind::AlwaysKnown, {}};
    // An expression's own entry wins over the level worked out from its words.
    if (auto level = easiest_level(levels, lemma))
        return {Kind::Level, std::move(*level)};
    if (is_phrase)
        if (auto level = phrase_coverage_cefr(levels, lemma))
            return {Kind::Level, std::move(*level)};
    // More than half capitalised, compared without division: a probable proper noun.
    if (count > 0 && capitals > count - capitals)
        return {Kind::Excluded, {}};
    // Reached with 2 capitals in 4, since 2 > 2 fails; 3 in 5 was excluded above, since 3 > 2.
    return {Kind::Unlisted, {}};
}

std::uint8_t resolve_override(const Overrides &overrides, const std::string &lemma,
                              const std::string &pos) {
    // The exact pair goes first, so a mark on one part of speech beats the lemma's general mark.
    auto it = overrides.find({lemma, pos});
    if (it == overrides.end())
        it = overrides.find({lemma, std::string()});
    if (it == overrides.end())
        return kNoOverride;
    return static_cast<std::uint8_t>(it->second);
}

std::pair<std::uint8_t, std::optional<std::string>>
bucket_of(const CoverageResolution &resolution, std::uint8_t override_code, std::uint8_t rank) {
    using Kind = CoverageResolution::Kind;
    std::optional<std::string> level;
    if (resolution.kind == Kind::Level)
        level = resolution.level;
    // A mark beats every kind of resolution, yet the level goes along so a marked word still
    // counts in its band.
    if (override_code != kNoOverride)
        return {override_code, std::move(level)};
    switch (resolution.kind) {
    case Kind::AlwaysKnown:
        return {kKnown, std::nullopt};
    case Kind::Excluded:
        return {kExcluded, std::nullopt};
    case Kind::Unlisted:
        return {kUnknown, std::nullopt};
    case Kind::Level:
        break;
    }
    const std::uint8_t word_rank = academic::cefr_rank(resolution.level);
    // For a learner at b1 (rank 3), a2 (2) is known and b2 (4) is not; with rank 0 no graded word
    // is known.
    const bool known = word_rank != 0 && word_rank <= rank;
    return {known ? kKnown : kUnknown, std::move(level)};
}

CoverageWord word_row(const CovToken &token) {
    return {token.lemma, none_if_empty(token.pos), token.cefr, token.count, token.first_start_ms};
}

CoverageReport compute_coverage(const std::vector<CovToken> &tokens,
                                const std::optional<std::string> &level) {
    CoverageReport report;
    report.level = level;
    // These count entries, one per token however often it occurs, unlike the token totals.
    std::array<std::uint64_t, kNoneBand + 1> known_band{};
    std::array<std::uint64_t, kNoneBand + 1> unknown_band{};
    for (const auto &t : tokens) {
        // A negative count would become a huge unsigned number, so it is taken as 0.
        const auto count = static_cast<std::uint64_t>(std::max<std::int64_t>(t.count, 0));
        if (t.bucket == kKnown) {
            report.known_tokens += count;
            report.total_tokens += count;
            // A known word without a level, such as a contraction, adds to the totals but is
            // neither listed nor banded; an unknown one is still listed.
            if (t.cefr) {
                report.known.push_back(word_row(t));
                ++known_band[band_index(*t.cefr)];
            }
        } else if (t.bucket == kUnknown) {
            report.unknown.push_back(word_row(t));
            report.total_tokens += count;
            if (t.cefr)
                ++unknown_band[band_index(*t.cefr)];
        } else {
            // Left out of total_tokens, so excluded words don't move the percentage.
            report.excluded_tokens += count;
        }
    }
    auto by_count = [](const CoverageWord &a, const CoverageWord &b) {
        if (a.count != b.count)
            return a.count > b.count;
        // Entries equal in count and lemma, differing in part of speech, keep their input order
        // through the stable sort.
        return a.lemma < b.lemma;
    };
    std::stable_sort(report.unknown.begin(), report.unknown.end(), by_count);
    std::stable_sort(report.known.begin(), report.known.end(), by_count);
    // Every band gets a row, even with zero counts, with "none" last.
    for (std::size_t i = 0; i <= kNoneBand; ++i)
        report.bands.push_back({std::string(i < kNoneBand ? academic::kCefrLevels[i] : "none"),
                                known_band[i], unknown_band[i]});
    // Without tokens the percentage stays 0 instead of dividing by zero; 30 known and 10 unknown
    // give 75.
    if (report.total_tokens > 0)
        report.token_pct = static_cast<double>(report.known_tokens) /
                           static_cast<double>(report.total_tokens) * 100.0;
    return report;
}

} // namespace lumora::vocabulary::coverage
