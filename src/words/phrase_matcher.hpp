#pragma once
// Multi-word dictionary entries ("look sth up", "according to") found in the lemmas of one line,
// so that an expression is met as one token. A slot word of an entry ("sb", "sth", ...) stands for
// any one word of the line. The dictionary's slot-free copies of its entries use the same token
// rules (dict_setup).
#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace lumora::vocabulary::phrase_matcher {

struct PhrasePattern {
    std::string text; // trimmed, lower case
    std::vector<std::string> tokens;
    std::string pos;
    std::string cefr;
};

struct PhraseMatch {
    std::string text;
    std::string pos;
    std::string cefr;
    std::size_t start = 0; // index of the first matched token
    std::size_t len = 0;
};

// "sb", "sth", "swh", "sb/sth" and "sth/sb".
bool is_slot_token(std::string_view token);

// One piece of an entry as a token: every trailing "…", then every trailing ".", removed, then
// lower-cased (full Unicode). May come out empty.
std::string clean_phrase_token(std::string_view piece);

// The cleaned pieces of `text` (split at runs of Unicode white space), empty ones dropped.
std::vector<std::string> tokenize_phrase(std::string_view text);

class PhraseMatcher {
  public:
    // Sorted by token count, longest first; patterns of one count keep their given order.
    explicit PhraseMatcher(std::vector<PhrasePattern> patterns);

    // The expressions in `tokens`, in text order and never overlapping: at each position the
    // longest pattern that matches (the earlier one among equals), and the scan goes on after it.
    // Patterns of fewer than two tokens never match.
    std::vector<PhraseMatch> scan(const std::vector<std::string> &tokens) const;

    const std::vector<PhrasePattern> &patterns() const { return patterns_; }

  private:
    // Positions in patterns_ of the patterns that can match (two tokens or more), by first token;
    // those that begin with a slot word apart. A scan tries only the patterns whose first token
    // can match, in pattern order, so thousands of patterns cost a lookup per position.
    std::unordered_map<std::string, std::vector<std::size_t>> by_first_;
    std::vector<std::size_t> slot_first_;
    std::vector<PhrasePattern> patterns_;
};

} // namespace lumora::vocabulary::phrase_matcher
