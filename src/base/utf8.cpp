/*
 * Checks, decodes, measures and cuts UTF-8 held in byte strings, and encodes code points back into
 * it. Code that walks text by character steps with sequence_at(), which judges the bytes at one
 * position and reports how far to move whether or not they are well formed; decode_at() then takes
 * only a non-zero length from it. Sharing that step makes code_points(), length() and
 * first_chars() agree on what one character is. No state is kept between calls, and the
 * string_view results point into the caller's buffer, which must outlive them.
 */
#include "base/utf8.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace lumora::utf8 {
namespace {

// Length of the valid sequence starting at bytes[i], or 0 with `consumed` set to the length of
// the maximal invalid subpart there.
std::size_t sequence_at(std::string_view s, std::size_t i, std::size_t &consumed) {
    // Needs i < s.size(). `consumed` is at least 1 on every path, so callers that add it to their
    // position get past bad bytes and their loops end.
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80)
        return consumed = 1;
    std::size_t need = 0;
    unsigned char lo = 0x80, hi = 0xBF;
    // C0 and C1 could only start overlong forms of ASCII, so they fall to the last branch along
    // with stray continuation bytes and F5 to FF.
    if (b >= 0xC2 && b <= 0xDF) {
        need = 1;
    } else if (b == 0xE0) {
        // A second byte below A0 would spell a code point under U+0800, which has a shorter form;
        // F0 below 90 is refused likewise.
        need = 2, lo = 0xA0;
    } else if ((b >= 0xE1 && b <= 0xEC) || b == 0xEE || b == 0xEF) {
        need = 2;
    } else if (b == 0xED) {
        // ED followed by A0 or more would encode a surrogate.
        need = 2, hi = 0x9F;
    } else if (b == 0xF0) {
        need = 3, lo = 0x90;
    } else if (b >= 0xF1 && b <= 0xF3) {
        need = 3;
    } else if (b == 0xF4) {
        // F4 followed by 90 or more would pass U+10FFFF.
        need = 3, hi = 0x8F;
    } else {
        consumed = 1;
        return 0;
    }
    std::size_t j = i + 1;
    for (std::size_t k = 0; k < need; ++k, ++j) {
        if (j >= s.size()) {
            consumed = j - i;
            return 0;
        }
        const auto c = static_cast<unsigned char>(s[j]);
        if (c < lo || c > hi) {
            // The offending byte is not counted, so the caller looks at it again as a possible
            // start: E2 82 41 consumes 2 and the "A" survives.
            consumed = j - i;
            return 0;
        }
        // Only the second byte has a narrowed range.
        lo = 0x80, hi = 0xBF;
    }
    return consumed = need + 1;
}

// The shift leaves the lead byte's payload bits: 1F, 0F or 07 for lengths 2, 3 and 4. E2 82 AC
// starts as 2, becomes 82 hex, then 20AC.
std::uint32_t decode_at(std::string_view s, std::size_t i, std::size_t len) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (len == 1)
        return b;
    std::uint32_t cp = b & (0x7F >> len);
    for (std::size_t k = 1; k < len; ++k)
        cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    return cp;
}

} // namespace

bool is_valid(std::string_view bytes) {
    std::size_t i = 0;
    while (i < bytes.size()) {
        // Eight ASCII bytes at a time: long texts are mostly ASCII.
        std::uint64_t word = 0;
        // memcpy reads the word at any alignment, and the mask tests the top bit of each byte, so
        // byte order does not matter. A short tail or a word with a non-ASCII byte takes the
        // single step below.
        if (i + sizeof word <= bytes.size() && (std::memcpy(&word, bytes.data() + i, sizeof word),
                                                (word & 0x8080808080808080u) == 0)) {
            i += sizeof word;
            continue;
        }
        std::size_t consumed = 0;
        if (sequence_at(bytes, i, consumed) == 0)
            return false;
        i += consumed;
    }
    return true;
}

std::string lossy(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    // Valid runs are copied whole: file heads read on every listing are mostly ASCII.
    std::size_t run = 0, i = 0;
    // `run` is the start of the bytes not yet copied. For "a", FF, "b", the bad byte flushes "a",
    // adds U+FFFD and moves `run` to 2; the append after the loop brings "b".
    while (i < bytes.size()) {
        if (static_cast<unsigned char>(bytes[i]) < 0x80) {
            ++i;
            continue;
        }
        std::size_t consumed = 0;
        if (sequence_at(bytes, i, consumed) == 0) {
            out.append(bytes.substr(run, i - run));
            out += "\xEF\xBF\xBD";
            run = i + consumed;
        }
        i += consumed;
    }
    out.append(bytes.substr(run));
    return out;
}

