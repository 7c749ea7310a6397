/*
 * Converts a generated one-second clip to a WAV and checks its rate and length, then converts an
 * absent file and checks the error text and that no output is left behind.
 */
#include "words/card_audio.hpp"

#include <filesystem>

#include <gtest/gtest.h>

#include "media/ffmpeg.hpp"
#include "media/wav_io.hpp"
#include "support/media_fixtures.hpp"
#include "support/test_support.hpp"

namespace lumora::vocabulary::card_audio {
namespace {
namespace fs = std::filesystem;

TEST(CardAudioSteps, UploadsBecome24kMonoWav) {
    const test::TempDir dir_tmp{"lumora-card-audio"};
    const std::filesystem::path &dir = dir_tmp.path();
    test::make_av_clip(dir / "upload.mp4", 1);
    auto ffmpeg = ffmpeg::find_ffmpeg();
    ASSERT_TRUE(ffmpeg);
    convert_upload(*ffmpeg, (dir / "upload.mp4").string(), (dir / "clip.wav").string());
    auto [samples, rate] = wav_io::load_mono_f32(dir / "clip.wav");
    EXPECT_EQ(rate, 24'000);
    // One second at 24,000 samples a second is about 24,000 samples; the margin of 2,400 accepts
    // 21,600 to 26,400, since encoded audio seldom ends exactly on the second.
    EXPECT_NEAR(static_cast<double>(samples.size()), 24'000, 2'400);

    auto bad = test::error_of(
        [&] { convert_upload(*ffmpeg, (dir / "missing.mp4").string(), (dir / "x.wav").string()); });
    EXPECT_EQ(bad.rfind("ffmpeg audio conversion failed: ", 0), 0u) << bad;
    EXPECT_FALSE(fs::exists(dir / "x.wav"));
    fs::remove_all(dir);
}

} // namespace
} // namespace lumora::vocabulary::card_audio
