#pragma once
// The one plain shape of a stored IPA transcription: no white space or "/", "[" and "]" at either
// end, single spaces inside, 1 to 40 characters (code points, so "ˈ" counts one). Learner input
// that does not fit is refused with a message; a model's transcription that does not fit is
// dropped.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace lumora::vocabulary::ipa {

inline constexpr std::size_t kMaxChars = 40;
inline constexpr const char *kEmptyTranscription = "empty transcription";

// A transcription refused by validate(): empty after shaping, or longer than kMaxChars. Its text
// is the message the learner sees.
class Rejected : public Error {
  public:
    enum class Kind { Empty, TooLong };
    explicit Rejected(Kind kind);
    Kind kind() const { return kind_; }
    std::size_t max_chars() const { return kMaxChars; }

  private:
    Kind kind_;
};

// Trimmed of white space, stripped of "/", "[" and "]" at both ends (repeatedly, in any mix),
// white-space runs inside made one space. No length check.
std::string collapse(std::string_view text);
// collapse(), then the checks; throws Rejected.
std::string validate(std::string_view text);
// collapse() when the result is usable, else none.
std::optional<std::string> normalize(std::string_view text);

} // namespace lumora::vocabulary::ipa

namespace lumora::vocabulary {

// The learner's edit: none (clear the transcription) when absent or blank, else the text trimmed.
std::optional<std::string> ipa_to_validate(const std::optional<std::string> &text);

} // namespace lumora::vocabulary
