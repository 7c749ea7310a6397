/*
 * Checks the way from 16 kHz samples to spectrogram cells of one byte. Known signals fix the frame
 * count, the value of silence and the band a tone lands in. percentile_99_bin_centre is compared
 * with a plain histogram written here, and SpectrogramBuilder, which spills to a directory, with
 * the in-memory result. The builder is driven in a fixed order: push the pieces, finish for the
 * layout, then cells for the bytes.
 */
#include "media/spectrogram.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <random>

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
    // A frame needs 400 samples, so 399 give none, and the encoded reply shrinks to 20 bytes.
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
    // The second frame starts 160 samples after the first, so two need 160 + 400 = 560.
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
    // Bins lie 31.25 Hz apart, so 1000 Hz is bin 32 and must fall within the brightest band.
    EXPECT_LE(f.first_bin * 31.25, 1000.0);
    EXPECT_GE((f.first_bin + f.weights.size()) * 31.25, 1000.0);
    EXPECT_EQ(tone.cells[frame * 128 + brightest], 255);
    EXPECT_LT(tone.cells[frame * 128 + 127], 128);
}

// The scale's reference loudness, counted the plain way: every value into one of 4096 equal bins,
// then the bins walked until the running count passes the rank.
float histogram_percentile(const std::vector<float> &values) {
    // Needs at least one value, since the end iterator of an empty vector must not be
    // dereferenced.
    float lo = *std::min_element(values.begin(), values.end());
    float hi = *std::max_element(values.begin(), values.end());
    // Without spread the width would be zero or close to it, so the largest value is the answer.
    if (hi - lo < 0.000001f)
        return hi;
    std::vector<std::uint64_t> hist(4096, 0);
    const float width = (hi - lo) / 4096.0f;
    for (float v : values) {
        float pos = std::floor((v - lo) / width);
        std::size_t bin = pos <= 0.0f ? 0 : static_cast<std::size_t>(pos);
        // The largest value divides to about 4096, one past the last bin, and is counted in bin
        // 4095.
        hist[std::min<std::size_t>(bin, 4095)] += 1;
    }
    // The rank counts from zero: for two values 0.99 rounds to 1, so the running count must reach
    // 2 and the larger value decides. It never exceeds size - 1, so the walk below ends inside the
    // bins.
    auto target =
        static_cast<std::uint64_t>(std::llround((static_cast<double>(values.size()) - 1.0) * 0.99));
    std::uint64_t running = 0;
    std::size_t k = 0;
    for (; k < 4096; ++k) {
        running += hist[k];
        if (running > target)
            break;
    }
    return lo + width * (static_cast<float>(std::min<std::size_t>(k, 4095)) + 0.5f);
}

TEST(Spectrogram, ThePercentileIsTheOneTheFullHistogramGives) {
    // The fixed seed repeats the engine's sequence on each run. Cases and shuffles draw from it in
    // turn, so a new case changes the numbers of those after it.
    std::mt19937 gen(7);
    auto uniform = [&](std::size_t n, float a, float b) {
        std::uniform_real_distribution<float> d(a, b);
        std::vector<float> v(n);
        for (float &x : v)
            x = d(gen);
        return v;
    };
    // Values on the bins' own borders, so the rank's value sits where rounding decides its bin.
    auto borders = [](float lo, float hi, std::size_t per_bin) {
        // The loop below stops one border short of hi, so hi is added by hand; without it the
        // range would shrink and the borders would no longer match the bins.
        std::vector<float> v{lo, hi};
        const float width = (hi - lo) / 4096.0f;
        for (std::size_t k = 0; k < 4096; ++k)
            for (std::size_t j = 0; j < per_bin; ++j)
                v.push_back(lo + width * static_cast<float>(k) +
                            (j % 2 ? 0.0f : std::nextafter(0.0f, 1.0f)));
        return v;
    };
    auto silence_then = [](std::size_t quiet, std::vector<float> loud) {
        loud.insert(loud.end(), quiet, -80.0f);
        return loud;
    };
    struct Case {
        const char *name;
        std::vector<float> values;
    };
    // The two silence cases fall on either side of the rank: 200000 quiet values end below rank
    // 200969 of 203000, while 99500 cover rank 98900 of 99900.
    std::vector<Case> cases{
        {"one value", {-12.5f}},
        {"two values", {-80.0f, 3.0f}},
        {"about flat", {-20.0f, -20.0f, -20.0000005f}},
        {"loud and quiet", uniform(100000, -80.0f, 20.0f)},
        {"both signs and zeroes",
         [&] {
             auto v = uniform(50001, -3.0f, 3.0f);
             v.insert(v.end(), {0.0f, -0.0f, 0.0f, -0.0f});
             return v;
         }()},
        {"all above zero", uniform(4097, 1.0f, 1.5f)},
        {"mostly silence", silence_then(200000, uniform(3000, -60.0f, 0.0f))},
        {"silence past the rank", silence_then(99500, uniform(400, -79.9f, -79.0f))},
        {"on the borders", borders(-80.0f, 17.3f, 3)},
        {"on narrow borders", borders(-0.001f, 0.001f, 2)},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Some cases are built in rising order or with the silence last; shuffling keeps the
        // result from resting on that.
        std::shuffle(c.values.begin(), c.values.end(), gen);
        EXPECT_EQ(percentile_99_bin_centre(c.values), histogram_percentile(c.values));
    }
}

TEST(Spectrogram, SpilledValuesGiveTheSameCellsAsMemory) {
    const test::TempDir dir_tmp{"lumora-spill"};
    const std::filesystem::path &dir = dir_tmp.path();
    auto signal = sweep(200, 5000, 3.0, 16000);
    auto in_memory = compute_spec_from_pcm16(signal);
    // Small pieces make a few frames each; large ones share their frames between two threads.
    for (std::size_t piece : {1234, 20000}) {
        SCOPED_TRACE(piece);
        std::vector<std::uint8_t> spilled;
        SpectrogramBuilder b(dir);
        for (std::size_t i = 0; i < signal.size(); i += piece)
            b.push(std::span<const float>(signal).subspan(
                i, std::min<std::size_t>(piece, signal.size() - i)));
        auto layout = b.finish();
        EXPECT_EQ(layout.frames, in_memory.frames);
        // The bytes may come in several spans, so they are joined before the comparison.
        b.cells([&](std::span<const std::uint8_t> c) {
            spilled.insert(spilled.end(), c.begin(), c.end());
        });
        EXPECT_EQ(spilled, in_memory.cells);
    }
    EXPECT_TRUE(fs::is_empty(dir)); // the spill file has no name
    fs::remove_all(dir);
}

} // namespace
} // namespace lumora::audio_analysis
