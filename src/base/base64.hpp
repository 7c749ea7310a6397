#pragma once
// Strict standard Base64 (RFC 4648 alphabet with "+" and "/", "=" padding required, no stray bits
// in the last symbol), for payloads the interface sends as text.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lumora::base64 {

// The bytes of canonical Base64 text. Throws lumora::Error saying what is wrong: "Invalid symbol
// {byte}, offset {n}.", "Invalid last symbol {byte}, offset {n}.", "Invalid padding" or "Invalid
// input length".
std::vector<std::uint8_t> decode(std::string_view text);

// The canonical (padded) Base64 text of `bytes`.
std::string encode(std::string_view bytes);

// decode(), with none for text that is not canonical Base64.
std::optional<std::vector<std::uint8_t>> try_decode(std::string_view text);

} // namespace lumora::base64
