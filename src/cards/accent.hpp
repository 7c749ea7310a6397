#pragma once
// The two accents of a card's pronunciation columns, "us" and "uk" exactly; every other text is
// refused before any column is named.
#include <string_view>

namespace lumora::vocabulary {

enum class Accent { Us, Uk };

// Throws Error("unknown accent: {text}").
Accent parse_accent(std::string_view text);
std::string_view accent_text(Accent accent);

} // namespace lumora::vocabulary
