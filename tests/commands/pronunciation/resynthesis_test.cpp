/*
 * Runs the audio re-synthesis and enhancement commands with real media and reads the results back
 * with ffprobe. A test usually copies a shared fixture into its own work folder, names an output,
 * calls the command, and then checks the reply, the written file and what else lies in the folder.
 * Re-synthesis writes only to a place remembered as a save target or inside the exports folder, so
 * its tests register the output first. Enhancement writes into a cache folder named after the
 * video id, and its tests also compare the video's record before and after. Failure cases matter
 * as much as successes here: a failed run must leave earlier files, records and the temporary
 * folder as they were.
 */
#include <cstdint>
#include <filesystem>

#include <gtest/gtest.h>

#include "base/paths.hpp"
#include "commands/pronunciation/recording.hpp"
#include "library/videos.hpp"
#include "media/ffmpeg.hpp"
#include "platform/process.hpp"
#include "support/command_fixture.hpp"
#include "support/media_fixtures.hpp"
#include "support/scoped_env.hpp"

namespace lumora::commands::recording {
namespace {
namespace fs = std::filesystem;

// One value of the first stream of `kind` ("a" or "v") of a media file, by the prober.
std::string probe(const fs::path &file, const std::string &kind, const std::string &entry) {
    // Started through the program's own process module, whose children run nothing of this
    // process's before their exec.
    auto r = process::capture("ffprobe",
                              {"-v", "error", "-select_streams", kind + ":0", "-count_frames",
                               "-show_entries", "stream=" + entry, "-of", "csv=p=0", file.string()},
                              {.time_limit = process::fixed(std::chrono::seconds(60))});
    // A failed probe is reported but does not stop the test; the caller then compares whatever
    // text was printed.
    EXPECT_TRUE(r.success()) << r.status.display() << " " << r.stderr_text;
    std::string out = r.stdout_text;
    // The csv writer ends its line with a newline and may leave a trailing comma. A file without a
    // stream of this kind prints nothing, so the result is an empty string, which the enhancement
    // cases use to mean "no picture".
    while (!out.empty() && (out.back() == '\n' || out.back() == ','))
        out.pop_back();
    return out;
}

// A duration that cannot be read becomes -1, far enough from the expected lengths for EXPECT_NEAR
// to fail.
double seconds(const fs::path &file) { return ffmpeg::probe_duration(file.string()).value_or(-1); }

// The fixtures are made once for the whole suite because encoding them is slow compared with
// copying. They are shared between tests, so a test that needs a file to change or to have a
// certain name works on a copy in dir_.
class AudioRewrite : public test::CommandTest {
  protected:
    static void SetUpTestSuite() {
        fixtures_ = test::make_temp_dir("lumora-resynth-fixtures");
        test::make_audio_only(fixtures_ / "tone.wav", 2);
        test::make_av_clip(fixtures_ / "clip.mp4", 2);
        test::run_ffmpeg_fixture({"-f", "lavfi", "-i", "sine=frequency=300:duration=2", "-c:a",
                                  "libopus", (fixtures_ / "voice.webm").string()});
    }
    static void TearDownTestSuite() { fs::remove_all(fixtures_); }
    void SetUp() override {
        CommandTest::SetUp();
        // The save-target register is put into the app's states, where the commands look for it,
        // and the pointer lets tests add targets to that same object.
        picked_ = &app_.app.states().manage(std::make_shared<picked_files::PickedFiles>());
        dir_ = home_.path() / "work";
        fs::create_directories(dir_);
    }
    std::string copy_in(const std::string &name, const std::string &as) {
        // Overwriting lets one test bring in the same name more than once.
        fs::copy_file(fixtures_ / name, dir_ / as, fs::copy_options::overwrite_existing);
        return (dir_ / as).string();
    }
    static nlohmann::json piece(const std::string &source, std::int64_t start, std::int64_t end,
                                bool whole) {
        // These are the four fields the command requires of a piece. The two times have no effect
        // on the cut when `whole` is true.
        return {{"source_path", source}, {"start_ms", start}, {"end_ms", end}, {"whole", whole}};
    }
    // A save-dialog target the learner chose.
    std::string chosen(const std::string &name) {
        // The path must be remembered before the command runs, or the command refuses to write
        // there. The file itself need not exist yet.
        std::string p = (dir_ / name).string();
        picked_->remember_save_target(p);
        return p;
    }
    commands::Outcome resynth(const std::vector<nlohmann::json> &pieces, const std::string &out) {
        return call("agent_resynthesize_audio",
                    nlohmann::json{{"pieces", pieces}, {"outPath", out}});
    }
    commands::Outcome enhance(std::int64_t id, const std::string &original,
                              const std::string &input) {
        return call(
            "enhance_audio",
            nlohmann::json{{"videoId", id}, {"originalPath", original}, {"inputPath", input}});
    }
    static fs::path enhanced_dir(std::int64_t id) {
        // Mirrors the folder the command writes to, so each video id has its own place and two
        // videos with the same output name do not collide.
        return paths::cache_dir() / "media-cache" / std::to_string(id) / "enhanced";
    }
    static std::vector<std::string> names_in(const fs::path &dir) {
        std::vector<std::string> out;
        // With an error code, a folder that does not exist gives an empty list instead of an
        // exception, so "no names" covers both an empty and an absent folder. The names are sorted
        // because directory order is not defined.
        std::error_code ec;
        for (const auto &e : fs::directory_iterator(dir, ec))
            out.push_back(e.path().filename().string());
        std::sort(out.begin(), out.end());
        return out;
    }

