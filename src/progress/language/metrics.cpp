#include "progress/language/metrics.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <memory>
#include <random>
#include <unordered_map>

#include <unicode/regex.h>
#include <unicode/utext.h>

#include "base/error.hpp"
#include "base/unicode.hpp"
#include "base/utf8.hpp"
#include "subtitles/cue_markup.hpp"

namespace lumora::language::metrics {

namespace {

bool ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool ascii_digit(char c) { return c >= '0' && c <= '9'; }

bool has_alphabetic(std::string_view s) {
    if (utf8::is_ascii(s))
        return std::any_of(s.begin(), s.end(), ascii_alpha);
    for (char32_t cp : utf8::code_points(s))
        if (unicode::is_alphabetic(cp))
            return true;
    return false;
}

bool has_alphanumeric(std::string_view s) {
    if (utf8::is_ascii(s))
        return std::any_of(s.begin(), s.end(),
                           [](char c) { return ascii_alpha(c) || ascii_digit(c); });
    for (char32_t cp : utf8::code_points(s))
        if (unicode::is_alphanumeric(cp))
            return true;
    return false;
}

// The tokens as small integers, one per type, so the figures count with arrays, not hash sets.
struct Interned {
    std::vector<std::uint32_t> ids;
    // Each id is below this, so an array of this size can be indexed by id directly.
    std::size_t types = 0;
};

Interned intern(const std::vector<std::string> &tokens) {
    Interned out;
    out.ids.reserve(tokens.size());
    std::unordered_map<std::string_view, std::uint32_t> index;
    for (const auto &t : tokens) {
        // The size is read before the insertion, so ids follow first appearance: "the cat the"
        // gives 0, 1, 0 and two types. The keys are views into tokens, which outlives the index.
        auto [it, added] = index.try_emplace(t, static_cast<std::uint32_t>(index.size()));
        out.ids.push_back(it->second);
    }
    out.types = index.size();
    return out;
}

// Slides a window of fixed size over the ids and averages its type-token ratio. The counts are
// updated by one token out and one in, so the work grows with the text and not with text times
// window. A text shorter than one window has no figure.
std::optional<double> mattr_of(const Interned &in) {
    const auto &ids = in.ids;
    const std::size_t n = ids.size();
    if (n < kMattrWindow)
        return std::nullopt;
    const double window = static_cast<double>(kMattrWindow);
    std::vector<std::uint32_t> count(in.types, 0);
    std::size_t distinct = 0;
    for (std::size_t i = 0; i < kMattrWindow; ++i)
        if (count[ids[i]]++ == 0)
            ++distinct;
    double sum = static_cast<double>(distinct) / window;
    for (std::size_t i = kMattrWindow; i < n; ++i) {
        // The oldest token leaves before the new one enters.
        if (--count[ids[i - kMattrWindow]] == 0)
            --distinct;
        if (count[ids[i]]++ == 0)
            ++distinct;
        sum += static_cast<double>(distinct) / window;
    }
    // The number of window positions: a text exactly one window long has one.
    return sum / static_cast<double>(n - (kMattrWindow - 1));
}

// Reads the tokens in segments, closing one as a factor each time its type-token ratio falls to
// the threshold, and returns tokens per factor. Every id must be below types, the size of the
// stamp array.
template <typename It> double mtld_pass(It first, It last, std::size_t types) {
    const std::size_t n = static_cast<std::size_t>(std::distance(first, last));
    if (n == 0)
        return 0.0;
    // A token belongs to the current segment when its stamp is the segment's number, so emptying
    // the set is one increment.
    std::vector<std::uint32_t> stamp(types, 0);
    // Starts at 1 because the stamps start at 0; otherwise each first token would look already
    // seen.
    std::uint32_t segment = 1;
    std::size_t size = 0, length = 0;
    double factors = 0.0, ttr = 0.0;
    for (; first != last; ++first) {
        ++length;
        if (stamp[*first] != segment) {
            stamp[*first] = segment;
            ++size;
        }
        ttr = static_cast<double>(size) / static_cast<double>(length);
        if (ttr <= kMtldThreshold) {
            factors += 1.0;
            ++segment;
            size = 0;
            length = 0;
        }
    }
    // An unfinished last segment counts as part of a factor, by how far its ratio has fallen from
    // 1: ending at 0.86 it adds 0.14 / 0.28 = 0.5. Length 0 means the last token closed a segment
    // and nothing is left over.
    if (length > 0)
        factors += std::clamp((1.0 - ttr) / 0.28, 0.0, 1.0);
    // With no repeated word the ratio stays at 1 and no factor builds up; the token count stands
    // in for a division by zero.
    if (factors == 0.0)
        return static_cast<double>(n);
    return static_cast<double>(n) / factors;
}

std::optional<double> mtld_of(const Interned &in) {
    if (in.ids.size() < kMinTokensMtld)
        return std::nullopt;
    // Where segments close depends on the end the reading starts from, so both directions are run
    // and averaged.
    const double forward = mtld_pass(in.ids.begin(), in.ids.end(), in.types);
    const double backward = mtld_pass(in.ids.rbegin(), in.ids.rend(), in.types);
    return (forward + backward) * 0.5;
}

// The result is the mean type-token ratio of kVocdTrials random samples, each of kVocdSample
// tokens, so it lies above 0 and at most at 1.
std::optional<double> vocd_of(const Interned &in, const RandomSource &random) {
    const std::size_t n = in.ids.size();
    // This also keeps n - kVocdSample from wrapping below, as long as kMinTokensMtld is not
    // smaller than kVocdSample.
    if (n < kMinTokensMtld)
        return std::nullopt;
    double sum = 0.0;
    std::array<std::uint64_t, kVocdSample> picks{};
    std::array<std::uint32_t, kVocdSample> seen{};
    for (int trial = 0; trial < kVocdTrials; ++trial) {
        // Floyd's sampling: kVocdSample distinct positions, every subset equally likely.
        std::size_t picked = 0;
        for (std::uint64_t j = n - kVocdSample; j < n; ++j) {
            // Draws from 0 to j. On a repeat j itself is taken, which cannot be in the list yet
            // because earlier picks are all below it. With 10 tokens and a sample of 3, j runs 7,
            // 8, 9: drawing 4 and then 4 again picks 4 and 8.
            std::uint64_t t = random(j + 1);
            if (std::find(picks.begin(), picks.begin() + picked, t) != picks.begin() + picked)
                t = j;
            picks[picked++] = t;
        }
        std::size_t distinct = 0;
        for (auto pos : picks) {
            const std::uint32_t id = in.ids[pos];
            if (std::find(seen.begin(), seen.begin() + distinct, id) == seen.begin() + distinct)
                seen[distinct++] = id;
        }
        sum += static_cast<double>(distinct) / static_cast<double>(kVocdSample);
    }
    return sum / static_cast<double>(kVocdTrials);
}

} // namespace

namespace tokenize {
namespace {
// Each token of the text in order, as tokenize() lists them.
template <typename F> void for_each_token(std::string_view text, F &&take) {
    const std::string stripped = strip_brackets(text);
    for (auto segment : unicode::default_word_segments(stripped)) {
        if (!has_alphanumeric(segment))
            continue;
        std::string word = unicode::to_lower(segment);
        if (has_alphabetic(word))
            take(std::move(word));
    }
}
} // namespace
} // namespace tokenize

const RandomSource &thread_random() {
    // One engine per thread needs no lock. The source returned uses the engine of the thread that
    // runs it, so call it only on the thread that asked for it.
    thread_local std::mt19937_64 engine{[] {
        std::random_device device;
        std::seed_seq seed{device(), device(), device(), device()};
        return std::mt19937_64(seed);
    }()};
    thread_local const RandomSource source = [](std::uint64_t bound) {
        // The distribution includes its upper end, hence the minus 1. The bound must be at least
        // 1, since 0 would wrap to the full 64-bit range.
        return std::uniform_int_distribution<std::uint64_t>(0, bound - 1)(engine);
    };
    return source;
}

namespace tokenize {

// Matches brackets that hold only word characters and white space: "[Music]" matches, while "[]"
// and "(well, yes)" do not. The pattern is compiled on first use and shared from then on; if
// compiling throws, the next call tries again.
const icu::RegexPattern &bracket_re() {
    static const std::unique_ptr<icu::RegexPattern> pattern = [] {
        UErrorCode err = U_ZERO_ERROR;
        UParseError parse{};
        std::unique_ptr<icu::RegexPattern> compiled(icu::RegexPattern::compile(
            icu::UnicodeString::fromUTF8(R"(\[[\w\s]+\]|\([\w\s]+\))"), 0, parse, err));
        if (U_FAILURE(err) || !compiled)
            throw Error(std::string("bracket pattern: ") + u_errorName(err));
        return compiled;
    }();
    return *pattern;
}

std::string strip_brackets(std::string_view text) {
    if (text.find_first_of("[(") == std::string_view::npos)
        return std::string(text);
    // Applies only to a text with an opening bracket, as others have already returned unchanged.
    if (text.size() > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max()))
        throw Error("text too long for Unicode processing");
    UErrorCode err = U_ZERO_ERROR;
    std::unique_ptr<UText, decltype(&utext_close)> ut(
        utext_openUTF8(nullptr, text.data(), static_cast<std::int64_t>(text.size()), &err),
        &utext_close);
    // ICU calls do nothing once err holds a failure, so the one check after this covers opening
    // the text as well.
    std::unique_ptr<icu::RegexMatcher> matcher(bracket_re().matcher(err));
    if (U_FAILURE(err) || !matcher)
        throw Error(std::string("bracket pattern: ") + u_errorName(err));
    // The matcher reads the caller's bytes through ut without copying them, so both must stay
    // alive until the loop ends.
    matcher->reset(ut.get());
    std::string out;
    out.reserve(text.size());
    std::int64_t kept = 0;
    // Native indexes of a UTF-8 UText are byte offsets.
    while (matcher->find(err) && U_SUCCESS(err)) {
        const std::int64_t start = matcher->start64(err);
        const std::int64_t end = matcher->end64(err);
        if (U_FAILURE(err))
            break;
        out.append(
            text.substr(static_cast<std::size_t>(kept), static_cast<std::size_t>(start - kept)));
        // The space keeps the neighbours of a note apart: "yes[laughs]no" becomes "yes no", not
        // "yesno".
        out.push_back(' ');
        kept = end;
    }
    // A failed search also ends the loop, so this must come before the tail is added; otherwise a
    // partly stripped text would pass as complete.
    if (U_FAILURE(err))
        throw Error(std::string("bracket pattern: ") + u_errorName(err));
    out.append(text.substr(static_cast<std::size_t>(kept)));
    return out;
}

std::vector<std::string> tokenize(std::string_view text) {
    std::vector<std::string> tokens;
    for_each_token(text, [&](std::string &&word) { tokens.push_back(std::move(word)); });
    return tokens;
}

} // namespace tokenize

