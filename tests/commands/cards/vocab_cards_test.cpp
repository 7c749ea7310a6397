/*
 * Follows vocabulary cards through their life: added from a cue or by hand, edited, rated, listed
 * and deleted. Commands do the work, while SQL sets up states and reads columns that the answers
 * do not show. Adding or editing a card also starts the making of an example sentence. The fixture
 * records those starts, so a test can tell whether a command began one and with what text. Rating
 * involves the schedule, the review log and the rewards, and the tests check what is kept when one
 * of these fails.
 */
#include <mutex>
#include <vector>

#include <gtest/gtest.h>

#include "cards/card.hpp"
#include "cards/card_media.hpp"
#include "progress/rewards.hpp"
#include "subtitles/cue_store.hpp"
#include "support/card_fixture.hpp"
#include "support/command_fixture.hpp"
#include "support/reward_sources.hpp"
#include "words/sentence_gen.hpp"

namespace lumora::commands {
namespace {
namespace fs = std::filesystem;
using json = nlohmann::json;

class VocabCardCommands : public test::CommandTest {
  protected:
    void SetUp() override {
        CommandTest::SetUp();
        video_ = test::add_video(db(), "/media/talk.mp4", "Talk");
        // The callback writes into this fixture, so the watch is set up after the base fixture and
        // taken down before it. It is also the last member declared, and so the first destroyed.
        watch_.emplace([this](const vocabulary::SentenceGenStart &s) {
            // The lock lets a start be recorded on one thread while the test reads the list on
            // another.
            std::lock_guard lock(mu_);
            starts_.push_back(s);
        });
    }
    void TearDown() override {
        watch_.reset();
        CommandTest::TearDown();
    }

    // Times are in seconds here, while the cards store milliseconds.
    std::int64_t cue(double start, double end, const char *text) {
        return db::insert_subtitle(db(), video_, start, end, text, std::nullopt).id;
    }
    std::string failure(const std::string &name, json args) {
        auto o = call(name, std::move(args));
        EXPECT_FALSE(o.ok) << name << ": " << o.value.dump();
        return o.value.get<std::string>();
    }
    std::optional<std::string> column(const std::string &col, const std::string &card_id) {
        auto v = db().locked_conn()->query_optional_text(
            "SELECT CAST(" + col + " AS TEXT) FROM vocab_cards WHERE card_id = ?1", card_id);
        return v ? *v : std::nullopt;
    }
    void sql(const std::string &text) { db().locked_conn()->execute_batch(text); }
    std::int64_t count(const std::string &table) {
        return db().locked_conn()->query_int("SELECT COUNT(*) FROM " + table);
    }
    // Every scheduling column of a card, as one text.
    std::optional<std::string> schedule(const std::string &card_id) {
        // In SQLite, joining text with a NULL gives NULL for the whole result. quote() turns NULL
        // into the word NULL, so one empty column cannot hide the others.
        return column("quote(stability) || quote(difficulty) || quote(interval_days) || "
                      "quote(last_review_ms) || quote(learning_state) || "
                      "quote(current_step_index) || quote(due_at_ms)",
                      card_id);
    }
    std::vector<vocabulary::SentenceGenStart> starts() {
        std::lock_guard lock(mu_);
        // Returns a copy made under the lock, so the caller can read it while more starts arrive.
        return starts_;
    }
    json image(const std::string &content) {
        return ok("vocab_store_card_image",
                  {{"imageBytes", std::vector<std::uint8_t>(content.begin(), content.end())}});
    }
    std::string add(std::int64_t subtitle, const char *word) {
        // Does not look at "created": for a word the cue already has a card for, this gives the id
        // of that card.
        return ok("vocab_add_card", {{"subtitleId", subtitle}, {"targetWord", word}})["cardId"];
    }

    std::int64_t video_ = 0;

