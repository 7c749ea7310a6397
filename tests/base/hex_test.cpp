/*
 * Pins the encoding of bytes as text: 0x0F keeps its leading zero as "0f", and no bytes give "".
 */
#include "base/hex.hpp"

#include <cstdint>

#include <gtest/gtest.h>

namespace lumora::hex {
namespace {

TEST(Hex, LowerCaseTwoDigitsPerByte) {
    const std::uint8_t bytes[] = {0x00, 0x0F, 0xA0, 0xFF, 0x5C};
    EXPECT_EQ(encode(bytes), "000fa0ff5c");
    EXPECT_EQ(encode({}), "");
}

} // namespace
} // namespace lumora::hex