    static fs::path fixtures_;
    picked_files::PickedFiles *picked_ = nullptr;
    fs::path dir_;
};
fs::path AudioRewrite::fixtures_;

// ---- re-synthesis ---------------------------------------------------------------------------

TEST(ResynthClipArgs, TimesAreSignedAndWrittenShortest) {
    // The length is end minus the signed start, with at least one millisecond: 1500 to 3000 gives
    // "1.5" for both values. For -500 to 1000 the cut starts at 0 yet still lasts 1000 - (-500) =
    // 1500 ms, so it is "1.5" long and not "1".
    const struct {
        bool whole;
        std::int64_t start, end;
        std::vector<std::string> times; // -ss, -t values; none for a whole piece
    } cases[] = {
        {true, 500, 100, {}},
        {false, 1500, 3000, {"1.5", "1.5"}},
        {false, 1000, 500, {"1", "0.001"}}, // end before start: one millisecond
        {false, -500, 1000, {"0", "1.5"}},  // a negative start starts at 0
        {false, 0, 0, {"0", "0.001"}},
    };
    for (const auto &c : cases) {
        auto args = ffmpeg::resynth_clip_args("/m/a.wav", c.whole, c.start, c.end, "out.wav");
        std::vector<std::string> want{"-y"};
        // The seek stands before -i and so applies to the input, while -t stands after it and
        // limits the output. ffmpeg reads options by position, so the order is part of what is
        // compared.
        if (!c.whole)
            want.insert(want.end(), {"-accurate_seek", "-ss", c.times[0]});
        // The file: prefix makes ffmpeg take the rest as a plain path, even if it holds a colon or
        // looks like a protocol.
        want.insert(want.end(), {"-i", "file:/m/a.wav"});
        if (!c.whole)
            want.insert(want.end(), {"-t", c.times[1]});
        want.insert(want.end(),
                    {"-vn", "-ar", "44100", "-ac", "2", "-c:a", "pcm_s16le", "out.wav"});
        EXPECT_EQ(args, want) << c.start << ".." << c.end;
    }
    // Inside single quotes the list format has no escape, so a quote in the path closes the
    // string, adds an escaped quote and opens it again.
    EXPECT_EQ(ffmpeg::concat_list_line("/t/it's/part_0000.wav", "bad"),
              "file 'file:/t/it'\\''s/part_0000.wav'\n");
    // The list is read line by line, so a path with a newline cannot be written as one entry and
    // is refused.
    EXPECT_THROW(ffmpeg::concat_list_line("/t/a\nb.wav", "bad"), Error);
}

TEST_F(AudioRewrite, PiecesAreJoinedInOrderAndMissingSourcesSkipped) {
    // Four pieces go in and three come out: the second names a file that does not exist and is
    // passed over without an error.
    std::string tone = copy_in("tone.wav", "tone.wav");
    std::string out = chosen("joined.WAV");
    auto o =
        resynth({piece(tone, 500, 100, true), piece(dir_.string() + "/gone.wav", 0, 500, false),
                 piece(tone, 1000, 500, false), piece(tone, -500, 1000, false)},
                out);
    ASSERT_TRUE(o.ok) << o.value.dump();
    EXPECT_TRUE(o.value.is_null());
    // 2 s whole, 1 ms, then 1.5 s from the start.
    EXPECT_NEAR(seconds(out), 3.501, 0.03);
    EXPECT_EQ(probe(out, "a", "codec_name,sample_rate,channels"), "pcm_s16le,44100,2");
    // The exact list shows that no part files or list file stay beside the output.
    EXPECT_EQ(names_in(dir_), (std::vector<std::string>{"joined.WAV", "tone.wav"}));
}

// The extension picks the codec, and a name without one gets mp3.
TEST_F(AudioRewrite, TheEncoderFollowsTheExtension) {
    std::string tone = copy_in("tone.wav", "tone.wav");
    const struct {
        const char *name;
        const char *codec;
    } cases[] = {{"plain", "mp3"}, {"take.m4a", "aac"}, {"take.mp3", "mp3"}, {"take.aac", "aac"}};
    for (const auto &c : cases) {
        std::string out = chosen(c.name);
        auto o = resynth({piece(tone, 0, 800, false)}, out);
        ASSERT_TRUE(o.ok) << c.name << ": " << o.value.dump();
        EXPECT_EQ(probe(out, "a", "codec_name"), c.codec) << c.name;
    }
}

TEST_F(AudioRewrite, NothingUsableLeavesNoWorkFolder) {
    fs::path tmp = home_.path() / "it's tmp";
    fs::create_directories(tmp);
    test::ScopedEnv tmpdir("TMPDIR", tmp.string());
    // An empty request and a request whose sources are all unusable have different messages; an
    // empty source path counts as missing, like a file that is not there.
    EXPECT_EQ(resynth({}, chosen("a.mp3")).value, "no audio pieces to combine");
    auto o = resynth({piece(dir_.string() + "/gone.wav", 0, 1, true), piece("", 0, 1, false)},
                     chosen("b.mp3"));
    EXPECT_FALSE(o.ok);
    EXPECT_EQ(o.value, "no usable audio (source files missing)");
    EXPECT_TRUE(names_in(tmp).empty());
    // Being chosen in a dialog does not create the file: a refused request leaves no empty output
    // behind.
    EXPECT_FALSE(fs::exists(dir_ / "b.mp3"));

    // A work folder whose path holds a single quote is still listed and joined, then removed.
    std::string out = chosen("c.wav");
    auto joined = resynth({piece(copy_in("tone.wav", "tone.wav"), 0, 1000, false)}, out);
    ASSERT_TRUE(joined.ok) << joined.value.dump();
    EXPECT_NEAR(seconds(out), 1.0, 0.03);
    EXPECT_TRUE(names_in(tmp).empty());

    // A clip that fails removes the work folder too.
    test::write_file(dir_ / "broken.wav", "not audio at all");
    // The output path already holds the joined clip from above, so this run also shows that a
    // failure does not truncate an existing target.
    auto failed = resynth({piece((dir_ / "broken.wav").string(), 0, 1000, false)}, out);
    EXPECT_FALSE(failed.ok);
    EXPECT_EQ(failed.value.get<std::string>().rfind("ffmpeg clip failed: ", 0), 0u);
    EXPECT_TRUE(names_in(tmp).empty());
    EXPECT_NEAR(seconds(out), 1.0, 0.03); // the earlier file is kept
}

// A coach tool call names the pieces: too many, or too long a cut in all, is refused before
// any converter runs and nothing is written.
TEST_F(AudioRewrite, TooManyOrTooLongPiecesAreRefused) {
    const std::string tone = copy_in("tone.wav", "tone.wav");
    const std::string out = chosen("many.wav");
    // The limits are 100 pieces and 30 minutes, or 1,800,000 ms. In the second case the lengths
    // are 1,200,000 and 600,006 ms, because the start of -5 adds to the length, so the sum is just
    // over. In the third, 1 plus INT64_MAX does not fit in 64 bits and must still count as too
    // long instead of wrapping to a negative sum.
    const struct {
        std::vector<nlohmann::json> pieces;
        std::string error;
    } cases[] = {
        {std::vector<nlohmann::json>(101, piece(tone, 0, 10, false)),
         "too many audio pieces: 101 (at most 100 in one request)"},
        {{piece(tone, 0, 20 * 60'000, false), piece(tone, -5, 10 * 60'000 + 1, false)},
         "the audio pieces are too long: more than 30 minutes in all"},
        {{piece(tone, 0, 1, false), piece(tone, 0, INT64_MAX, false)},
         "the audio pieces are too long: more than 30 minutes in all"},
    };
    for (const auto &c : cases) {
        const auto o = resynth(c.pieces, out);
        EXPECT_FALSE(o.ok);
        EXPECT_EQ(o.value, c.error);
    }
    EXPECT_FALSE(fs::exists(out));
    // Exactly at the length bound the request runs.
    const auto o = resynth({piece(tone, 0, 30 * 60'000, false)}, out);
    EXPECT_TRUE(o.ok) << o.value.dump();
}

TEST_F(AudioRewrite, OnlyChosenPlacesOrTheExportsFolderAreWritten) {
    std::string tone = copy_in("tone.wav", "tone.wav");
    const fs::path data = paths::app_data_dir();
    // On a new home the exports folder does not exist yet: the first write into it makes it.
    ASSERT_FALSE(fs::exists(data / "exports"));
    const auto first =
        resynth({piece(tone, 0, 500, false)}, (data / "exports" / "first.wav").string());
    EXPECT_TRUE(first.ok) << first.value.dump();
    EXPECT_TRUE(fs::is_regular_file(data / "exports" / "first.wav"));
    // A real subfolder of the exports folder is allowed below, while the link beside it leads out
    // to dir_ and must not be followed to a write.
    fs::create_directories(data / "exports" / "week1");
    fs::create_directory_symlink(dir_, data / "exports" / "out");
    // Each path defeats a simpler test: ".." and the link only look as if they were inside,
    // "exportsX.mp3" shares the folder's leading text without being in it, a relative name has no
    // fixed place, and the last one has no parent folder.
    const std::string refused[] = {
        (dir_ / "not-chosen.mp3").string(),
        (data / "exports" / ".." / "escape.mp3").string(),
        (data / "exports" / "out" / "through-link.mp3").string(),
        (data / "exportsX.mp3").string(),
        "relative.mp3",
        (dir_ / "missing-folder" / "x.mp3").string(),
    };
    for (const auto &out : refused) {
        auto o = resynth({piece(tone, 0, 500, false)}, out);
        EXPECT_FALSE(o.ok) << out;
        EXPECT_EQ(o.value, out + " was not chosen through a save dialog and is not in the exports "
                                 "folder, so nothing will be written there.");
    }
    // dir_ is also where the link points, so this one list covers both the unchosen name and the
    // write through the link.
    EXPECT_EQ(names_in(dir_), std::vector<std::string>{"tone.wav"});
    EXPECT_FALSE(fs::exists(data / "escape.mp3"));

    for (const fs::path out : {data / "exports" / "a.mp3", data / "exports" / "week1" / "b.wav"}) {
        auto o = resynth({piece(tone, 0, 500, false)}, out.string());
        EXPECT_TRUE(o.ok) << out << ": " << o.value.dump();
        EXPECT_TRUE(fs::is_regular_file(out));
    }
    // The pieces are checked as the record they are.
    auto bad = resynth({nlohmann::json{{"source_path", tone}, {"start_ms", 0}, {"end_ms", 1}}},
                       chosen("x.mp3"));
    EXPECT_FALSE(bad.ok);
    EXPECT_NE(bad.value.get<std::string>().find("missing field `whole`"), std::string::npos);
}

// ---- enhancement ----------------------------------------------------------------------------

TEST_F(AudioRewrite, EnhancedVideoKeepsItsPictureAndBecomesPlayable) {
    // The capital extension shows that the output name is lowercased: talk.MKV becomes video.mkv.
    std::string input = (dir_ / "talk.MKV").string();
    // No file is made at this path. It serves as the record's key, while the sound and picture are
    // read from the separate input.
    fs::path original = dir_ / "talk-original.mkv";
    std::int64_t id = db::upsert_video(state_->db, original.string(), "Talk").id;
    // An mkv input copies the picture stream of an H.264 clip into video.mkv.
    test::run_ffmpeg_fixture({"-i", (fixtures_ / "clip.mp4").string(), "-c", "copy", input});

    auto o = enhance(id, original.string(), input);
    ASSERT_TRUE(o.ok) << o.value.dump();
    const fs::path out = enhanced_dir(id) / "video.mkv";
    EXPECT_EQ(o.value, out.string());
    // The frames are counted by decoding, so equal codec and count show that the whole picture
    // stream came across.
    EXPECT_EQ(probe(out, "v", "codec_name,nb_read_frames"),
              probe(input, "v", "codec_name,nb_read_frames"));
    auto row = db::get_video_by_id(state_->db, id);
    ASSERT_TRUE(row);
    EXPECT_EQ(row->activated_path, out.string());
    EXPECT_TRUE(row->is_enhanced);

    // Enhancing the enhanced copy itself works and keeps the file.
    auto again = enhance(id, original.string(), out.string());
    ASSERT_TRUE(again.ok) << again.value.dump();
    EXPECT_EQ(probe(out, "v", "nb_read_frames"), probe(input, "v", "nb_read_frames"));
    EXPECT_EQ(names_in(enhanced_dir(id)), std::vector<std::string>{"video.mkv"});

    // A failing run leaves the previous copy and the record as they were.
    const std::string before = test::read_file(out);
    // A marker is stored instead of the real path, because a failing run that wrote the same path
    // again would otherwise go unnoticed.
    state_->db.locked_conn()->execute("UPDATE videos SET activated_path = 'kept' WHERE id = ?1",
                                      id);
    test::write_file(dir_ / "broken.mkv", "not a video");
    auto failed = enhance(id, original.string(), (dir_ / "broken.mkv").string());
    EXPECT_FALSE(failed.ok);
    EXPECT_EQ(failed.value.get<std::string>().rfind("ffmpeg error: ", 0), 0u);
    EXPECT_EQ(test::read_file(out), before);
    EXPECT_EQ(names_in(enhanced_dir(id)), std::vector<std::string>{"video.mkv"});
    EXPECT_EQ(db::get_video_by_id(state_->db, id)->activated_path, "kept");
}

TEST_F(AudioRewrite, TheOutputNameFollowsTheInputExtension) {
    // An input without an extension becomes video.mp4, and capitals are lowered as in audio.wav.
    // The two sound-only inputs are named "audio", the clip with a picture "video".
    const struct {
        const char *fixture;
        const char *input;
        const char *output;
        const char *picture; // the picture codec expected, or "" for none
    } cases[] = {
        {"voice.webm", "talk.webm", "audio.webm", ""},
        {"clip.mp4", "talk", "video.mp4", "h264"},
        {"tone.wav", "Tone.WAV", "audio.wav", ""},
    };
    // The ids 41 to 43 belong to no video added in this test, so the command must also succeed
    // without a record to update. A new id per case gives each its own output folder.
    std::int64_t id = 40;
    for (const auto &c : cases) {
        ++id;
        std::string input = copy_in(c.fixture, c.input);
        auto o = enhance(id, input, input);
        ASSERT_TRUE(o.ok) << c.input << ": " << o.value.dump();
        EXPECT_EQ(o.value, (enhanced_dir(id) / c.output).string());
        EXPECT_EQ(probe(enhanced_dir(id) / c.output, "v", "codec_name"), c.picture) << c.input;
    }
}

TEST_F(AudioRewrite, AFailureOnAFreshItemWritesNothing) {
    std::string original = (dir_ / "talk.mp4").string();
    std::int64_t id = db::upsert_video(state_->db, original, "Talk").id;
    test::write_file(dir_ / "talk.mp4", "not a video");
    // Original and input are the same unreadable file, and there is no earlier copy to fall back
    // on. The record must stay without an activated path, or the player would be sent to a file
    // that was not made.
    auto o = enhance(id, original, original);
    EXPECT_FALSE(o.ok);
    EXPECT_TRUE(names_in(enhanced_dir(id)).empty());
    auto row = db::get_video_by_id(state_->db, id);
    ASSERT_TRUE(row);
    EXPECT_FALSE(row->activated_path);
    EXPECT_FALSE(row->is_enhanced);
}

} // namespace
} // namespace lumora::commands::recording
