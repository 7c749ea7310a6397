/*
 * Escapes and unescapes text in a single pass, building a new string byte by byte. Both decoders
 * ask one helper whether an escape starts at a position, and differ in what a malformed one does:
 * one copies the "%" and goes on, the other gives up. Output is not scanned again, so "%2541"
 * decodes to "%41".
 */
#include "base/percent.hpp"

#include "base/utf8.hpp"

namespace lumora::percent {

namespace {

bool is_alnum(unsigned char b) {
    return (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9');
}

// The byte of the escape at text[at] ("%XX"), or -1 when there is none.
int escaped_byte(std::string_view text, std::size_t at) {
    // Both digits must lie inside the text: for "%4" at 0, 0 + 2 reaches the size 2, so there is
    // no escape.
    if (text[at] != '%' || at + 2 >= text.size())
        return -1;
    const int hi = utf8::hex_digit_value(text[at + 1]);
    const int lo = utf8::hex_digit_value(text[at + 2]);
    return hi < 0 || lo < 0 ? -1 : hi * 16 + lo;
}

} // namespace

std::string encode(std::string_view bytes, const Style &style) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(bytes.size());
    for (char c : bytes) {
        // Unsigned, so that the shift below gives an index from 0 to 15: byte 0xE9 becomes "%E9".
        const auto b = static_cast<unsigned char>(c);
        if (is_alnum(b) || style.kept.find(c) != std::string_view::npos) {
            out += c;
        } else if (b == ' ' && style.space_as_plus) {
            out += '+';
        } else {
            out += '%';
            out += kDigits[b >> 4];
            out += kDigits[b & 15];
        }
    }
    return out;
}

std::string decode(std::string_view text, const Style &style) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Escapes are tried before "+", so "%2B" yields a real plus even when a bare "+" means a
        // space.
        if (const int b = escaped_byte(text, i); b >= 0) {
            out += static_cast<char>(b);
            i += 2;
        } else if (text[i] == '+' && style.space_as_plus) {
            out += ' ';
        } else {
            out += text[i];
        }
    }
    return out;
}

std::optional<std::string> decode_exact(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out += text[i];
            continue;
        }
        const int b = escaped_byte(text, i);
        if (b < 0)
            return std::nullopt;
        out += static_cast<char>(b);
        i += 2;
    }
    return out;
}

} // namespace lumora::percent
