#pragma once
// SHA-256 digests as lower-case hexadecimal text, for names derived from content.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace lumora::sha256 {

// The first `prefix_bytes` bytes (at most 32) of the digest of `bytes`, two digits per byte.
std::string hex(std::span<const std::uint8_t> bytes, std::size_t prefix_bytes = 32);

} // namespace lumora::sha256
