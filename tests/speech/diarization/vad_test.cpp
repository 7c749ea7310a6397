// Voice activity: the run rules on chosen probabilities, and the real Silero model on audio.
#include <cmath>

#include <gtest/gtest.h>

#include "base/error.hpp"
#include "media/wav_io.hpp"
#include "speech/diarization/vad.hpp"

using namespace lumora::diarization::vad;

namespace {
std::vector<float> probs(const std::string &pattern) { // '1' speech, '0' not
    std::vector<float> p;
    for (char c : pattern)
        p.push_back(c == '1' ? 0.9f : 0.1f);
    return p;
}
const std::string kModel =
    std::string(LUMORA_SOURCE_DIR) + "/third_party/silero-vad/silero_vad_v5.onnx";
} // namespace

TEST(VadRuns, ClosingPaddingAndLengths) {
    auto at = [](float windows) { return windows * 0.032f; };
    // Three quiet windows keep a run open; the fourth closes it.
    auto one =
        segments_from_probabilities(probs("0000000000111111000111111" + std::string(20, '0')));
    ASSERT_EQ(one.size(), 1u);
    EXPECT_FLOAT_EQ(one[0].start, at(2));
    EXPECT_FLOAT_EQ(one[0].end, at(24 + 8 + 1));
    // Last speech window 4 after the first: dropped; 5 after: kept.
    EXPECT_TRUE(segments_from_probabilities(probs("11111" + std::string(10, '0'))).empty());
    EXPECT_EQ(segments_from_probabilities(probs("111111" + std::string(10, '0'))).size(), 1u);
    // A run open at the end reaches the end; padding clips at 0.
    auto open = segments_from_probabilities(probs("0011111111"));
    ASSERT_EQ(open.size(), 1u);
    EXPECT_FLOAT_EQ(open[0].start, 0.0f);
    EXPECT_FLOAT_EQ(open[0].end, at(10));
    // Exactly 0.75 is speech; NaN is not.
    std::vector<float> edge(6, 0.75f);
    EXPECT_EQ(segments_from_probabilities(edge).size(), 1u);
    std::vector<float> nan(6, std::nanf(""));
    EXPECT_TRUE(segments_from_probabilities(nan).empty());
}

TEST(SileroVad, FindsTheSpeechInRecordedAudio) {
    SileroVad vad(kModel);
    EXPECT_TRUE(vad.detect({}).empty());
    EXPECT_TRUE(vad.detect(std::vector<float>(16000, 0.0f)).empty());
    // One second of silence, then recorded speech.
    auto [speech, rate] = lumora::wav_io::load_mono_f32(
        "/usr/share/pocketsphinx/test/data/librivox/sense_and_sensibility_01_austen_64kb-0880.wav");
    std::vector<float> audio(16000, 0.0f);
    audio.insert(audio.end(), speech.begin(), speech.end());
    auto segs = vad.detect(audio);
    ASSERT_FALSE(segs.empty());
    EXPECT_GT(segs[0].start, 0.6f);
    EXPECT_LT(segs[0].start, 1.3f);
    // Calls are independent: the same input gives the same answer.
    auto again = vad.detect(audio);
    ASSERT_EQ(again.size(), segs.size());
    EXPECT_FLOAT_EQ(again[0].start, segs[0].start);
}

TEST(SileroVad, MissingModelIsReported) {
    try {
        SileroVad vad("/nonexistent/silero_vad.onnx");
        FAIL();
    } catch (const lumora::Error &e) {
        EXPECT_STREQ(e.what(),
                     "Failed to load Silero VAD model. Ensure silero_vad.onnx is present.");
        EXPECT_FALSE(e.causes().empty());
    }
}
