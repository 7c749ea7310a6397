/*
 * Exercises the cue store against a real SQLite file: bulk replacement, fitting generated cues
 * around the learner's own, merging, editing, secondary texts and concurrent imports. Each test
 * gets a new database with two videos, one that owns the cues under test and one that supplies
 * foreign cues and entities. Tests act through the store's functions and read back through
 * get_subtitles or raw counts, so they check stored rows as well as returned values. Several plant
 * a lemma token or a refusing trigger first, to see what a successful write clears and what a
 * failed one must leave.
 */
#include "subtitles/cue_store.hpp"

#include <atomic>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/error.hpp"
#include "library/videos.hpp"
#include "search/subtitle_search_index.hpp"
#include "support/test_support.hpp"

namespace lumora::db {
namespace {
namespace fs = std::filesystem;
using subtitle_gen::GeneratedSubtitle;
using subtitles::ImportSubtitle;
using subtitles::PlainCue;

// Fixture state is rebuilt for every test, so row counts over whole tables are exact and need no
// filter by video unless the test itself adds rows for a second one.
class CueStore : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = test::make_temp_dir("lumora-cues");
        // The database is opened here and not in a constructor, hence the optional: it lets
        // TearDown close the handle at a chosen moment.
        db_.emplace(Database::open((dir_ / "vuverodiv.db").string()));
        video_ = upsert_video(*db_, "/media/a.mp4", "a").id;
        other_ = upsert_video(*db_, "/media/b.mp4", "b").id;
    }
    void TearDown() override {
        // The handle has to close before the directory goes, because some platforms refuse to
        // delete a file that is still open.
        db_.reset();
        fs::remove_all(dir_);
    }
    // A cue inserted singly counts as edited, unlike one written by replace_subtitles. Tests rely
    // on that to get a cue that generation must keep.
    std::int64_t edited_cue(double start, double end, const std::string &text = "mine") {
        return insert_subtitle(*db_, video_, start, end, text, std::nullopt).id;
    }
    // The token's content is irrelevant; tests only count the rows. Zero afterwards means the
    // write dropped the video's tokens, one means it left them.
    void add_lemma_token() {
        db_->locked_conn()->execute("INSERT INTO lemma_tokens (video_id, lemma, surface, start_ms) "
                                    "VALUES (?1, 'go', 'went', 0)",
                                    video_);
    }
    std::int64_t count(const std::string &sql) { return db_->locked_conn()->query_int(sql); }
    void add_entity(const std::string &id, std::int64_t video) {
        // Both inserts run on the one connection held here. The speaker row is shared by all
        // entities of a test, so OR IGNORE lets the helper be called again for a second entity.
        auto conn = db_->locked_conn();
        conn->execute("INSERT OR IGNORE INTO speakers (id, name) VALUES ('sp', 'Ann')");
        conn->execute("INSERT INTO media_entities (id, speaker_id, video_id, name) "
                      "VALUES (?1, 'sp', ?2, 'Ann')",
                      id, video);
    }
    // Makes an insert of the text "boom" fail, to show that a replacement is all or nothing.
    void fail_on_boom() {
        // RAISE(ABORT) undoes just the statement that fired the trigger. Earlier statements of the
        // same transaction stay until someone rolls back, so tests that use this also prove that
        // the store does so.
        db_->locked_conn()->execute_batch(
            "CREATE TRIGGER boom BEFORE INSERT ON subtitles WHEN NEW.text = 'boom' "
            "BEGIN SELECT RAISE(ABORT, 'boom refused'); END;");
    }
    // Splits the video's cues by the edited flag, in the order get_subtitles returns them. Passing
    // false gives what generation stored, true what the learner owns.
    std::vector<std::pair<double, double>> spans(bool edited) {
        std::vector<std::pair<double, double>> out;
        for (const auto &c : get_subtitles(*db_, video_))
            if (c.is_edited == edited)
                out.emplace_back(c.start_time, c.end_time);
        return out;
    }

