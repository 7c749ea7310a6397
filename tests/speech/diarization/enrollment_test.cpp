// Filterbank features, enrollment windows and the loading of the enrollment models.
#include <cmath>

#include <gtest/gtest.h>

#include "base/error.hpp"
#include "speech/diarization/audio.hpp"
#include "speech/diarization/embedding.hpp"
#include "speech/diarization/pipeline.hpp"
#include "support/fake_http_server.hpp"
#include "support/test_support.hpp"

using namespace lumora;
using namespace lumora::diarization;
namespace fs = std::filesystem;

TEST(Fbank, FramesAndNormalisation) {
    // The first frame takes 400 samples and each further one 160: 560 gives 2, and the 16000 below
    // give 1 + 15600 / 160, rounded down to 98. Shorter input still gives one frame.
    EXPECT_EQ(audio::kaldi_fbank(std::vector<float>(100, 0.1f)).frames, 1u);
    EXPECT_EQ(audio::kaldi_fbank(std::vector<float>(400, 0.1f)).frames, 1u);
    EXPECT_EQ(audio::kaldi_fbank(std::vector<float>(560, 0.1f)).frames, 2u);
    // One frame keeps its log energies; silence is ln(1e-10) everywhere.
    auto one = audio::kaldi_fbank(std::vector<float>(300, 0.0f));
    ASSERT_EQ(one.values.size(), audio::kMelBins);
    // About -23.03. With one frame there is nothing to normalise against, and subtracting its own
    // value would give 0.
    EXPECT_NEAR(one.values[0], std::log(1e-10), 1e-4);
    // Several silent frames normalise to zeros.
    auto many = audio::kaldi_fbank(std::vector<float>(16000, 0.0f));
    for (float v : many.values)
        EXPECT_NEAR(v, 0.0f, 1e-5);
    std::vector<float> tone(16000);
    for (std::size_t i = 0; i < tone.size(); ++i)
        tone[i] = 0.5f * static_cast<float>(std::sin(2 * M_PI * 1000.0 * i / 16000.0));
    auto t = audio::kaldi_fbank(tone);
    EXPECT_EQ(t.frames, 98u);
    EXPECT_EQ(audio::mel_filterbank().size(), 80u * 257u);
}

TEST(Enrollment, WindowsOfSpeechRuns) {
    // Windows are 5 s long and start 2.5 s apart; the last is cut at the end of its run, and no
    // more follow once one reaches that end. So 0-7.6 gives a third window 5.0-7.6, while 30-35
    // gives just one. A run under 1 s, such as 10-10.99, gives none, and exactly 1 s is kept.
    auto windows = embedding_windows(
        {{0.0f, 7.6f}, {10.0f, 10.99f}, {20.0f, 21.0f}, {30.0f, 35.0f}, {40.0f, 45.05f}});
    std::vector<std::pair<double, double>> expected{{0, 5},   {2.5, 7.5}, {5.0, 7.6},   {20, 21},
                                                    {30, 35}, {40, 45},   {42.5, 45.05}};
    ASSERT_EQ(windows.size(), expected.size());
    for (std::size_t i = 0; i < windows.size(); ++i) {
        EXPECT_NEAR(windows[i].first, expected[i].first, 1e-4) << i;
        EXPECT_NEAR(windows[i].second, expected[i].second, 1e-4) << i;
    }
}

TEST(Enrollment, ModelsAreLookedForInTheUserCache) {
    test::TempHome home;
    EXPECT_EQ(model_dir(), home.path() / ".cache/lumora/models");
    try {
        // Loading looks for the VAD model first and the ECAPA-TDNN one second, so each stage below
        // adds one file to reach the next error. FAIL reports and leaves the test if load does not
        // throw.
        Pipeline::load();
        FAIL();
    } catch (const Error &e) {
        std::string text = e.what();
        EXPECT_EQ(
            text.rfind("Silero VAD model not found at " + vad_model_path().string() + ".\n", 0), 0u)
            << text;
        // It says plainly what is missing, and where the shipped copy was looked for.
        EXPECT_NE(text.find("ships with the program as " + shipped_vad_model_path().string() +
                            ", which is missing too"),
                  std::string::npos)
            << text;
        EXPECT_NE(text.find("place silero_vad.onnx in ~/.cache/lumora/models/"), std::string::npos);
        EXPECT_EQ(text.find("npm"), std::string::npos) << text;
    }
    fs::create_directories(model_dir());
    fs::copy_file(fs::path(LUMORA_SOURCE_DIR) / "third_party/silero-vad/silero_vad_v5.onnx",
                  vad_model_path());
    try {
        Pipeline::load();
        FAIL();
    } catch (const Error &e) {
        EXPECT_EQ(std::string(e.what()).rfind("ECAPA-TDNN model not found at ", 0), 0u);
    }
    // A file that is not a model fails to load with the model's own message.
    test::write_file(embedding_model_path(), "not a model");
    try {
        Pipeline::load();
        FAIL();
    } catch (const Error &e) {
        EXPECT_STREQ(e.what(),
                     "Failed to load ECAPA-TDNN model. Ensure ecapa_tdnn.onnx is present.");
    }
    // Without HOME the cache folder becomes a path relative to the working directory. This comes
    // last because the paths above depend on the temporary home.
    test::ScopedEnv no_home("HOME", std::nullopt);
    EXPECT_EQ(model_dir(), fs::path(".cache/lumora/models"));
}
