// Reading a sound file a stretch at a time gives exactly the samples of the whole read.
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <vector>

#include <gtest/gtest.h>
#include <sndfile.h>

#include "base/error.hpp"
#include "media/wav_io.hpp"
#include "support/test_support.hpp"

using namespace lumora;
namespace fs = std::filesystem;

namespace {

// `frames` frames of a signal with no repeats, so a stretch read from the wrong place shows.
void write_sound(const fs::path &path, int format, int channels, int rate, std::size_t frames) {
    SF_INFO info{};
    info.samplerate = rate;
    info.channels = channels;
    info.format = format;
    SNDFILE *f = sf_open(path.c_str(), SFM_WRITE, &info);
    ASSERT_NE(f, nullptr) << sf_strerror(nullptr);
    std::vector<double> items(frames * static_cast<std::size_t>(channels));
    for (std::size_t i = 0; i < items.size(); ++i)
        items[i] = 0.8 * std::sin(0.0173 * static_cast<double>(i * i % 100003));
    ASSERT_EQ(sf_write_double(f, items.data(), static_cast<sf_count_t>(items.size())),
              static_cast<sf_count_t>(items.size()));
    sf_close(f);
}

} // namespace

TEST(WavReader, StretchesAreTheSamplesOfTheWholeRead) {
    const test::TempDir dir{"wav-reader"};
    struct Case {
        const char *name;
        int format, channels, rate;
    };
    const Case cases[] = {
        {"pcm16.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 1, 16000},
        {"pcm24-stereo.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_24, 2, 44100},
        {"float-three.wav", SF_FORMAT_WAV | SF_FORMAT_FLOAT, 3, 8000},
    };
    constexpr std::size_t kFrames = 5000;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path path = dir.path() / c.name;
        write_sound(path, c.format, c.channels, c.rate, kFrames);
        const auto [whole, rate] = wav_io::load_mono_f32(path);
        ASSERT_EQ(whole.size(), kFrames);
        wav_io::MonoReader reader(path);
        EXPECT_EQ(reader.rate(), rate);
        EXPECT_EQ(reader.frames(), kFrames);
        // Out of order, across one another, and over the end (cut there, or nothing).
        const std::pair<std::uint64_t, std::size_t> reads[] = {
            {1234, 777}, {0, 1}, {0, kFrames}, {4990, 100}, {kFrames, 10}, {9000, 1}, {17, 0}};
        for (auto [first, count] : reads) {
            const std::size_t end = std::min<std::size_t>(kFrames, first + count);
            const std::vector<float> want(
                whole.begin() + static_cast<std::ptrdiff_t>(std::min<std::size_t>(first, end)),
                whole.begin() + static_cast<std::ptrdiff_t>(end));
            EXPECT_EQ(reader.read(first, count), want) << first << "+" << count;
        }
    }
    // What cannot be opened fails as the whole read fails.
    EXPECT_THROW(wav_io::MonoReader(dir.path() / "missing.wav"), Error);
    test::write_file(dir.path() / "text.wav", "not a sound");
    EXPECT_THROW(wav_io::MonoReader(dir.path() / "text.wav"), Error);
}