    fs::path dir_;
    // Empty until SetUp runs and again after TearDown; test bodies may dereference it freely in
    // between.
    std::optional<Database> db_;
    std::int64_t video_ = 0, other_ = 0;
};

TEST_F(CueStore, GeneratedCuesAreFittedAroundEditedCues) {
    // One edited cue meets one generated cue. `stored` is the span the generated cue should end up
    // with, or nullopt when it should not be stored at all.
    struct Case {
        const char *why;
        std::pair<double, double> edited;
        std::pair<double, double> generated;
        std::optional<std::pair<double, double>> stored;
    };
    // An edited cue at 2-3 splits a generated 1-5 into 1-2 and 3-5, and the longer piece wins;
    // with 2-4 both pieces last one second and the earlier wins. The 0.3 s minimum applies to what
    // is left: 2.8-3.25 cut at 3.0 keeps 0.2 s and is dropped. The two 0.3 s rows pin plain double
    // arithmetic: 1.3 - 1.0 comes out slightly above 0.3, 2.3 - 2.0 slightly below.
    const Case cases[] = {
        {"longer part after", {2.0, 3.0}, {1.0, 5.0}, std::pair{3.0, 5.0}},
        {"longer part before", {3.0, 4.0}, {1.0, 5.0}, std::pair{1.0, 3.0}},
        {"tie keeps the part before", {2.0, 4.0}, {1.0, 5.0}, std::pair{1.0, 2.0}},
        {"inside is dropped", {2.0, 3.0}, {2.2, 2.8}, std::nullopt},
        {"trimmed and kept", {3.0, 6.0}, {0.0, 3.2}, std::pair{0.0, 3.0}},
        {"trimmed below 0.3 s", {3.0, 6.0}, {2.8, 3.25}, std::nullopt},
        {"touching is not overlapping", {3.0, 6.0}, {1.0, 3.0}, std::pair{1.0, 3.0}},
        {"0.25 s far away", {9.0, 10.0}, {1.0, 1.25}, std::nullopt},
        {"1.0-1.3 is just above 0.3", {9.0, 10.0}, {1.0, 1.3}, std::pair{1.0, 1.3}},
        {"2.0-2.3 is just below 0.3", {9.0, 10.0}, {2.0, 2.3}, std::nullopt},
        {"a service's 1e308 end", {9.0, 10.0}, {1.0, 1e308}, std::nullopt},
    };
    for (const auto &c : cases) {
        // Clears the edited cue of the previous case too; otherwise it would still take part in
        // the fitting and spans(true) would hold more than one span.
        delete_subtitles(*db_, video_);
        edited_cue(c.edited.first, c.edited.second);
        smart_replace_subtitles(*db_, video_,
                                {{"new", std::nullopt, c.generated.first, c.generated.second}});
        auto stored = spans(false);
        if (c.stored) {
            ASSERT_EQ(stored.size(), 1u) << c.why;
            // Exact comparison of doubles is intended: a cut edge takes the edited cue's own time
            // and an uncut edge stays as given, so no rounding is tolerated.
            EXPECT_EQ(stored[0], *c.stored) << c.why;
        } else {
            EXPECT_TRUE(stored.empty()) << c.why;
        }
        // Whatever happens to the generated cue, the edited one must come through with its times
        // unchanged.
        EXPECT_EQ(spans(true), (std::vector<std::pair<double, double>>{c.edited})) << c.why;
    }
}

