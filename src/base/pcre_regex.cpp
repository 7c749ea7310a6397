/*
 * Matches PCRE2 patterns on UTF-8 text and finds the literals a pattern cannot match without, so
 * that many patterns can be ruled out in one pass. Regex uses the backtracking matcher alone.
 * LinearRegex first tries plain_ in small windows under a match limit; where that cannot decide,
 * scan_ tells whether a match lies ahead, dfa_ finds its span and plain_ reads the groups. Its
 * constructor also stores what required_literals finds, from which LiteralPrefilter builds one
 * automaton. The public searches of LinearRegex check the UTF-8 once, as its inner runs switch
 * PCRE2's own check off.
 */
#include "base/pcre_regex.hpp"

// Must come before pcre2.h: it makes the plain pcre2_ names stand for the 8-bit library, whose
// units are the bytes of UTF-8.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <set>
#include <vector>

#include "base/error.hpp"
#include "base/utf8.hpp"

namespace lumora::pcre {
namespace {

std::string error_text(int code) {
    PCRE2_UCHAR buffer[256];
    pcre2_get_error_message(code, buffer, sizeof buffer);
    return reinterpret_cast<const char *>(buffer);
}

// Owns the match data for one pattern. Its size comes from the pattern, with a pair for the whole
// match and one for each group, so a successful pcre2_match returns a positive count and never the
// 0 that means too few pairs.
struct MatchData {
    pcre2_match_data *p;
    explicit MatchData(const pcre2_code *code)
        : p(pcre2_match_data_create_from_pattern(code, nullptr)) {
        if (!p)
            throw std::bad_alloc();
    }
    ~MatchData() { pcre2_match_data_free(p); }
};

// The whole match and the groups of a successful match (`rc` > 0) in `md`.
Regex::Match match_of(pcre2_match_data *md, int rc) {
    const PCRE2_SIZE *ov = pcre2_get_ovector_pointer(md);
    Regex::Match m;
    m.start = ov[0];
    m.end = ov[1];
    // `rc` is one more than the highest group that took part, so later groups get no entry. With
    // "(a)|(b)", the text "a" gives rc 2 and the entries 0 and 1; the text "b" gives rc 3 with
    // group 1 unset. Entry 0 is the whole match.
    for (int i = 0; i < rc; ++i) {
        if (ov[2 * i] == PCRE2_UNSET)
            m.groups.emplace_back(std::nullopt);
        else
            m.groups.emplace_back(std::make_pair(ov[2 * i], ov[2 * i + 1]));
    }
    return m;
}

} // namespace

Regex::Regex(std::string_view pattern) {
    int code = 0;
    PCRE2_SIZE offset = 0;
    // PCRE2_UCP makes \w, \d and \b go by Unicode properties and not by ASCII alone.
    code_ = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                          PCRE2_UTF | PCRE2_UCP, &code, &offset, nullptr);
    if (!code_)
        throw Error("Bad pattern " + std::string(pattern) + ": " + error_text(code));
}

Regex::~Regex() { pcre2_code_free(code_); }

std::string_view Regex::Match::group(std::string_view subject, std::size_t n) const {
    // A group that is unset, or past the recorded ones, reads as empty text, just like a group
    // that matched nothing. `subject` must be the text the match was made on, since a match holds
    // offsets only.
    if (n >= groups.size() || !groups[n])
        return {};
    return subject.substr(groups[n]->first, groups[n]->second - groups[n]->first);
}

std::optional<Regex::Match> Regex::find(std::string_view subject, std::size_t from) const {
    if (from > subject.size())
        return std::nullopt;
    MatchData md(code_);
    const int rc = pcre2_match(code_, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(),
                               from, 0, md.p, nullptr);
    // Errors end here too: a subject that is not valid UTF-8 makes pcre2_match return a negative
    // code, which counts as no match.
    if (rc <= 0)
        return std::nullopt;
    return match_of(md.p, rc);
}

std::string Regex::replace_all(std::string_view subject, std::string_view replacement) const {
    // PCRE2 would refuse invalid UTF-8 and the replacement would throw, so such a subject goes
    // through utf8::lossy first and the result is built from that text.
    const std::string valid = utf8::is_valid(subject) ? std::string(subject) : utf8::lossy(subject);
    MatchData md(code_);
    // A first guess at the room needed, half as much again plus 64: a subject of 100 bytes gets
    // 214.
    std::string out(valid.size() + valid.size() / 2 + 64, '\0');
    for (int attempt = 0; attempt < 2; ++attempt) {
        PCRE2_SIZE length = out.size();
        // `replacement` follows PCRE2's syntax, where $1 is a group and $$ a dollar sign.
        // PCRE2_SUBSTITUTE_UNSET_EMPTY puts in nothing for a group that took no part, which would
        // otherwise be an error.
        const int rc = pcre2_substitute(
            code_, reinterpret_cast<PCRE2_SPTR>(valid.data()), valid.size(), 0,
            PCRE2_SUBSTITUTE_GLOBAL | PCRE2_SUBSTITUTE_OVERFLOW_LENGTH |
                PCRE2_SUBSTITUTE_UNSET_EMPTY,
            md.p, nullptr, reinterpret_cast<PCRE2_SPTR>(replacement.data()), replacement.size(),
            reinterpret_cast<PCRE2_UCHAR *>(out.data()), &length);
        if (rc >= 0) {
            // On success `length` leaves out the closing zero PCRE2 writes; when room was short it
            // includes it, so the second buffer is just large enough.
            out.resize(length);
            return out;
        }
        if (rc != PCRE2_ERROR_NOMEMORY)
            throw Error("Pattern replace: " + error_text(rc));
        // The length needed was reported; the second attempt has room for it.
        out.assign(length, '\0');
    }
    throw Error("Pattern replace: no room");
}

} // namespace lumora::pcre

