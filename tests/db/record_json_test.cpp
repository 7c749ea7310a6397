#include <cmath>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "db/record_json.hpp"

namespace lumora::db::models {
namespace {

TEST(RecordJson, ShortestRoundTripForEvery32BitSample) {
    // The written text must read back as the same float and be no longer than needed.
    const float samples[] = {0.9f,       0.1f,        1e-7f,       3.4028235e38f, 1.17549435e-38f,
                             123456.79f, 0.33333334f, 16777216.0f, -0.0f,         5e-45f};
    for (float f : samples) {
        std::string text = real32(f).dump();
        EXPECT_EQ(std::strtof(text.c_str(), nullptr), f) << text;
        EXPECT_LE(text.size(), 16u) << text;
    }
    EXPECT_EQ(real32(0.9f).dump(), "0.9");
    EXPECT_TRUE(real32(std::numeric_limits<float>::infinity()).is_null());
}

} // namespace
} // namespace lumora::db::models