namespace mattr {
std::optional<double> mattr(const std::vector<std::string> &tokens) {
    return mattr_of(intern(tokens));
}
} // namespace mattr

namespace mtld {
// One forward reading, without the minimum length that mtld asks for; an empty list gives 0.
double mtld_one_way(const std::vector<std::string> &tokens) {
    const auto in = intern(tokens);
    return mtld_pass(in.ids.begin(), in.ids.end(), in.types);
}
std::optional<double> mtld(const std::vector<std::string> &tokens) {
    return mtld_of(intern(tokens));
}
} // namespace mtld

namespace vocd_d {
std::optional<double> vocd_d(const std::vector<std::string> &tokens) {
    return vocd_of(intern(tokens), thread_random());
}
std::optional<double> vocd_d(const std::vector<std::string> &tokens, const RandomSource &random) {
    return vocd_of(intern(tokens), random);
}
} // namespace vocd_d

namespace auxiliary {
// Counts as sentences the pieces between '.', '!' and '?' that hold a letter, so a run of marks
// adds none: "Wait... what?" has two. Text without an end mark is still one sentence. There is no
// figure without tokens or without such a piece.
std::optional<double> avg_sentence_length(std::string_view text, std::size_t token_count) {
    if (token_count == 0)
        return std::nullopt;
    std::size_t sentences = 0;
    std::size_t start = 0;
    while (true) {
        const std::size_t stop = text.find_first_of(".!?", start);
        const auto piece =
            text.substr(start, stop == std::string_view::npos ? text.npos : stop - start);
        if (has_alphabetic(piece))
            ++sentences;
        if (stop == std::string_view::npos)
            break;
        // May equal the text's length after a final mark; the next piece is then empty and the
        // loop ends.
        start = stop + 1;
    }
    if (sentences == 0)
        return std::nullopt;
    return static_cast<double>(token_count) / static_cast<double>(sentences);
}
} // namespace auxiliary