namespace lumora::pcre {
namespace {

// Backtracking steps allowed when reading the groups of a span the DFA matcher found; far above
// what any sane command needs, far below a stall.
constexpr std::uint32_t kGroupMatchLimit = 200'000;
// The first window of the backtracking matcher: its worst case over so short a text is bounded
// (and cut by the match limit), and it is far quicker per character than the DFA matcher on
// ordinary text.
constexpr std::size_t kShortSubject = 4096;
// The widest window the backtracking matcher is given before the DFA matcher takes over.
constexpr std::size_t kWidestWindow = 64 * 1024;

// `shown` is the pattern as the caller wrote it, for the message, since `pattern` may be a
// rewritten form of it. The caller owns the returned code.
pcre2_code *compile_or_throw(std::string_view pattern, std::string_view shown) {
    int code = 0;
    PCRE2_SIZE offset = 0;
    pcre2_code *c = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                                  PCRE2_UTF | PCRE2_UCP, &code, &offset, nullptr);
    if (!c)
        throw Error("Bad pattern " + std::string(shown) + ": " + error_text(code));
    return c;
}

// One DFA run; the workspace grows when a pattern needs more room than the last one had.
int dfa_run(const pcre2_code *code, std::string_view subject, std::size_t from, uint32_t options,
            pcre2_match_data *md) {
    // Kept per thread, so that the growth one pattern caused serves later runs without a new
    // allocation.
    thread_local std::vector<int> workspace(4096);
    for (;;) {
        const int rc =
            pcre2_dfa_match(code, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(),
                            from, options, md, nullptr, workspace.data(), workspace.size());
        // Doubling from 4,096 entries stops at 4,194,304, after ten steps; from there the error
        // itself goes to the caller, whose tests take a negative code as no match.
        if (rc != PCRE2_ERROR_DFA_WSSIZE || workspace.size() >= (std::size_t{1} << 22))
            return rc;
        workspace.resize(workspace.size() * 2);
    }
}

} // namespace

// Rewrites each class followed by a single "+" as a group around the class, and copies everything
// else: "[^]]+x" becomes "(?:[^]])+x". The texts that can match stay the same. A possessive "++"
// is left as it stands.
std::string dfa_form(std::string_view p) {
    std::string out;
    out.reserve(p.size() + 16);
    std::size_t i = 0;
    while (i < p.size()) {
        const char c = p[i];
        if (c == '\\' && i + 1 < p.size()) {
            // An escape is copied as a pair, so that the bracket of "\[" does not open a class.
            out.append(p.substr(i, 2));
            i += 2;
            continue;
        }
        if (c != '[') {
            out.push_back(c);
            ++i;
            continue;
        }
        // A class: "]" right after "[" or "[^" is a member, escapes and "[:name:]" are skipped.
        std::size_t j = i + 1;
        if (j < p.size() && p[j] == '^')
            ++j;
        if (j < p.size() && p[j] == ']')
            ++j;
        while (j < p.size() && p[j] != ']') {
            // The escaped character is stepped over as well, or the "]" of "\]" would end the
            // class too early.
            if (p[j] == '\\' && j + 1 < p.size())
                j += 2;
            else if (p[j] == '[' && j + 1 < p.size() && p[j + 1] == ':') {
                const auto close = p.find(":]", j + 2);
                j = close == std::string_view::npos ? p.size() : close + 2;
            } else
                ++j;
        }
        // For a class that never closes, `j` is already at the end; the min keeps the cut inside
        // the pattern and the text is copied unchanged.
        const std::size_t end = std::min(j + 1, p.size());
        const std::string_view cls = p.substr(i, end - i);
        // The "+" itself is not added here: `i` stops on it and the next turn copies it behind the
        // new group.
        if (end < p.size() && p[end] == '+' && !(end + 1 < p.size() && p[end + 1] == '+')) {
            out += "(?:";
            out += cls;
            out += ")";
        } else {
            out += cls;
        }
        i = end;
    }
    return out;
}

