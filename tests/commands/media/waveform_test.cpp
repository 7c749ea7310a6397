/*
 * Requests waveforms, zoomed peaks, pitch contours and spectrograms of short generated clips and
 * checks both the answers and how many decodes they cost. Replies are packed bytes, which the
 * parse helpers unpack at fixed offsets. The counter tells two decodes apart: "s16le" runs feed
 * the peak file, "f32le" runs feed the pitch and spectrogram files. Media is made once for the
 * suite, while each test starts with empty caches and a new counter. The level table at the end
 * needs no media.
 */
#include "commands/media/waveform.hpp"

#include <array>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "commands/error.hpp"
#include "library/videos.hpp"
#include "media/audio_analysis.hpp"
#include "support/command_fixture.hpp"
#include "support/counting_ffmpeg.hpp"
#include "support/media_fixtures.hpp"

namespace lumora::commands::waveform {
namespace {
namespace fs = std::filesystem;

// The header is 8 + 4 * 4 = 24 bytes, followed by two floats for each of the `count` peaks: 1500
// peaks make 12,024 bytes. The fields are copied one by one, so the struct's own padding does not
// matter.
struct WaveReply {
    std::uint64_t duration_ms;
    std::uint32_t spp, base, count, reserved;
    std::vector<float> peaks;
};

WaveReply parse_wave(const Value &v) {
    EXPECT_TRUE(v.is_binary());
    const auto &b = v.get_binary();
    WaveReply r{};
    EXPECT_GE(b.size(), 24u);
    std::memcpy(&r.duration_ms, b.data(), 8);
    std::memcpy(&r.spp, b.data() + 8, 4);
    std::memcpy(&r.base, b.data() + 12, 4);
    std::memcpy(&r.count, b.data() + 16, 4);
    std::memcpy(&r.reserved, b.data() + 20, 4);
    EXPECT_EQ(b.size(), 24u + 8 * r.count);
    r.peaks.resize(2 * r.count);
    std::memcpy(r.peaks.data(), b.data() + 24, 8 * r.count);
    return r;
}

// The value count sits at byte 12 of a 16-byte header and one float per frame follows, so 298
// frames make 16 + 1192 = 1208 bytes.
std::vector<float> parse_pitch(const Value &v) {
    const auto &b = v.get_binary();
    std::uint32_t n;
    std::memcpy(&n, b.data() + 12, 4);
    EXPECT_EQ(b.size(), 16u + 4 * n);
    std::vector<float> out(n);
    std::memcpy(out.data(), b.data() + 16, 4 * n);
    return out;
}

using test::error_of;

// Counts the entries directly in the folder. A folder not yet created counts as empty, because
// directory_iterator throws on a missing path.
std::size_t files_in(const fs::path &dir) {
    if (!fs::exists(dir))
        return 0;
    return static_cast<std::size_t>(
        std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
}

class WaveformCommands : public test::CommandTest {
  protected:
    // Shared by the tests of this suite, so a test that must change a media file makes its own, as
    // the relinking test does.
    static void SetUpTestSuite() {
        media_ = test::make_temp_dir("lumora-wave-media");
        test::make_av_clip(media_ / "clip.mp4", 3); // 440 Hz tone under a test pattern
        test::make_video_only(media_ / "mute.mp4", 1);
        test::make_wav16k(media_ / "tone.wav", 3); // exactly 48,000 samples
    }
    static void TearDownTestSuite() { fs::remove_all(media_); }
    void SetUp() override {
        CommandTest::SetUp();
        ffmpeg_ = std::make_unique<test::CountingFfmpeg>(home_.path());
        id_ = db::upsert_video(state_->db, clip(), "clip").id;
    }
    void TearDown() override {
        CommandTest::TearDown();
        ffmpeg_.reset();
    }
    static std::string clip() { return (media_ / "clip.mp4").string(); }
    static std::string mute() { return (media_ / "mute.mp4").string(); }
    fs::path cache() const { return paths_cache() / std::to_string(id_); }
    fs::path paths_cache() const { return home_.path() / ".cache/com.lumora/media-cache"; }

    static fs::path media_;
    std::unique_ptr<test::CountingFfmpeg> ffmpeg_;
    std::int64_t id_ = 0;
};
fs::path WaveformCommands::media_;

TEST_F(WaveformCommands, OverviewAndZoomComeFromOnePeakFileBuiltOnce) {
    auto overview = parse_wave(get_waveform(*state_, id_, clip()));
    EXPECT_NEAR(static_cast<double>(overview.duration_ms), 3000, 30);
    EXPECT_EQ(overview.spp, 32u);
    EXPECT_EQ(overview.base, 32u);
    EXPECT_EQ(overview.reserved, 0u);
    // AAC adds a little priming and padding around the 3 s.
    EXPECT_NEAR(overview.count, 1500, 20);
    float loudest = 0;
    for (float v : overview.peaks)
        loudest = std::max(loudest, std::fabs(v));
    EXPECT_FLOAT_EQ(loudest, 1.0f);
    const fs::path peak_path = peak_cache_path(id_, clip());
    EXPECT_TRUE(fs::exists(peak_path));
    // get_waveform also writes the length into the video's row; the zoom request is not given the
    // state.
    auto stored = state_->db.locked_conn()->query_int(
        "SELECT audio_duration_ms FROM videos WHERE id = ?1", id_);
    EXPECT_EQ(static_cast<std::uint64_t>(stored), overview.duration_ms);

    // Requested samples per peak, then the level served: anything below 32 gets the finest, 512 is
    // met exactly, and a huge request stops at the coarsest, 2048.
    const std::pair<std::uint32_t, std::uint32_t> zooms[] = {
        {0, 32}, {31, 32}, {512, 512}, {1000000, 2048}};
    for (auto [target, spp] : zooms) {
        auto z = parse_wave(get_waveform_zoom(id_, clip(), target));
        EXPECT_EQ(z.spp, spp) << target;
    }
    EXPECT_EQ(ffmpeg_->runs("s16le"), 1);

    // The counts, on a file of known length: 48,000 samples make 1500 peaks of 32 samples, and
    // 93.75 of 512 and 23.4 of 2048, the last peak partial.
    const std::string tone = (media_ / "tone.wav").string();
    const auto tone_id = db::upsert_video(state_->db, tone, "tone").id;
    const std::array<std::array<std::uint32_t, 3>, 4> counts = {
        {{0, 32, 1500}, {31, 32, 1500}, {512, 512, 94}, {1000000, 2048, 24}}};
    for (auto [target, spp, count] : counts) {
        auto z = parse_wave(get_waveform_zoom(tone_id, tone, target));
        EXPECT_EQ(z.spp, spp) << target;
        EXPECT_EQ(z.count, count) << target;
        // Exact here, since a WAV has no codec padding: 48,000 samples at 16 kHz are 3000 ms.
        EXPECT_EQ(z.duration_ms, 3000u) << target;
    }
    EXPECT_EQ(ffmpeg_->runs("s16le"), 2);

    // A file cut short counts as stale and is rebuilt.
    fs::resize_file(peak_path, 100);
    auto again = parse_wave(get_waveform(*state_, id_, clip()));
    EXPECT_EQ(again.peaks, overview.peaks);
    EXPECT_EQ(ffmpeg_->runs("s16le"), 3);
}

TEST_F(WaveformCommands, NoAudioFailsAndLeavesNoFile) {
    // The second round shows that a failure is not remembered: the same errors come back rather
    // than a reply from a half-written cache.
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(error_of([&] { get_waveform(*state_, id_, mute()); }),
                  "ffmpeg produced no PCM (no audio track?)");
        EXPECT_EQ(error_of([&] { get_waveform_zoom(id_, mute(), 100); }),
                  "ffmpeg produced no PCM (no audio track?)");
        EXPECT_EQ(error_of([&] { get_pitch_contour(id_, mute()); }), audio_analysis::kNoAudioData);
        EXPECT_EQ(error_of([&] { get_spectrogram(id_, mute()); }), audio_analysis::kNoAudioData);
    }
    EXPECT_EQ(files_in(cache()), 0u);
}

// Six threads start with no cache and race for the same files: three want the peaks and then the
// pitch, three want a zoom and then the spectrogram.
TEST_F(WaveformCommands, ConcurrentFirstRequestsRunTheConverterOnce) {
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int i = 0; i < 3; ++i) {
        threads.emplace_back([&] {
            // An exception leaving a thread's function would end the whole test program, so it is
            // caught and counted in an atomic the threads share.
            try {
                get_waveform(*state_, id_, clip());
                get_pitch_contour(id_, clip());
            } catch (...) {
                ++failures;
            }
        });
        threads.emplace_back([&] {
            try {
                get_waveform_zoom(id_, clip(), 512);
                get_spectrogram(id_, clip());
            } catch (...) {
                ++failures;
            }
        });
    }
    for (auto &t : threads)
        t.join();
    EXPECT_EQ(failures, 0);
    EXPECT_EQ(ffmpeg_->runs("s16le"), 1);
    EXPECT_EQ(ffmpeg_->runs("f32le"), 1); // one decode for the pitch contour and the spectrogram
    // Nothing but the finished files.
    EXPECT_EQ(files_in(cache()), 3u);
}

TEST_F(WaveformCommands, EitherViewBuildsBothFromOneDecodeAndOnlyStaleFilesAreRewritten) {
    auto semis = parse_pitch(get_pitch_contour(id_, clip()));
    ASSERT_NEAR(semis.size(), 298, 2);
    // The 440 Hz tone is A4: 0 semitones wherever the tone plays.
    auto voiced = audio_analysis::voiced_semitones(semis);
    // With 298 frames, 298 * 9 / 10 is 268 in integers, so at least 269 must be voiced. This also
    // keeps the mean below from dividing by zero.
    ASSERT_GT(voiced.size(), semis.size() * 9 / 10);
    double sum = 0;
    for (float v : voiced) {
        // Single frames may stray by a quarter semitone; the mean is held to 0.05, which catches a
        // small shift shared by the whole contour.
        EXPECT_NEAR(v, 0.0f, 0.25f);
        sum += v;
    }
    EXPECT_NEAR(sum / static_cast<double>(voiced.size()), 0.0, 0.05);
    EXPECT_EQ(ffmpeg_->runs("f32le"), 1);
    auto [pitch_path, spec_path] = analysis_cache_paths(id_, clip());
    EXPECT_TRUE(audio_analysis::spec_cache_is_current(spec_path));

    // The spectrogram view is then served from the file the pitch request wrote.
    auto spec = get_spectrogram(id_, clip()).get_binary();
    // The spectrogram header is 20 bytes with one byte per cell after it: 128 bands of 298 frames
    // give 38,144 cells and a reply of 38,164 bytes.
    std::uint32_t bands, frames, count;
    std::memcpy(&bands, spec.data() + 4, 4);
    std::memcpy(&frames, spec.data() + 8, 4);
    std::memcpy(&count, spec.data() + 16, 4);
    EXPECT_EQ(bands, 128u);
    EXPECT_NEAR(frames, 298, 2);
    EXPECT_EQ(count, bands * frames);
    EXPECT_EQ(spec.size(), 20u + count);
    get_pitch_contour(id_, clip());
    EXPECT_EQ(ffmpeg_->runs("f32le"), 1);

    // Whichever file is stale, either request rebuilds it and leaves the current one as it is.
    auto pitch_bytes = test::read_file(pitch_path);
    // The time is kept besides the bytes, since a rewrite with equal content would show only in
    // the time.
    auto pitch_mtime = fs::last_write_time(pitch_path);
    fs::remove(spec_path);
    EXPECT_EQ(parse_pitch(get_pitch_contour(id_, clip())), semis);
    EXPECT_EQ(ffmpeg_->runs("f32le"), 2);
    EXPECT_EQ(get_spectrogram(id_, clip()).get_binary(), spec);
    EXPECT_EQ(ffmpeg_->runs("f32le"), 2);
    EXPECT_EQ(fs::last_write_time(pitch_path), pitch_mtime);
    EXPECT_EQ(test::read_file(pitch_path), pitch_bytes);

    // Another version is stale too.
    auto spec_mtime = fs::last_write_time(spec_path);
    std::string old = pitch_bytes;
    old[4] = 1;
    test::write_file(pitch_path, old);
    // Asking for the spectrogram, whose own file is current, is enough to repair the pitch file;
    // that is the third decode.
    EXPECT_EQ(get_spectrogram(id_, clip()).get_binary(), spec);
    EXPECT_EQ(ffmpeg_->runs("f32le"), 3);
    EXPECT_EQ(test::read_file(pitch_path), pitch_bytes);
    EXPECT_EQ(fs::last_write_time(spec_path), spec_mtime);
    EXPECT_EQ(files_in(cache()), 2u);
}

// The video id stays the same throughout, so the caches must depend on the media file as well as
// on the id.
TEST_F(WaveformCommands, EachMediaFileIsAnsweredFromItsOwnCaches) {
    const fs::path other = home_.path() / "other.m4a";
    test::make_audio_only(other, 2); // 330 Hz
    EXPECT_NEAR(static_cast<double>(parse_wave(get_waveform(*state_, id_, clip())).duration_ms),
                3000, 30);
    parse_pitch(get_pitch_contour(id_, clip()));

    // Relinked to another file: the next requests name it and get its peaks and pitch.
    ok("relink_video", {{"videoId", id_}, {"newPath", other.string()}});
    EXPECT_NEAR(
        static_cast<double>(parse_wave(get_waveform(*state_, id_, other.string())).duration_ms),
        2000, 30);
    auto voiced =
        audio_analysis::voiced_semitones(parse_pitch(get_pitch_contour(id_, other.string())));
    ASSERT_FALSE(voiced.empty());
    // 12 * log2(330 / 440) is about -4.98, nearly five semitones below A4. The middle voiced frame
    // lies far from the tone's start and end.
    EXPECT_NEAR(voiced[voiced.size() / 2], 12 * std::log2(330.0 / 440.0), 0.25);
    // Only the caches of the file in use stay: its peaks, pitch contour and spectrogram.
    EXPECT_EQ(files_in(cache()), 3u);
    EXPECT_TRUE(fs::exists(peak_cache_path(id_, other.string())));

    // The same file replaced in place (a new length, so a new size and time) is built anew.
    test::make_audio_only(other, 1);
    EXPECT_NEAR(
        static_cast<double>(parse_wave(get_waveform(*state_, id_, other.string())).duration_ms),
        1000, 30);
    // One decode each for the clip, the linked file and its replacement.
    EXPECT_EQ(ffmpeg_->runs("s16le"), 3);
    EXPECT_EQ(files_in(cache()), 3u);
}

TEST_F(WaveformCommands, ViewModeIsStoredAsGiven) {
    // Null means never set, which stays distinct from the stored empty string below.
    EXPECT_EQ(get_waveform_view_mode(*state_, id_), nullptr);
    set_waveform_view_mode(*state_, id_, "");
    EXPECT_EQ(get_waveform_view_mode(*state_, id_), "");
    set_waveform_view_mode(*state_, id_, "spectrogram");
    EXPECT_EQ(get_waveform_view_mode(*state_, id_), "spectrogram");
    set_waveform_view_mode(*state_, 999, "bars"); // no row: nothing changes
    // Reading is stricter than writing: an id with no row is an error here.
    EXPECT_EQ(error_of([&] { get_waveform_view_mode(*state_, 999); }), "Query returned no rows");
}

// Level n has 32 * 4^n samples per peak, and longer audio gets a coarser level. One hour is
// 57,600,000 samples: level 1 would give 450,000 peaks, level 2 at 512 samples gives the 112,500
// expected.
TEST(WaveformLevels, OverviewLevelTable) {
    struct Case {
        std::uint64_t samples;
        std::uint32_t level;
        std::uint64_t peaks;
    };
    // 6,399,872 samples still stay at level 0, as 199,996 peaks of 32. One sample more moves to
    // level 1, where 6,399,873 / 128 is just over 49,999 and rounds up to 50,000.
    const Case cases[] = {
        {60ull * 16000, 0, 30000},       {600ull * 16000, 1, 75000}, {3600ull * 16000, 2, 112500},
        {3 * 3600ull * 16000, 3, 84375}, {6399873, 1, 50000},        {6399872, 0, 199996},
        {300ull * 16000, 0, 150000},
    };
    for (const auto &c : cases) {
        peak_file::PeakFileMeta m;
        m.total_samples = c.samples;
        EXPECT_EQ(pick_overview_level(m), c.level) << c.samples;
        EXPECT_EQ(m.peak_count(c.level), c.peaks) << c.samples;
    }
    // The one-hour overview reply.
    EXPECT_EQ(encode_waveform_response(0, 512, 32, std::vector<float>(2 * 112500)).size(), 900024u);
}

} // namespace
} // namespace lumora::commands::waveform