void append(std::string &out, std::uint32_t cp) {
    // Replaced before encoding, so the bytes appended are always a sequence that sequence_at()
    // accepts.
    if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
        cp = 0xFFFD;
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

std::u32string code_points(std::string_view text) {
    std::u32string out;
    // Each step consumes at least one byte, so the byte count is an upper bound.
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        std::size_t consumed = 0;
        std::size_t len = sequence_at(text, i, consumed);
        out += len == 0 ? char32_t{0xFFFD} : static_cast<char32_t>(decode_at(text, i, len));
        i += consumed;
    }
    return out;
}

std::size_t length(std::string_view text) {
    std::size_t n = 0, i = 0;
    while (i < text.size()) {
        std::size_t consumed = 0;
        sequence_at(text, i, consumed);
        i += consumed;
        ++n;
    }
    return n;
}

std::string_view first_chars(std::string_view text, std::size_t n) {
    std::size_t i = 0;
    // `i` moves by whole steps only; when the text has fewer than `n` characters, all of it is
    // returned.
    for (std::size_t count = 0; i < text.size() && count < n; ++count) {
        std::size_t consumed = 0;
        sequence_at(text, i, consumed);
        i += consumed;
    }
    return text.substr(0, i);
}

bool is_white_space(std::uint32_t cp) {
    return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
           (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
           cp == 0x205F || cp == 0x3000;
}

std::string_view trim(std::string_view text) {
    std::size_t begin = 0;
    while (begin < text.size()) {
        std::size_t consumed = 0;
        std::size_t len = sequence_at(text, begin, consumed);
        if (len == 0 || !is_white_space(decode_at(text, begin, len)))
            break;
        begin += len;
    }
    std::size_t end = text.size();
    while (end > begin) {
        // Step back to the start of the last sequence.
        std::size_t start = end - 1;
        // Stops at `begin` so that it never backs into what the first loop trimmed.
        while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80)
            --start;
        std::size_t consumed = 0;
        std::size_t len = sequence_at(text, start, consumed);
        // The sequence must reach exactly to `end`: with 20 80 the walk back lands on the space,
        // whose length 1 falls short, so the stray 80 and the space before it are kept.
        if (len == 0 || start + len != end || !is_white_space(decode_at(text, start, len)))
            break;
        end = start;
    }
    return text.substr(begin, end - begin);
}

std::vector<std::string_view> split_white_space(std::string_view text) {
    std::vector<std::string_view> pieces;
    // npos means that no piece is open; otherwise `start` is where the current one began.
    std::size_t i = 0, start = std::string_view::npos;
    while (i < text.size()) {
        std::size_t consumed = 0;
        const std::size_t len = sequence_at(text, i, consumed);
        const bool blank = len != 0 && is_white_space(decode_at(text, i, len));
        if (blank && start != std::string_view::npos) {
            pieces.push_back(text.substr(start, i - start));
            start = std::string_view::npos;
        } else if (!blank && start == std::string_view::npos) {
            start = i;
        }
        i += consumed;
    }
    // A piece that runs to the end of the text has no blank after it to close it.
    if (start != std::string_view::npos)
        pieces.push_back(text.substr(start));
    return pieces;
}

std::string_view trim_ascii(std::string_view text, std::string_view blanks) {
    auto begin = text.find_first_not_of(blanks);
    if (begin == std::string_view::npos)
        return {};
    // The last search cannot fail, since a byte outside `blanks` was found above.
    return text.substr(begin, text.find_last_not_of(blanks) - begin + 1);
}

int hex_digit_value(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

std::vector<std::string_view> lines(std::string_view text) {
    std::vector<std::string_view> out;
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t nl = text.find('\n', pos);
        // With no further "\n", npos as the count takes the rest. "a\r\n\nb" gives "a", "" and
        // "b".
        std::string_view line = text.substr(pos, nl == std::string_view::npos ? nl : nl - pos);
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        out.push_back(line);
        pos = nl == std::string_view::npos ? text.size() : nl + 1;
    }
    return out;
}

bool is_ascii(std::string_view text) {
    return std::all_of(text.begin(), text.end(),
                       [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

std::string ascii_lower(std::string_view text) {
    std::string out(text);
    // Lengths stay the same and bytes from 80 up are untouched, so multi-byte sequences come
    // through intact.
    for (char &c : out)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return out;
}

} // namespace lumora::utf8