// The original pattern is compiled first, so a bad one is reported before any rewriting.
LinearRegex::LinearRegex(std::string_view pattern) {
    plain_ = compile_or_throw(pattern, pattern);
    required_ = required_literals(pattern);
    const std::string form = dfa_form(pattern);
    try {
        dfa_ = compile_or_throw(form, pattern);
        // A lazy run of any characters in front lets one anchored DFA pass cover every start
        // position at once. The group keeps a top-level "|" of the pattern from splitting off that
        // prefix.
        scan_ = compile_or_throw("[\\s\\S]*?(?:" + form + ")", pattern);
    } catch (...) {
        // The destructor does not run for a constructor that throws, so what was compiled so far
        // is freed by hand, here and below.
        pcre2_code_free(plain_);
        pcre2_code_free(dfa_);
        throw;
    }
    // JIT is a speed-up only; without it the interpreter runs the same pattern.
    pcre2_jit_compile(plain_, PCRE2_JIT_COMPLETE | PCRE2_JIT_PARTIAL_HARD);
    limits_ = pcre2_match_context_create(nullptr);
    if (!limits_) {
        pcre2_code_free(plain_);
        pcre2_code_free(dfa_);
        pcre2_code_free(scan_);
        throw std::bad_alloc();
    }
    // Bounds the work of each pcre2_match call on plain_; past it the call returns an error, which
    // jit_find reports as Unsure.
    pcre2_set_match_limit(limits_, kGroupMatchLimit);
}

LinearRegex::~LinearRegex() {
    pcre2_code_free(plain_);
    pcre2_code_free(dfa_);
    pcre2_code_free(scan_);
    pcre2_match_context_free(limits_);
}

namespace {

// Whether a search may start at `from`: inside the subject, at a character's first byte.
bool start_fits(std::string_view subject, std::size_t from) {
    return from == subject.size() ||
           (from < subject.size() && (static_cast<unsigned char>(subject[from]) & 0xC0) != 0x80);
}

} // namespace

bool LinearRegex::search(std::string_view subject, std::size_t from) const {
    // Both tests are preconditions of the inner functions: they pass PCRE2_NO_UTF_CHECK, under
    // which PCRE2's behaviour on invalid UTF-8, or on a start inside a character, is undefined.
    if (!start_fits(subject, from) || !utf8::is_valid(subject))
        return false;
    return search_valid(subject, from);
}

std::optional<Regex::Match> LinearRegex::find(std::string_view subject, std::size_t from) const {
    if (!start_fits(subject, from) || !utf8::is_valid(subject))
        return std::nullopt;
    MatchData window(plain_);
    return find_valid(subject, from, window.p);
}

void LinearRegex::for_each_match(std::string_view subject,
                                 const std::function<void(const Regex::Match &)> &each) const {
    if (!utf8::is_valid(subject))
        return;
    // One block of match data serves all the rounds.
    MatchData window(plain_);
    std::size_t from = 0;
    while (from <= subject.size()) {
        const auto m = find_valid(subject, from, window.p);
        if (!m)
            return;
        each(*m);
        from = m->end;
        // Without this step the same empty match would be found forever. For "a*" on "aab" the
        // matches are 0-2, the empty one at 2 and, after a step over "b", the empty one at 3,
        // where the loop ends.
        if (m->end == m->start) {
            // Past an empty match by one whole character.
            if (from == subject.size())
                return;
            ++from;
            while (from < subject.size() &&
                   (static_cast<unsigned char>(subject[from]) & 0xC0) == 0x80)
                ++from;
        }
    }
}

// Looks for a match with plain_ in windows of the subject. Found and None are final. Unsure means
// the DFA matcher must go on from `from`, which has been moved past the starts already ruled out.
// `found` may be null when only the answer matters.
LinearRegex::Jit LinearRegex::jit_find(std::string_view subject, std::size_t &from,
                                       Regex::Match *found, pcre2_match_data *md) const {
    std::size_t width = kShortSubject;
    for (;;) {
        std::size_t hi = subject.size();
        if (hi - from > width) {
            hi = from + width;
            // The cut at a character's first byte, so the window is valid UTF-8 too.
            while (hi > from && (static_cast<unsigned char>(subject[hi]) & 0xC0) == 0x80)
                --hi;
        }
        const bool whole = hi == subject.size();
        // The subject's beginning is passed with an offset, not a shortened view, so look-behinds
        // and \b still see the text before `from` and the offsets count from the whole subject. In
        // a cut window PCRE2_PARTIAL_HARD reports a partial match as soon as the window's end gets
        // in the way, so a full match does not depend on the cut.
        const int rc =
            pcre2_match(plain_, reinterpret_cast<PCRE2_SPTR>(subject.data()), hi, from,
                        PCRE2_NO_UTF_CHECK | (whole ? 0 : PCRE2_PARTIAL_HARD), md, limits_);
        if (rc > 0) {
            if (found)
                *found = match_of(md, rc);
            return Jit::Found;
        }
        if (rc == PCRE2_ERROR_NOMATCH) {
            if (whole)
                return Jit::None;
            // No start in this window can match, not even with more text, so the search goes on at
            // the cut with a small window again. In 10,000 ASCII bytes without a match the starts
            // are 0, 4,096 and 8,192, and the last window is whole.
            from = hi;
            width = kShortSubject;
            continue;
        }
        if (rc != PCRE2_ERROR_PARTIAL)
            return Jit::Unsure; // the match limit: the DFA matcher decides from here
        // No start before the partial one matches; widen the window from there.
        from = std::max(from, static_cast<std::size_t>(pcre2_get_ovector_pointer(md)[0]));
        // A partial match that keeps reaching the window's end sees widths of 4,096 to 65,536,
        // five tries in all; the next doubling exceeds kWidestWindow and gives up.
        width *= 2;
        if (width > kWidestWindow)
            return Jit::Unsure;
    }
}

