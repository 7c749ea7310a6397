#pragma once
// The tally of dictation errors per word over stored attempts: how often the learner missed a
// reference word, wrote it wrongly, or wrote a word that was not there. Pure; never fails.
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "progress/records.hpp"

namespace lumora::dictation_words {

struct WordErrorCounts {
    std::uint32_t missing = 0;
    std::uint32_t wrong = 0;
    std::uint32_t extra = 0;
    bool operator==(const WordErrorCounts &) const = default;
};

// Words lower-cased (full Unicode mapping), otherwise as stored. Only each attempt's
// "word_diff_json" is read; one that does not parse, or has no "tokens" array, adds nothing.
std::unordered_map<std::string, WordErrorCounts>
count_word_errors(const std::vector<db::models::DictationAttemptRow> &attempts);

} // namespace lumora::dictation_words
