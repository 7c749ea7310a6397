// The shape similarity of two pitch contours and the timing score.
#include <cmath>

#include <gtest/gtest.h>

#include "pronunciation/pitch_similarity.hpp"

using namespace lumora::audio_analysis;

namespace {

// Only the semitones are set; any other field of the contour keeps its default, so the scores
// below rest on this one series.
PitchContour contour(std::vector<float> semitones) {
    PitchContour c;
    c.semitones = std::move(semitones);
    return c;
}

// A rise and fall with unvoiced gaps, 60 frames.
std::vector<float> melody(float shift = 0.0f) {
    std::vector<float> s;
    // -1 marks an unvoiced frame. The remainder test puts one at frames 6, 19, 32, 45 and 58, so
    // the curve is broken at regular places but keeps its shape.
    for (int i = 0; i < 60; ++i)
        s.push_back(i % 13 == 6 ? -1.0f : shift + 4.0f * std::sin(static_cast<float>(i) / 9.0f));
    return s;
}

// Frame i holds from + step * i, so ramp(-5, 0.2, 50) climbs to 4.8 while ramp(5, -0.2, 50) is its
// exact mirror.
std::vector<float> ramp(float from, float step, int n) {
    std::vector<float> s;
    for (int i = 0; i < n; ++i)
        s.push_back(from + step * static_cast<float>(i));
    return s;
}

} // namespace

TEST(PitchSimilarity, ShapesNotRegister) {
    const struct {
        const char *what;
        std::vector<float> reference, user;
        float expected;
    } cases[] = {
        {"identical", melody(), melody(), 100.0f},
        {"three semitones higher", melody(), melody(3.0f), 100.0f},
        {"rising against falling", ramp(-5, 0.2f, 50), ramp(5, -0.2f, 50), 0.0f},
        {"three voiced frames", {-1, 1, 2, -1, 3}, melody(), 0.0f},
        {"learner with three voiced frames", melody(), {1, 2, 3}, 0.0f},
        {"flat", std::vector<float>(40, 2.5f), melody(), 0.0f},
        {"nothing voiced", std::vector<float>(40, -1.0f), melody(), 0.0f},
    };
    // Scores are compared exactly, not within a tolerance, so a result such as 99.99 for a shifted
    // melody fails.
    for (const auto &c : cases)
        EXPECT_EQ(pitch_similarity(contour(c.reference), contour(c.user)), c.expected) << c.what;
}

TEST(TimingScore, RelativeDifference) {
    EXPECT_EQ(timing_score(2000, 2000), 100.0f);
    // The difference is taken relative to the first argument: 200 / 2000 is 10 % off, leaving 90,
    // and being short costs the same as being long.
    EXPECT_EQ(timing_score(2000, 2200), 90.0f);
    EXPECT_EQ(timing_score(2000, 1800), 90.0f);
    // 2500 / 2000 is 125 % off, so the score stops at 0 instead of going negative.
    EXPECT_EQ(timing_score(2000, 4500), 0.0f);
    EXPECT_EQ(timing_score(2000, 0), 0.0f);
    // A reference of zero or less gives no base for a ratio and scores 0.
    EXPECT_EQ(timing_score(0, 1500), 0.0f);
    EXPECT_EQ(timing_score(-5, 0), 0.0f);
}