// Needs valid UTF-8 and a start at a character's first byte. `from` is a copy which jit_find moves
// on, so the DFA pass does not repeat the starts it settled.
bool LinearRegex::search_valid(std::string_view subject, std::size_t from) const {
    MatchData window(plain_);
    switch (jit_find(subject, from, nullptr, window.p)) {
    case Jit::Found:
        return true;
    case Jit::None:
        return false;
    case Jit::Unsure:
        break;
    }
    // Only the existence of a match counts, so the DFA run may stop at the shortest. The test is
    // >= 0 because the DFA matcher returns 0 for a match that had more ends than the match data
    // can hold.
    MatchData md(scan_);
    return dfa_run(scan_, subject, from, PCRE2_ANCHORED | PCRE2_DFA_SHORTEST | PCRE2_NO_UTF_CHECK,
                   md.p) >= 0;
}

// The same preconditions as search_valid. `window` must be match data made for plain_;
// for_each_match passes one block again and again.
std::optional<Regex::Match> LinearRegex::find_valid(std::string_view subject, std::size_t from,
                                                    pcre2_match_data *window) const {
    Regex::Match m;
    switch (jit_find(subject, from, &m, window)) {
    case Jit::Found:
        return m;
    case Jit::None:
        return std::nullopt;
    case Jit::Unsure:
        break;
    }
    // The linear check first: the unanchored run below restarts at every candidate start, which
    // costs nothing when no match lies ahead.
    {
        MatchData md(scan_);
        if (dfa_run(scan_, subject, from, PCRE2_ANCHORED | PCRE2_DFA_SHORTEST | PCRE2_NO_UTF_CHECK,
                    md.p) < 0)
            return std::nullopt;
    }
    MatchData span_md(dfa_);
    // Unanchored and without PCRE2_DFA_SHORTEST, this gives the leftmost start and, as the first
    // pair, the longest end from there.
    if (dfa_run(dfa_, subject, from, PCRE2_NO_UTF_CHECK, span_md.p) < 0)
        return std::nullopt;
    const PCRE2_SIZE *span = pcre2_get_ovector_pointer(span_md.p);
    m.start = span[0];
    m.end = span[1];
    // The backtracking matcher at the same start, seeing the subject only up to the longest end
    // (every match from that start ends there or before).
    MatchData md(plain_);
    // Needed because the DFA matcher records no groups, and its longest end need not be the one
    // backtracking prefers: for "a|ab" on "ab" the span is 0-2, but the match returned is 0-1.
    const int rc = pcre2_match(plain_, reinterpret_cast<PCRE2_SPTR>(subject.data()), m.end, m.start,
                               PCRE2_ANCHORED | PCRE2_NO_UTF_CHECK, md.p, limits_);
    // The match limit or a failure here costs only the groups: the DFA span is returned with none
    // recorded, so group() gives empty text for every number.
    if (rc <= 0)
        return m;
    // Anchored at the span's start, so the match starts there too.
    return match_of(md.p, rc);
}

} // namespace lumora::pcre

namespace lumora::pcre {
namespace {

// The reading of a pattern for its literals. Each part of the pattern gives the exact texts it
// can match, when they are few (`exact`), and the choices any of its matches meets (`required`).
struct Literals {
    // Unset when the texts are too many or not known; a set holding only "" stands for a part that
    // takes up no text.
    std::optional<std::set<std::string>> exact;
    // Each entry is a choice: a match contains at least one of its texts. The entries hold
    // together, so a match meets all of them.
    std::vector<std::set<std::string>> required;
};

// Caps the texts in a joined set, which would otherwise multiply with each alternative in a
// sequence.
constexpr std::size_t kMaxExact = 16;
// The longest text that sequence builds by joining; a longer run of characters is split into
// several choices.
constexpr std::size_t kMaxLiteral = 32;

// Syntax the reading does not follow; the pattern then gives no literals.
struct Unknown {};

// ASCII only and independent of the locale, unlike std::tolower.
char fold_ascii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

Literals exactly(std::string text) {
    Literals l;
    l.exact = std::set<std::string>{std::move(text)};
    return l;
}

// An empty text is found in every subject, so a choice that contains one rules nothing out.
bool usable(const std::set<std::string> &choice) {
    return !choice.empty() && std::none_of(choice.begin(), choice.end(),
                                           [](const std::string &t) { return t.empty(); });
}

std::size_t shortest(const std::set<std::string> &choice) {
    // Starts above the length that joining can reach; an empty choice therefore returns 33.
    std::size_t n = kMaxLiteral + 1;
    for (const auto &t : choice)
        n = std::min(n, t.size());
    return n;
}

// The most telling single choice of a part: its longest shortest text, then the fewest texts.
std::optional<std::set<std::string>> best_choice(const Literals &l) {
    std::optional<std::set<std::string>> best;
    auto consider = [&](const std::set<std::string> &c) {
        if (!usable(c))
            return;
        // The shortest text decides, as it is the easiest to meet by chance: {"http", "https"}
        // counts as 4 and loses to {"foobar"} with 6.
        if (!best || shortest(c) > shortest(*best) ||
            (shortest(c) == shortest(*best) && c.size() < best->size()))
            best = c;
    };
    if (l.exact)
        consider(*l.exact);
    for (const auto &c : l.required)
        consider(c);
    return best;
}

// Reads a pattern by recursive descent: alternation calls sequence, which calls repeat, then atom,
// and group leads back to alternation. They share the cursor `i_`, and each leaves it just past
// what it read. Syntax that cannot be followed throws Unknown, which abandons the whole reading,
// since a wrong literal would hide real matches. Literal letters are folded to lower case.
class LiteralReader {
  public:
    explicit LiteralReader(std::string_view p) : p_(p) {}

