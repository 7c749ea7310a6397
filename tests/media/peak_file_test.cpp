/*
 * Pins the peak file's byte layout, its values and the errors for damaged input. Samples made in
 * the tests go through PeakBuilder and write(), and are read back with load_meta, load_level and
 * cache_is_current; the last test runs the converter at /usr/bin/ffmpeg on generated media
 * instead. The readers differ in strictness: cache_is_current wants the whole file intact, while
 * load_level needs only a sound header and the bytes of its own level.
 */
#include "media/peak_file.hpp"

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "support/media_fixtures.hpp"
#include "support/test_support.hpp"

namespace lumora::peak_file {
namespace {
namespace fs = std::filesystem;

// Builds a peak file from samples without the converter.
PeakFileMeta write_samples(const fs::path &out, const std::vector<std::int16_t> &samples,
                           std::size_t piece = 1000) {
    PeakBuilder b;
    for (std::size_t i = 0; i < samples.size(); i += piece)
        b.push(
            std::span<const std::int16_t>(samples).subspan(i, std::min(piece, samples.size() - i)));
    // Read in a statement of its own: the order in which a call evaluates its arguments is
    // unspecified, so the count must not share one with finish().
    auto total = b.total_samples();
    return write(out, total, b.finish());
}

std::vector<float> level_values(const fs::path &p, std::uint32_t level) {
    return load_level(p, level).peaks;
}

using test::error_of;

class PeakFile : public ::testing::Test {
  protected:
    void SetUp() override { dir_ = test::make_temp_dir("lumora-peaks"); }
    void TearDown() override { fs::remove_all(dir_); }
    fs::path dir_;
};

TEST_F(PeakFile, LayoutOfTheFourLevels) {
    struct Case {
        std::size_t samples;
        std::uint64_t counts[4];
        std::uint64_t file_size;
        std::uint64_t duration_ms;
    };
    // A pair takes 8 bytes after the 36-byte header, and counts round up: 15999 / 32 gives 500,
    // then 125, 32 and 8, together 665. Durations round down, 15999 / 16 to 999 ms.
    const Case cases[] = {
        {2048, {64, 16, 4, 1}, 36 + 8 * 85, 128},
        {33, {2, 1, 1, 1}, 36 + 8 * 5, 2},
        {15999, {500, 125, 32, 8}, 36 + 8 * 665, 999},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.samples);
        std::vector<std::int16_t> s(c.samples);
        for (std::size_t i = 0; i < s.size(); ++i)
            s[i] = static_cast<std::int16_t>((i * 37) % 2000 - 1000);
        // The cases share one path, so the 76 bytes of the second must fully replace the 716 of
        // the first.
        fs::path p = dir_ / "waveform.pek";
        auto written = write_samples(p, s, 7); // odd pieces cross stretch boundaries
        EXPECT_EQ(fs::file_size(p), c.file_size);
        EXPECT_TRUE(cache_is_current(p));
        auto m = load_meta(p);
        EXPECT_EQ(m.total_samples, c.samples);
        EXPECT_EQ(m.duration_ms, c.duration_ms);
        EXPECT_EQ(written.duration_ms, c.duration_ms);
        EXPECT_EQ(m.sample_rate, 16000u);
        EXPECT_EQ(m.levels, 4u);
        for (std::uint32_t l = 0; l < 4; ++l) {
            auto level = load_level(p, l);
            EXPECT_EQ(level.peaks.size(), 2 * c.counts[l]) << "level " << l;
            EXPECT_EQ(level.samples_per_peak, 32u << (2 * l));
        }
    }
}

TEST_F(PeakFile, ValuesAreNormalisedMinMaxPairsAndSilenceStaysZero) {
    fs::path p = dir_ / "waveform.pek";
    write_samples(p, std::vector<std::int16_t>(100, 0));
    // Silence leaves nothing to scale by; 0 / 0 would give NaN, which fails this comparison.
    for (std::uint32_t l = 0; l < 4; ++l)
        for (float v : level_values(p, l))
            EXPECT_EQ(v, 0.0f);

    // Full scale: the smallest becomes -1, the largest just under 1.
    std::vector<std::int16_t> s(64, 0);
    // Samples 0 to 31 form the first pair and 32 to 63 the second, so 100 is hidden behind 32767,
    // which becomes 32767 / 32768.
    s[3] = -32768;
    s[40] = 32767;
    s[50] = 100;
    write_samples(p, s);
    auto l0 = level_values(p, 0);
    ASSERT_EQ(l0.size(), 4u);
    EXPECT_FLOAT_EQ(l0[0], -1.0f);
    EXPECT_FLOAT_EQ(l0[1], 0.0f);
    EXPECT_FLOAT_EQ(l0[2], 0.0f);
    EXPECT_NEAR(l0[3], 0.99997f, 0.00001f);
    // Coarser levels take the extremes of their groups.
    auto l1 = level_values(p, 1);
    // 64 samples fill only half of a 128-sample stretch, which still gets its pair.
    ASSERT_EQ(l1.size(), 2u);
    EXPECT_FLOAT_EQ(l1[0], -1.0f);
    EXPECT_FLOAT_EQ(l1[1], l0[3]);
}

TEST(PeakLevels, LevelChoice) {
    PeakFileMeta m;
    // The coarsest level whose stretch fits the target wins: 100 stays at 32 samples per peak
    // since 128 is too wide. Targets below 32 fall back to level 0, those above 2048 stay at level
    // 3.
    const std::pair<std::uint32_t, std::uint32_t> zoom[] = {
        {0, 0}, {31, 0}, {100, 0}, {128, 1}, {512, 2}, {5000, 3}, {1000000, 3}};
    for (auto [target, level] : zoom)
        EXPECT_EQ(m.best_level_for(target), level) << target;
}

TEST_F(PeakFile, DamagedFilesAreNotCurrentAndFailWithTheirMessages) {
    fs::path p = dir_ / "waveform.pek";
    write_samples(p, std::vector<std::int16_t>(16000, 5));
    auto intact = test::read_file(p);

    // Each patch starts from the intact bytes, so damage from earlier steps does not add up.
    auto patch = [&](std::size_t offset, std::uint32_t value) {
        std::string bytes = intact;
        std::memcpy(bytes.data() + offset, &value, 4);
        test::write_file(p, bytes);
    };

    patch(4, 1); // version 1
    EXPECT_FALSE(cache_is_current(p));
    EXPECT_EQ(error_of([&] { load_meta(p); }), "peak file: unsupported version 1");

    test::write_file(p, "LMAK" + intact.substr(4));
    EXPECT_FALSE(cache_is_current(p));
    EXPECT_EQ(error_of([&] { load_meta(p); }), "peak file: bad magic");

    patch(12, 0); // level-0 samples per peak of 0 must not divide by zero
    EXPECT_FALSE(cache_is_current(p));
    EXPECT_EQ(error_of([&] { load_level(p, 0); }), "peak file: damaged header");

    // A claimed sample count far beyond the file is refused before anything is allocated.
    {
        std::string bytes = intact;
        // 2^60 samples would mean 2^49 pairs in level 3 alone.
        std::uint64_t huge = 1ull << 60;
        std::memcpy(bytes.data() + 28, &huge, 8);
        test::write_file(p, bytes);
        EXPECT_FALSE(cache_is_current(p));
        EXPECT_EQ(error_of([&] { load_level(p, 3); }), "peak file io: unexpected end of file");
    }

    // Cut inside level 2: levels 0 and 1 still answer.
    const std::uint64_t level2_start = 36 + 8 * (500 + 125);
    test::write_file(p, intact.substr(0, level2_start + 16));
    EXPECT_FALSE(cache_is_current(p));
    EXPECT_EQ(load_level(p, 0).peaks.size(), 1000u);
    EXPECT_EQ(load_level(p, 1).peaks.size(), 250u);
    for (std::uint32_t l : {2u, 3u})
        EXPECT_EQ(error_of([&] { load_level(p, l); }), "peak file io: unexpected end of file");

    test::write_file(p, intact);
    EXPECT_TRUE(cache_is_current(p));
    EXPECT_EQ(error_of([&] { load_level(p, 4); }), "peak file: level 4 out of range (have 4)");
    // One surplus byte is enough to fail, so the size must match exactly.
    test::write_file(p, intact + "x");
    EXPECT_FALSE(cache_is_current(p));
    test::write_file(p, intact.substr(0, 7));
    EXPECT_FALSE(cache_is_current(p));
    EXPECT_FALSE(cache_is_current(dir_ / "missing.pek"));
}

TEST_F(PeakFile, BuildsFromTheConverterAndLeavesNothingWithoutAudio) {
    test::make_audio_only(dir_ / "tone.wav", 1.5);
    test::make_video_only(dir_ / "silent.mp4", 1);
    // The cache directory does not exist yet, so build() has to create it.
    fs::path out = dir_ / "cache" / "waveform.pek";
    auto m = build("/usr/bin/ffmpeg", (dir_ / "tone.wav").string(), out);
    EXPECT_EQ(m.total_samples, 24000u);
    EXPECT_EQ(m.duration_ms, 1500u);
    EXPECT_TRUE(cache_is_current(out));
    float loudest = 0;
    for (float v : level_values(out, 0))
        loudest = std::max(loudest, std::fabs(v));
    EXPECT_FLOAT_EQ(loudest, 1.0f);

    fs::path none = dir_ / "none" / "waveform.pek";
    EXPECT_EQ(error_of([&] { build("/usr/bin/ffmpeg", (dir_ / "silent.mp4").string(), none); }),
              "ffmpeg produced no PCM (no audio track?)");
    // An empty directory may stay behind, but no partial file in it.
    EXPECT_FALSE(fs::exists(none.parent_path()) && !fs::is_empty(none.parent_path()));
    // rfind from position 0 is a prefix test; the reason after the prefix is left open.
    EXPECT_EQ(
        error_of([&] { build("/nonexistent/ffmpeg", "x.wav", none); }).rfind("ffmpeg spawn: ", 0),
        0u);
}

} // namespace
} // namespace lumora::peak_file
