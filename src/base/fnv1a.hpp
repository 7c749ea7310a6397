#pragma once
// 64-bit FNV-1a: a stable, platform-independent hash of bytes for identities that are stored or
// compared across runs (short-text ids, per-day seeds), where std::hash promises nothing.
#include <cstdint>
#include <string_view>

namespace lumora::fnv1a {

inline constexpr std::uint64_t kOffsetBasis = 0xcbf29ce484222325ULL;
inline constexpr std::uint64_t kPrime = 0x100000001b3ULL;

constexpr std::uint64_t hash64(std::string_view bytes) {
    std::uint64_t h = kOffsetBasis;
    for (char c : bytes) {
        h ^= static_cast<unsigned char>(c);
        h *= kPrime;
    }
    return h;
}

} // namespace lumora::fnv1a
