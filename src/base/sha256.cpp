#include "base/sha256.hpp"

#include <algorithm>
#include <array>

#include <openssl/evp.h>

#include "base/error.hpp"

namespace lumora::sha256 {

std::string hex(std::span<const std::uint8_t> bytes, std::size_t prefix_bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int len = 0;
    if (EVP_Digest(bytes.data(), bytes.size(), digest.data(), &len, EVP_sha256(), nullptr) != 1)
        throw Error("sha256 failed");
    std::string out;
    const std::size_t n = std::min<std::size_t>(prefix_bytes, len);
    out.reserve(2 * n);
    for (std::size_t i = 0; i < n; ++i) {
        out.push_back(kDigits[digest[i] >> 4]);
        out.push_back(kDigits[digest[i] & 0x0f]);
    }
    return out;
}

} // namespace lumora::sha256
