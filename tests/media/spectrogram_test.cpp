#include "media/spectrogram.hpp"

#include <cstring>
#include <filesystem>

#include <gtest/gtest.h>

#include "media/audio_analysis.hpp"
#include "support/signals.hpp"
#include "support/test_support.hpp"

namespace lumora::audio_analysis {
namespace {
namespace fs = std::filesystem;

using test::sine;
using test::sweep;

TEST(Spectrogram, FrameCountsSilenceAndATone) {
    auto empty = compute_spec_from_pcm16(std::vector<float>(399, 0.2f));
    EXPECT_EQ(empty.frames, 0u);
    EXPECT_EQ(empty.bands, 0u);
    EXPECT_EQ(empty.top_hz, 0.0f);
    EXPECT_TRUE(empty.cells.empty());
    auto reply = encode_spectrogram_response(empty);
    ASSERT_EQ(reply.size(), 20u);
    float frame_ms;
    std::memcpy(&frame_ms, reply.data(), 4);
    EXPECT_EQ(frame_ms, 10.0f);

    EXPECT_EQ(compute_spec_from_pcm16(sine(300, 400.0 / 16000, 16000)).frames, 1u);
    EXPECT_EQ(compute_spec_from_pcm16(sine(300, 560.0 / 16000, 16000)).frames, 2u);

    auto silent = compute_spec_from_pcm16(std::vector<float>(16000, 0.0f));
    EXPECT_EQ(silent.frames, 98u);
    EXPECT_EQ(silent.cells.size(), 98u * 128);
    for (auto c : silent.cells)
        ASSERT_EQ(c, 0);

    // A 1 kHz tone lights the band around 1 kHz and leaves the top bands dark.
    auto tone = compute_spec_from_pcm16(sine(1000, 1.0, 16000));
    EXPECT_EQ(tone.bands, 128u);
    EXPECT_EQ(tone.top_hz, 8000.0f);
    auto bank = build_mel_filterbank();
    std::size_t frame = tone.frames / 2, brightest = 0;
    for (std::size_t b = 0; b < 128; ++b)
        if (tone.cells[frame * 128 + b] > tone.cells[frame * 128 + brightest])
            brightest = b;
    const auto &f = bank[brightest];
    EXPECT_LE(f.first_bin * 31.25, 1000.0);
    EXPECT_GE((f.first_bin + f.weights.size()) * 31.25, 1000.0);
    EXPECT_EQ(tone.cells[frame * 128 + brightest], 255);
    EXPECT_LT(tone.cells[frame * 128 + 127], 128);
}

TEST(Spectrogram, SpilledValuesGiveTheSameCellsAsMemory) {
    const test::TempDir dir_tmp{"lumora-spill"};
    const std::filesystem::path &dir = dir_tmp.path();
    auto signal = sweep(200, 5000, 3.0, 16000);
    auto in_memory = compute_spec_from_pcm16(signal);
    std::vector<std::uint8_t> spilled;
    {
        SpectrogramBuilder b(dir);
        for (std::size_t i = 0; i < signal.size(); i += 1234)
            b.push(std::span<const float>(signal).subspan(
                i, std::min<std::size_t>(1234, signal.size() - i)));
        auto layout = b.finish();
        EXPECT_EQ(layout.frames, in_memory.frames);
        b.cells([&](std::span<const std::uint8_t> c) {
            spilled.insert(spilled.end(), c.begin(), c.end());
        });
    }
    EXPECT_EQ(spilled, in_memory.cells);
    EXPECT_TRUE(fs::is_empty(dir)); // the spill file has no name
    fs::remove_all(dir);
}

} // namespace
} // namespace lumora::audio_analysis
