#pragma once
// Regular expressions in the common Perl-like syntax, on PCRE2 in UTF and UCP mode: "\s", "\w"
// and case-insensitive matching know Unicode (a no-break space is white space). A compiled
// pattern is read-only, so one may be shared between threads.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

struct pcre2_real_code_8;
struct pcre2_real_match_context_8;
struct pcre2_real_match_data_8;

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
// a match limit, from the span the DFA found alone.
//
// The DFA matcher is slow per character, so the backtracking matcher (JIT) goes first, over
// windows of the subject: up to 4 KB past the start at first, the window cut short at its end in
// PCRE2's hard partial mode. A complete match there is the one the whole subject gives, since
// every path tried before it ended inside the window; no match means none starts in the window;
// a path that reaches the cut ("partial") doubles the window from that path's start. A window
// past 64 KB, or a start that reaches the match limit, hands the rest to the DFA matcher, so
// adversarial text costs what the DFA pass costs and ordinary text the JIT's speed.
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
    // Calls `each` with every match, left to right without overlap (the next search starts at the
    // end of the last match, or one character on after an empty one). The subject is checked as
    // UTF-8 once, not per match; invalid text never matches.
    void for_each_match(std::string_view subject,
                        const std::function<void(const Regex::Match &)> &each) const;
    // The literal texts every match contains (see required_literals).
    const std::vector<std::vector<std::string>> &required() const { return required_; }

  private:
    enum class Jit { Found, None, Unsure };
    // The windowed JIT search from `from`, the subject known to be valid UTF-8. Unsure leaves in
    // `from` the first start not yet ruled out.
    Jit jit_find(std::string_view subject, std::size_t &from, Regex::Match *found,
                 pcre2_real_match_data_8 *md) const;
    bool search_valid(std::string_view subject, std::size_t from) const;
    std::optional<Regex::Match> find_valid(std::string_view subject, std::size_t from,
                                           pcre2_real_match_data_8 *window) const;

    std::vector<std::vector<std::string>> required_;
    pcre2_real_code_8 *plain_ = nullptr; // the pattern unchanged, for reading groups
    pcre2_real_code_8 *scan_ = nullptr;  // "[\s\S]*?(?:{dfa form})", run anchored
    pcre2_real_code_8 *dfa_ = nullptr;   // the DFA form alone, run unanchored for a span
    pcre2_real_match_context_8 *limits_ = nullptr;
};

// Literal texts that every match of the pattern contains, as a list of choices: each choice is a
// list of texts of which at least one occurs in any matched text, and every choice holds. The
// texts are in the case fold of fold_case and are to be looked for in the folded subject, which
// makes them a necessary condition whatever the pattern's case rules. A pattern that gives none
// (or uses syntax this reading does not know) gives an empty list: nothing can be ruled out.
std::vector<std::vector<std::string>> required_literals(std::string_view pattern);

// The text with ASCII letters in lower case and the two other characters that match an ASCII
// letter ignoring case (U+017F long s, U+212A Kelvin sign) replaced by that letter; other bytes
// unchanged.
std::string fold_case(std::string_view text);

// One pass over a text for the required literals of several patterns at once (an Aho-Corasick
// automaton over the folded text), so a pattern whose literals do not all occur is not searched.
class LiteralPrefilter {
  public:
    explicit LiteralPrefilter(const std::vector<const LinearRegex *> &patterns);
    // For each pattern, in the order given, false when its match is impossible in the text; a
    // pattern without required literals is always true.
    std::vector<bool> candidates(std::string_view text) const;

  private:
    // Per pattern: its choices, each a list of literal numbers.
    std::vector<std::vector<std::vector<std::uint32_t>>> needs_;
    std::vector<std::uint32_t> next_;       // 256 transitions per state
    std::vector<std::int32_t> output_;      // per state: a literal ending here, or -1
    std::vector<std::int32_t> output_link_; // per state: the next state on its suffix chain with
                                            // an output, or -1
    std::vector<std::int32_t> report_;      // per state: itself when it has an output, else its
                                            // output link
    std::size_t literal_count_ = 0;
};

// The pattern with every repeated class ("[...]+", "[...]+?") wrapped in "(?:...)", which means
// the same and lets the DFA matcher merge its states (exposed for tests).
std::string dfa_form(std::string_view pattern);

} // namespace lumora::pcre
