#include "media/ffmpeg.hpp"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <functional>
#include <future>
#include <limits>
#include <span>
#include <string>
#include <thread>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "base/error.hpp"
#include "base/utf8.hpp"
#include "media/pcm.hpp"
#include "media/peak_file.hpp"
#include "media/wav_io.hpp"
#include "support/media_fixtures.hpp"
#include "support/test_support.hpp"

namespace lumora::ffmpeg {
namespace {
namespace fs = std::filesystem;

// A path whose name is not valid UTF-8.
const fs::path kBadName = fs::path("/tmp") / std::string("clip-\xff\xfe.wav");

using test::error_of;

// Everything left in a folder, to show that no temporary file stays behind.
std::vector<std::string> names_in(const fs::path &dir) {
    std::vector<std::string> names;
    for (const auto &e : fs::directory_iterator(dir))
        names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

TEST(FfmpegParse, FrameRateAnswers) {
    struct Case {
        const char *text;
        std::optional<float> want;
    };
    const Case cases[] = {
        {"30000/1001", 29.97003f}, {"0/0", std::nullopt},
        {"240/1", std::nullopt},   {"25", 25.0f},
        {"", std::nullopt},        {"25/1\n", 25.0f},
        {"30/0", std::nullopt},    {"x/1", std::nullopt},
        {"-25/1", std::nullopt},   {"239.9", 239.9f},
        {"N/A", std::nullopt},
    };
    for (const auto &c : cases) {
        auto got = parse_fps_output(c.text);
        ASSERT_EQ(got.has_value(), c.want.has_value()) << "'" << c.text << "'";
        if (got)
            EXPECT_NEAR(*got, *c.want, 1e-3) << c.text;
    }
}

TEST(FfmpegParse, DurationAnswers) {
    EXPECT_EQ(parse_duration_output("N/A\n"), std::nullopt);
    EXPECT_EQ(parse_duration_output("0.000000"), std::nullopt);
    EXPECT_EQ(parse_duration_output(""), std::nullopt);
    EXPECT_EQ(parse_duration_output("-3.5"), std::nullopt);
    EXPECT_DOUBLE_EQ(*parse_duration_output(" 7200.040000\n"), 7200.04);
}

TEST(FfmpegArgs, TimesAndPathsTakeSafeForms) {
    // An end not after the start still cuts one millisecond.
    auto clip = clip_audio_args("/m/a.mp4", 10500, 10500, "file:/o/c.mp3");
    EXPECT_EQ(clip[3], "10.500");
    EXPECT_EQ(clip[7], "0.001");
    EXPECT_EQ(clip_video_args("/m/a.mp4", 2000, 1000, "o.mp4")[7], "0.001");
    // Spans between the far ends of the range saturate instead of overflowing.
    constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
    constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
    EXPECT_EQ(clip_audio_args("/m/a.mp4", kMax, kMin, "o.mp3")[7], "0.001");
    EXPECT_NE(clip_video_args("/m/a.mp4", kMin, kMax, "o.mp4")[7].front(), '-');
    // A frame before the start seeks to zero.
    EXPECT_EQ(grab_frame_args("/m/a.mp4", -250, "o.jpg")[2], "0.000");

    // A name that looks like an option or a protocol stays a file.
    auto a = clip_audio_args("-i.mp4", 0, 1000, "o.mp3");
    EXPECT_EQ(a[5], "file:" + (fs::current_path() / "-i.mp4").string());
    EXPECT_EQ(grab_frame_args("concat:a.mp4|b.mp4", 0, "o.jpg")[4],
              "file:" + (fs::current_path() / "concat:a.mp4|b.mp4").string());
    EXPECT_EQ(file_arg("/x/../y/./z.wav", "bad"), "file:/y/z.wav");
}

TEST(FfmpegArgs, BadPathsFailBeforeAnyProcessStarts) {
    // The program cannot be started, so any error other than the path's own shows a start.
    const std::string none = "/nonexistent/ffmpeg";
    const fs::path good = "/tmp/in.wav";
    EXPECT_EQ(error_of([&] { ffmpeg_slice_wav(none, kBadName, "/tmp/o.wav", 0, 1); }),
              "bad wav path");
    EXPECT_EQ(error_of([&] { ffmpeg_slice_wav(none, good, kBadName, 0, 1); }), "bad slice path");
    EXPECT_EQ(error_of([&] { ffmpeg_slice_wav(none, kBadName, kBadName, 0, 1); }), "bad wav path");
    EXPECT_EQ(error_of([&] { ffmpeg_compress_wav_to_m4a(none, kBadName, "/tmp/o.m4a"); }),
              "bad wav path");
    EXPECT_EQ(error_of([&] { ffmpeg_compress_wav_to_m4a(none, good, kBadName); }), "bad m4a path");
    EXPECT_EQ(error_of([&] { ffmpeg_clip_audio(none, "", 0, 1, "/tmp/o.mp3"); }), "bad input path");
    // With good paths the same call reaches the start and reports it.
    EXPECT_EQ(error_of([&] { ffmpeg_clip_audio(none, "/tmp/in.mp4", 0, 1, "/tmp/o.mp3"); }),
              "ffmpeg failed to start: No such file or directory");
    EXPECT_EQ(error_of([&] { ffmpeg_compress_wav_to_m4a(none, good, "/tmp/o.m4a"); }),
              "ffmpeg m4a spawn: No such file or directory");
}

TEST(FfmpegCause, TheLastLineThatSaysSomething) {
    const std::string banner =
        "ffmpeg version 5.1.9 Copyright (c) 2000-2026 the FFmpeg developers\n"
        "  built with gcc 12\n"
        "  configuration: --prefix=/usr --enable-gpl --enable-libx264\n"
        "  libavutil      57. 28.100 / 57. 28.100\n";
    struct Case {
        std::string stderr_text;
        std::string want;
    };
    const Case cases[] = {
        {banner + "file:/media/a b.mp4: No such file or directory\n",
         "/media/a b.mp4: No such file or directory"},
        {banner + "Input #0, mov,mp4, from 'file:/m/v.mp4':\n  Duration: 00:00:01.00\n"
                  "  Stream #0:0: Video: h264\nOutput #0, wav, to 'out.wav':\n"
                  "Output file #0 does not contain any stream\n",
         "Output file #0 does not contain any stream"},
        // Tags go, progress lines (ended by a carriage return) and the closing line are passed
        // over.
        {"[libmp3lame @ 0x55d0c1a0] [enc @ 0x1] Unsupported rate\r\nframe=  10 fps=0\r"
         "size=  1kB\nConversion failed!\n",
         "Unsupported rate"},
        {"Error opening input file file:/m/x.mp4.\n", "Error opening input file /m/x.mp4."},
        {"[not a tag] kept\n", "[not a tag] kept"},
        // Only indented text: the last line that is not the banner.
        {banner + " bad\n", "bad"},
        {banner, ""},
        {"\n \r\n", ""},
        {"", ""},
    };
    for (const auto &c : cases)
        EXPECT_EQ(failure_cause(c.stderr_text), c.want) << c.stderr_text;

    const std::string longest = failure_cause(std::string(500, 'x') + "\n");
    EXPECT_EQ(utf8::length(longest), kCauseMaxChars);
    EXPECT_TRUE(longest.ends_with("…"));
    EXPECT_EQ(failure_cause(banner, process::ExitStatus{.code = 1}), "exit status: 1");
    EXPECT_EQ(failure_cause("boom\n", process::ExitStatus{.code = 1}), "boom");
}

class FfmpegRun : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        dir_ = test::make_temp_dir("lumora-ffmpeg");
        test::make_av_clip(dir_ / "av.mp4", 3);
        test::make_audio_only(dir_ / "tone.m4a", 2);
        test::make_video_only(dir_ / "silent.mp4", 2);
        test::make_wav16k(dir_ / "ten.wav", 10);
        test::write_file(dir_ / "header.wav", std::string(44, 'x'));
    }
    static void TearDownTestSuite() { fs::remove_all(dir_); }
    static std::string ff() { return find_ffmpeg().value(); }
    static fs::path dir_;
};
fs::path FfmpegRun::dir_;

TEST_F(FfmpegRun, ClipsFramesAndConversionsProduceMedia) {
    const test::TempDir out_tmp{"lumora-ffout"};
    const std::filesystem::path &out = out_tmp.path();
    ffmpeg_clip_audio(ff(), (dir_ / "av.mp4").string(), 500, 1500, (out / "c.mp3").string());
    EXPECT_NEAR(probe_duration((out / "c.mp3").string()).value(), 1.0, 0.1);

    ffmpeg_clip_video(ff(), (dir_ / "av.mp4").string(), 1000, 2000, (out / "c.mp4").string());
    EXPECT_NEAR(probe_fps((out / "c.mp4").string()).value(), 25.0f, 0.01);
    EXPECT_NEAR(probe_duration((out / "c.mp4").string()).value(), 1.0, 0.15);

    ffmpeg_grab_frame(ff(), (dir_ / "av.mp4").string(), -40, (out / "f.jpg").string());
    EXPECT_GT(fs::file_size(out / "f.jpg"), 100u);

    ffmpeg_to_wav(ff(), (dir_ / "av.mp4").string(), (out / "24k.wav").string());
    // 3 s of 24 kHz mono 16-bit samples, plus a small header.
    EXPECT_NEAR(static_cast<double>(fs::file_size(out / "24k.wav")), 3 * 48000.0, 2000.0);

    ffmpeg_compress_wav_to_m4a(ff(), dir_ / "ten.wav", out / "ten.m4a");
    EXPECT_NEAR(probe_duration((out / "ten.m4a").string()).value(), 10.0, 0.1);

    ffmpeg_slice_wav(ff(), dir_ / "ten.wav", out / "slice.wav", 2.0, 3.0);
    // Stream copy cuts at packet edges and writes its own header: near, not exact.
    EXPECT_NEAR(wav_pcm_duration_secs(out / "slice.wav"), 3.0, 0.15);

    // Only the finished outputs are there: no temporary names stayed behind.
    EXPECT_EQ(names_in(out), (std::vector<std::string>{"24k.wav", "c.mp3", "c.mp4", "f.jpg",
                                                       "slice.wav", "ten.m4a"}));
    fs::remove_all(out);
}

TEST_F(FfmpegRun, ExtractionIsRenamedIntoPlaceOnlyWhenComplete) {
    const test::TempDir out_tmp{"lumora-ffout"};
    const std::filesystem::path &out = out_tmp.path();
    // The converter's own report of the media time it reached, up to the end.
    std::vector<double> reached;
    auto report = [&](double secs) { reached.push_back(secs); };
    auto ok = ffmpeg_extract_16k_mono_wav_loudnorm(ff(), (dir_ / "av.mp4").string(),
                                                   (out / "audio_16k_ln.wav").string(), {}, report);
    EXPECT_TRUE(ok.success());
    EXPECT_NEAR(wav_pcm_duration_secs(out / "audio_16k_ln.wav"), 3.0, 0.05);
    ASSERT_FALSE(reached.empty());
    EXPECT_TRUE(std::is_sorted(reached.begin(), reached.end()));
    EXPECT_NEAR(reached.back(), 3.0, 0.1);

    // A file without audio: the run fails, and neither the target, a partial file nor the
    // progress report remains.
    auto bad = ffmpeg_extract_16k_mono_wav_loudnorm(ff(), (dir_ / "silent.mp4").string(),
                                                    (out / "none.wav").string(), {}, report);
    EXPECT_FALSE(bad.success());
    EXPECT_FALSE(bad.stderr_text.empty());
    EXPECT_EQ(names_in(out), std::vector<std::string>{"audio_16k_ln.wav"});
    fs::remove_all(out);
}

TEST_F(FfmpegRun, FailedRunReportsConverterErrorAndLeavesNothing) {
    const test::TempDir out_tmp{"lumora-ffout"};
    const std::filesystem::path &out = out_tmp.path();
    std::string err = error_of([&] {
        ffmpeg_clip_audio(ff(), (dir_ / "missing.mp4").string(), 0, 1000, (out / "c.mp3").string());
    });
    EXPECT_EQ(err.rfind("ffmpeg audio clip failed: ", 0), 0u) << err;
    EXPECT_NE(err.find("No such file or directory"), std::string::npos) << err;
    EXPECT_TRUE(names_in(out).empty());
    fs::remove_all(out);
}

// Failures over a missing file or one without sound answer the cause in a line, never the
// converter's banner; the decoders, whose converter runs quiet, name the missing file too and keep
// their own texts for a file without sound.
TEST_F(FfmpegRun, FailuresNameTheirCauseInShort) {
    const test::TempDir out_tmp{"lumora-ffout"};
    const fs::path &out = out_tmp.path();
    const std::string missing = (dir_ / "missing.mp4").string();
    const std::string silent = (dir_ / "silent.mp4").string();
    const std::string no_file = missing + ": No such file or directory";
    const std::string no_stream = "does not contain any stream";
    struct Case {
        const char *name;
        std::function<void(const std::string &)> routine;
        std::string missing_has;
        std::string silent_has; // empty: the routine succeeds without sound
    };
    const Case cases[] = {
        {"wav", [&](const std::string &p) { ffmpeg_to_wav(ff(), p, (out / "w.wav").string()); },
         no_file, no_stream},
        {"clip",
         [&](const std::string &p) {
             ffmpeg_clip_audio(ff(), p, 0, 1000, (out / "c.mp3").string());
         },
         no_file, no_stream},
        {"frame",
         [&](const std::string &p) { ffmpeg_grab_frame(ff(), p, 0, (out / "f.jpg").string()); },
         no_file, ""},
        {"resynth",
         [&](const std::string &p) { ffmpeg_resynth_clip(ff(), p, true, 0, 0, out / "r.wav"); },
         no_file, no_stream},
        {"reference clip",
         [&](const std::string &p) { ffmpeg_extract_clip_16k(ff(), p, out / "x.wav", 0, 1); },
         no_file, no_stream},
        {"extract",
         [&](const std::string &p) {
             auto run = ffmpeg_extract_16k_mono_wav_loudnorm(ff(), p, (out / "e.wav").string());
             if (!run.success())
                 throw Error("ffmpeg: " + failure_cause(run));
         },
         no_file, no_stream},
        {"decode", [](const std::string &p) { audio_analysis::decode_pcm_16k(p); }, no_file,
         audio_analysis::kNoAudioData},
        {"segment", [](const std::string &p) { audio_analysis::decode_pcm_8k_segment(p, 0, 500); },
         no_file, audio_analysis::kNoAudioDataSegment},
        {"stream",
         [](const std::string &p) {
             audio_analysis::stream_pcm_mono(p, 16000, [](std::span<const float>) {});
         },
         no_file, audio_analysis::kNoAudioData},
        {"peaks", [&](const std::string &p) { peak_file::build(ff(), p, out / "w.pek"); }, no_file,
         "ffmpeg produced no PCM (no audio track?)"},
    };
    for (const auto &c : cases) {
        for (const auto &[path, has] :
             {std::pair{missing, c.missing_has}, {silent, c.silent_has}}) {
            if (has.empty()) {
                EXPECT_NO_THROW(c.routine(path)) << c.name;
                continue;
            }
            const std::string err = error_of([&] { c.routine(path); });
            EXPECT_NE(err.find(has), std::string::npos) << c.name << ": " << err;
            EXPECT_LT(utf8::length(err), 200u) << c.name << ": " << err;
            EXPECT_EQ(err.find("ffmpeg version"), std::string::npos) << c.name;
            EXPECT_EQ(err.find("configuration:"), std::string::npos) << c.name;
        }
    }
    EXPECT_EQ(error_of([&] { audio_analysis::decode_pcm_16k(silent); }),
              audio_analysis::kNoAudioData);
    for (const auto &name : names_in(out))
        EXPECT_TRUE(name == "f.jpg") << name; // only the frame of the silent clip was made
}

TEST_F(FfmpegRun, WavLengthAndSplitting) {
    EXPECT_DOUBLE_EQ(wav_pcm_duration_secs(dir_ / "ten.wav"), 10.0);
    EXPECT_DOUBLE_EQ(wav_pcm_duration_secs(dir_ / "header.wav"), 0.0);
    EXPECT_EQ(error_of([&] { wav_pcm_duration_secs(dir_ / "nope.wav"); }),
              "wav stat: No such file or directory");

    auto whole = split_wav_into_chunks(ff(), dir_ / "ten.wav", 10.0);
    ASSERT_EQ(whole.size(), 1u);
    EXPECT_EQ(whole[0].first, 0.0);
    EXPECT_EQ(whole[0].second, dir_ / "ten.wav");

    auto pieces = split_wav_into_chunks(ff(), dir_ / "ten.wav", 4.0);
    ASSERT_EQ(pieces.size(), 3u);
    const double offsets[] = {0, 4, 8}, lengths[] = {4, 4, 2};
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(pieces[i].first, offsets[i]);
        EXPECT_NEAR(wav_pcm_duration_secs(pieces[i].second), lengths[i], 0.15);
    }
    // The pieces live in a private folder of their own, not loose in the shared temp folder.
    fs::path folder = pieces[0].second.parent_path();
    EXPECT_NE(folder, fs::temp_directory_path());
    EXPECT_EQ(fs::status(folder).permissions() & fs::perms::others_all, fs::perms::none);
    // A second split does not reuse the first one's folder.
    auto again = split_wav_into_chunks(ff(), dir_ / "ten.wav", 4.0);
    EXPECT_NE(again[0].second.parent_path(), folder);
    fs::remove_all(folder);
    fs::remove_all(again[0].second.parent_path());