TEST_F(CueStore, SmartReplaceKeepsEditedCuesAndClearsTheRest) {
    // This one is not flagged as edited, so it is the cue that the smart replacement below has to
    // remove.
    replace_subtitles(*db_, video_, {{0.0, 1.0, "old generated"}});
    edited_cue(2.0, 3.0, "learner's own");
    update_note(*db_, edited_cue(8.0, 9.0, "second"), "keep this note");
    // Sets both track fields to non-null values first, so that finding them NULL later shows that
    // the replacement cleared them.
    db_->locked_conn()->execute("UPDATE videos SET main_track_name = 'x', main_track_source = "
                                "'imported' WHERE id = ?1",
                                video_);
    add_lemma_token();

    // "a" runs 0.5-2.5 into the edited cue at 2-3 and is cut to 0.5-2.0. "b" at 5-6 touches
    // neither edited cue and is stored whole. With the two edited cues that makes four, ordered by
    // start time.
    smart_replace_subtitles(*db_, video_,
                            {{"a", std::string("Speaker 1"), 0.5, 2.5}, {"b", std::nullopt, 5, 6}});
    auto cues = get_subtitles(*db_, video_);
    ASSERT_EQ(cues.size(), 4u);
    EXPECT_EQ(cues[0].text, "a");
    EXPECT_EQ(cues[0].end_time, 2.0);
    EXPECT_EQ(cues[0].speaker, "Speaker 1");
    EXPECT_FALSE(cues[0].is_edited);
    EXPECT_EQ(cues[1].text, "learner's own");
    EXPECT_TRUE(cues[1].is_edited);
    EXPECT_EQ(cues[2].text, "b");
    EXPECT_EQ(cues[3].note, "keep this note");
    EXPECT_EQ(count("SELECT COUNT(*) FROM lemma_tokens"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM videos WHERE main_track_name IS NULL AND "
                    "main_track_source IS NULL AND id = " +
                    std::to_string(video_)),
              1);

    // An empty list leaves only the edited cues.
    smart_replace_subtitles(*db_, video_, {});
    EXPECT_EQ(spans(false).size(), 0u);
    EXPECT_EQ(spans(true).size(), 2u);

    // The check sees the cues that pass their own filters, those the learner's cues displace
    // included, and what it throws changes nothing.
    smart_replace_subtitles(*db_, video_, {{"kept", std::nullopt, 0, 1}});
    // "short" and "trimmed" each last 0.2 s and fail the length filter before the check runs.
    // "inside" lasts 0.6 s, so the check sees it although the edited cue at 2-3 would displace it;
    // "cut" lasts a full second.
    std::vector<std::string> seen;
    EXPECT_THROW(smart_replace_subtitles(*db_, video_,
                                         {{"short", std::nullopt, 4, 4.2},
                                          {"trimmed", std::nullopt, 1.9, 2.1},
                                          {"inside", std::nullopt, 2.2, 2.8},
                                          {"cut", std::nullopt, 1.5, 2.5}},
                                         [&](const auto &stored) {
                                             for (const auto &c : stored)
                                                 seen.push_back(c.text);
                                             throw Error("refused");
                                         }),
                 Error);
    EXPECT_EQ(seen, (std::vector<std::string>{"inside", "cut"}));
    // The "kept" cue stored just before is still there, so the check's exception left the old
    // generated cues in place.
    EXPECT_EQ(spans(false), (std::vector<std::pair<double, double>>{{0, 1}}));
}

