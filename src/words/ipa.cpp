/*
 * Shapes IPA text into one plain form and enforces its length limit. The throwing and the
 * non-throwing check share one shaping step and one limit, and differ only in how unusable text
 * ends. The learner's edit is first sorted into clear or set, with brackets and length still
 * unchecked at that point.
 */
#include "words/ipa.hpp"

#include <fmt/format.h>

#include "base/utf8.hpp"

namespace lumora::vocabulary::ipa {
namespace {

std::string message_of(Rejected::Kind kind) {
    if (kind == Rejected::Kind::Empty)
        return kEmptyTranscription;
    return fmt::format("transcription is too long (max {} characters)", kMaxChars);
}

bool is_bracket(char c) { return c == '/' || c == '[' || c == ']'; }

} // namespace

Rejected::Rejected(Kind kind) : Error(message_of(kind)), kind_(kind) {}

std::string collapse(std::string_view text) {
    // The views below point into this repaired copy, so it must outlive them.
    const std::string valid = utf8::lossy(text);
    std::string_view s = utf8::trim(valid);
    while (!s.empty() && is_bracket(s.front()))
        s.remove_prefix(1);
    while (!s.empty() && is_bracket(s.back()))
        s.remove_suffix(1);
    std::string out;
    // Stripping brackets can bare new outer spaces: "/ kæt /" is " kæt " here, and the split drops
    // them.
    for (auto piece : utf8::split_white_space(s)) {
        if (!out.empty())
            out += ' ';
        out.append(piece);
    }
    return out;
}

std::string validate(std::string_view text) {
    std::string shaped = collapse(text);
    if (shaped.empty())
        throw Rejected(Rejected::Kind::Empty);
    if (utf8::length(shaped) > kMaxChars)
        throw Rejected(Rejected::Kind::TooLong);
    return shaped;
}

std::optional<std::string> normalize(std::string_view text) {
    std::string shaped = collapse(text);
    if (shaped.empty() || utf8::length(shaped) > kMaxChars)
        return std::nullopt;
    return shaped;
}

} // namespace lumora::vocabulary::ipa

namespace lumora::vocabulary {

std::optional<std::string> ipa_to_validate(const std::optional<std::string> &text) {
    if (!text)
        return std::nullopt;
    const std::string valid = utf8::lossy(*text);
    const auto trimmed = utf8::trim(valid);
    // Only white space clears: "//" is passed on, and validate() then refuses it as empty.
    if (trimmed.empty())
        return std::nullopt;
    return std::string(trimmed);
}

} // namespace lumora::vocabulary