    EXPECT_EQ(error_of([&] { split_wav_into_chunks(ff(), dir_ / "ten.wav", 0.0); }),
              "bad chunk length");
}

TEST_F(FfmpegRun, SplitChecksTheWavPathBeforeRunning) {
    // A real 10-second WAV whose name is not UTF-8: measured fine, refused before the converter.
    fs::path bad = dir_ / std::string("ten-\xff.wav");
    fs::copy_file(dir_ / "ten.wav", bad);
    EXPECT_EQ(error_of([&] { split_wav_into_chunks("/nonexistent/ffmpeg", bad, 4.0); }),
              "bad wav path");
    fs::remove(bad);
}

TEST_F(FfmpegRun, ProbesOnAudioOnlyAndSilentFiles) {
    EXPECT_EQ(probe_fps((dir_ / "tone.m4a").string()), std::nullopt);
    EXPECT_NEAR(probe_duration((dir_ / "tone.m4a").string()).value(), 2.0, 0.1);
    EXPECT_NEAR(probe_fps((dir_ / "silent.mp4").string()).value(), 30.0f, 0.01);
    EXPECT_NEAR(probe_duration((dir_ / "silent.mp4").string()).value(), 2.0, 0.1);
    EXPECT_EQ(probe_duration((dir_ / "missing.mp4").string()), std::nullopt);
    // Not media at all.
    EXPECT_EQ(probe_duration((dir_ / "header.wav").string()), std::nullopt);
}