// A cue the learner annotated is their work as much as one they edited: generation keeps it as it
// is and fits the new cues around it. Annotations at their defaults are no work.
TEST_F(CueStore, GenerationKeepsAnnotatedCues) {
    // `annotate` receives the id of the first cue and applies one kind of annotation; `kept` says
    // whether that alone should protect the cue from generation.
    struct Case {
        const char *why;
        std::function<void(std::int64_t)> annotate;
        bool kept;
    };
    const Case cases[] = {
        {"note", [&](std::int64_t id) { update_note(*db_, id, "remember this"); }, true},
        {"marker", [&](std::int64_t id) { update_marker(*db_, id, "yellow"); }, true},
        {"highlights",
         [&](std::int64_t id) {
             update_highlights(*db_, id, R"([{"exact":"annotated","prefix":"","suffix":""}])");
         },
         true},
        {"defaults",
         [&](std::int64_t id) {
             update_note(*db_, id, "");
             update_marker(*db_, id, "none");
             update_highlights(*db_, id, "[]");
         },
         false},
    };
    for (const auto &c : cases) {
        // A full replacement also removes cues that earlier cases annotated, so each case starts
        // from the same two. The front cue is the one at 2-3, which gets the annotation.
        replace_subtitles(*db_, video_, {{2.0, 3.0, "annotated"}, {5.0, 6.0, "plain"}});
        const auto id = get_subtitles(*db_, video_).front().id;
        c.annotate(id);
        // When the annotated cue at 2-3 survives, the new 1-5 is split around it and keeps the
        // longer part, 3-5. When it does not, the new cue is stored whole as 1-5. The plain cue at
        // 5-6 goes in both outcomes.
        smart_replace_subtitles(*db_, video_, {{"new", std::nullopt, 1.0, 5.0}});
        std::vector<std::string> texts;
        for (const auto &cue : get_subtitles(*db_, video_))
            texts.push_back(fmt::format("{} {}-{}", cue.text, cue.start_time, cue.end_time));
        if (c.kept) {
            EXPECT_EQ(texts, (std::vector<std::string>{"annotated 2-3", "new 3-5"})) << c.why;
            // Looking the cue up by its old id shows that the row itself stayed and was not
            // deleted and written again.
            EXPECT_EQ(get_subtitle(*db_, id).text, "annotated") << c.why;
        } else {
            EXPECT_EQ(texts, std::vector<std::string>{"new 1-5"}) << c.why;
        }
    }
}

// What hangs on the merged-away cue follows its words to the kept one: cards, takes, dictations,
// the note, the marker and the highlight strokes. A vocabulary card for a word the kept cue has a
// card for already cannot join it (one card a word and cue) and stays where it was.
TEST_F(CueStore, MergingMovesWhatHangsOnTheMergedAwayCue) {
    const auto kept = edited_cue(0, 1, "Well,");
    const auto away = edited_cue(1, 2, "hello there");
    update_note(*db_, away, "mine");
    update_marker(*db_, away, "red");
    update_highlights(*db_, away, R"([{"exact":"hello"}])");
    {
        // The inner block limits how long this connection is held; it is released before
        // merge_subtitles works on the same database.
        auto conn = db_->locked_conn();
        // The word is bound once and fills both target_word and surface_form. The remaining
        // columns get fixed fillers that the merge checks never look at.
        auto card = [&](const char *card_id, std::int64_t cue, const char *word) {
            conn->execute("INSERT INTO vocab_cards (card_id, media_id, subtitle_id, sentence, "
                          "target_word, surface_form, target_start, target_end, start_ms, end_ms, "
                          "created_at) VALUES (?1, ?2, ?3, 's', ?4, ?4, 0, 1, 0, 1, 1)",
                          card_id, video_, cue, word);
        };
        // "hello" has a card on both cues, which sets up the collision: vc_hello has to stay
        // behind, while vc_there has no rival and moves.
        card("vc_well", kept, "hello");
        card("vc_hello", away, "hello");
        card("vc_there", away, "there");
        conn->execute("INSERT INTO sentence_cards (card_id, video_id, subtitle_id, text, start_ms, "
                      "end_ms, created_at) VALUES ('sc', ?1, ?2, 'hello there', 0, 1, 1)",
                      video_, away);
        conn->execute("INSERT INTO pronunciation_attempts (subtitle_id, video_id, created_at, "
                      "language, reference_text, raw_json) VALUES (?1, ?2, 1, 'en', 'x', '{}')",
                      away, video_);
        conn->execute("INSERT INTO dictation_attempts (subtitle_id, video_id, created_at, "
                      "reference_text, typed_text, accuracy_score, word_diff_json) VALUES "
                      "(?1, ?2, 1, 'x', 'x', 1, '[]')",
                      away, video_);
    }

    // The ids are passed with the later cue first, yet the earlier cue is the one kept and its
    // words come first in the joined text. The order of the ids therefore does not decide the
    // result.
    EXPECT_EQ(merge_subtitles(*db_, {away, kept}), kept);
    const auto merged = get_subtitle(*db_, kept);
    EXPECT_EQ(merged.text, "Well, hello there");
    EXPECT_EQ(merged.note, "mine");
    EXPECT_EQ(merged.marker_color, "red");
    EXPECT_EQ(merged.highlights, R"([{"exact":"hello"}])");
    // Walks every table listed in kCueRecordTables, so a table added there is checked here as well
    // and needs a seeded row above to make the check meaningful. Only the colliding vocabulary
    // card may still point at the merged-away cue.
    for (const char *table : subtitles::kCueRecordTables)
        EXPECT_EQ(count(fmt::format("SELECT COUNT(*) FROM {} WHERE subtitle_id = {}", table, away)),
                  std::string(table) == "vocab_cards" ? 1 : 0)
            << table;
    // The two are vc_well, which was there from the start, and vc_there, which moved over.
    EXPECT_EQ(count(fmt::format("SELECT COUNT(*) FROM vocab_cards WHERE subtitle_id = {}", kept)),
              2);
    EXPECT_EQ(count("SELECT subtitle_id FROM vocab_cards WHERE card_id = 'vc_hello'"), away);
}

