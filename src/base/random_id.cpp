/*
 * Draws bytes from OpenSSL's generator and writes them as hexadecimal digits, either plain or in
 * the grouped layout of a UUID. Both public functions fill a buffer through one helper, which
 * throws on failure, so no id is made from an unfilled buffer.
 */
#include "base/random_id.hpp"

#include <array>
#include <cstdint>
#include <vector>

#include <openssl/rand.h>

#include "base/error.hpp"
#include "base/hex.hpp"

namespace lumora::random_id {

namespace {

void fill(std::uint8_t *out, std::size_t n) {
    if (RAND_bytes(out, static_cast<int>(n)) != 1)
        throw Error("random generator failed");
}

void append_hex(std::string &out, const std::uint8_t *bytes, std::size_t n) {
    out += hex::encode(std::span(bytes, n));
}

} // namespace

std::string hex(std::size_t bytes) {
    std::vector<std::uint8_t> buf(bytes);
    fill(buf.data(), buf.size());
    return hex::encode(buf);
}

std::string uuid_v4() {
    std::array<std::uint8_t, 16> b{};
    fill(b.data(), b.size());
    // Keeps the low four bits and sets the high ones: 0xab becomes 0x4b.
    b[6] = static_cast<std::uint8_t>((b[6] & 0x0f) | 0x40); // version 4
    // Only the top two bits are fixed, so this group starts with 8, 9, a or b.
    b[8] = static_cast<std::uint8_t>((b[8] & 0x3f) | 0x80); // RFC 4122 variant
    std::string out;
    // 32 digits and four hyphens.
    out.reserve(36);
    append_hex(out, b.data(), 4);
    out.push_back('-');
    append_hex(out, b.data() + 4, 2);
    out.push_back('-');
    append_hex(out, b.data() + 6, 2);
    out.push_back('-');
    append_hex(out, b.data() + 8, 2);
    out.push_back('-');
    append_hex(out, b.data() + 10, 6);
    return out;
}

} // namespace lumora::random_id
