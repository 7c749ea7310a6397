/*
 * Feeds generated signals to the pitch tracker and checks the contour, which holds semitones
 * relative to 440 Hz, one value per 10 ms. The first test uses signals whose pitch is known
 * beforehand. The second compares the streaming path, Decimator2 into PitchTracker, with the path
 * that takes the whole array at once.
 */
#include "media/pitch.hpp"

#include <cmath>

#include <gtest/gtest.h>

#include "media/pcm.hpp"
#include "support/signals.hpp"

namespace lumora::audio_analysis {
namespace {

using test::sine;
using test::sweep;

TEST(PitchTracker, ToneSweepAndSilence) {
    auto tone = compute_pitch_from_pcm(sine(200, 1.0, 8000));
    EXPECT_EQ(tone.frame_ms, 10u);
    // Frames of 200 samples step by 80: 7800 / 80 rounds down to 97, plus the first makes 98.
    EXPECT_EQ(tone.semitones.size(), (8000u - 200) / 80 + 1);
    const float expected = 12.0f * std::log2(200.0f / 440.0f); // about -13.65
    for (float v : tone.semitones)
        EXPECT_NEAR(v, expected, 0.05f);
    EXPECT_NEAR(tone.min_semi, expected, 0.05f);
    EXPECT_NEAR(tone.max_semi, expected, 0.05f);

    auto rising = compute_pitch_from_pcm(sweep(120, 400, 2.0, 8000));
    auto voiced = voiced_semitones(rising.semitones);
    ASSERT_GT(voiced.size(), rising.semitones.size() * 9 / 10);
    // A slip to the octave below would show as a drop of 12 semitones.
    for (std::size_t i = 1; i < voiced.size(); ++i)
        EXPECT_GE(voiced[i], voiced[i - 1] - 0.2f) << i;
    EXPECT_NEAR(voiced.front(), 12.0f * std::log2(120.0f / 440.0f), 0.5f);
    EXPECT_NEAR(voiced.back(), 12.0f * std::log2(400.0f / 440.0f), 0.5f);
    EXPECT_LT(rising.min_semi + 15, rising.max_semi);

    auto silent = compute_pitch_from_pcm(std::vector<float>(8000, 0.0f));
    // Silent frames keep their place in the contour, and the range falls back to -12 to 12.
    EXPECT_EQ(silent.semitones.size(), 98u);
    EXPECT_TRUE(voiced_semitones(silent.semitones).empty());
    EXPECT_EQ(silent.min_semi, -12.0f);
    EXPECT_EQ(silent.max_semi, 12.0f);

    auto too_short = compute_pitch_from_pcm(std::vector<float>(199, 0.3f));
    EXPECT_TRUE(too_short.semitones.empty());
    EXPECT_EQ(too_short.min_semi, -12.0f);
}

TEST(PitchTracker, StreamedPiecesGiveTheSameContourAsOneArray) {
    auto signal = sweep(100, 350, 1.5, 16000);
    for (std::size_t i = 0; i < signal.size(); i += 5000)
        signal[i] = 0; // not a perfect sine
    auto whole = compute_pitch_from_pcm(decimate2(signal));

    Decimator2 d;
    PitchTracker t;
    std::vector<float> half;
    // Piece sizes run 1, 4, 13, 40, 121 and so on, so cuts fall inside sample pairs and frames,
    // and both objects must carry the rest over to the next push.
    for (std::size_t i = 0, piece = 1; i < signal.size(); i += piece, piece = piece * 3 % 997 + 1) {
        half.clear();
        d.push(std::span<const float>(signal).subspan(i, std::min(piece, signal.size() - i)), half);
        t.push(half);
    }
    auto streamed = t.finish();
    EXPECT_EQ(streamed.semitones, whole.semitones);
    EXPECT_EQ(streamed.min_semi, whole.min_semi);
    EXPECT_EQ(streamed.max_semi, whole.max_semi);
}

} // namespace
} // namespace lumora::audio_analysis
