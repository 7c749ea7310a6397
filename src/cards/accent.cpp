/*
 * Converts between an accent and its exact, case-sensitive text; accent_text() gives "uk" for
 * whatever is not Us, without a check.
 */
#include "cards/accent.hpp"

#include <string>

#include "base/error.hpp"

namespace lumora::vocabulary {

Accent parse_accent(std::string_view text) {
    if (text == "us")
        return Accent::Us;
    if (text == "uk")
        return Accent::Uk;
    throw Error("unknown accent: " + std::string(text));
}

std::string_view accent_text(Accent accent) { return accent == Accent::Us ? "us" : "uk"; }

} // namespace lumora::vocabulary
