/*
 * Drives the sentence card commands, from adding a cue as a card through listing, rating, editing,
 * dictation and speech to mining clips out of a video. The first fixture works on rows alone; the
 * second derives from it and adds one generated media file that its tests share. Mining puts a
 * pending draft row in place, cuts files named after the draft, and leaves ready cards that point
 * to those files. Most mining tests therefore check the rows and the folder together, and the last
 * one checks the sweep that clears drafts left by a killed run.
 */
#include "commands/cards/sentence_cards.hpp"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <mutex>
#include <set>
#include <vector>

#include <gtest/gtest.h>

#include "base/error.hpp"
#include "base/paths.hpp"
#include "cards/sentence_srs/build.hpp"
#include "cards/sentence_srs/drafts.hpp"
#include "cards/sentence_srs/rows.hpp"
#include "media/ffmpeg.hpp"
#include "subtitles/cue_store.hpp"
#include "support/card_fixture.hpp"
#include "support/command_fixture.hpp"
#include "support/counting_ffmpeg.hpp"
#include "support/media_fixtures.hpp"
#include "voice/speech.hpp"

namespace lumora::commands {
namespace {
namespace fs = std::filesystem;
using json = nlohmann::json;

class SentenceCardCommands : public test::CommandTest {
  protected:
    void SetUp() override {
        CommandTest::SetUp();
        // No file exists at this path. Commands that work on text do not need one, and the refusal
        // test for mining relies on its absence.
        video_ = test::add_video(db(), "/media/talk.mp4", "Talk");
    }

    // A video of 0 means the fixture's own video; SQLite gives out row ids from 1, so 0 does not
    // clash with a real one.
    std::int64_t cue(double start, double end, const char *text, std::int64_t video = 0) {
        return db::insert_subtitle(db(), video ? video : video_, start, end, text, std::nullopt).id;
    }
    // Gives the error text of a call that must fail, or the dumped JSON if the reply is no string.
    std::string failure(const std::string &name, json args) {
        auto o = call(name, std::move(args));
        EXPECT_FALSE(o.ok) << name << ": " << o.value.dump();
        return o.value.is_string() ? o.value.get<std::string>() : o.value.dump();
    }
    std::int64_t count(const std::string &sql) { return db().locked_conn()->query_int(sql); }
    void sql(const std::string &text) { db().locked_conn()->execute_batch(text); }
    // Answers the id of the new card, or the word "exists" when the cue already has one; callers
    // must tell the two apart.
    std::string add(std::int64_t subtitle) {
        return ok("sentence_srs_add", {{"subtitleId", subtitle}}).get<std::string>();
    }

