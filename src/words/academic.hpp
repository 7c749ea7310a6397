#pragma once
// The six CEFR levels and the small pure routines every grading path shares: the order and weight
// of a level, the weight of a part of speech, the level of a rare word from its frequency, the
// level of a multi-word expression and the choice among a word's dictionary senses. A level is
// read after lower-casing, so "B2" and "b2" are one level; any other text is no level.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace lumora::vocabulary::academic {

// The levels as the system writes them, in rank order (rank = index + 1).
inline constexpr std::array<std::string_view, 6> kCefrLevels{"a1", "a2", "b1", "b2", "c1", "c2"};

// The parts of speech that count as a verb when a verb is asked for.
inline constexpr std::array<std::string_view, 4> kVerbFamily{"verb", "auxiliary verb", "modal verb",
                                                             "linking verb"};

// 1 for "a1" up to 6 for "c2", after lower-casing; 0 for anything else.
std::uint8_t cefr_rank(std::string_view level);
// 0.0, 0.2, 0.45, 0.7, 0.9, 1.0 for a1 to c2; 0.0 for no level.
float cefr_weight(std::string_view level);
// 1.0 for noun, verb, adjective and phrase, 0.85 for adverb, 0.0 otherwise (after lower-casing).
float pos_weight(std::string_view pos);
// cefr_weight(level) * pos_weight(pos).
float academic_score(std::string_view level, std::string_view pos);

// "c2" for 2.5 <= z < 3.5, "c1" for 3.5 <= z <= 4.5, none otherwise (NaN included): only rare
// words are graded by frequency.
std::optional<std::string_view> zipf_to_cefr(float zipf);
// The next level up (c2 stays c2); any other text comes back lower-cased.
std::string bump_cefr(std::string_view level);
// One level above the hardest word's (the last of equal rank wins), at most c2; none for an
// empty list or one without any level.
std::optional<std::string> phrase_cefr(const std::vector<std::string> &levels);

using PosLevel = std::pair<std::string, std::string>; // (part of speech, level)
// The sense to grade a word by among its dictionary rows: the first row of the asked part of
// speech ("verb" takes the whole verb family; exact texts otherwise), else the only row, else the
// first verb, noun, adjective or adverb row in that order, else the first row.
std::optional<PosLevel> resolve_cefr(std::span<const PosLevel> rows,
                                     const std::optional<std::string> &pos);

} // namespace lumora::vocabulary::academic