LexicalMetrics compute_all_metrics(std::string_view text) {
    return compute_all_metrics(text, thread_random());
}

void append_cue(std::string &text, std::string_view cue, std::string_view language) {
    // Keeps the last word of one cue and the first of the next apart. Each cue is reduced to its
    // words in its own language before joining, so a text can mix languages.
    if (!text.empty())
        text.push_back(' ');
    text += srt::cue_words_text(cue, language);
}

// For "The cat. The dog." the ids are 0, 1, 0, 2: 4 tokens, 3 types, a ratio of 0.75, an average
// word length of 3 and, with two sentences, an average sentence length of 2.
LexicalMetrics compute_all_metrics(std::string_view text, const RandomSource &random) {
    LexicalMetrics m;
    // Tokens go straight to their type numbers: a long text never holds a string per token.
    Interned in;
    std::unordered_map<std::string, std::uint32_t> index;
    std::size_t chars = 0;
    tokenize::for_each_token(text, [&](std::string &&word) {
        // Must come before the word is moved into the index.
        chars += utf8::length(word);
        auto [it, added] =
            index.try_emplace(std::move(word), static_cast<std::uint32_t>(index.size()));
        in.ids.push_back(it->second);
    });
    in.types = index.size();
    m.tokens = in.ids.size();
    m.types = in.types;
    // An empty text gets a ratio of 0, while the windowed, MTLD and sampled figures are absent for
    // a text below their minimum length.
    m.ttr = m.tokens == 0 ? 0.0 : static_cast<double>(m.types) / static_cast<double>(m.tokens);
    m.mattr = mattr_of(in);
    m.mtld = mtld_of(in);
    m.vocd_d = vocd_of(in, random);
    if (m.tokens > 0)
        m.avg_word_length = static_cast<double>(chars) / static_cast<double>(m.tokens);
    m.avg_sentence_length = auxiliary::avg_sentence_length(text, m.tokens);
    m.is_reliable = m.tokens >= kReliableTokens;
    return m;
}

} // namespace lumora::language::metrics
