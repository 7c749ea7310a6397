#pragma once
// Regular expressions in the common Perl-like syntax, on PCRE2 in UTF and UCP mode: "\s", "\w"
// and case-insensitive matching know Unicode (a no-break space is white space). A compiled
// pattern is read-only, so one may be shared between threads.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

struct pcre2_real_code_8;
struct pcre2_real_match_context_8;

namespace lumora::pcre {

class Regex {
  public:
    // Throws lumora::Error "Bad pattern {pattern}: {reason}" (a fault of the program, not of
    // input).
    explicit Regex(std::string_view pattern);
    ~Regex();
    Regex(const Regex &) = delete;
    Regex &operator=(const Regex &) = delete;

    struct Match {
        // Byte offsets of the whole match and of each group; an unset group is absent.
        std::size_t start = 0;
        std::size_t end = 0;
        std::vector<std::optional<std::pair<std::size_t, std::size_t>>> groups;
        std::string_view group(std::string_view subject, std::size_t n) const;
    };

    // The first match at or after byte `from`; none without one. Invalid UTF-8 never matches.
    std::optional<Match> find(std::string_view subject, std::size_t from = 0) const;
    bool is_match(std::string_view subject) const { return find(subject).has_value(); }
    // Every match, left to right without overlap, replaced by `replacement`, in which "$1" (or
    // "${1}") stands for a group. Text with invalid UTF-8 is first made valid (U+FFFD).
    std::string replace_all(std::string_view subject, std::string_view replacement) const;

  private:
    pcre2_real_code_8 *code_ = nullptr;
};

// A search whose time grows linearly with the subject, for patterns run over outside text of any
// length. It never backtracks over the subject: PCRE2's DFA matcher runs a form of the pattern led
// by "[\s\S]*?" and anchored, so every start position is followed in one pass. That form
// differs from the pattern in one way only: a repeated class ("[^:]+") is wrapped in a group,
// since the DFA matcher keeps a count per repeated class and would otherwise follow one copy per
// start. The DFA matcher reports no groups; find() reads them with the backtracking matcher, under
// a match limit, from the span the DFA found alone. Short subjects (up to 4 KB) first go to the
// backtracking matcher (JIT) under the match limit, which is much quicker on ordinary text; when
// it reaches the limit, the DFA matcher answers.
class LinearRegex {
  public:
    // Throws lumora::Error "Bad pattern {pattern}: {reason}" when the pattern itself does not
    // compile.
    explicit LinearRegex(std::string_view pattern);
    ~LinearRegex();
    LinearRegex(const LinearRegex &) = delete;
    LinearRegex &operator=(const LinearRegex &) = delete;

    // Whether the pattern matches anywhere in the subject (or after byte `from`); linear time.
    // The subject must be valid UTF-8; invalid text never matches.
    bool search(std::string_view subject, std::size_t from = 0) const;
    // The leftmost match at or after byte `from`, as the backtracking matcher would find it at
    // that start, with its groups; none without one. The span is found by the DFA matcher; a
    // match whose groups cannot be read within the match limit comes back without groups.
    std::optional<Regex::Match> find(std::string_view subject, std::size_t from = 0) const;

  private:
    pcre2_real_code_8 *plain_ = nullptr; // the pattern unchanged, for reading groups
    pcre2_real_code_8 *scan_ = nullptr;  // "[\s\S]*?(?:{dfa form})", run anchored
    pcre2_real_code_8 *dfa_ = nullptr;   // the DFA form alone, run unanchored for a span
    pcre2_real_match_context_8 *limits_ = nullptr;
};

// The pattern with every repeated class ("[...]+", "[...]+?") wrapped in "(?:...)", which means
// the same and lets the DFA matcher merge its states (exposed for tests).
std::string dfa_form(std::string_view pattern);

} // namespace lumora::pcre
