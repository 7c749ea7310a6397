#include "media/audio_analysis.hpp"

#include <cmath>
#include <cstring>
#include <filesystem>

#include <gtest/gtest.h>

#include "support/test_support.hpp"

namespace lumora::audio_analysis {
namespace {
namespace fs = std::filesystem;

std::vector<float> sine(double hz, double secs, int rate, float amp = 0.5f) {
    std::vector<float> s(static_cast<std::size_t>(secs * rate));
    for (std::size_t i = 0; i < s.size(); ++i)
        s[i] = amp * static_cast<float>(std::sin(2 * M_PI * hz * static_cast<double>(i) / rate));
    return s;
}

// A sweep whose frequency rises linearly from f0 to f1.
std::vector<float> sweep(double f0, double f1, double secs, int rate) {
    std::vector<float> s(static_cast<std::size_t>(secs * rate));
    double phase = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
        double f = f0 + (f1 - f0) * static_cast<double>(i) / static_cast<double>(s.size());
        phase += 2 * M_PI * f / rate;
        s[i] = 0.5f * static_cast<float>(std::sin(phase));
    }
    return s;
}

using Range = std::pair<std::size_t, std::size_t>;

using test::error_of;

TEST(PitchTracker, ToneSweepAndSilence) {
    auto tone = compute_pitch_from_pcm(sine(200, 1.0, 8000));
    EXPECT_EQ(tone.frame_ms, 10u);
    EXPECT_EQ(tone.semitones.size(), (8000u - 200) / 80 + 1);
    const float expected = 12.0f * std::log2(200.0f / 440.0f); // about -13.65
    for (float v : tone.semitones)
        EXPECT_NEAR(v, expected, 0.05f);
    EXPECT_NEAR(tone.min_semi, expected, 0.05f);
    EXPECT_NEAR(tone.max_semi, expected, 0.05f);

    auto rising = compute_pitch_from_pcm(sweep(120, 400, 2.0, 8000));
    auto voiced = voiced_semitones(rising.semitones);
    ASSERT_GT(voiced.size(), rising.semitones.size() * 9 / 10);
    for (std::size_t i = 1; i < voiced.size(); ++i)
        EXPECT_GE(voiced[i], voiced[i - 1] - 0.2f) << i;
    EXPECT_NEAR(voiced.front(), 12.0f * std::log2(120.0f / 440.0f), 0.5f);
    EXPECT_NEAR(voiced.back(), 12.0f * std::log2(400.0f / 440.0f), 0.5f);
    EXPECT_LT(rising.min_semi + 15, rising.max_semi);

    auto silent = compute_pitch_from_pcm(std::vector<float>(8000, 0.0f));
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

TEST(SignalHelpers, EdgeCases) {
    EXPECT_EQ(decimate2(std::vector<float>{1, 3, 5, 7, 9}), (std::vector<float>{2, 6}));

    EXPECT_EQ(trim_silence(std::vector<float>(320, 0.5f)), Range(0, 320));
    EXPECT_EQ(trim_silence(std::vector<float>(321, 0.0f)), Range(0, 321));
    std::vector<float> one_loud(30 * 160, 0.0f);
    std::fill(one_loud.begin() + 10 * 160, one_loud.begin() + 11 * 160, 0.5f);
    EXPECT_EQ(trim_silence(one_loud), Range(6 * 160, 15 * 160));

    auto peaks = downsample_peaks(std::vector<float>{0.1f, -0.4f, 0.2f}, 160);
    ASSERT_EQ(peaks.size(), 160u);
    for (float p : peaks)
        EXPECT_TRUE(p == 0.25f || p == 1.0f || p == 0.5f) << p;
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
}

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
    auto dir = test::make_temp_dir("lumora-spill");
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

TEST(AnalysisCaches, RoundTripsStalenessAndDamage) {
    auto dir = test::make_temp_dir("lumora-acache");
    fs::path pitch = dir / "sub" / "pitch.bin";
    fs::path spec = dir / "sub" / "spec.bin";
    PitchContour c;
    c.semitones.assign(500, -1.0f);
    c.semitones[7] = 3.5f;
    c.min_semi = 3.5f;
    c.max_semi = 3.5f;
    EXPECT_EQ(encode_pitch_response(c).size(), 2016u);
    save_pitch_cache(pitch, c);
    EXPECT_TRUE(pitch_cache_is_current(pitch));
    EXPECT_EQ(fs::file_size(pitch), 24u + 2000);
    auto back = load_pitch_cache(pitch);
    EXPECT_EQ(back.semitones, c.semitones);
    EXPECT_EQ(back.min_semi, 3.5f);
    EXPECT_EQ(encode_pitch_response(back), encode_pitch_response(c));

    auto s = compute_spec_from_pcm16(sine(440, 0.5, 16000));
    save_spec_cache(spec, s);
    EXPECT_TRUE(spec_cache_is_current(spec));
    EXPECT_EQ(load_spec_cache(spec).cells, s.cells);
    save_spec_cache(spec, compute_spec_from_pcm16(std::vector<float>(10, 0)));
    EXPECT_TRUE(spec_cache_is_current(spec));
    EXPECT_EQ(load_spec_cache(spec).frames, 0u);
    // Only the final files remain: temporary names are gone.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir / "sub"), fs::directory_iterator()), 2);

    std::string intact = test::read_file(pitch);
    test::write_file(pitch, "SPSP" + intact.substr(4));
    EXPECT_FALSE(pitch_cache_is_current(pitch));
    EXPECT_EQ(error_of([&] { load_pitch_cache(pitch); }), "pitch cache: bad magic");
    std::string v1 = intact;
    v1[4] = 1;
    test::write_file(pitch, v1);
    EXPECT_FALSE(pitch_cache_is_current(pitch));
    EXPECT_EQ(error_of([&] { load_pitch_cache(pitch); }), "pitch cache: unsupported version 1");
    // Cut short inside its values: stale, so it is rebuilt rather than failing every request.
    test::write_file(pitch, intact.substr(0, 100));
    EXPECT_FALSE(pitch_cache_is_current(pitch));
    EXPECT_EQ(error_of([&] { load_pitch_cache(pitch); }),
              "analysis cache io: unexpected end of file");
    test::write_file(pitch, intact.substr(0, 8));
    EXPECT_FALSE(pitch_cache_is_current(pitch));
    EXPECT_FALSE(spec_cache_is_current(dir / "missing.bin"));
    std::string sp = test::read_file(spec);
    sp[4] = 2;
    test::write_file(spec, sp);
    EXPECT_EQ(error_of([&] { load_spec_cache(spec); }), "spec cache: unsupported version 2");
    fs::remove_all(dir);
}

} // namespace
} // namespace lumora::audio_analysis