TEST_F(CueStore, AFailedInsertLeavesThePreviousCues) {
    replace_subtitles(*db_, video_, {{0, 1, "one"}, {1, 2, "two"}});
    edited_cue(5, 6);
    add_lemma_token();
    fail_on_boom();
    // Snapshot of three cues, two generated and one edited, against which the state after all
    // three failed calls is compared.
    auto before = get_subtitles(*db_, video_);

    // In each call an acceptable cue comes before the refused one, so a store that kept partial
    // work would show "x" or lack the old cues.
    EXPECT_THROW(replace_subtitles(*db_, video_, {{0, 1, "x"}, {1, 2, "boom"}}), SqliteError);
    EXPECT_THROW(smart_replace_subtitles(*db_, video_,
                                         {{"x", std::nullopt, 0, 1}, {"boom", std::nullopt, 1, 2}}),
                 SqliteError);
    EXPECT_THROW(replace_subtitles_full(*db_, video_, {{"x", 0, 1}, {"boom", 1, 2}}), SqliteError);
    auto after = get_subtitles(*db_, video_);
    ASSERT_EQ(after.size(), before.size());
    for (std::size_t i = 0; i < after.size(); ++i) {
        // Ids are compared as well as texts: cues that were deleted and inserted again could have
        // the same words under new ids.
        EXPECT_EQ(after[i].id, before[i].id);
        EXPECT_EQ(after[i].text, before[i].text);
    }
    // Dropping the tokens belongs to the same unit of work as the cues, so the failed calls must
    // leave the token too.
    EXPECT_EQ(count("SELECT COUNT(*) FROM lemma_tokens"), 1);

    // A video that does not exist fails on the foreign key.
    EXPECT_THROW(replace_subtitles(*db_, 987654, {{0, 1, "x"}}), SqliteError);
}

