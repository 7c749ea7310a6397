/*
 * Checks the on-disk caches for pitch, spectrogram and peaks: what was saved counts as current and
 * can be read back, while a wrong kind of file or damaged bytes are turned down with a fixed error
 * text. One test puts FIFOs and device links where a cache belongs and then saves over them. The
 * other saves, reloads and compares, then spoils the files step by step. Both set the quick look
 * at whether a cache is current against the full load, since a file that passes the first but
 * fails the second would never be rebuilt.
 */
#include "media/audio_analysis.hpp"

#include <filesystem>
#include <functional>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "media/peak_file.hpp"
#include "support/signals.hpp"
#include "support/test_support.hpp"

namespace lumora::audio_analysis {
namespace {
namespace fs = std::filesystem;

using test::error_of;
using test::sine;

// A FIFO or a device at a cache's name is no cache: the look answers at once (never waits for a
// writer), a read names the problem, and the next save puts a regular file in its place.
TEST(AnalysisCaches, AFifoOrADeviceAtACacheIsNoCache) {
    const test::TempDir dir{"lumora-acache"};
    PitchContour c;
    c.semitones.assign(10, 1.0f);
    const auto spec = compute_spec_from_pcm16(sine(440, 0.5, 16000));
    struct Kind {
        const char *name;
        std::function<bool(const fs::path &)> current;
        std::function<void(const fs::path &)> load, save;
        const char *io; // the read's error prefix
    };
    // One row per cache format, so that the same steps run on all three. The save lambdas hold
    // references to the contour and spectrogram above, which must outlive the table.
    const Kind kinds[] = {
        {"pitch.bin", pitch_cache_is_current, [](const fs::path &p) { load_pitch_cache(p); },
         [&](const fs::path &p) { save_pitch_cache(p, c); }, "analysis cache io: "},
        {"spec.bin", spec_cache_is_current, [](const fs::path &p) { load_spec_cache(p); },
         [&](const fs::path &p) { save_spec_cache(p, spec); }, "analysis cache io: "},
        {"peaks.bin", peak_file::cache_is_current,
         [](const fs::path &p) { peak_file::load_meta(p); },
         [](const fs::path &p) {
             // The peak file is built from 16000 equal samples; the total is read from the builder
             // before finish is called.
             peak_file::PeakBuilder b;
             const std::vector<std::int16_t> samples(16000, 1000);
             b.push(samples);
             peak_file::write(p, b.total_samples(), b.finish());
         },
         "peak file io: "},
    };
    for (const auto &k : kinds)
        for (const bool fifo : {true, false}) {
            SCOPED_TRACE(std::string(k.name) + (fifo ? " FIFO" : " device"));
            const fs::path at = dir.path() / k.name;
            // The pass before left a regular file here, on which mkfifo and create_symlink would
            // both fail. Removing a missing path is no error.
            fs::remove(at);
            if (fifo)
                ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0);
            else
                fs::create_symlink("/dev/zero", at);
            EXPECT_FALSE(k.current(at));
            EXPECT_EQ(error_of([&] { k.load(at); }), std::string(k.io) + "Not a regular file");
            k.save(at);
            // symlink_status does not follow links, so a save that wrote through the link to the
            // device would be caught here.
            EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(at)));
            EXPECT_TRUE(k.current(at));
        }
}

TEST(AnalysisCaches, RoundTripsStalenessAndDamage) {
    const test::TempDir dir_tmp{"lumora-acache"};
    const std::filesystem::path &dir = dir_tmp.path();
    fs::path pitch = dir / "sub" / "pitch.bin";
    fs::path spec = dir / "sub" / "spec.bin";
    PitchContour c;
    c.semitones.assign(500, -1.0f);
    // One value differs from the other 499, so a shifted or reordered read would show. Minimum and
    // maximum are set by hand and must come back as stored.
    c.semitones[7] = 3.5f;
    c.min_semi = 3.5f;
    c.max_semi = 3.5f;
    // 500 floats of 4 bytes make 2000, plus 16 bytes ahead of them in the reply; the cache file
    // below has 24 instead.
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
    // The reply read from the cache is byte for byte the reply of the loaded cache.
    EXPECT_EQ(load_spectrogram_response(spec), encode_spectrogram_response(s));
    // Ten samples are too few for a single frame. The empty result replaces the earlier file and
    // still counts as a current cache, so short audio is not analysed again each time.
    save_spec_cache(spec, compute_spec_from_pcm16(std::vector<float>(10, 0)));
    EXPECT_TRUE(spec_cache_is_current(spec));
    EXPECT_EQ(load_spec_cache(spec).frames, 0u);
    EXPECT_EQ(load_spectrogram_response(spec), encode_spectrogram_response(load_spec_cache(spec)));
    // Only the final files remain: temporary names are gone.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir / "sub"), fs::directory_iterator()), 2);

    // Each damaged pitch file below starts from this intact copy, so it has one fault at a time.
    std::string intact = test::read_file(pitch);
    test::write_file(pitch, "SPSP" + intact.substr(4));
    EXPECT_FALSE(pitch_cache_is_current(pitch));
    EXPECT_EQ(error_of([&] { load_pitch_cache(pitch); }), "pitch cache: bad magic");
    std::string v1 = intact;
    // The version follows the four magic bytes, so changing byte 4 alone leaves the magic valid.
    v1[4] = 1;
    test::write_file(pitch, v1);
    EXPECT_FALSE(pitch_cache_is_current(pitch));
    EXPECT_EQ(error_of([&] { load_pitch_cache(pitch); }), "pitch cache: unsupported version 1");
    // Cut short inside its values: stale, so it is rebuilt rather than failing every request.
    test::write_file(pitch, intact.substr(0, 100));
    // 100 bytes hold the 24-byte header and 76 of the 2000 value bytes, so a check of the header
    // alone would not notice.
    EXPECT_FALSE(pitch_cache_is_current(pitch));
    EXPECT_EQ(error_of([&] { load_pitch_cache(pitch); }),
              "analysis cache io: unexpected end of file");
    // Here the cut falls inside the header, after the magic and version.
    test::write_file(pitch, intact.substr(0, 8));
    EXPECT_FALSE(pitch_cache_is_current(pitch));
    // A missing file answers false and does not throw.
    EXPECT_FALSE(spec_cache_is_current(dir / "missing.bin"));
    std::string sp = test::read_file(spec);
    sp[4] = 2;
    test::write_file(spec, sp);
    EXPECT_EQ(error_of([&] { load_spec_cache(spec); }), "spec cache: unsupported version 2");
    EXPECT_EQ(error_of([&] { load_spectrogram_response(spec); }),
              "spec cache: unsupported version 2");
    // Version 3 gets past the version check, so the error now comes from the cut at 20 bytes.
    sp[4] = 3;
    test::write_file(spec, sp.substr(0, 20));
    EXPECT_EQ(error_of([&] { load_spectrogram_response(spec); }),
              "analysis cache io: unexpected end of file");
    fs::remove_all(dir);
}

} // namespace
} // namespace lumora::audio_analysis
