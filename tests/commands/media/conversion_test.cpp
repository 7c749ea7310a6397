/*
 * Runs the conversion, clip export, frame rate and loudness commands on short media files made
 * with ffmpeg. The sources are encoded once for the suite, and each test copies what it needs into
 * its own folder, so it may change or delete its copy. The conversion is followed through its
 * whole life: a tracked child process, a temporary file renamed when finished, a path stored on
 * the item, and a copy that is reused until the source is newer or the copy is gone. Other tests
 * cover files that would block a reader and clips written only to chosen places.
 */
#include "commands/media/conversion.hpp"

#include <filesystem>
#include <functional>
#include <future>
#include <limits>
#include <thread>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/paths.hpp"
#include "commands/error.hpp"
#include "library/videos.hpp"
#include "media/ffmpeg.hpp"
#include "support/command_fixture.hpp"
#include "support/fake_http_server.hpp"
#include "support/fake_whisper.hpp"
#include "support/media_fixtures.hpp"
#include "support/scripted_program.hpp"

namespace lumora::commands::conversion {
namespace {
namespace fs = std::filesystem;

using test::error_of;

class Conversion : public test::CommandTest {
  protected:
    // Encoding is the slow part, so it happens once for the suite; the files are shared and tests
    // must work on copies only.
    static void SetUpTestSuite() {
        fixtures_ = test::make_temp_dir("lumora-conversion-fixtures");
        // A true WebM with both picture and sound, two seconds long, so that a conversion has two
        // streams to carry over. The `realtime` deadline trades quality for a faster encode.
        test::run_ffmpeg_fixture({"-f", "lavfi", "-i", "testsrc=duration=2:size=160x120:rate=25",
                                  "-f", "lavfi", "-i", "sine=frequency=440:duration=2", "-shortest",
                                  "-c:v", "libvpx", "-deadline", "realtime", "-c:a", "libopus",
                                  (fixtures_ / "talk.webm").string()});
        test::make_av_clip(fixtures_ / "clip.mp4", 3);
        test::make_audio_only(fixtures_ / "tone.wav", 3);
        // Has no sound at all, which the loudness test needs for its failure case.
        test::make_video_only(fixtures_ / "silent.mp4", 1);
    }
    static void TearDownTestSuite() { fs::remove_all(fixtures_); }
    void SetUp() override {
        CommandTest::SetUp();
        dir_ = home_.path() / "media";
        fs::create_directories(dir_);
    }
    // `as` sets the name the command sees, so a test can choose the extension apart from the
    // content.
    std::string copy_in(const std::string &name, const std::string &as) {
        fs::copy_file(fixtures_ / name, dir_ / as, fs::copy_options::overwrite_existing);
        return (dir_ / as).string();
    }
    // A failed probe becomes -1, which no expected length comes near, so the comparison fails
    // instead of throwing.
    static double duration(const std::string &path) {
        return ffmpeg::probe_duration(path).value_or(-1);
    }