TEST_F(CueStore, FullReplacementKeepsAnnotationsAndChecksEntities) {
    add_entity("e_mine", video_);
    add_entity("e_theirs", other_);
    ImportSubtitle kept{"hello", 0, 1, "a note", "red", "  hola ", "e_mine", "[{\"x\":1}]"};
    // Tests the fallbacks: absent annotations, a secondary text of blanks only, and an entity that
    // belongs to the other video.
    ImportSubtitle foreign{"bye",        1,     2,          std::nullopt,
                           std::nullopt, "   ", "e_theirs", std::nullopt};
    replace_subtitles_full(*db_, video_, {kept, foreign});
    auto cues = get_subtitles(*db_, video_);
    ASSERT_EQ(cues.size(), 2u);
    EXPECT_EQ(cues[0].note, "a note");
    EXPECT_EQ(cues[0].marker_color, "red");
    // Only a text made entirely of blanks becomes null; one with content keeps its surrounding
    // spaces.
    EXPECT_EQ(cues[0].text_secondary, "  hola ");
    EXPECT_EQ(cues[0].entity_id, "e_mine");
    // The speaker field carries the entity id, so an entity that is refused, as for the second
    // cue, leaves the speaker empty as well.
    EXPECT_EQ(cues[0].speaker, "e_mine");
    EXPECT_EQ(cues[0].highlights, "[{\"x\":1}]");
    EXPECT_EQ(cues[1].entity_id, std::nullopt);
    EXPECT_EQ(cues[1].speaker, std::nullopt);
    EXPECT_EQ(cues[1].text_secondary, std::nullopt);
    // An absent note, marker or highlight list is read back as its default value and not as null.
    EXPECT_EQ(cues[1].note, "");
    EXPECT_EQ(cues[1].marker_color, "none");
    EXPECT_EQ(cues[1].highlights, "[]");
    EXPECT_FALSE(cues[0].is_edited);
    auto source = db_->locked_conn()->query_optional_text(
        "SELECT main_track_source FROM videos WHERE id = ?1", video_);
    EXPECT_EQ(source.value(), "imported");
}

// Writes of many cues go in several statements; across them the cues keep their order (ids rising
// with it) and their fields, the keyword index finds cues of every statement, and a refusal in
// the last one leaves the earlier cues in place.
TEST_F(CueStore, ManyCuesAcrossStatements) {
    ensure_subtitle_search_index(*db_);
    add_entity("e_mine", video_);
    add_entity("e_theirs", other_);
    std::vector<ImportSubtitle> rows;
    // Odd cues name an entity of this video and even ones a foreign entity, so accepted and nulled
    // entities alternate through all the rows. A field bound to the wrong row in a later statement
    // would show up at once.
    for (int i = 0; i < 450; ++i)
        rows.push_back({fmt::format("line {:03}", i), i * 1.0, i + 0.5, std::nullopt, std::nullopt,
                        fmt::format("zeile {:03}", i), i % 2 ? "e_mine" : "e_theirs",
                        std::nullopt});
    replace_subtitles_full(*db_, video_, rows);
    auto cues = get_subtitles(*db_, video_);
    ASSERT_EQ(cues.size(), 450u);
    for (std::size_t i = 0; i < cues.size(); ++i) {
        EXPECT_EQ(cues[i].text, fmt::format("line {:03}", i));
        EXPECT_EQ(cues[i].text_secondary, fmt::format("zeile {:03}", i));
        EXPECT_EQ(cues[i].entity_id, i % 2 ? std::optional<std::string>("e_mine") : std::nullopt);
        if (i)
            EXPECT_GT(cues[i].id, cues[i - 1].id);
    }
    catch_up_subtitle_search_index(*db_->locked_conn());
    // The number padded to three digits makes each phrase unique. "line" occurs only in the main
    // texts and "zeile" only in the secondary ones, so adding the counts from both tables gives
    // exactly one for each phrase.
    for (const char *word : {"line 007", "line 399", "zeile 449"})
        EXPECT_EQ(count(fmt::format("SELECT (SELECT COUNT(*) FROM subtitles_fts_text WHERE text "
                                    "LIKE '%{0}%') + (SELECT COUNT(*) FROM "
                                    "subtitles_fts_secondary WHERE text_secondary LIKE '%{0}%')",
                                    word)),
                  1)
            << word;

    std::vector<PlainCue> plain;
    // The refused text sits in the last of 420 cues, so the earlier statements have already
    // succeeded when the failure comes.
    for (int i = 0; i < 420; ++i)
        plain.push_back({i * 1.0, i + 0.5, i == 419 ? "boom" : "plain"});
    fail_on_boom();
    EXPECT_THROW(replace_subtitles(*db_, video_, plain), std::exception);
    EXPECT_EQ(get_subtitles(*db_, video_).size(), 450u);
    catch_up_subtitle_search_index(*db_->locked_conn());
    EXPECT_EQ(count("SELECT COUNT(*) FROM subtitles_fts_text WHERE text LIKE '%line 2%'"), 100);
}

