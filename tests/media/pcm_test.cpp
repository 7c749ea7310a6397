/*
 * Checks the sample helpers and the segment arguments against small inputs whose results can be
 * worked out by hand. The helpers are compared exactly, in values and lengths. The decoding test
 * turns millisecond spans into argument strings and needs no media file: both decode calls name a
 * missing path and must fail on the span itself.
 */
#include "media/pcm.hpp"

#include <algorithm>
#include <limits>

#include <gtest/gtest.h>

#include "support/test_support.hpp"

namespace lumora::audio_analysis {
namespace {

using Range = std::pair<std::size_t, std::size_t>;

using test::error_of;

TEST(SignalHelpers, EdgeCases) {
    // Pairs are averaged, (1 + 3) / 2 = 2 and (5 + 7) / 2 = 6, and the unpaired 9 is dropped.
    EXPECT_EQ(decimate2(std::vector<float>{1, 3, 5, 7, 9}), (std::vector<float>{2, 6}));

    EXPECT_EQ(trim_silence(std::vector<float>(320, 0.5f)), Range(0, 320));
    EXPECT_EQ(trim_silence(std::vector<float>(321, 0.0f)), Range(0, 321));
    std::vector<float> one_loud(30 * 160, 0.0f);
    std::fill(one_loud.begin() + 10 * 160, one_loud.begin() + 11 * 160, 0.5f);
    // Block 10 is the loud one; four blocks stay on each side, 10 - 4 = 6 and 11 + 4 = 15.
    EXPECT_EQ(trim_silence(one_loud), Range(6 * 160, 15 * 160));

    // Three samples over 160 bins: bin i reads sample i * 3 / 160, so 54, 53 and 53 bins.
    auto peaks = downsample_peaks(std::vector<float>{0.1f, -0.4f, 0.2f}, 160);
    ASSERT_EQ(peaks.size(), 160u);
    // Magnitudes are divided by the loudest, 0.4, so 0.1 gives 0.25 and 0.2 gives 0.5.
    std::vector<float> split(54, 0.25f);
    split.insert(split.end(), 53, 1.0f);
    split.insert(split.end(), 53, 0.5f);
    EXPECT_EQ(peaks, split);
    EXPECT_EQ(downsample_peaks({}, 4), std::vector<float>(4, 0.0f));

    auto r = resample(std::vector<float>{0, 10}, 5);
    EXPECT_EQ(r, (std::vector<float>{0, 2.5f, 5, 7.5f, 10}));
}

TEST(Decoding, SegmentArgumentsAndTheEmptySpan) {
    auto args = segment_args("/media/clip.mp4", -500, 1500);
    ASSERT_GE(args.size(), 6u);
    EXPECT_EQ(args[1], "0"); // a negative start seeks from 0; the span keeps its length
    EXPECT_EQ(args[3], "2");
    EXPECT_EQ(segment_args("/m.mp4", 250, 2250)[1], "0.25");
    EXPECT_EQ(segment_args("/m.mp4", 250, 2250)[3], "2");
    EXPECT_EQ(error_of([] { decode_pcm_8k_segment("/nonexistent.mp4", 2000, 2000); }),
              "empty segment");
    // Spans between the far ends of the range saturate instead of overflowing.
    constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
    constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
    // Here end minus start would wrap to 1 and pass for a span of 1 ms.
    EXPECT_EQ(error_of([] { decode_pcm_8k_segment("/nonexistent.mp4", kMax, kMin); }),
              "empty segment");
    EXPECT_NE(segment_args("/m.mp4", kMin, kMax)[3].front(), '-');
}

} // namespace
} // namespace lumora::audio_analysis
