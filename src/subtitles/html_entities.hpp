#pragma once
// HTML's named character references, the whole list browsers know: subtitle writers copy text
// from web pages, so any of them may stand in a cue ("cr&egrave;me", "&hearts;").
#include <cstddef>
#include <optional>
#include <string_view>

namespace lumora::srt {

// The text (UTF-8, one or two characters) a name without its "&" and ";" stands for, matched
// exactly ("eacute", "Eacute"); none for a name not on the list.
std::optional<std::string_view> html_entity(std::string_view name);
// The length of the longest name on the list.
std::size_t longest_html_entity();

} // namespace lumora::srt