TEST_F(CueStore, EditsMarkCuesAndDropTokens) {
    add_entity("e_theirs", other_);
    EXPECT_THROW(
        {
            try {
                // The inner catch compares the message and rethrows, so the surrounding macro
                // still sees the exception and checks its type.
                insert_subtitle(*db_, video_, 0, 1, "x", std::string("e_theirs"));
            } catch (const Error &e) {
                EXPECT_EQ(std::string(e.what()), "entity_id 'e_theirs' does not belong to video " +
                                                     std::to_string(video_));
                throw;
            }
        },
        Error);
    EXPECT_TRUE(get_subtitles(*db_, video_).empty());

    replace_subtitles(*db_, video_, {{0, 1, "plain"}});
    auto id = get_subtitles(*db_, video_)[0].id;
    add_lemma_token();
    update_marker(*db_, id, "blue"); // annotations leave the flag and tokens alone
    EXPECT_FALSE(get_subtitle(*db_, id).is_edited);
    EXPECT_EQ(count("SELECT COUNT(*) FROM lemma_tokens"), 1);
    // Another video's entity is refused; one of the cue's own video is taken.
    EXPECT_THROW(update_subtitle_content(*db_, id, "changed", std::string("e_theirs"), 0.5, 1.5),
                 Error);
    // The refused update must not set the edited flag even though its text and times were
    // acceptable.
    EXPECT_FALSE(get_subtitle(*db_, id).is_edited);
    add_entity("e_mine", video_);
    // With an entity of the same video the update goes through, and a change of content does what
    // the marker did not: it sets the flag and drops the tokens.
    update_subtitle_content(*db_, id, "changed", std::string("e_mine"), 0.5, 1.5);
    auto cue = get_subtitle(*db_, id);
    EXPECT_TRUE(cue.is_edited);
    EXPECT_EQ(cue.entity_id, "e_mine");
    EXPECT_EQ(cue.start_time, 0.5);
    EXPECT_EQ(count("SELECT COUNT(*) FROM lemma_tokens"), 0);

    // An empty id list has to be accepted as a request that does nothing.
    delete_subtitles_by_ids(*db_, {});
    delete_subtitle_by_id(*db_, id);
    try {
        get_subtitle(*db_, id);
        FAIL();
    } catch (const SqliteError &e) {
        EXPECT_STREQ(e.what(), "Query returned no rows");
    }
}

