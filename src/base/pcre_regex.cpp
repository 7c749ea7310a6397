#include "base/pcre_regex.hpp"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <algorithm>
#include <cstdint>
#include <memory>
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
    code_ = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                          PCRE2_UTF | PCRE2_UCP, &code, &offset, nullptr);
    if (!code_)
        throw Error("Bad pattern " + std::string(pattern) + ": " + error_text(code));
}

Regex::~Regex() { pcre2_code_free(code_); }

std::string_view Regex::Match::group(std::string_view subject, std::size_t n) const {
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
    if (rc <= 0)
        return std::nullopt;
    return match_of(md.p, rc);
}

std::string Regex::replace_all(std::string_view subject, std::string_view replacement) const {
    const std::string valid = utf8::is_valid(subject) ? std::string(subject) : utf8::lossy(subject);
    MatchData md(code_);
    std::string out(valid.size() + valid.size() / 2 + 64, '\0');
    for (int attempt = 0; attempt < 2; ++attempt) {
        PCRE2_SIZE length = out.size();
        const int rc = pcre2_substitute(
            code_, reinterpret_cast<PCRE2_SPTR>(valid.data()), valid.size(), 0,
            PCRE2_SUBSTITUTE_GLOBAL | PCRE2_SUBSTITUTE_OVERFLOW_LENGTH |
                PCRE2_SUBSTITUTE_UNSET_EMPTY,
            md.p, nullptr, reinterpret_cast<PCRE2_SPTR>(replacement.data()), replacement.size(),
            reinterpret_cast<PCRE2_UCHAR *>(out.data()), &length);
        if (rc >= 0) {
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
// Subjects up to this many bytes go to the backtracking matcher first: its worst case over so
// short a text is bounded (and cut by the match limit), and it is far quicker per character than
// the DFA matcher on ordinary text.
constexpr std::size_t kShortSubject = 4096;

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
    thread_local std::vector<int> workspace(4096);
    for (;;) {
        const int rc =
            pcre2_dfa_match(code, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(),
                            from, options, md, nullptr, workspace.data(), workspace.size());
        if (rc != PCRE2_ERROR_DFA_WSSIZE || workspace.size() >= (std::size_t{1} << 22))
            return rc;
        workspace.resize(workspace.size() * 2);
    }
}

} // namespace

std::string dfa_form(std::string_view p) {
    std::string out;
    out.reserve(p.size() + 16);
    std::size_t i = 0;
    while (i < p.size()) {
        const char c = p[i];
        if (c == '\\' && i + 1 < p.size()) {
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
            if (p[j] == '\\' && j + 1 < p.size())
                j += 2;
            else if (p[j] == '[' && j + 1 < p.size() && p[j + 1] == ':') {
                const auto close = p.find(":]", j + 2);
                j = close == std::string_view::npos ? p.size() : close + 2;
            } else
                ++j;
        }
        const std::size_t end = std::min(j + 1, p.size());
        const std::string_view cls = p.substr(i, end - i);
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

LinearRegex::LinearRegex(std::string_view pattern) {
    plain_ = compile_or_throw(pattern, pattern);
    const std::string form = dfa_form(pattern);
    try {
        dfa_ = compile_or_throw(form, pattern);
        scan_ = compile_or_throw("[\\s\\S]*?(?:" + form + ")", pattern);
    } catch (...) {
        pcre2_code_free(plain_);
        pcre2_code_free(dfa_);
        throw;
    }
    // JIT is a speed-up only; without it the interpreter runs the same pattern.
    pcre2_jit_compile(plain_, PCRE2_JIT_COMPLETE);
    limits_ = pcre2_match_context_create(nullptr);
    if (!limits_) {
        pcre2_code_free(plain_);
        pcre2_code_free(dfa_);
        pcre2_code_free(scan_);
        throw std::bad_alloc();
    }
    pcre2_set_match_limit(limits_, kGroupMatchLimit);
}

LinearRegex::~LinearRegex() {
    pcre2_code_free(plain_);
    pcre2_code_free(dfa_);
    pcre2_code_free(scan_);
    pcre2_match_context_free(limits_);
}

bool LinearRegex::search(std::string_view subject, std::size_t from) const {
    if (from > subject.size())
        return false;
    if (subject.size() - from <= kShortSubject) {
        MatchData quick(plain_);
        const int rc = pcre2_match(plain_, reinterpret_cast<PCRE2_SPTR>(subject.data()),
                                   subject.size(), from, 0, quick.p, limits_);
        if (rc >= 0 || rc == PCRE2_ERROR_NOMATCH)
            return rc >= 0;
        // The match limit was reached: the DFA matcher decides.
    }
    MatchData md(scan_);
    return dfa_run(scan_, subject, from, PCRE2_ANCHORED | PCRE2_DFA_SHORTEST, md.p) >= 0;
}

std::optional<Regex::Match> LinearRegex::find(std::string_view subject, std::size_t from) const {
    if (from > subject.size())
        return std::nullopt;
    if (subject.size() - from <= kShortSubject) {
        MatchData quick(plain_);
        const int rc = pcre2_match(plain_, reinterpret_cast<PCRE2_SPTR>(subject.data()),
                                   subject.size(), from, 0, quick.p, limits_);
        if (rc == PCRE2_ERROR_NOMATCH)
            return std::nullopt;
        if (rc > 0) {
            return match_of(quick.p, rc);
        }
    }
    // The linear check first: the unanchored run below restarts at every candidate start, which
    // costs nothing when no match lies ahead.
    if (!search(subject, from))
        return std::nullopt;
    MatchData span_md(dfa_);
    if (dfa_run(dfa_, subject, from, 0, span_md.p) < 0)
        return std::nullopt;
    const PCRE2_SIZE *span = pcre2_get_ovector_pointer(span_md.p);
    Regex::Match m;
    m.start = span[0];
    m.end = span[1];
    // The backtracking matcher at the same start, seeing the subject only up to the longest end
    // (every match from that start ends there or before).
    MatchData md(plain_);
    const int rc = pcre2_match(plain_, reinterpret_cast<PCRE2_SPTR>(subject.data()), m.end, m.start,
                               PCRE2_ANCHORED, md.p, limits_);
    if (rc <= 0)
        return m;
    // Anchored at the span's start, so the match starts there too.
    return match_of(md.p, rc);
}

} // namespace lumora::pcre