    static fs::path fixtures_;
    fs::path dir_;
};
// A static member that is not declared inline needs this one definition outside the class.
fs::path Conversion::fixtures_;

TEST_F(Conversion, WebmBecomesAPlayableMp4Once) {
    // The extension in capitals must still be recognised as WebM.
    std::string webm = copy_in("talk.webm", "Talk.WEBM");
    std::int64_t id = db::upsert_video(state_->db, webm, "Talk").id;
    std::string out = convert_webm_to_mp4(*state_, id, webm);
    // The place depends on the item's id alone, which is how a later call finds the copy again.
    fs::path expected =
        paths::cache_dir() / "media-cache" / std::to_string(id) / "compatibility" / "converted.mp4";
    EXPECT_EQ(out, expected.string());
    EXPECT_NEAR(duration(out), 2.0, 0.2);
    EXPECT_EQ(db::get_video_by_id(state_->db, id)->activated_path, out);
    // Only the finished copy is left: the temporary name was renamed away.
    EXPECT_EQ(std::distance(fs::directory_iterator(expected.parent_path()), {}), 1);
    // The child was taken off the list once it ended, so the state will not try to kill it later.
    EXPECT_EQ(state_->tracked_children(), 0u);

    // A second call reuses the copy without converting again.
    auto before = fs::last_write_time(out);
    // Lets the clock move on, so a copy written again by mistake would get a different time.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(convert_webm_to_mp4(*state_, id, webm), out);
    EXPECT_EQ(fs::last_write_time(out), before);
    // A newer WebM file is converted again.
    fs::last_write_time(webm, before + std::chrono::seconds(5));
    // The source is now five seconds newer than the copy, so the copy is stale and has to be
    // replaced.
    convert_webm_to_mp4(*state_, id, webm);
    EXPECT_NE(fs::last_write_time(out), before);

    // Other files are handed back unchanged, without needing to exist. In `a.webm.txt` only the
    // last extension counts.
    for (const char *other : {"/x/a.mp4", "/x/a.webm.txt"})
        EXPECT_EQ(convert_webm_to_mp4(*state_, id, other), other);
}

// A converted or enhanced copy is a cache: when it is gone, the item opens from its original and
// the copy is made again when asked for.
TEST_F(Conversion, AnItemWhoseCopyIsGoneOpensFromItsOriginal) {
    const std::string webm = copy_in("talk.webm", "cached.webm");
    const std::int64_t id = db::upsert_video(state_->db, webm, "Cached").id;
    const fs::path cache = paths::cache_dir() / "media-cache";
    // One way to lose the copy: `what` labels failures, and `lose` runs after a conversion has
    // succeeded.
    struct Case {
        const char *what;
        std::function<void()> lose;
    };
    // Every case starts by asking for the copy and ends with it restored, so the cases do not
    // depend on one another.
    const Case cases[] = {
        {"cache emptied", [&] { fs::remove_all(cache); }},
        // The rows a restore brings name the copies in the cache of the home they came from.
        {"restored into a new home",
         [&] {
             fs::remove_all(cache);
             state_->db.locked_conn()->execute(
                 "UPDATE videos SET activated_path = ?1 WHERE id = ?2",
                 "/home/gone/.cache/com.lumora/media-cache/1/compatibility/converted.mp4", id);
         }},
        {"enhanced copy gone",
         [&] {
             // This path was never written, while the converted file is still in the cache: the
             // stored path alone decides what is opened, and it leads nowhere.
             const fs::path enhanced = cache / std::to_string(id) / "enhanced" / "video.webm";
             db::set_activated_path(state_->db, webm, enhanced.string(), true);
         }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string copy = convert_webm_to_mp4(*state_, id, webm);
        c.lose();
        // The answer is an array with the item's id first and the copy to play at position 2. Null
        // there tells the caller to use the original.
        const auto opened = ok("open_video", {{"videoPath", webm}});
        EXPECT_EQ(opened[0], id);
        EXPECT_EQ(opened[2], nullptr) << "no copy to play";
        EXPECT_EQ(opened[3], false);
        const auto item = db::get_video_by_id(state_->db, id);
        // The item does not count as missing, because its original is still there; losing a cached
        // copy is not losing the media.
        EXPECT_FALSE(item->media_missing);
        EXPECT_EQ(db::get_video_path(state_->db, id), webm);
        // Asked for again, the copy is made again and opened from.
        EXPECT_EQ(convert_webm_to_mp4(*state_, id, webm), copy);
        EXPECT_TRUE(fs::is_regular_file(copy));
        EXPECT_EQ(ok("open_video", {{"videoPath", webm}})[2], copy);
    }
}

TEST_F(Conversion, AFailedConversionLeavesNothing) {
    std::string webm = (dir_ / "broken.webm").string();
    test::write_file(webm, "not a webm file");
    std::int64_t id = db::upsert_video(state_->db, webm, "Broken").id;
    std::string err = error_of([&] { convert_webm_to_mp4(*state_, id, webm); });
    // Only the fixed start is compared, as the rest is ffmpeg's own wording and changes between
    // versions.
    EXPECT_EQ(err.rfind("WebM → MP4 conversion failed: ", 0), 0u) << err;
    fs::path compat = paths::cache_dir() / "media-cache" / std::to_string(id) / "compatibility";
    // The folder was made for the attempt and is empty again: neither a partial file nor the final
    // name is left for a later call to mistake for a copy.
    EXPECT_EQ(std::distance(fs::directory_iterator(compat), {}), 0);
    EXPECT_EQ(db::get_video_by_id(state_->db, id)->activated_path, std::nullopt);
}

// The conversion's converter is a tracked child of the state (so the state kills it at exit) for
// as long as it runs; here it waits until the test lets it fail.
TEST_F(Conversion, TheRunningConverterIsTracked) {
    std::string webm = copy_in("talk.webm", "live.webm");
    const fs::path go = dir_ / "go";
    // Stands in for ffmpeg: it stays alive until the `go` file appears, then writes one line to
    // its error output and fails. The test thus decides how long the child lives.
    auto converter = test::scripted_program(dir_, "ffmpeg",
                                            "while [ ! -e '" + go.string() +
                                                "' ]; do sleep 0.02; done; echo garbage >&2; "
                                                "exit 1");
    // Set before the thread starts, because changing the environment while another thread may read
    // it is a data race.
    test::ScopedEnv bin("FFMPEG_BIN", converter.string());
    std::string err;
    // `err` is written by this thread and read only after the join, so it needs no lock. Item 7
    // has no row, and the expected error is still the converter's.
    std::thread run([&] { err = error_of([&] { convert_webm_to_mp4(*state_, 7, webm); }); });
    // Waits at most 500 times 10 ms, five seconds, for the child to show up.
    for (int i = 0; i < 500 && state_->tracked_children() == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // EXPECT and not ASSERT: leaving here would destroy a thread that is still running, which ends
    // the program, and `go` would never be written.
    EXPECT_EQ(state_->tracked_children(), 1u);
    test::write_file(go, "");
    run.join();
    // The line break that `echo` adds is gone from the message.
    EXPECT_EQ(err, "WebM → MP4 conversion failed: garbage");
    EXPECT_EQ(state_->tracked_children(), 0u);
}

// What lies at a media path may be a FIFO, which the converter would wait on for ever for a
// writer, or a folder: every media command refuses it at once.
TEST_F(Conversion, MediaCommandsRefuseWhatIsNotARegularFile) {
    // Nobody writes to this pipe, so a plain open for reading would block.
    const std::string fifo = (dir_ / "pipe.webm").string();
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string folder = (dir_ / "folder.webm").string();
    fs::create_directories(folder);
    test::ScopedEnv whisper("WHISPER_CLI_BIN", test::companion_cli().string());
    for (const std::string &path : {fifo, folder}) {
        const std::string refused = path + " is not a regular file";
        const nlohmann::json media{{"videoId", 1}, {"videoPath", path}};
        struct Case {
            const char *command;
            nlohmann::json args;
            // A string means that the command must fail with that text, anything else that it must
            // succeed with that value. `get_video_fps` is the exception in the table: it answers
            // null where the others report an error.
            nlohmann::json answer; // an error text, or the value of a success
        };
        const Case cases[] = {
            {"get_waveform", media, refused},
            {"get_waveform_zoom",
             {{"videoId", 1}, {"videoPath", path}, {"targetSamplesPerPeak", 512}},
             refused},
            {"get_pitch_contour", media, refused},
            {"get_spectrogram", media, refused},
            {"ensure_scrub_sprite", media, refused},
            {"convert_webm_to_mp4", {{"videoId", 1}, {"webmPath", path}}, refused},
            {"analyze_loudness", {{"inputPath", path}}, refused},
            {"generate_subtitles",
             {{"videoId", 1}, {"videoPath", path}, {"language", "en"}},
             refused},
            {"get_video_fps", {{"videoPath", path}}, nullptr},
        };
        for (const auto &c : cases) {
            // Runs on another thread with a limit of five seconds, so a command that waits on the
            // pipe is reported by name.
            auto answer = std::async(std::launch::async, [&] { return call(c.command, c.args); });
            ASSERT_EQ(answer.wait_for(std::chrono::seconds(5)), std::future_status::ready)
                << c.command << " waits on " << path;
            auto outcome = answer.get();
            EXPECT_EQ(outcome.ok, !c.answer.is_string()) << c.command;
            EXPECT_EQ(outcome.value.dump(), c.answer.dump()) << c.command << " " << path;
        }
    }
    // The probe beneath the commands must not wait on a pipe either; it answers that the length is
    // unknown.
    EXPECT_EQ(ffmpeg::probe_duration(fifo), std::nullopt);
}

TEST_F(Conversion, ClipsGoOnlyWhereTheLearnerChose) {
    // Holds the places chosen for saving. It starts empty, so the first export is refused even
    // though its folder exists and can be written to.
    picked_files::PickedFiles picked;
    std::string source = copy_in("clip.mp4", "clip.mp4");
    std::string mp3 = (dir_ / "out" / "line.mp3").string();
    std::string mp4 = (dir_ / "out" / "line.mp4").string();
    fs::create_directories(dir_ / "out");

    EXPECT_EQ(error_of([&] { export_media_clip(*state_, picked, source, 0, 1000, mp3, false); }),
              mp3 + " was not chosen through a save dialog, so nothing will be written there.");
    EXPECT_FALSE(fs::exists(mp3));

    picked.remember_save_target(mp3);
    // Reached through ".." it is still the chosen location.
    picked.remember_save_target((dir_ / "out" / ".." / "out" / "line.mp4").string());
    // A start before zero is raised to zero, so -500 to 1000 gives one second and not one and a
    // half.
    export_media_clip(*state_, picked, source, -500, 1000, mp3, false);
    EXPECT_NEAR(duration(mp3), 1.0, 0.1);
    // An end before the start becomes a span of 1 ms, 500 to 501, which must still give a file
    // with picture and sound. Writing here also shows that `out/../out/line.mp4` and the plain
    // path count as one place.
    export_media_clip(*state_, picked, source, 500, 400, mp4, true);
    EXPECT_TRUE(fs::exists(mp4));
    auto probe = test::run_process(
        {"ffprobe", "-v", "error", "-show_entries", "stream=codec_name", "-of", "csv=p=0", mp4});
    EXPECT_NE(probe.out.find("h264"), std::string::npos) << probe.out;
    EXPECT_NE(probe.out.find("aac"), std::string::npos) << probe.out;
    // Writes to the same file again: a chosen place is not used up by one export.
    export_media_clip(*state_, picked, source, 0, 120'000, mp4, true);
    EXPECT_NEAR(duration(mp4), 3.0, 0.2); // all the 3 s source (the span is cut to 90 s)
    // Searching backwards from position 0 finds a dot only at the very start of a name, so this
    // looks for hidden files left by the exports.
    for (const auto &e : fs::directory_iterator(dir_ / "out"))
        EXPECT_EQ(e.path().filename().string().rfind(".", 0), std::string::npos) << e.path();

    // The target is still allowed, so the error can only be about the missing source.
    fs::remove(source);
    EXPECT_EQ(error_of([&] { export_media_clip(*state_, picked, source, 0, 1, mp3, false); }),
              "source media unavailable");
}

TEST_F(Conversion, ClipSpans) {
    using Span = std::pair<std::int64_t, std::int64_t>;
    // The rules in order: a start below zero becomes 0, an end not after the start becomes start
    // plus 1 ms, and a span longer than 90 s is cut to 90 s.
    EXPECT_EQ(clip_span(-500, 1000), (Span{0, 1000}));
    EXPECT_EQ(clip_span(2000, 1000), (Span{2000, 2001}));
    EXPECT_EQ(clip_span(0, 120'000), (Span{0, 90'000}));
    // Times near the limits saturate instead of overflowing: at most an empty span.
    constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
    constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
    // There is no room for the extra millisecond past the highest value, so start and end stay
    // equal.
    EXPECT_EQ(clip_span(kMax, kMax), (Span{kMax, kMax}));
    EXPECT_EQ(clip_span(kMax, kMin), (Span{kMax, kMax}));
    EXPECT_EQ(clip_span(kMax - 5, 0), (Span{kMax - 5, kMax - 4}));
    // The start has to be raised to 0 before a length is worked out, as the distance from the
    // lowest to the highest value does not fit in 64 bits.
    EXPECT_EQ(clip_span(kMin, kMax), (Span{0, 90'000}));
    // Near the top the cut still works: start plus 90,000 is the highest value minus 10,000.
    EXPECT_EQ(clip_span(kMax - 100'000, kMax), (Span{kMax - 100'000, kMax - 10'000}));
}

TEST_F(Conversion, FrameRateAndLoudness) {
    EXPECT_NEAR(get_video_fps(copy_in("clip.mp4", "clip.mp4")).get<double>(), 25.0, 0.01);
    // A file without a picture has no frame rate, which is null and not an error.
    EXPECT_TRUE(get_video_fps(copy_in("tone.wav", "tone.wav")).is_null());

    std::string tone = copy_in("tone.wav", "tone2.wav");
    double lufs = analyze_loudness(*state_, tone);
    // A wide range, since only a plausible level matters here and not the exact loudness of the
    // tone.
    EXPECT_GT(lufs, -30.0);
    EXPECT_LT(lufs, 0.0);
    EXPECT_EQ(state_->tracked_children(), 0u);
    // With the file gone nothing can be measured, so the same value must have been remembered.
    fs::remove(tone);
    EXPECT_EQ(analyze_loudness(*state_, tone), lufs); // answered from the cache

    std::string silent = copy_in("silent.mp4", "silent.mp4");
    std::string err = error_of([&] { analyze_loudness(*state_, silent); });
    EXPECT_EQ(err.rfind("Could not parse LUFS from ffmpeg output.\nstderr tail: ", 0), 0u) << err;
    // A failure is not remembered, so a later call measures again.
    EXPECT_FALSE(state_->loudness_cache.get(silent));
}

TEST(Loudness, SummaryLineFromTheEnd) {
    // The first text holds a running value of -19.0 before the summary's -23.4, and the summary
    // must win, so the search goes from the end. Its `Threshold` line also ends in LUFS but is not
    // the integrated value. In the second text the last line has no number and is skipped, which
    // leaves -10.0. A trailing carriage return does no harm, and a value in dB does not count.
    const std::pair<const char *, std::optional<double>> cases[] = {
        {"[Parsed_ebur128_0] t: 1 M: -20.0 S: -20.0 I: -19.0 LUFS\nSummary:\n  Integrated "
         "loudness:\n    I:         -23.4 LUFS\n    Threshold: -33.5 LUFS\n",
         -23.4},
        {"    I: -10.0 LUFS\n    I: abc LUFS\n", -10.0},
        {"    I: -70.0 LUFS\r\n", -70.0},
        {"I: -5 dB\n", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto &[text, want] : cases)
        EXPECT_EQ(parse_integrated_loudness(text), want) << text;
}

} // namespace
} // namespace lumora::commands::conversion
