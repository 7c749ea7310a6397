#pragma once
// The check every highlight-strokes text passes before it is stored: a JSON array of at most 20
// stroke objects, each with a bounded passage, its context and at least one #rrggbb colour, nested
// no deeper than json_strict allows. The text itself is never rewritten; keys the check does not
// know stay in it.
#include <cstddef>
#include <string_view>

namespace lumora::highlights {

inline constexpr std::size_t kMaxStrokes = 20;
inline constexpr std::size_t kMaxExactChars = 500;

// Throws lumora::Error with the first rule the text breaks; the message begins "highlights: ".
void validate_highlights_json(std::string_view json);

} // namespace lumora::highlights
