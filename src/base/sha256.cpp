/*
 * Hashes the whole input in one OpenSSL call, then encodes only as many leading digest bytes as
 * the caller asked for.
 */
#include "base/sha256.hpp"

#include <algorithm>
#include <array>

#include <openssl/evp.h>

#include "base/error.hpp"
#include "base/hex.hpp"

namespace lumora::sha256 {

std::string hex(std::span<const std::uint8_t> bytes, std::size_t prefix_bytes) {
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int len = 0;
    if (EVP_Digest(bytes.data(), bytes.size(), digest.data(), &len, EVP_sha256(), nullptr) != 1)
        throw Error("sha256 failed");
    // The smaller count wins: a prefix_bytes of 40 still gives 32 bytes.
    return hex::encode(std::span(digest.data(), std::min<std::size_t>(prefix_bytes, len)));
}

} // namespace lumora::sha256
