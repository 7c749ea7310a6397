// The local shadow comparison commands on real media: espeak-ng speech inside a test-pattern
// video, takes in the recordings folder, cues and sentence cards in the database.
#include <gtest/gtest.h>

#include "db/sqlite.hpp"
#include "library/videos.hpp"
#include "pronunciation/pitch_similarity.hpp"
#include "pronunciation/recording_paths.hpp"
#include "subtitles/cue_store.hpp"
#include "support/command_fixture.hpp"
#include "support/counting_ffmpeg.hpp"
#include "support/media_fixtures.hpp"

using namespace lumora;
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Runs the two shadow comparison commands against real audio and video and checks scores, lengths,
// error texts and the number of ffmpeg runs. SetUp builds the media, stores the video's row and
// puts one take in the recordings folder; each test then adds its own cues or cards and passes a
// take's path to a command. The reference side comes from a cue's video span, a card's own clip,
// or the card's video when the clip is gone. GoogleTest repeats SetUp for each test, so a test may
// move the video without upsetting the others.
class ShadowCompareTest : public test::CommandTest {
  protected:
    void SetUp() override {
        CommandTest::SetUp();
        media_ = home_.path() / "media";
        fs::create_directories(media_);
        speech_ = media_ / "speech.wav";
        test::make_speech_wav(speech_, "Hello there. Shall we practise this line together?");
        // The speech starts 12 s into a 16 s video.
        video_ = media_ / "lesson.mp4";
        // adelay puts 12000 ms of silence before the speech and apad fills the track up to 16 s,
        // so a span that starts before 12 s begins in silence. Tests that need voiced reference
        // audio must pick times after that point.
        test::run_ffmpeg_fixture({"-f",
                                  "lavfi",
                                  "-i",
                                  "testsrc=duration=16:size=160x120:rate=10",
                                  "-i",
                                  speech_.string(),
                                  "-filter_complex",
                                  "[1:a]adelay=12000,apad=whole_dur=16[a]",
                                  "-map",
                                  "0:v",
                                  "-map",
                                  "[a]",
                                  "-t",
                                  "16",
                                  "-c:v",
                                  "libx264",
                                  "-preset",
                                  "ultrafast",
                                  "-pix_fmt",
                                  "yuv420p",
                                  "-c:a",
                                  "aac",
                                  video_.string()});
        video_id_ = db::upsert_video(db(), video_.string(), "lesson").id;
        takes_ = recording_paths::recordings_root();
        fs::create_directories(takes_);
        take_ = takes_ / "pron_1.wav";
        // The take is a byte copy of the speech, so the two paths differ only in their folder.
        fs::copy_file(speech_, take_);
    }

    // An empty clip or video is bound as SQL NULL, which is how a test makes a card that lacks
    // that source. The static counter gives each card in the process a new id, and the id is
    // returned for use as cardId.
    std::string add_card(const std::optional<std::string> &clip, std::optional<std::int64_t> video,
                         std::int64_t start, std::int64_t end) {
        static int n = 0;
        std::string id = "sc_test" + std::to_string(++n);
        db().locked_conn()->execute(
            "INSERT INTO sentence_cards (card_id, video_id, subtitle_id, text, start_ms, end_ms, "
            "created_at, clip_audio_path) VALUES (?1, ?2, 1, 'line', ?3, ?4, 0, ?5)",
            id, video, start, end, clip);
        return id;
    }

    fs::path media_, speech_, video_, takes_, take_;
    std::int64_t video_id_ = 0;
};

} // namespace

TEST_F(ShadowCompareTest, CueSpanIsTruncatedToWholeMilliseconds) {
    // Created after SetUp, so encoding the fixture video is not part of the counts.
    test::CountingFfmpeg ffmpeg(home_.path());
    auto cue = db::insert_subtitle(db(), video_id_, 12.3456, 14.0009, "Hello there.", {});
    // The take is given by a roundabout path; what is decoded is the file it resolves to.
    fs::create_directories(takes_ / "sub");
    const std::string roundabout = (takes_ / "sub" / ".." / "pron_1.wav").string();
    auto o =
        call("subtitle_shadow_compare", json{{"subtitleId", cue.id}, {"audioPath", roundabout}});
    ASSERT_TRUE(o.ok) << o.value.dump();
    // Both ends are cut to whole milliseconds before subtracting: 12.3456 gives 12345, 14.0009
    // gives 14000, and the length is 1655 ms. Rounding would have started the span at 12.346.
    EXPECT_EQ(ffmpeg.runs("-ss 12.345 -t 1.655 -i"), 1);
    EXPECT_EQ(ffmpeg.runs("-i file:" + take_.string() + " -ac 1 -ar 8000"), 1);
    // One decode for the reference and one for the take, with no further ffmpeg run.
    EXPECT_EQ(ffmpeg.runs(), 2);
    // Keys in their order, contours with their own keys in order.
    auto keys = [](const commands::Value &v) {
        std::vector<std::string> k;
        for (auto it = v.begin(); it != v.end(); ++it)
            k.push_back(it.key());
        return k;
    };
    // Order is checked on the command's own value, because nlohmann's plain json, used for r
    // below, sorts its keys.
    EXPECT_EQ(keys(o.value), (std::vector<std::string>{"refPeaks", "userPeaks", "pitch", "timing",
                                                       "refMs", "userMs"}));
    EXPECT_EQ(keys(o.value["pitch"]),
              (std::vector<std::string>{"reference", "user", "similarity"}));
    EXPECT_EQ(keys(o.value["pitch"]["reference"]),
              (std::vector<std::string>{"frame_ms", "semitones", "min_semi", "max_semi"}));
    json r = o.value;
    EXPECT_EQ(r["refPeaks"].size(), 160u);
    EXPECT_EQ(r["userPeaks"].size(), 160u);
    EXPECT_GT(r["refMs"].get<int>(), 1000);
    // The decoded reference can't be longer than the 1655 ms asked for.
    EXPECT_LE(r["refMs"].get<int>(), 1655);
}