    Literals read() {
        Literals l = alternation();
        // Something is left over when a ")" has no opening partner, as sequence stops there.
        if (i_ != p_.size())
            throw Unknown{};
        return l;
    }

  private:
    std::string_view p_;
    std::size_t i_ = 0;

    bool at(char c) const { return i_ < p_.size() && p_[i_] == c; }

    // A match takes one branch only, so a choice for the whole needs a text from each of them. For
    // "cat|(dog|cow).*x" the branches give {"cat"} and {"cow", "dog"}, joined into {"cat", "cow",
    // "dog"}. One branch without a choice, as in "cat|.*", leaves nothing required.
    Literals alternation() {
        std::vector<Literals> branches{sequence()};
        while (at('|')) {
            ++i_;
            branches.push_back(sequence());
        }
        if (branches.size() == 1)
            return std::move(branches.front());
        Literals out;
        std::set<std::string> all;
        bool all_exact = true;
        std::set<std::string> either;
        bool every_branch = true;
        for (const auto &b : branches) {
            if (b.exact)
                all.insert(b.exact->begin(), b.exact->end());
            else
                all_exact = false;
            if (auto c = best_choice(b))
                either.insert(c->begin(), c->end());
            else
                every_branch = false;
        }
        // Exact only if each branch is; one open branch means the texts cannot be listed.
        if (all_exact && all.size() <= kMaxExact)
            out.exact = std::move(all);
        if (every_branch)
            out.required.push_back(std::move(either));
        return out;
    }

    Literals sequence() {
        Literals out;
        std::set<std::string> run{""};
        bool whole = true; // every part so far exact and `run` holds them all
        // Records the run as a choice, unless it may be empty, and starts over with the empty
        // text.
        auto flush = [&] {
            if (usable(run))
                out.required.push_back(run);
            run = {""};
        };
        while (i_ < p_.size() && !at('|') && !at(')')) {
            Literals part = repeat();
            // What a part requires is required of the sequence too, whether or not its exact texts
            // can be joined.
            for (auto &c : part.required)
                out.required.push_back(std::move(c));
            if (!part.exact) {
                flush();
                whole = false;
                continue;
            }
            std::set<std::string> joined;
            // The number of combinations is known before any is built; the length of each is
            // checked while joining.
            bool fits = run.size() * part.exact->size() <= kMaxExact;
            for (const auto &a : run)
                for (const auto &b : *part.exact)
                    if (fits) {
                        if (a.size() + b.size() > kMaxLiteral)
                            fits = false;
                        else
                            joined.insert(a + b);
                    }
            if (fits) {
                run = std::move(joined);
            } else {
                // Too many or too long: the run so far becomes a choice of its own and the new
                // part begins the next. Forty plain characters give a literal of 32 and one of 8.
                flush();
                run = *part.exact;
                whole = false;
            }
        }
        // Still holds when the sequence is empty, whose one exact text is "". The flush that
        // follows records the same run as a choice as well.
        if (whole)
            out.exact = run;
        flush();
        return out;
    }

    // Reads an atom and the quantifiers behind it, applied one after another to the result so far.
    Literals repeat() {
        Literals l = atom();
        for (;;) {
            std::size_t min = 0;
            bool at_most_one = false;
            if (at('*')) {
                ++i_;
            } else if (at('+')) {
                ++i_;
                min = 1;
            } else if (at('?')) {
                ++i_;
                at_most_one = true;
            } else if (at('{') && i_ + 1 < p_.size() &&
                       std::isdigit(static_cast<unsigned char>(p_[i_ + 1]))) {
                const auto close = p_.find('}', i_);
                if (close == std::string_view::npos)
                    throw Unknown{};
                // atoi stops at the first character that is no digit, so "{2,5}" gives 2. "{0,3}"
                // gives 0 and is treated as optional below.
                min = static_cast<std::size_t>(std::atoi(std::string(p_.substr(i_ + 1)).c_str()));
                i_ = close + 1;
            } else {
                return l;
            }
            if (at('?') || at('+'))
                ++i_; // lazy or possessive: the same texts
            // A part that may be absent requires nothing, so its choices are dropped. After "?"
            // its exact texts are still known, with "" added: the "s?" of "https?" gives {"",
            // "s"}.
            if (min == 0) {
                Literals optional;
                if (at_most_one && l.exact) {
                    optional.exact = *l.exact;
                    optional.exact->insert("");
                }
                l = std::move(optional);
            } else {
                // Repeated at least once: whatever one copy needs, the repeat needs.
                if (auto c = l.exact; c && usable(*c))
                    l.required.push_back(*c);
                // The repeat may match longer texts than one copy, so the list no longer holds:
                // "a+" requires "a" but also matches "aa".
                l.exact.reset();
            }
        }
    }

