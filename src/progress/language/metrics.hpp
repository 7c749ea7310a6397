#pragma once
// Lexical-diversity figures of one text: tokens, types, the type-token ratio, MATTR, MTLD, a
// sampled type-token ratio stored as "vocd_d", word and sentence lengths, and whether the text is
// long enough to trust. Pure functions: they keep no state and never fail; a figure that a short
// text cannot give is absent.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <unicode/uversion.h>

U_NAMESPACE_BEGIN
class RegexPattern;
U_NAMESPACE_END

namespace lumora::language::metrics {

inline constexpr std::size_t kMattrWindow = 50;
inline constexpr double kMtldThreshold = 0.72;
inline constexpr std::size_t kMinTokensMtld = 100;
inline constexpr int kVocdTrials = 100;
inline constexpr std::size_t kVocdSample = 42;
inline constexpr std::size_t kReliableTokens = 100;

struct LexicalMetrics {
    std::size_t tokens = 0;
    std::size_t types = 0;
    double ttr = 0.0;
    std::optional<double> mattr;
    std::optional<double> mtld;
    std::optional<double> vocd_d;
    std::optional<double> avg_word_length;
    std::optional<double> avg_sentence_length;
    bool is_reliable = false;
};

// A uniform draw in [0, bound) (bound > 0). The default one is a per-thread generator seeded by
// the operating system.
using RandomSource = std::function<std::uint64_t(std::uint64_t bound)>;
const RandomSource &thread_random();

namespace tokenize {
// "\[[\w\s]+\]|\([\w\s]+\)", compiled once per process and shared by every thread.
const icu::RegexPattern &bracket_re();
// The text without bracketed annotations, each replaced by one space in a single pass.
std::string strip_brackets(std::string_view text);
// The lowercased words of the text that hold a letter, in order, repetitions kept.
std::vector<std::string> tokenize(std::string_view text);
} // namespace tokenize

namespace mattr {
std::optional<double> mattr(const std::vector<std::string> &tokens);
}

namespace mtld {
double mtld_one_way(const std::vector<std::string> &tokens);
std::optional<double> mtld(const std::vector<std::string> &tokens);
} // namespace mtld

namespace vocd_d {
std::optional<double> vocd_d(const std::vector<std::string> &tokens);
std::optional<double> vocd_d(const std::vector<std::string> &tokens, const RandomSource &random);
} // namespace vocd_d

namespace auxiliary {
// Tokens per sentence of the text as given (annotations included); sentences end at ".", "!" or
// "?" and count when they hold a letter.
std::optional<double> avg_sentence_length(std::string_view text, std::size_t token_count);
} // namespace auxiliary

// Appends a cue's words to the text the figures are worked out from, a space after what is there:
// the cue is read for its words in its study language as every reader of cues reads them
// (srt::cue_words), on its own, so markup counts for nothing and a tag one cue leaves open never
// reaches into the next.
void append_cue(std::string &text, std::string_view cue, std::string_view language);

// The figures of a plain text (cues joined by append_cue).
LexicalMetrics compute_all_metrics(std::string_view text);
LexicalMetrics compute_all_metrics(std::string_view text, const RandomSource &random);

} // namespace lumora::language::metrics
