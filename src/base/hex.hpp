#pragma once
// Bytes as lower-case hexadecimal text, the form digests and random ids are written in.
#include <cstdint>
#include <span>
#include <string>

namespace lumora::hex {

// Two lower-case digits per byte, high half first.
std::string encode(std::span<const std::uint8_t> bytes);

} // namespace lumora::hex
