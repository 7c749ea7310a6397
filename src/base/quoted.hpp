#pragma once
#include <string>
#include <string_view>

namespace lumora {

// A text as some messages show it: inside double quotes, with quotes, backslashes and control
// characters escaped ("\n", "\t", "\0", "\u{1b}" ...).
std::string debug_quoted(std::string_view s);

} // namespace lumora