TEST(FfmpegLimits, ConverterTimeLimitIsProportionalWithAFloor) {
    using std::chrono::milliseconds;
    using namespace std::chrono_literals;
    const std::pair<double, milliseconds> cases[] = {
        {0, 120s},
        {-5, 120s},
        {std::nan(""), 120s},
        {29.9, 120s},
        {30.5, 122s},
        {3600, 14400s},
        {1e300, milliseconds(static_cast<milliseconds::rep>(1e15))}, // capped, never overflowing
    };
    for (const auto &[secs, limit] : cases)
        EXPECT_EQ(converter_time_limit(secs), limit) << secs;
}

// The limit of a run is learnt beside it: from the length when given, else from the probe, else
// from the size of what the prober cannot measure.
TEST_F(FfmpegRun, ConverterLimitsAreLearntBesideTheRun) {
    using namespace std::chrono_literals;
    auto learnt = [](const ConverterLimits &l) {
        auto f = l.limits().time_limit;
        for (int i = 0; i < 500 && !f(); ++i)
            std::this_thread::sleep_for(10ms);
        return f();
    };
    EXPECT_EQ(learnt(ConverterLimits((dir_ / "av.mp4").string(), 600.0)), 2400s);
    EXPECT_EQ(learnt(ConverterLimits((dir_ / "av.mp4").string())), 120s);
    const fs::path junk = dir_ / "junk.bin";
    test::write_file(junk, std::string(1'000'000, 'j')); // 1,000 s at the least bit rate
    EXPECT_EQ(learnt(ConverterLimits(junk.string())), 4000s);
    fs::remove(junk);
    // The stop condition is handed through.
    EXPECT_TRUE(
        ConverterLimits((dir_ / "av.mp4").string(), 1.0).limits([] { return true; }).stop());
}

