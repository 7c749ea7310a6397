/*
 * Checks that scores average arithmetically, and that an empty list gives no value instead of
 * zero.
 */
#include "learner_axes/learner_axes.hpp"

#include <gtest/gtest.h>

namespace lumora::learner_axes {
namespace {

TEST(LearnerAxes, MeanOfScoresAndNoneForNoScores) {
    EXPECT_EQ(mean({}), std::nullopt);
    EXPECT_FLOAT_EQ(*mean({80.0f}), 80.0f);
    EXPECT_FLOAT_EQ(*mean({100.0f, 50.0f, 0.0f}), 50.0f);
}

} // namespace
} // namespace lumora::learner_axes