    Literals group() {
        // At "(": a plain or non-capturing group, inline options, or a look-around.
        ++i_;
        bool zero_width = false;
        if (at('?')) {
            ++i_;
            if (at(':')) {
                ++i_;
            } else if (at('=') || at('!')) {
                ++i_;
                // A look-around takes up no text, and a negative one even names text that must be
                // absent, so its content is read only to get past it.
                zero_width = true;
            } else if (at('<') && i_ + 1 < p_.size() && (p_[i_ + 1] == '=' || p_[i_ + 1] == '!')) {
                i_ += 2;
                zero_width = true;
            } else {
                // Options: only those that leave literal characters as they are.
                while (i_ < p_.size() &&
                       std::string_view("imsnU-").find(p_[i_]) != std::string_view::npos)
                    ++i_;
                // Options standing alone, as in "(?i)", match the empty text. Case options need no
                // tracking, because the literals are folded and are sought in folded text.
                if (at(')')) {
                    ++i_;
                    return exactly("");
                }
                // Named groups, the x option and other "(?" forms end here.
                if (!at(':'))
                    throw Unknown{};
                ++i_;
            }
        }
        Literals inner = alternation();
        if (!at(')'))
            throw Unknown{};
        ++i_;
        return zero_width ? exactly("") : inner;
    }

    Literals char_class() {
        // A class of a few plain characters gives them as texts; any other class gives none.
        std::size_t j = i_ + 1;
        bool negated = false;
        // A negated class is still read to its end, for the cursor, but gives no texts.
        if (j < p_.size() && p_[j] == '^') {
            negated = true;
            ++j;
        }
        std::set<std::string> members;
        bool plain = !negated;
        bool first = true;
        while (j < p_.size() && (p_[j] != ']' || first)) {
            first = false;
            const char c = p_[j];
            if (c == '\\' && j + 1 < p_.size()) {
                const char e = p_[j + 1];
                // Escapes such as \d or \n inside a class are not spelled out; only escaped
                // punctuation stands for itself.
                if (std::isalnum(static_cast<unsigned char>(e)))
                    plain = false;
                else
                    members.insert(std::string(1, e));
                j += 2;
            } else if (c == '[' && j + 1 < p_.size() && p_[j + 1] == ':') {
                const auto close = p_.find(":]", j + 2);
                j = close == std::string_view::npos ? p_.size() : close + 2;
                plain = false;
            } else {
                // A "-" may form a range and a byte from 0x80 up is part of a longer character, so
                // neither can be listed as a text.
                if (c == '-' || static_cast<unsigned char>(c) >= 0x80)
                    plain = false;
                // Folding merges the two cases: "[Ss]" has the single member "s".
                members.insert(std::string(1, fold_ascii(c)));
                ++j;
            }
        }
        if (j >= p_.size())
            throw Unknown{};
        i_ = j + 1;
        // An empty result means unknown, not impossible: the part matches something that cannot be
        // named, and sequence ends its run there.
        if (!plain || members.size() > 4)
            return {};
        Literals l;
        l.exact = std::move(members);
        return l;
    }

    // Three results are possible: no texts for a character type, the empty text for an assertion,
    // and one exact text for a character.
    Literals escape() {
        if (i_ + 1 >= p_.size())
            throw Unknown{};
        const char e = p_[i_ + 1];
        i_ += 2;
        switch (e) {
        case 's':
        case 'S':
        case 'w':
        case 'W':
        case 'd':
        case 'D':
        case 'h':
        case 'H':
        case 'v':
        case 'V':
        case 'R':
        case 'N':
        case 'X':
        case 'C':
            return {};
        case 'b':
        case 'B':
        case 'A':
        case 'z':
        case 'Z':
        case 'G':
            return exactly("");
        case 'n':
            return exactly("\n");
        case 't':
            return exactly("\t");
        case 'r':
            return exactly("\r");
        case 'f':
            return exactly("\f");
        case 'e':
            return exactly("\x1b");
        case 'a':
            return exactly("\a");
        case 'p':
        case 'P':
            if (at('{')) {
                const auto close = p_.find('}', i_);
                if (close == std::string_view::npos)
                    throw Unknown{};
                i_ = close + 1;
            } else {
                ++i_;
            }
            return {};
        case 'x': {
            std::size_t end = i_;
            while (end < p_.size() && end < i_ + 2 &&
                   std::isxdigit(static_cast<unsigned char>(p_[end])))
                ++end;
            // At most two hexadecimal digits are read: "\x41" is 65, an "A", which is folded to
            // "a". A "\x" without digits and the braced form are not followed.
            if (end == i_ || at('{'))
                throw Unknown{};
            const int value = std::stoi(std::string(p_.substr(i_, end - i_)), nullptr, 16);
            i_ = end;
            // In UTF-8 such a character takes several bytes, so its value is not the byte to look
            // for.
            if (value >= 0x80)
                return {};
            return exactly(std::string(1, fold_ascii(static_cast<char>(value))));
        }
        default:
            if (std::isalnum(static_cast<unsigned char>(e)))
                throw Unknown{}; // back-references, \Q, \K and the like
            // An escaped sign that is no letter or digit stands for itself, so "\." gives ".".
            return exactly(std::string(1, e));
        }
    }

