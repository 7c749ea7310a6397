/*
 * Builds the quoted form one byte at a time, with short escapes for common characters and a
 * hexadecimal one for the other control bytes.
 */
#include "base/quoted.hpp"

#include <fmt/format.h>

namespace lumora {

std::string debug_quoted(std::string_view s) {
    std::string out = "\"";
    for (char ch : s) {
        // Unsigned, because a signed byte above 0x7F would be negative, pass the "< 0x20" test and
        // break up UTF-8 text.
        auto c = static_cast<unsigned char>(ch);
        switch (c) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
        case '\0':
            out += "\\0";
            break;
        default:
            if (c < 0x20 || c == 0x7F)
                out += fmt::format("\\u{{{:x}}}", c);
            else
                out.push_back(ch);
        }
    }
    out += "\"";
    return out;
}

} // namespace lumora
