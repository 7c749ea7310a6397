/*
 * Turns bytes into padded Base64 text and back, three bytes to four symbols. decode checks
 * symbols, length and padding before it builds any output, so its loop can take value_of's result
 * as 0 to 63; try_decode runs the same path and turns the thrown Error into an empty optional.
 * encode accepts any bytes.
 */
#include "base/base64.hpp"

#include <fmt/format.h>

#include "base/error.hpp"

namespace lumora::base64 {

namespace {

int value_of(char c) {
    if (c >= 'A' && c <= 'Z')
        return c - 'A';
    if (c >= 'a' && c <= 'z')
        return c - 'a' + 26;
    if (c >= '0' && c <= '9')
        return c - '0' + 52;
    if (c == '+')
        return 62;
    if (c == '/')
        return 63;
    return -1;
}

[[noreturn]] void invalid_symbol(std::string_view text, std::size_t at) {
    throw Error(
        fmt::format("Invalid symbol {}, offset {}.", static_cast<unsigned char>(text[at]), at));
}

} // namespace

std::vector<std::uint8_t> decode(std::string_view text) {
    // Symbols are checked before the length, so the first bad character is what gets reported.
    std::size_t data_end = text.size();
    // Only a trailing run of "=" is padding; one further in stays in the data and is refused as a
    // symbol: "ab=c" reports 61 at offset 2.
    while (data_end > 0 && text[data_end - 1] == '=')
        --data_end;
    for (std::size_t i = 0; i < data_end; ++i)
        if (value_of(text[i]) < 0)
            invalid_symbol(text, i);
    const std::size_t pad = text.size() - data_end;
    // One symbol over a full group carries six bits, too few for a byte, whatever padding follows.
    if (data_end % 4 == 1)
        throw Error("Invalid input length");
    // Past this check the last group is either full or has two or three symbols.
    if (text.size() % 4 != 0 || pad > 2 || (pad > 0 && data_end % 4 == 0))
        throw Error("Invalid padding");

    std::vector<std::uint8_t> out;
    out.reserve(data_end / 4 * 3 + 2);
    std::uint32_t acc = 0;
    std::size_t n = 0;
    for (std::size_t i = 0; i < data_end; ++i) {
        acc = (acc << 6) | static_cast<std::uint32_t>(value_of(text[i]));
        if (++n == 4) {
            out.push_back(static_cast<std::uint8_t>(acc >> 16));
            out.push_back(static_cast<std::uint8_t>((acc >> 8) & 0xff));
            out.push_back(static_cast<std::uint8_t>(acc & 0xff));
            acc = 0;
            n = 0;
        }
    }
    // A short last group: its leftover bits must be zero, so every text has one encoding.
    if (n == 2) {
        // Twelve bits hold one byte and four spare bits: "QQ==" gives 0x410 and so 0x41, while
        // "QR==" gives 0x411 and is refused.
        if ((acc & 0x0f) != 0)
            throw Error(fmt::format("Invalid last symbol {}, offset {}.",
                                    static_cast<unsigned char>(text[data_end - 1]), data_end - 1));
        out.push_back(static_cast<std::uint8_t>(acc >> 4));
    } else if (n == 3) {
        // Eighteen bits hold two bytes and two spare bits.
        if ((acc & 0x03) != 0)
            throw Error(fmt::format("Invalid last symbol {}, offset {}.",
                                    static_cast<unsigned char>(text[data_end - 1]), data_end - 1));
        out.push_back(static_cast<std::uint8_t>(acc >> 10));
        out.push_back(static_cast<std::uint8_t>((acc >> 2) & 0xff));
    }
    return out;
}

std::string encode(std::string_view bytes) {
    static constexpr char kAlphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    // Without the unsigned cast a byte above 127 could sign-extend and overwrite its neighbours'
    // bits.
    auto at = [&](std::size_t k) {
        return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[k]));
    };
    for (; i + 3 <= bytes.size(); i += 3) {
        const std::uint32_t v = at(i) << 16 | at(i + 1) << 8 | at(i + 2);
        out += kAlphabet[v >> 18];
        out += kAlphabet[(v >> 12) & 63];
        out += kAlphabet[(v >> 6) & 63];
        out += kAlphabet[v & 63];
    }
    if (const std::size_t rest = bytes.size() - i; rest > 0) {
        // A missing second byte counts as zero, which gives the zero spare bits decode demands:
        // 0x41 alone becomes "QQ==".
        const std::uint32_t v = at(i) << 16 | (rest == 2 ? at(i + 1) << 8 : 0u);
        out += kAlphabet[v >> 18];
        out += kAlphabet[(v >> 12) & 63];
        out += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

std::optional<std::vector<std::uint8_t>> try_decode(std::string_view text) {
    try {
        return decode(text);
    } catch (const Error &) {
        return std::nullopt;
    }
}

} // namespace lumora::base64