    Literals atom() {
        const char c = p_[i_];
        switch (c) {
        case '(':
            return group();
        case '[':
            return char_class();
        case '\\':
            return escape();
        case '.':
            ++i_;
            return {};
        case '^':
        case '$':
            ++i_;
            // Anchors take up no text, so the literals on both sides of them can still be joined.
            return exactly("");
        case '*':
        case '+':
        case '?':
        case '{':
            // A quantifier with nothing before it to repeat; this also catches verbs such as "(*".
            throw Unknown{};
        default:
            break;
        }
        if (static_cast<unsigned char>(c) >= 0x80) {
            // One character of several bytes: no literal (they are ASCII only).
            ++i_;
            while (i_ < p_.size() && (static_cast<unsigned char>(p_[i_]) & 0xC0) == 0x80)
                ++i_;
            return {};
        }
        ++i_;
        return exactly(std::string(1, fold_ascii(c)));
    }
};

} // namespace

// The outer list is an "and", each inner list an "or": a match contains at least one text of every
// inner list. The letters are folded, so they must be sought in text folded as by fold_case. An
// empty result means nothing is known and the pattern has to be run.
std::vector<std::vector<std::string>> required_literals(std::string_view pattern) {
    Literals top;
    try {
        top = LiteralReader(pattern).read();
    } catch (const Unknown &) {
        return {};
    }
    // A set, because the same choice often arrives twice, from `exact` and from `required`.
    std::set<std::set<std::string>> distinct;
    if (top.exact && usable(*top.exact))
        distinct.insert(*top.exact);
    for (auto &c : top.required)
        if (usable(c))
            distinct.insert(std::move(c));
    // A choice is met whenever a kept one is, when each text of the kept one contains a text of
    // it ("http" by "http://"): drop it. The most telling choices are kept first.
    std::vector<std::set<std::string>> order(distinct.begin(), distinct.end());
    std::stable_sort(order.begin(), order.end(),
                     [](const auto &a, const auto &b) { return shortest(a) > shortest(b); });
    auto met_by = [](const std::set<std::string> &c, const std::set<std::string> &kept) {
        return std::all_of(kept.begin(), kept.end(), [&](const std::string &k) {
            return std::any_of(c.begin(), c.end(), [&](const std::string &t) {
                return k.find(t) != std::string::npos;
            });
        });
    };
    std::vector<std::set<std::string>> kept;
    // For "foo.*foobar" the order is {"foobar"}, {"foo"}. The first is kept; the second is
    // dropped, since every text holding "foobar" also holds "foo".
    for (const auto &c : order)
        if (std::none_of(kept.begin(), kept.end(), [&](const auto &k) { return met_by(c, k); }))
            kept.push_back(c);
    // Reported in an order of their own, not the order of telling.
    std::sort(kept.begin(), kept.end());
    std::vector<std::vector<std::string>> out;
    for (const auto &c : kept)
        out.emplace_back(c.begin(), c.end());
    return out;
}

// Lower-cases ASCII letters and maps the two other characters that ignore case with one, U+017F
// with "s" and U+212A with "k". Other bytes are copied. The result can be shorter than `text`, so
// offsets in one do not fit the other.
std::string fold_case(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto b = static_cast<unsigned char>(text[i]);
        if (b == 0xC5 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0xBF) {
            out.push_back('s');
            i += 1;
        } else if (b == 0xE2 && i + 2 < text.size() &&
                   static_cast<unsigned char>(text[i + 1]) == 0x84 &&
                   static_cast<unsigned char>(text[i + 2]) == 0xAA) {
            out.push_back('k');
            i += 2;
        } else {
            out.push_back(fold_ascii(static_cast<char>(b)));
        }
    }
    return out;
}

