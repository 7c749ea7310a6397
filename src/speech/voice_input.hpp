#pragma once
// Voice input: turning recognised speech into the text the learner meant.
#include <string>
#include <string_view>

namespace lumora::voice_input {

// White-space runs become one space; then, until nothing changes, the text is trimmed and one
// bracketed annotation ("[...]", "(...)", "*...*") is removed from its start or its end. Answers
// the trimmed rest, possibly empty.
std::string clean_voice_input(std::string_view text);

} // namespace lumora::voice_input