// A FIFO at a media path would hold the converter, the prober or a reader for ever: every routine
// refuses it at once, and so a folder.
TEST_F(FfmpegRun, RoutinesRefuseWhatIsNotARegularFile) {
    const fs::path fifo = dir_ / "fifo.mp4";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const test::TempDir out_tmp{"lumora-ffout"};
    const std::filesystem::path &out = out_tmp.path();
    for (const fs::path &path : {fifo, dir_}) {
        const std::string p = path.string();
        const std::string refused = p + " is not a regular file";
        const std::pair<const char *, std::function<void()>> routines[] = {
            {"clip", [&] { ffmpeg_clip_audio(ff(), p, 0, 1000, (out / "c.mp3").string()); }},
            {"frame", [&] { ffmpeg_grab_frame(ff(), p, 0, (out / "f.jpg").string()); }},
            {"wav", [&] { ffmpeg_to_wav(ff(), p, (out / "w.wav").string()); }},
            {"extract",
             [&] { ffmpeg_extract_16k_mono_wav_loudnorm(ff(), p, (out / "e.wav").string()); }},
            {"decode", [&] { audio_analysis::decode_pcm_16k(p); }},
            {"peaks", [&] { peak_file::build(ff(), p, out / "w.pek"); }},
            {"wav reader", [&] { wav_io::load_mono_f32(path); }},
        };
        for (const auto &[name, routine] : routines) {
            auto done = std::async(std::launch::async, [&] { return error_of(routine); });
            ASSERT_EQ(done.wait_for(std::chrono::seconds(5)), std::future_status::ready)
                << name << " waits on " << p;
            EXPECT_EQ(done.get(), refused) << name;
        }
        EXPECT_EQ(probe_duration(p), std::nullopt);
        EXPECT_EQ(probe_fps(p), std::nullopt);
    }
    EXPECT_TRUE(names_in(out).empty());
    fs::remove_all(out);
    fs::remove(fifo);
}

} // namespace
} // namespace lumora::ffmpeg