// Builds an Aho-Corasick automaton over the literals of all the patterns, so that one pass over a
// text finds them all. The pointers must not be null. `needs_` keeps the order of `patterns`, with
// literals replaced by their numbers.
LiteralPrefilter::LiteralPrefilter(const std::vector<const LinearRegex *> &patterns) {
    // The trie of every distinct literal, then its failure links as full transitions.
    std::map<std::string, std::uint32_t> numbers;
    std::vector<std::array<std::int32_t, 256>> trie(1);
    trie[0].fill(-1);
    output_.assign(1, -1);
    for (const LinearRegex *p : patterns) {
        auto &needs = needs_.emplace_back();
        for (const auto &choice : p->required()) {
            auto &ids = needs.emplace_back();
            for (const auto &text : choice) {
                // The size is taken before the insertion, so a new literal gets the next number,
                // while a repeated one keeps its old number and adds no states.
                auto [it, added] =
                    numbers.emplace(text, static_cast<std::uint32_t>(numbers.size()));
                ids.push_back(it->second);
                if (!added)
                    continue;
                std::int32_t s = 0;
                for (const char ch : text) {
                    const auto b = static_cast<unsigned char>(ch);
                    if (trie[s][b] < 0) {
                        // The new state's index is written before the trie grows, as emplace_back
                        // may move the rows.
                        trie[s][b] = static_cast<std::int32_t>(trie.size());
                        trie.emplace_back().fill(-1);
                        output_.push_back(-1);
                    }
                    s = trie[s][b];
                }
                output_[s] = static_cast<std::int32_t>(it->second);
            }
        }
    }
    literal_count_ = numbers.size();
    const std::size_t states = trie.size();
    // One flat table with 256 entries per state; the entry at s * 256 + b is the state after byte
    // b. Zero, the root, is the default for bytes that begin no literal.
    next_.assign(states * 256, 0);
    output_link_.assign(states, -1);
    std::vector<std::uint32_t> fail(states, 0);
    std::vector<std::uint32_t> queue;
    for (int b = 0; b < 256; ++b) {
        if (trie[0][b] >= 0) {
            next_[b] = static_cast<std::uint32_t>(trie[0][b]);
            queue.push_back(next_[b]);
        }
    }
    // Breadth first: the failure state of `s` is shorter than `s`, so its row and output link are
    // complete by the time they are copied from.
    for (std::size_t q = 0; q < queue.size(); ++q) {
        const std::uint32_t s = queue[q];
        const std::uint32_t f = fail[s];
        // Links to the longest proper suffix that is itself a literal. With "she" and "he", the
        // state of "she" links to that of "he", so both are reported.
        output_link_[s] = output_[f] >= 0 ? static_cast<std::int32_t>(f) : output_link_[f];
        for (int b = 0; b < 256; ++b) {
            if (trie[s][b] >= 0) {
                const auto t = static_cast<std::uint32_t>(trie[s][b]);
                fail[t] = next_[f * 256 + b];
                next_[s * 256 + b] = t;
                queue.push_back(t);
            } else {
                // A missing byte takes the failure state's transition, which is already final, so
                // the search makes exactly one step for each byte.
                next_[s * 256 + b] = next_[f * 256 + b];
            }
        }
    }
    // The first state to report on arrival: the state itself if it ends a literal, otherwise its
    // output link, or -1 for none. This saves the search a second lookup.
    report_.resize(states);
    for (std::size_t st = 0; st < states; ++st)
        report_[st] = output_[st] >= 0 ? static_cast<std::int32_t>(st) : output_link_[st];
}

// One flag for each pattern, in the constructor's order. False means that a required choice is
// absent from the text; true only means the pattern still has to be run.
std::vector<bool> LiteralPrefilter::candidates(std::string_view text) const {
    std::vector<bool> seen(literal_count_, false);
    std::size_t missing = literal_count_;
    const std::uint32_t *next = next_.data();
    const std::int32_t *report = report_.data();
    std::uint32_t s = 0;
    auto mark = [&] {
        // Follows the chain of shorter literals that end at the same byte. `missing` drops once
        // for each literal, which lets the loop below stop as soon as all have been seen.
        for (std::int32_t t = report[s]; t >= 0; t = output_link_[t]) {
            const auto id = static_cast<std::size_t>(output_[t]);
            if (!seen[id]) {
                seen[id] = true;
                --missing;
            }
        }
    };
    const auto *bytes = reinterpret_cast<const unsigned char *>(text.data());
    const std::size_t n = text.size();
    // The fold of fold_case, applied as the text is read.
    for (std::size_t i = 0; i < n && missing > 0; ++i) {
        // Must stay in step with fold_case and with the folding of the literals, or a literal that
        // is present would be missed and its pattern wrongly ruled out.
        unsigned char b = bytes[i];
        if (b >= 'A' && b <= 'Z') {
            b = static_cast<unsigned char>(b - 'A' + 'a');
        } else if (b == 0xC5 && i + 1 < n && bytes[i + 1] == 0xBF) {
            b = 's';
            i += 1;
        } else if (b == 0xE2 && i + 2 < n && bytes[i + 1] == 0x84 && bytes[i + 2] == 0xAA) {
            b = 'k';
            i += 2;
        }
        s = next[s * 256 + b];
        if (report[s] >= 0)
            mark();
    }
    std::vector<bool> out;
    out.reserve(needs_.size());
    for (const auto &needs : needs_)
        out.push_back(std::all_of(needs.begin(), needs.end(), [&](const auto &ids) {
            return std::any_of(ids.begin(), ids.end(), [&](std::uint32_t id) { return seen[id]; });
        }));
    return out;
}

} // namespace lumora::pcre