    std::int64_t video_ = 0;
};

TEST_F(SentenceCardCommands, AddingFromACue) {
    // The start of 1.2345 s is 1234.5 ms and is stored as 1234, not rounded up to 1235. The blanks
    // and the newline around the text are dropped.
    const auto id = add(cue(1.2345, 2.0, "  Hello there \n"));
    const auto card = db::sentence_get_card(db(), id);
    EXPECT_EQ(card.card_id.rfind("sc_", 0), 0u);
    EXPECT_EQ(card.text, "Hello there");
    EXPECT_EQ(card.start_ms, 1234);
    EXPECT_EQ(card.end_ms, 2000);
    EXPECT_EQ(card.source, "manual");
    EXPECT_EQ(card.status, "ready");
    EXPECT_EQ(card.card_kind, "vuverodiv");
    EXPECT_EQ(card.video_id, video_);
    // Adding the same cue again makes no second card and answers "exists" in place of an id.
    EXPECT_EQ(add(card.subtitle_id), "exists");

    // A styled cue makes a card of its words: the tags are neither stored nor typed.
    const auto styled = add(cue(2, 3, R"({\an8}<i>Hello</i> <font color="#ff0">there</font>)"));
    EXPECT_EQ(db::sentence_get_card(db(), styled).text, "Hello there");
    // Case makes no difference to the grading: both sides appear in lower case in the tokens.
    const auto checked =
        ok("sentence_srs_dictation_check", {{"cardId", styled}, {"typedText", "hello there"}});
    EXPECT_EQ(checked["accuracyScore"], 100);
    EXPECT_EQ(checked["tokens"], json::parse(R"([{"ref":"hello","typed":"hello","status":"correct"},
        {"ref":"there","typed":"there","status":"correct"}])"));

    // A cue of blanks is empty once trimmed and is refused, which is a different error from a cue
    // that is not there.
    const auto spaces = cue(3, 4, "   ");
    EXPECT_EQ(failure("sentence_srs_add", {{"subtitleId", spaces}}), "subtitle is empty");
    EXPECT_EQ(failure("sentence_srs_add", {{"subtitleId", 999}}), "Query returned no rows");
    // Just the first card and the styled one were stored; the repeat and both refusals added
    // nothing.
    EXPECT_EQ(count("SELECT COUNT(*) FROM sentence_cards"), 2);

    // Only old 'drill' rows: a new card.
    const auto drilled = cue(5, 6, "Drilled");
    // Written by SQL because it needs a source that the add command does not give its cards.
    sql("INSERT INTO sentence_cards (card_id, subtitle_id, text, start_ms, end_ms, source, "
        "created_at) VALUES ('sc_drill', " +
        std::to_string(drilled) + ", 'x', 0, 1, 'drill', 1)");
    EXPECT_NE(add(drilled), "exists");
}

TEST_F(SentenceCardCommands, ListCountAndStudyForm) {
    const auto id = add(cue(0, 1, "One"));
    add(cue(1, 2, "Two"));
    EXPECT_EQ(ok("sentence_srs_count"), json::parse("[2,2]"));
    const auto listed = ok("sentence_srs_list");
    ASSERT_EQ(listed.size(), 2u);
    // Neither card is in a deck. With defaultOnly they are found although a deck id is sent too;
    // without it, the same deck id finds nothing.
    const auto due = ok("sentence_srs_get_all_due", {{"deckId", "vd_x"}, {"defaultOnly", true}});
    ASSERT_EQ(due.size(), 2u);
    const auto c = listed[0];
    // Pins the number of fields in the study form, so adding or dropping one has to be done here
    // as well. The two null checks below mean that an unset value is sent as null and its key is
    // not left out.
    EXPECT_EQ(c.size(), 27u);
    EXPECT_EQ(c["mediaTitle"], "Talk");
    EXPECT_EQ(c["segments"], nullptr);
    EXPECT_EQ(c["lastScore"], nullptr);
    EXPECT_TRUE(ok("sentence_srs_get_all_due", {{"deckId", "vd_x"}}).empty());
    ok("sentence_srs_delete", {{"cardId", id}});
    EXPECT_EQ(ok("sentence_srs_count"), json::parse("[1,1]"));
}

TEST_F(SentenceCardCommands, RatingWritesScheduleThenLog) {
    const auto id = add(cue(0, 1, "One"));
    const auto before = db::sentence_get_card(db(), id);
    // Rating names are matched with their case. A refusal must leave both the schedule and the log
    // as they were, so the card is read before and after.
    EXPECT_EQ(failure("sentence_srs_rate", {{"cardId", id}, {"rating", "good"}}),
              "Unknown rating: good");
    const auto after_refusal = db::sentence_get_card(db(), id);
    EXPECT_EQ(after_refusal.learning_state, before.learning_state);
    EXPECT_EQ(after_refusal.due_at_ms, before.due_at_ms);
    EXPECT_EQ(count("SELECT COUNT(*) FROM sentence_review_logs"), 0);

    const auto r = ok("sentence_srs_rate", {{"cardId", id}, {"rating", "Good"}});
    EXPECT_EQ(r["learningState"], "Learning");
    const auto card = db::sentence_get_card(db(), id);
    EXPECT_EQ(card.learning_state, "Learning");
    // The reply must give the due time that was really stored, not one worked out separately.
    EXPECT_EQ(r["dueAtMs"], *card.due_at_ms);
    // The log keeps the state the card had.
    EXPECT_EQ(*db().locked_conn()->query_optional_text(
                  "SELECT learning_state || '/' || rating FROM sentence_review_logs"),
              "New/Good");

    // A preview holds four intervals. Their exact lengths are left open; the test asks just that
    // the first is not longer than the last.
    const auto preview = ok("sentence_srs_preview_intervals", {{"cardId", id}});
    ASSERT_EQ(preview.size(), 4u);
    EXPECT_LE(preview[0].get<std::int64_t>(), preview[3].get<std::int64_t>());
    EXPECT_EQ(failure("sentence_srs_rate", {{"cardId", "sc_none"}, {"rating", "Good"}}),
              "Query returned no rows");
}

TEST_F(SentenceCardCommands, UpdatingTextNoteDeckAndTags) {
    const auto id = add(cue(0, 1, "One"));
    // The text is trimmed, but the note keeps its blanks and the tags keep their order and
    // repeats.
    ok("sentence_card_update", {{"cardId", id},
                                {"text", "  word  "},
                                {"note", " keep me "},
                                {"deckId", "vd_1"},
                                {"tags", {"b", "a", "b"}}});
    auto card = db::sentence_get_card(db(), id);
    EXPECT_EQ(card.text, "word");
    EXPECT_EQ(card.note, " keep me ");
    EXPECT_EQ(card.deck_id, "vd_1");
    EXPECT_EQ(card.tags, (std::vector<std::string>{"b", "a", "b"}));
    // The update replaces the card's fields and does not merge them: leaving out deckId clears the
    // deck, and a note of nothing but blanks is stored as NULL. A caller has to send what it wants
    // to keep.
    ok("sentence_card_update",
       {{"cardId", id}, {"text", "w"}, {"note", "  \n"}, {"tags", json::array()}});
    card = db::sentence_get_card(db(), id);
    EXPECT_EQ(card.note, std::nullopt);
    EXPECT_EQ(card.deck_id, std::nullopt);
}

TEST_F(SentenceCardCommands, DictationCheckGradesAgainstTheCard) {
    const auto id = add(cue(0, 1, "The cat sat"));
    // All three words of the card were typed, so the score is 100; the extra word "down" costs
    // nothing. It still appears as a fourth token, with no reference word beside it.
    const auto r =
        ok("sentence_srs_dictation_check", {{"cardId", id}, {"typedText", "the cat sat down"}});
    EXPECT_EQ(r["accuracyScore"], 100);
    EXPECT_EQ(r["suggestedRating"], "Easy");
    ASSERT_EQ(r["tokens"].size(), 4u);
    EXPECT_EQ(r["tokens"][3], json::parse(R"({"ref":null,"typed":"down","status":"extra"})"));
    // The check only grades: an attempt is not recorded by it.
    EXPECT_EQ(count("SELECT COUNT(*) FROM dictation_attempts"), 0);
}

TEST_F(SentenceCardCommands, SpeakingPlaysTheClipOrFallsBackToDirectSpeech) {
    const auto id = add(cue(0, 1, "Read me"));
    std::mutex mu;
    std::vector<std::string> calls;
    bool synth_fails = false;
    voice_chat::ScopedSpeechStandIns stand_ins({
        [&](const std::string &text, const std::string &clip_id) -> std::string {
            std::lock_guard lock(mu);
            calls.push_back("synth " + text + " " + clip_id);
            // Recorded before it throws, so the failed attempt still shows in the list of calls.
            if (synth_fails)
                throw Error("Kokoro model not found");
            return "/cache/clip.wav";
        },
        [&](const std::string &path) {
            std::lock_guard lock(mu);
            calls.push_back("play " + path);
        },
        [&](const std::string &text, std::optional<std::uint32_t> voice, float speed) {
            std::lock_guard lock(mu);
            calls.push_back("speak " + text + " " + (voice ? "voice" : "none") + " " +
                            std::to_string(speed));
        },
    });
    EXPECT_EQ(ok("sentence_srs_play_tts", {{"cardId", id}}), nullptr);
    // The clip is synthesized under the card's id, and the path that comes back is the one played;
    // direct speech is not touched.
    EXPECT_EQ(calls, (std::vector<std::string>{"synth Read me " + id, "play /cache/clip.wav"}));
    calls.clear();
    synth_fails = true;
    ok("sentence_srs_play_tts", {{"cardId", id}});
    // When synthesis fails the command still succeeds: it speaks the text directly with no chosen
    // voice at speed 1, which std::to_string writes as 1.000000.
    EXPECT_EQ(calls,
              (std::vector<std::string>{"synth Read me " + id, "speak Read me none 1.000000"}));
}

TEST_F(SentenceCardCommands, SpeechFailuresAreTheAnswer) {
    const auto id = add(cue(0, 1, "Read me"));
    voice_chat::ScopedSpeechStandIns stand_ins(
        {[](const std::string &, const std::string &) -> std::string { return "/x.wav"; },
         [](const std::string &) { throw Error("No audio output device"); }, nullptr});
    EXPECT_EQ(failure("sentence_srs_play_tts", {{"cardId", id}}), "No audio output device");
}

// ---- mining over a real media file ----------------------------------------------------------

class SentenceMining : public SentenceCardCommands {
  protected:
    // Runs once for the whole suite, so its tests share one clip. The length of 42 has to reach
    // past the latest cue used below, which ends at 41 s.
    static void SetUpTestSuite() {
        media_dir_ = new fs::path(test::make_temp_dir("lumora-mining-media"));
        test::make_av_clip(*media_dir_ / "talk.mp4", 42);
    }
    static void TearDownTestSuite() {
        // Removes the folder before deleting the path that names it, as the static pointer is its
        // only holder.
        fs::remove_all(*media_dir_);
        delete media_dir_;
        media_dir_ = nullptr;
    }
    void SetUp() override {
        SentenceCardCommands::SetUp();
        // This row points to the real clip; the base fixture's video_ remains the one without a
        // file.
        media_ = test::add_video(db(), (*media_dir_ / "talk.mp4").string(), "Real");
    }

    // For calls that must succeed; the refusal test calls the command by itself.
    json mine(const std::vector<std::int64_t> &ids, std::int64_t target,
              const std::vector<std::string> &kinds) {
        return ok("sentence_mine_create",
                  {{"subtitleIds", ids}, {"targetSubtitleId", target}, {"kinds", kinds}});
    }
    fs::path mines() const { return paths::app_data_dir() / "sentence_mines"; }
    // Collects bare names in a set, so the order in which the folder is read does not matter. The
    // iterator throws if the folder is missing, so something must have been mined or written there
    // first.
    std::set<std::string> files() const {
        std::set<std::string> out;
        for (const auto &e : fs::directory_iterator(mines()))
            out.insert(e.path().filename().string());
        return out;
    }
    static double secs(const std::string &path) {
        // A failed probe gives -1, which no expected length comes near, so the check fails with a
        // readable number.
        return ffmpeg::probe_duration(path).value_or(-1);
    }

    static fs::path *media_dir_;
    std::int64_t media_ = 0;
};
// A static data member that is not inline needs this definition outside the class.
fs::path *SentenceMining::media_dir_ = nullptr;

TEST_F(SentenceMining, OneCueSharesOneClip) {
    // The only cue is also the target, so the target span and the context span are equal and one
    // clip serves as both.
    const auto c = cue(2, 7, " Only line ", media_);
    const auto r = mine({c}, c, {"vuverodiv"});
    ASSERT_EQ(r["cards"].size(), 1u);
    const auto &card = r["cards"][0];
    const std::string draft = r["contextAudioPath"].get<std::string>();
    const std::string stem = fs::path(draft).stem().string();
    // One sound file and one image, both named after the draft. The card has another id, as
    // checked below, so file names cannot be derived from it.
    EXPECT_EQ(files(), (std::set<std::string>{stem + ".mp3", stem + ".jpg"}));
    EXPECT_EQ(card["clipAudioPath"], draft);
    EXPECT_EQ(card["contextAudioPath"], draft);
    EXPECT_EQ(card["clipImagePath"], (mines() / (stem + ".jpg")).string());
    EXPECT_EQ(card["text"], "Only line");
    EXPECT_EQ(card["contextText"], "Only line");
    EXPECT_EQ(card["status"], "ready");
    EXPECT_EQ(card["source"], "mined");
    EXPECT_EQ(card["segments"], nullptr);
    EXPECT_EQ(card["subtitleId"], c);
    EXPECT_NE(card["cardId"], stem);
    // The cue runs from 2 s to 7 s. The tolerance leaves room for an encoded length that is not
    // exact.
    EXPECT_NEAR(secs(draft), 5.0, 0.2);
    EXPECT_EQ(r["contextText"], "Only line");
    // The draft row must be gone once the cards are stored.
    EXPECT_EQ(count("SELECT COUNT(*) FROM sentence_cards WHERE status = 'pending'"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM sentence_cards"), 1);
}

TEST_F(SentenceMining, TwoKindsShareEveryPath) {
    const auto a = cue(1, 2, "First", media_);
    const auto b = cue(2, 3, "Second", media_);
    // The ids are passed with the later cue first, yet the context text reads "First Second": the
    // order comes from the cues and not from the caller.
    const auto r = mine({b, a}, b, {"vuverodiv", "dictation"});
    ASSERT_EQ(r["cards"].size(), 2u);
    const auto &v = r["cards"][0], &d = r["cards"][1];
    EXPECT_EQ(v["cardKind"], "vuverodiv");
    EXPECT_EQ(d["cardKind"], "dictation");
    EXPECT_NE(v["cardId"], d["cardId"]);
    // The two cards differ in id and kind but point to the same files and the same span. Deleting
    // a file for one card would therefore take it from the other.
    for (const char *key : {"clipAudioPath", "clipImagePath", "contextAudioPath", "contextText",
                            "text", "startMs", "endMs", "subtitleId"})
        EXPECT_EQ(v[key], d[key]) << key;
    EXPECT_EQ(v["text"], "Second");
    EXPECT_EQ(v["contextText"], "First Second");
    EXPECT_EQ(v["startMs"], 2000);
    EXPECT_NE(v["clipAudioPath"], v["contextAudioPath"]);
    // The context clip, the target clip and one image; a second kind adds no files.
    EXPECT_EQ(files().size(), 3u);
    EXPECT_EQ(count("SELECT COUNT(*) FROM sentence_cards WHERE status = 'pending'"), 0);
}

TEST_F(SentenceMining, LongSelectionShortTargetAndTargetOutside) {
    // The selection runs from 1 s to 41 s, longer than the 30 s a context may have, so the context
    // ends at 31 s. The target at 35 s lies beyond that and still gets its own clip.
    const auto first = cue(1, 10, "Start", media_);
    const auto late = cue(35, 41, "Late line", media_);
    // Held in an optional so that reset() below can end the counting before the test probes
    // lengths and mines again.
    std::optional<test::CountingFfmpeg> counting(std::in_place, home_.path());
    auto r = mine({first, late}, late, {"dictation"});
    // The frame from the middle of the 30 s context: 15 s after its start.
    EXPECT_EQ(counting->runs("-frames:v"), 1);
    // Half of the 30 s context added to its start at 1 s gives 16 s.
    EXPECT_EQ(counting->runs("-ss 16.000 -i"), 1);
    // One run each for the context clip, the target clip and the frame.
    EXPECT_EQ(counting->runs(), 3);
    counting.reset();
    // Refers into r, which is assigned again further down, so later checks read r afresh. The two
    // paths are copied into strings for the same reason.
    const auto &card = r["cards"][0];
    const std::string context = r["contextAudioPath"];
    const std::string target = card["clipAudioPath"];
    const std::string stem = fs::path(context).stem().string();
    // The target clip takes the draft's name with the id of the cue added.
    EXPECT_EQ(fs::path(target).filename().string(), stem + "_" + std::to_string(late) + ".mp3");
    EXPECT_NEAR(secs(context), 30.0, 0.2);
    EXPECT_NEAR(secs(target), 6.0, 0.2);
    EXPECT_EQ(card["startMs"], 35000);
    EXPECT_EQ(card["endMs"], 41000);
    EXPECT_TRUE(fs::exists(mines() / (stem + ".jpg")));

    // A target outside the selection: the whole text and the context span, one clip.
    r = mine({first, late}, 424242, {"vuverodiv"});
    // No cue has this id, so no single line can be picked. The span is the capped context, 1000 ms
    // to 1000 + 30000 = 31000 ms, and the id is stored as it was given.
    EXPECT_EQ(r["cards"][0]["text"], "Start Late line");
    EXPECT_EQ(r["cards"][0]["startMs"], 1000);
    EXPECT_EQ(r["cards"][0]["endMs"], 31000);
    EXPECT_EQ(r["cards"][0]["subtitleId"], 424242);
    EXPECT_EQ(r["cards"][0]["clipAudioPath"], r["contextAudioPath"]);

    // A 50 ms target gets 200 ms.
    const auto blip = cue(20, 20.05, "Blip", media_);
    r = mine({first, blip}, blip, {"vuverodiv"});
    // The cue starts at 20000 ms, and the minimum of 200 ms moves its end from 20050 to 20200.
    EXPECT_EQ(r["cards"][0]["endMs"], 20200);
    EXPECT_NEAR(secs(r["cards"][0]["clipAudioPath"]), 0.2, 0.1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM sentence_cards WHERE status = 'pending'"), 0);
}

TEST_F(SentenceMining, RefusalsLeaveNoRows) {
    // The file behind this cue exists, so the refusals that use it come from the arguments alone.
    const auto c = cue(1, 2, "Line", media_);
    const auto gone = cue(1, 2, "Gone", video_); // its file does not exist
    EXPECT_EQ(
        failure("sentence_mine_create",
                {{"subtitleIds", {gone}}, {"targetSubtitleId", gone}, {"kinds", {"dictation"}}}),
        "source media unavailable");
    EXPECT_EQ(failure("sentence_mine_create",
                      {{"subtitleIds", {c}}, {"targetSubtitleId", c}, {"kinds", json::array()}}),
              "no card kinds selected");
    // Card kinds are matched with their case.
    EXPECT_EQ(failure("sentence_mine_create",
                      {{"subtitleIds", {c}}, {"targetSubtitleId", c}, {"kinds", {"Vuverodiv"}}}),
              "unknown card kind: Vuverodiv");
    EXPECT_EQ(failure("sentence_mine_create", {{"subtitleIds", json::array()},
                                               {"targetSubtitleId", c},
                                               {"kinds", {"dictation"}}}),
              "no subtitles selected");
    // Counts rows of any status, so a draft left behind by a refusal would show up too.
    EXPECT_EQ(count("SELECT COUNT(*) FROM sentence_cards"), 0);
}

// A mining killed while it cut its clips leaves its hidden draft and the files named after it;
// the start-up sweep removes both once no run can be at work on them. Files a finished card names
// stay (a run killed after storing its cards but before removing the draft).
TEST_F(SentenceMining, DraftsOfAKilledMiningAreSweptWithTheirFiles) {
    const auto c = cue(2, 7, "Only line", media_);
    const auto mined = mine({c}, c, {"vuverodiv"});
    const std::string finished_stem =
        fs::path(mined["contextAudioPath"].get<std::string>()).stem().string();
    const std::set<std::string> finished_files = files();

    // Read once, so the ages of the drafts and the limit passed to the sweep are measured from the
    // same moment.
    const std::int64_t now = db::chrono_now_ms();
    auto draft = [&](const std::string &id, std::int64_t age_ms, bool with_files) {
        // Builds a draft the way mining does, then replaces its id and its creation time, since
        // the sweep goes by these two.
        auto d = sentence_srs::build_mined_draft(db(), {c});
        d.card_id = id;
        d.created_at = now - age_ms;
        db::sentence_insert_card(db(), d);
        if (with_files)
            for (const auto &name :
                 {id + ".mp3", id + ".jpg", id + "_" + std::to_string(c) + ".mp3"})
                test::write_file(mines() / name, "cut off");
    };
    // One second past the age limit, so this draft and its three files must go.
    draft("killed", sentence_srs::kDraftLeftoverAgeMs + 1000, true);
    draft("running", 1000, true); // another process may be cutting it now
    // An old draft under the name of a finished mining. Its row must go, but its two files are
    // named by a ready card and must stay, so no files are written here.
    draft(finished_stem, sentence_srs::kDraftLeftoverAgeMs + 1000, false);
    // Begins with the id of a swept draft but goes on with "-", where the draft's own files have
    // "." or "_". Matching by the bare prefix would delete it.
    test::write_file(mines() / "killed-not-its.mp3", "someone else's");

    const auto removed =
        sentence_srs::sweep_drafts(db(), mines(), now - sentence_srs::kDraftLeftoverAgeMs);
    // The three files of "killed"; the draft of the finished mining adds none.
    EXPECT_EQ(removed.size(), 3u);
    std::set<std::string> expected = finished_files;
    for (const char *name : {"running.mp3", "running.jpg", "killed-not-its.mp3"})
        expected.insert(name);
    expected.insert("running_" + std::to_string(c) + ".mp3");
    // Six files remain: two of the finished card, three of the running draft and the one that
    // merely looks related.
    EXPECT_EQ(files(), expected);
    // The pending row that is left is the one of the running draft.
    EXPECT_EQ(count("SELECT COUNT(*) FROM sentence_cards WHERE status = 'pending'"), 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM sentence_cards WHERE status = 'ready'"), 1);
    // A pending draft is still in the table, but the list shows just the finished card.
    EXPECT_EQ(ok("sentence_srs_list").size(), 1u);
}

} // namespace
} // namespace lumora::commands
