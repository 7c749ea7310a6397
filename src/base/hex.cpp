/*
 * Writes bytes as hexadecimal text by table lookup, each half byte picking its digit: 0x0a gives
 * "0a".
 */
#include "base/hex.hpp"

namespace lumora::hex {

std::string encode(std::span<const std::uint8_t> bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(2 * bytes.size());
    for (std::uint8_t b : bytes) {
        out.push_back(kDigits[b >> 4]);
        out.push_back(kDigits[b & 0x0f]);
    }
    return out;
}

} // namespace lumora::hex