TEST_F(CueStore, SecondaryTextsAndContextWindow) {
    // The second cue is blank on purpose, to show how the context window treats a neighbour
    // without words.
    replace_subtitles(*db_, video_,
                      {{0, 1, " first "}, {1, 2, "   "}, {2, 3, "third"}, {3, 4, "fourth"}});
    replace_subtitles(*db_, other_, {{0, 1, "elsewhere"}});
    auto cues = get_subtitles(*db_, video_);
    auto foreign = get_subtitles(*db_, other_)[0].id;

    EXPECT_EQ(subtitle_context_window(*db_, video_, cues[0].id, 1), "first");
    // A blank neighbour uses up its place in the window but adds nothing to the text. With one cue
    // on each side, the third cue reaches the blank one and "fourth"; it takes two to reach
    // "first".
    EXPECT_EQ(subtitle_context_window(*db_, video_, cues[2].id, 1), "third fourth");
    EXPECT_EQ(subtitle_context_window(*db_, video_, cues[2].id, 2), "first third fourth");
    // A cue of another video has no context within this one and gives an empty string, not an
    // error.
    EXPECT_EQ(subtitle_context_window(*db_, video_, foreign, 1), "");

    set_secondary_subtitles(*db_, video_, {{cues[0].id, "uno"}, {cues[2].id, "tres"}}, false);
    // With false, the texts set by the previous call survive, so "uno" is still there below. The
    // foreign id is passed over without an error.
    set_secondary_subtitles(*db_, video_, {{cues[3].id, "cuatro"}, {foreign, "nope"}}, false);
    auto after = get_subtitles(*db_, video_);
    EXPECT_EQ(after[0].text_secondary, "uno");
    EXPECT_EQ(after[3].text_secondary, "cuatro");
    EXPECT_EQ(get_subtitles(*db_, other_)[0].text_secondary, std::nullopt);
    // With true, secondary texts not named in this call are cleared, so "uno" disappears and only
    // "dos" is set.
    set_secondary_subtitles(*db_, video_, {{cues[1].id, "dos"}}, true);
    after = get_subtitles(*db_, video_);
    EXPECT_EQ(after[0].text_secondary, std::nullopt);
    EXPECT_EQ(after[1].text_secondary, "dos");
}

// Writers that start together, each through its own handle as separate processes would: every
// import reads (its speakers) before it writes, and none may fail with "database is locked".
TEST_F(CueStore, WritersImportingAtOnceAllSucceed) {
    constexpr int kWriters = 20;
    constexpr int kCues = 200;
    std::vector<std::int64_t> videos;
    // The videos are created up front on one handle, so the threads compete over the imports
    // alone.
    for (int w = 0; w < kWriters; ++w)
        videos.push_back(upsert_video(*db_, fmt::format("/media/w{}.mp4", w), "w").id);
    const std::string path = db_->path();

    std::atomic<int> ready{0};
    // Sized before the threads start: each writer touches only its own element and the vector
    // never grows, so no lock is needed.
    std::vector<std::string> failures(kWriters);
    std::vector<std::thread> writers;
    for (int w = 0; w < kWriters; ++w) {
        // `w` is captured by value because the loop changes it while earlier threads are already
        // running.
        writers.emplace_back([&, w] {
            try {
                auto db = Database::open(path);
                std::vector<subtitles::LabelledImport> cues;
                for (int i = 0; i < kCues; ++i) {
                    subtitles::LabelledImport c{};
                    c.cue.text = fmt::format("line {}", i);
                    c.cue.start = i;
                    c.cue.end = i + 0.5;
                    // Three names are spread over the cues, so each import has speakers to look up
                    // and repeats to resolve.
                    c.speaker = subtitles::SpeakerLabel{fmt::format("Guest {}", i % 3)};
                    cues.push_back(std::move(c));
                }
                // Acts as a starting gate: a writer reports that its handle is open and its cues
                // are built, then waits until all 20 have done so. Without it, early threads could
                // finish before later ones begin.
                ++ready;
                while (ready.load() < kWriters)
                    std::this_thread::yield();
                import_subtitles(db, videos[static_cast<std::size_t>(w)], std::move(cues),
                                 std::string("file"));
            } catch (const std::exception &e) {
                // An exception that leaves a thread function ends the whole process, so the
                // message is stored and compared on the main thread.
                failures[static_cast<std::size_t>(w)] = e.what();
            }
        });
    }
    // Joining first makes every write to `failures` visible here and guarantees that the imports
    // are finished before the rows are counted.
    for (auto &t : writers)
        t.join();
    for (int w = 0; w < kWriters; ++w) {
        EXPECT_EQ(failures[static_cast<std::size_t>(w)], "") << "writer " << w;
        EXPECT_EQ(get_subtitles(*db_, videos[static_cast<std::size_t>(w)]).size(),
                  static_cast<std::size_t>(kCues));
    }
}

} // namespace
} // namespace lumora::db