  private:
    std::mutex mu_;
    std::vector<vocabulary::SentenceGenStart> starts_;
    std::optional<vocabulary::ScopedSentenceGenWatch> watch_;
};

TEST_F(VocabCardCommands, AddingFromACue) {
    // The cues before and after are there for the context check below.
    cue(0.0, 1.0, "Hello there.");
    const auto line = cue(1.2345, 2.0009, "I was running late");
    cue(2.5, 3.0, "  Sorry!  ");

    // Each value needs tidying: the word has spaces, a capital and punctuation, and the note is
    // nothing but white space.
    auto added = ok("vocab_add_card", {{"subtitleId", line},
                                       {"targetWord", "  Running! "},
                                       {"userNote", " \t"},
                                       {"cardTypeId", "classic"}});
    EXPECT_EQ(added["created"], true);
    const std::string id = added["cardId"];
    auto study = ok("vocab_get_study_card", {{"cardId", id}});
    EXPECT_EQ(study["targetWord"], "running");
    EXPECT_EQ(study["surfaceForm"], "running");
    EXPECT_EQ(study["targetSpan"], json::array({6, 13}));
    EXPECT_EQ(study["learningState"], "New");
    EXPECT_EQ(study["mediaTitle"], "Talk");
    EXPECT_EQ(study["subtitleText"], "I was running late");
    // "classic" is stored as no type at all, unlike "typein" further down.
    EXPECT_EQ(study["cardTypeId"], nullptr);
    // Times are cut, not rounded: 1.2345 s is 1234.5 ms and gives 1234, and 2.0009 s is 2000.9 ms
    // and gives 2000.
    EXPECT_EQ(column("start_ms", id), "1234");
    EXPECT_EQ(column("end_ms", id), "2000");
    // A note of white space is stored as NULL.
    EXPECT_EQ(column("user_note", id), std::nullopt);
    EXPECT_EQ(column("source_title", id), "Talk");

    ASSERT_EQ(starts().size(), 1u);
    const auto start = starts()[0];
    EXPECT_EQ(start.card_id, id);
    EXPECT_EQ(start.surface, "running");
    EXPECT_EQ(start.sense, std::nullopt);
    EXPECT_EQ(start.origin.target_word, "running");
    EXPECT_EQ(start.origin.sentence, "I was running late");
    // The neighbouring cues are trimmed and joined to the line with single spaces, in time order.
    EXPECT_EQ(start.origin.context, "Hello there. I was running late Sorry!");
    EXPECT_EQ(start.origin.generated_sentence, std::nullopt);
    EXPECT_FLOAT_EQ(start.temperature, 0.6f);

    // The same word from the same cue is the first card, and no second example is started.
    auto again = ok("vocab_add_card", {{"subtitleId", line}, {"targetWord", "RUNNING"}});
    EXPECT_EQ(again, (json{{"cardId", id}, {"created", false}}));
    EXPECT_EQ(starts().size(), 1u);

    // A word the cue does not hold still makes a card; other card types are kept as given.
    auto absent = ok("vocab_add_card",
                     {{"subtitleId", line}, {"targetWord", "Sprinting"}, {"cardTypeId", "typein"}});
    auto other = ok("vocab_get_study_card", {{"cardId", absent["cardId"]}});
    // An empty span at 0 marks a word that was not found. The surface form then falls back to the
    // cleaned word.
    EXPECT_EQ(other["targetSpan"], json::array({0, 0}));
    EXPECT_EQ(other["surfaceForm"], "sprinting");
    EXPECT_EQ(other["cardTypeId"], "typein");

    // Stripping spaces and punctuation leaves nothing of this word.
    EXPECT_EQ(failure("vocab_add_card", {{"subtitleId", line}, {"targetWord", " !? "}}),
              "target_word is empty");
    EXPECT_EQ(failure("vocab_add_card", {{"subtitleId", 999}, {"targetWord", "run"}}),
              "Query returned no rows");
    // "running" and "sprinting" are the two cards. The repeated word and the two refused calls
    // added neither a card nor a start.
    EXPECT_EQ(count("vocab_cards"), 2);
    EXPECT_EQ(starts().size(), 2u);
}

TEST_F(VocabCardCommands, ManualCardChecksEverythingBeforeWriting) {
    const json base = {{"targetWord", "Lantern"}, {"sentence", "A lantern in the dark"}};
    // Starts from a valid request and overwrites or adds the given keys, so each refused case
    // differs from a good one only in what it names.
    auto with = [&](json extra) {
        json args = base;
        args.update(extra);
        return args;
    };
    // The "audio" case also names a file that was not stored, yet the answer is about the kind:
    // the kind is checked before the file is looked for.
    const std::pair<json, const char *> refused[] = {
        {{{"mediaFile", "abc.jpg"}}, "mediaFile and mediaKind must be set together"},
        {{{"mediaKind", "image"}}, "mediaFile and mediaKind must be set together"},
        {{{"mediaFile", "abc.jpg"}, {"mediaKind", "audio"}}, "unknown media kind: audio"},
        {{{"mediaFile", "../x.png"}, {"mediaKind", "image"}}, "invalid media filename"},
        {{{"mediaFile", "absent.jpg"}, {"mediaKind", "video"}}, "media file not found"},
        {{{"sentence", " \n "}}, "sentence is empty"},
        {{{"targetWord", "..."}}, "target_word is empty"},
    };
    for (const auto &[extra, message] : refused)
        EXPECT_EQ(failure("vocab_add_manual_card", with(extra)), message) << extra.dump();
    // Checked after all the refusals, so a single card or start left by one of them would fail
    // here.
    EXPECT_EQ(count("vocab_cards"), 0);
    EXPECT_TRUE(starts().empty());

    auto picture = image("lantern picture");
    // No deck "vd_any" was created. The card keeps the id as given, without a check that the deck
    // exists.
    auto added = ok("vocab_add_manual_card", with({{"mediaFile", picture["file"]},
                                                   {"mediaKind", "image"},
                                                   {"deckId", "vd_any"},
                                                   {"userNote", " lit "}}));
    EXPECT_EQ(added["created"], true);
    const std::string id = added["cardId"];
    EXPECT_EQ(column("media_file", id), picture["file"]);
    EXPECT_EQ(column("media_kind", id), "image");
    EXPECT_EQ(column("deck_id", id), "vd_any");
    // A note with text in it keeps its outer spaces; trimming only decides whether it counts as
    // empty.
    EXPECT_EQ(column("user_note", id), " lit ");
    // "A " puts the word at 2. The match ignores case, as the request says "Lantern" and the
    // sentence "lantern".
    EXPECT_EQ(column("target_start", id), "2");
    auto study = ok("vocab_get_study_card", {{"cardId", id}});
    EXPECT_EQ(study["mediaPath"], picture["path"]);
    ASSERT_EQ(starts().size(), 1u);
    // A card made by hand has no neighbouring cues, so the context is the sentence itself.
    EXPECT_EQ(starts()[0].origin.context, "A lantern in the dark");

    // The same word again answers the card and leaves its deck, media and note alone.
    auto again = ok("vocab_add_manual_card", with({{"deckId", "vd_other"}, {"userNote", "new"}}));
    EXPECT_EQ(again, (json{{"cardId", id}, {"created", false}}));
    EXPECT_EQ(column("deck_id", id), "vd_any");
    EXPECT_EQ(column("user_note", id), " lit ");
    EXPECT_EQ(column("media_file", id), picture["file"]);
    EXPECT_EQ(starts().size(), 1u);
}

TEST_F(VocabCardCommands, EditingKeepsTheScheduleAndClearsWhatWentStale) {
    const auto line = cue(1.0, 2.0, "I was running late");
    const std::string id = add(line, "running");
    const std::string other = add(line, "late");
    // Fills the columns an edit may clear. It has to run again before each edit, or a column
    // emptied by the last one would look cleared by the next.
    auto stale = [&] {
        sql("UPDATE vocab_cards SET ipa_us = '/r/', ipa_uk = '/r/', "
            "grammar = '[{\"pos\":\"verb\",\"form\":\"gerund_participle\"}]' WHERE card_id = '" +
            id + "'");
    };
    // These values differ from those of a new card, so an edit that reset the schedule would show
    // in the comparison.
    sql("UPDATE vocab_cards SET learning_state = 'Review', due_at_ms = 77, interval_days = 9, "
        "generated_sentence = 'Old.' WHERE card_id = '" +
        id + "'");
    stale();
    const auto schedule_before = schedule(id);
    // Uses call, so the same helper serves the edits that succeed and the one that is refused.
    auto edit = [&](const char *word, const char *sentence) {
        return call("vocab_update_card",
                    json{{"cardId", id}, {"targetWord", word}, {"sentence", sentence}});
    };

    // A new sentence: grammar goes, transcriptions stay, the span follows the word.
    EXPECT_EQ(edit("running", "She kept running home").value, json(nullptr));
    EXPECT_EQ(column("grammar", id), std::nullopt);
    EXPECT_EQ(column("ipa_us", id), "/r/");
    // "She kept " is 9 characters long.
    EXPECT_EQ(column("target_start", id), "9");
    // The old example was made for the former sentence, so it goes as well.
    EXPECT_EQ(column("generated_sentence", id), std::nullopt);
    EXPECT_EQ(schedule(id), schedule_before);

    // A new word: both go.
    stale();
    // The sentence already held "home", so only the word changes here. It is stored in lower case.
    EXPECT_EQ(edit("Home", "She kept running home").value, json(nullptr));
    EXPECT_EQ(column("grammar", id), std::nullopt);
    EXPECT_EQ(column("ipa_us", id), std::nullopt);
    EXPECT_EQ(column("ipa_uk", id), std::nullopt);
    EXPECT_EQ(column("surface_form", id), "home");

    // Nothing changed: content stays, yet the example is started again, as on every edit.
    stale();
    // "home" is the word as stored, so this is no change, and the transcription filled in just
    // before survives.
    EXPECT_EQ(edit("home", "She kept running home").value, json(nullptr));
    EXPECT_EQ(column("ipa_us", id), "/r/");
    EXPECT_EQ(schedule(id), schedule_before);
    EXPECT_EQ(starts().size(), 5u); // two adds, three edits
    EXPECT_EQ(starts().back().origin.context, "She kept running home");

    EXPECT_EQ(edit(" ", "x").value, "target_word is empty");
    // The first card now holds "home", so the second card from the same cue may not take that word
    // too.
    EXPECT_EQ(failure("vocab_update_card",
                      {{"cardId", other}, {"targetWord", "home"}, {"sentence", "x home"}}),
              "A card for this word already exists.");
    EXPECT_EQ(failure("vocab_update_card",
                      {{"cardId", "vc_none"}, {"targetWord", "home"}, {"sentence", "home"}}),
              "Query returned no rows");
    // Neither the refused edits nor the one for an unknown card started an example.
    EXPECT_EQ(starts().size(), 5u);
}

TEST_F(VocabCardCommands, DeletingGivesBackFilesNoOtherCardNames) {
    auto picture = image("shared picture");
    const std::vector<std::uint8_t> wav(64, 1);
    // Saved directly and not by a command. The bytes need not be real audio, since the test only
    // asks whether the file exists.
    const std::string clip = card_media::save_audio_bytes(wav);
    // Two different words make two cards, and both name the same picture.
    auto manual = [&](const char *word) {
        return ok("vocab_add_manual_card", {{"targetWord", word},
                                            {"sentence", std::string(word) + " here"},
                                            {"mediaFile", picture["file"]},
                                            {"mediaKind", "image"}})["cardId"]
            .get<std::string>();
    };
    const auto first = manual("one"), second = manual("two");
    // Only the first card names the clip, so the clip has no user left once that card is deleted.
    sql("UPDATE vocab_cards SET audio_us_file = '" + clip + "' WHERE card_id = '" + first + "'");
    // Both paths are worked out up front, because after the deletions no card is left to read them
    // from.
    const fs::path picture_path = picture["path"].get<std::string>();
    const fs::path clip_path = card_media::resolve(clip);

    EXPECT_EQ(ok("vocab_delete_card", {{"cardId", first}}), json(nullptr));
    // The second card still names the picture, so it has to outlive the first card. The clip does
    // not.
    EXPECT_TRUE(fs::exists(picture_path));
    EXPECT_FALSE(fs::exists(clip_path));
    EXPECT_EQ(ok("vocab_delete_card", {{"cardId", second}}), json(nullptr));
    EXPECT_FALSE(fs::exists(picture_path));
    // Deleting a card that is already gone is not an error.
    EXPECT_EQ(ok("vocab_delete_card", {{"cardId", second}}), json(nullptr));
    EXPECT_EQ(count("vocab_cards"), 0);
}

TEST_F(VocabCardCommands, RatingWritesTheScheduleThenTheLog) {
    // Puts the reward sources under the test's control. It stays in scope for the whole test, as
    // the draws for the second rating are set much later.
    test::ChosenSources sources{vocabulary::card::now_ms()};
    const std::string id = add(cue(1.0, 2.0, "I was running late"), "running");

    // Taking the clock on both sides gives bounds for the times the command sets, without needing
    // an exact moment.
    const auto before = vocabulary::card::now_ms();
    auto outcome = call("vocab_rate_card", json{{"cardId", id}, {"rating", "Good"}});
    const auto after = vocabulary::card::now_ms();
    ASSERT_TRUE(outcome.ok) << outcome.value.dump();
    const json rated = json::parse(outcome.value.dump());
    EXPECT_EQ(rated["learningState"], "Learning");
    // A new card rated "Good" goes to step 1 and is due 600'000 ms, or 10 minutes, later.
    EXPECT_EQ(rated["currentStepIndex"], 1);
    const std::int64_t due = rated["dueAtMs"];
    EXPECT_GE(due, before + 600'000);
    EXPECT_LE(due, after + 600'000);
    EXPECT_EQ(column("learning_state", id), "Learning");
    EXPECT_EQ(column("due_at_ms", id), std::to_string(due));
    // Compared as text to fix the key order. Sorted keys would put learningState last, not first.
    EXPECT_EQ(outcome.value.dump(),
              R"({"learningState":"Learning","currentStepIndex":1,"dueAtMs":)" +
                  std::to_string(due) + "}");

    {
        // The block gives back the statement and the locked connection before the next commands
        // need the database.
        auto conn = db().locked_conn();
        auto log = conn->prepare("SELECT card_id, rating, learning_state, created_at, day "
                                 "FROM review_logs");
        ASSERT_TRUE(log.step());
        EXPECT_EQ(log.get_text(0), id);
        EXPECT_EQ(log.get_text(1), "Good");
        // The log holds the state before the rating, "New", though the card itself is already
        // "Learning".
        EXPECT_EQ(log.get_text(2), "New");
        EXPECT_GE(log.get_int(3), before);
        EXPECT_LE(log.get_int(3), after);
        EXPECT_FALSE(log.get_text(4).empty());
        // The day is the local day of the logged time, not one taken from a second look at the
        // clock.
        EXPECT_EQ(log.get_text(4), db::rewards::local_day_of(log.get_int(3)));
        EXPECT_FALSE(log.step());
    }

    // Refused ratings, a preview and a missing card write nothing.
    const auto schedule_now = schedule(id);
    // Rating names are matched by exact case.
    EXPECT_EQ(failure("vocab_rate_card", {{"cardId", id}, {"rating", "good"}}),
              "Unknown rating: good");
    // From step 1 the waits are 1 minute, 10 minutes, 3 days and 7 days. The third belongs to
    // "Good" and matches the interval of 3 days stored after the next rating.
    EXPECT_EQ(ok("vocab_preview_intervals", {{"cardId", id}}),
              json::array({60'000, 600'000, 259'200'000, 604'800'000}));
    EXPECT_EQ(failure("vocab_rate_card", {{"cardId", "vc_none"}, {"rating", "Good"}}),
              "Query returned no rows");
    EXPECT_EQ(failure("vocab_preview_intervals", {{"cardId", "vc_none"}}),
              "Query returned no rows");
    EXPECT_EQ(schedule(id), schedule_now);
    EXPECT_EQ(count("review_logs"), 1);

    // The roll wins and its reward cannot be written: the rating still answers and the card
    // stays advanced, without a log row.
    sql("CREATE TRIGGER ledger_closed BEFORE INSERT ON reward_events "
        "BEGIN SELECT RAISE(ABORT, 'ledger closed'); END;");
    sources.draws({0.01, 0.5});
    auto graduated = ok("vocab_rate_card", {{"cardId", id}, {"rating", "Good"}});
    EXPECT_EQ(graduated["learningState"], "Review");
    EXPECT_EQ(column("learning_state", id), "Review");
    EXPECT_EQ(column("interval_days", id), "3");
    // Still the row from the first rating. The log entry is lost along with the reward, while the
    // schedule, written before them, stays.
    EXPECT_EQ(count("review_logs"), 1);
    EXPECT_EQ(count("reward_events"), 0);
}

// Scheduled as "New", but logged as the card stored it, as sentence cards log theirs.
TEST_F(VocabCardCommands, AStateTextOutsideTheFourIsRatedAsNewAndLoggedAsStored) {
    const std::string id = add(cue(1.0, 2.0, "I was running late"), "late");
    // Lower-case "review" is not the known state "Review", and the due time of 5 is long past.
    sql("UPDATE vocab_cards SET learning_state = 'review', due_at_ms = 5 WHERE card_id = '" + id +
        "'");
    // These are the waits of a new card: the third, 600'000, is what "Good" gave the new card in
    // the test above.
    EXPECT_EQ(ok("vocab_preview_intervals", {{"cardId", id}}),
              json::array({60'000, 60'000, 600'000, 604'800'000}));
    auto rated = ok("vocab_rate_card", {{"cardId", id}, {"rating", "Again"}});
    EXPECT_EQ(rated["learningState"], "Learning");
    EXPECT_EQ(rated["currentStepIndex"], 0);
    // The outer optional says that a row exists, the inner one that its value is not NULL.
    EXPECT_EQ(db().locked_conn()->query_optional_text("SELECT learning_state FROM review_logs"),
              std::optional<std::optional<std::string>>("review"));
}

TEST_F(VocabCardCommands, ListsCountsAndDueCards) {
    EXPECT_EQ(ok("vocab_count_all"), json::array({0, 0}));
    EXPECT_EQ(ok("vocab_get_all_due_cards"), json::array());

    const auto line = cue(1.0, 2.0, "I was running late");
    auto picture = image("a picture");
    // Three words of one cue make three cards, all new and so due until the update below.
    const std::string a = add(line, "running"), b = add(line, "late"), c = add(line, "was");
    // b waits in review; a is in a deck and names a file outside the media folder.
    sql("UPDATE vocab_cards SET learning_state = 'Review', due_at_ms = 9999999999999 "
        "WHERE card_id = '" +
        b +
        "';"
        "UPDATE vocab_cards SET deck_id = 'vd_1', media_file = '../outside.png', "
        "media_kind = 'image' WHERE card_id = '" +
        a +
        "';"
        "UPDATE vocab_cards SET media_file = '" +
        picture["file"].get<std::string>() + "', media_kind = 'image' WHERE card_id = '" + c + "'");
    // Two due out of three, because b is not yet due.
    EXPECT_EQ(ok("vocab_count_all"), json::array({2, 3}));

    auto due = ok("vocab_get_all_due_cards");
    ASSERT_EQ(due.size(), 2u);
    for (const auto &card : due) {
        // The name points outside the media folder, so no path is given out for it. The card
        // itself is still listed.
        if (card["cardId"] == a)
            EXPECT_EQ(card["mediaPath"], nullptr);
        else
            EXPECT_EQ(card["mediaPath"], picture["path"]);
    }
    auto only = [&](json args) {
        std::vector<std::string> ids;
        for (const auto &card : ok("vocab_get_all_due_cards", std::move(args)))
            ids.push_back(card["cardId"]);
        return ids;
    };
    EXPECT_EQ(only({{"deckId", "vd_1"}}), std::vector<std::string>{a});
    // defaultOnly wins over the deck id. a is left out for having a deck and b for not being due,
    // which leaves c.
    EXPECT_EQ(only({{"deckId", "vd_1"}, {"defaultOnly", true}}), std::vector<std::string>{c});

    // The lists hold cards whether due or not, so b is included here.
    auto listed = ok("vocab_list_cards", {{"mediaId", video_}});
    EXPECT_EQ(listed.size(), 3u);
    EXPECT_EQ(ok("vocab_list_all_cards").size(), 3u);
    for (const auto &item : ok("vocab_list_all_cards"))
        if (item["cardId"] == c)
            EXPECT_EQ(item["mediaPath"], picture["path"]);
    // A video id without cards gives an empty list, not an error.
    EXPECT_EQ(ok("vocab_list_cards", {{"mediaId", video_ + 1}}), json::array());
}

} // namespace
} // namespace lumora::commands