TEST_F(ShadowCompareTest, CardWhoseClipIsTheTakeMatchesItself) {
    // With the same file on both sides, peaks, contours and lengths must agree exactly. The equal
    // lengths also show that the clip is not cut to the card's 0 to 1000 ms span.
    auto id = add_card(take_.string(), video_id_, 0, 1000);
    auto r = ok("sentence_srs_shadow_compare", {{"cardId", id}, {"audioPath", take_.string()}});
    EXPECT_EQ(r["refPeaks"], r["userPeaks"]);
    EXPECT_EQ(r["pitch"]["reference"], r["pitch"]["user"]);
    EXPECT_EQ(r["timing"], 100.0);
    EXPECT_EQ(r["pitch"]["similarity"], 100.0);
    EXPECT_EQ(r["refMs"], r["userMs"]);
}

TEST_F(ShadowCompareTest, SilentTakeKeepsItsLengthAndScoresNoPitch) {
    fs::path silent = takes_ / "pron_2.wav";
    test::run_ffmpeg_fixture({"-f", "lavfi", "-i", "anullsrc=r=16000:cl=mono", "-t", "2", "-c:a",
                              "pcm_s16le", silent.string()});
    // With no video and an empty span, the clip is the only possible reference. It lies outside
    // the recordings folder, a limit that applies to audioPath and not to a card's clip.
    auto id = add_card(speech_.string(), std::nullopt, 0, 0);
    auto r = ok("sentence_srs_shadow_compare", {{"cardId", id}, {"audioPath", silent.string()}});
    EXPECT_EQ(r["userMs"], 2000);
    EXPECT_EQ(r["pitch"]["similarity"], 0.0);
    // Without any voiced frame there is no pitch to take a range from, so the contour reports -12
    // to 12, and its frames hold -1.0 as the unvoiced marker.
    EXPECT_EQ(r["pitch"]["user"]["min_semi"], -12.0);
    EXPECT_EQ(r["pitch"]["user"]["max_semi"], 12.0);
    for (const auto &v : r["pitch"]["user"]["semitones"])
        EXPECT_EQ(v, -1.0);
    // The expected score is worked out from the reported refMs, as the length of the synthesised
    // speech is not fixed here.
    EXPECT_EQ(r["timing"].get<float>(),
              audio_analysis::timing_score(r["refMs"].get<std::int64_t>(), 2000));
}

TEST_F(ShadowCompareTest, CardFallsBackToItsVideoOrFails) {
    test::CountingFfmpeg ffmpeg(home_.path());
    // A clip that is gone: the video span, widened to 200 ms and clamped at 0.
    auto short_span = add_card((media_ / "gone.mp3").string(), video_id_, 13000, 13050);
    ok("sentence_srs_shadow_compare", {{"cardId", short_span}, {"audioPath", take_.string()}});
    EXPECT_EQ(ffmpeg.runs("-ss 13 -t 0.2 -i"), 1);
    // The start is clamped before the length is taken: -500 becomes 0, and 12500 - 0 gives 12.5 s,
    // not 13.
    auto negative = add_card(std::nullopt, video_id_, -500, 12500);
    ok("sentence_srs_shadow_compare", {{"cardId", negative}, {"audioPath", take_.string()}});
    EXPECT_EQ(ffmpeg.runs("-ss 0 -t 12.5 -i"), 1);

    // Everything from here on must fail before decoding, so the total is compared with this count
    // at the end.
    const int before = ffmpeg.runs();
    auto neither = add_card((media_ / "gone.mp3").string(), std::nullopt, 0, 1000);
    auto o = call("sentence_srs_shadow_compare",
                  json{{"cardId", neither}, {"audioPath", take_.string()}});
    EXPECT_FALSE(o.ok);
    EXPECT_EQ(o.value, "source media unavailable");
    o = call("sentence_srs_shadow_compare",
             json{{"cardId", "sc_none"}, {"audioPath", take_.string()}});
    EXPECT_EQ(o.value, "Query returned no rows");

    // A moved video fails before anything is decoded; so does a take outside the folder.
    auto cue = db::insert_subtitle(db(), video_id_, 12.0, 14.0, "Hello there.", {});
    // The stored row still holds the old path, so the cue is found but its video is not.
    fs::rename(video_, media_ / "moved.mp4");
    o = call("subtitle_shadow_compare",
             json{{"subtitleId", cue.id}, {"audioPath", take_.string()}});
    EXPECT_EQ(o.value, "source video unavailable");
    // The video is still missing here, yet the error is about the take, which shows that the
    // take's path is checked before the video.
    o = call("subtitle_shadow_compare",
             json{{"subtitleId", cue.id}, {"audioPath", speech_.string()}});
    EXPECT_EQ(o.value, speech_.string() +
                           " is outside the app's recordings directory, so it will not be read.");
    EXPECT_EQ(ffmpeg.runs(), before);
}
