#pragma once
// Percent escapes ("%" and two hexadecimal digits for a byte) in URL parts and HTML form values.
#include <optional>
#include <string>
#include <string_view>

namespace lumora::percent {

// How text is escaped: letters, digits and the bytes of `kept` stay as they are, every other byte
// becomes "%XX" (upper-case digits); with `space_as_plus` a space is written, and read, as "+".
struct Style {
    std::string_view kept;
    bool space_as_plus = false;
};

// RFC 3986's unreserved bytes: a query value, or a path segment with "/" escaped too.
inline constexpr Style kUnreserved{"-._~", false};
// An HTML form value (application/x-www-form-urlencoded), as browsers write query strings.
inline constexpr Style kFormValue{"*-._", true};

std::string encode(std::string_view bytes, const Style &style = kUnreserved);

// The bytes `text` escapes, forgiving: a "%" not followed by two hexadecimal digits (either case)
// stays as it is. Of `style` only `space_as_plus` matters. The bytes need not be UTF-8.
std::string decode(std::string_view text, const Style &style = kUnreserved);

// decode() for text that must be well formed: none when a "%" is not followed by two hexadecimal
// digits; "+" stays "+".
std::optional<std::string> decode_exact(std::string_view text);

} // namespace lumora::percent
