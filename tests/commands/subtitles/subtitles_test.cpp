/*
 * Runs the subtitle commands against a test database and reads the rows back to see what was
 * stored, what was refused and what was left alone. Some tests call the command functions directly
 * with the application state, while others go by command name through call() and ok(), so that
 * argument decoding is covered too. A recurring device is the lemma token: a test plants one, runs
 * a command and counts again, because changing the main text of a video's cues drops its tokens
 * and annotating them does not. Refusals are compared by their exact message, usually followed by
 * a check that nothing was written.
 */
#include "commands/subtitles/subtitles.hpp"

#include <filesystem>
#include <limits>
#include <tuple>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/json_text.hpp"
#include "commands/registry.hpp"
#include "library/videos.hpp"
#include "subtitles/cue_store.hpp"
#include "support/command_fixture.hpp"

namespace lumora::commands::subtitles {
namespace {
namespace fs = std::filesystem;
using db::models::Subtitle;
using nlohmann::json;
using test::error_of;

// Each test starts with two videos: video_ for the cues under test, and other_ for rows that a
// command limited to one video must refuse or skip.
class SubtitleCommands : public test::CommandTest {
  protected:
    // An override replaces the base version, so the base set-up has to be called by hand, and it
    // comes before the first use of db().
    void SetUp() override {
        CommandTest::SetUp();
        video_ = db::upsert_video(db(), "/media/lesson.mp4", "lesson").id;
        other_ = db::upsert_video(db(), "/media/other.mp4", "other").id;
    }
    // Takes a connection for the length of one query. Some tests call it, or a command, while
    // holding a connection of their own, so locked_conn() must not block a second call from the
    // same thread.
    std::int64_t count(const std::string &sql) { return db().locked_conn()->query_int(sql); }
    // An unedited cue, as a subtitle file gives it.
    std::int64_t plain_cue(double start, double end, const std::string &text,
                           std::int64_t video = 0) {
        auto conn = db().locked_conn();
        // The insert names four columns and leaves the others to the schema's defaults, so the cue
        // starts without the edit flag. A video of 0 stands for video_, which is why foreign cues
        // pass other_ explicitly.
        conn->execute("INSERT INTO subtitles (video_id, start_time, end_time, text) "
                      "VALUES (?1, ?2, ?3, ?4)",
                      video ? video : video_, start, end, text);
        return conn->last_insert_rowid();
    }
    // Marks video_ as having tokens. A test must plant the row after its other set-up, because
    // commands such as create_subtitle drop tokens themselves and a later count of 0 would then
    // prove nothing.
    void add_lemma_token() {
        db().locked_conn()->execute("INSERT INTO lemma_tokens (video_id, lemma, surface, start_ms) "
                                    "VALUES (?1, 'go', 'went', 0)",
                                    video_);
    }
    // Inserts the speaker before the entity that refers to it. The speaker's id is derived from
    // the entity's, so "e1" belongs to speaker "sp_e1".
    void add_entity(const std::string &id, std::int64_t video, const std::string &name = "Ann") {
        auto conn = db().locked_conn();
        conn->execute("INSERT OR IGNORE INTO speakers (id, name) VALUES (?1, ?2)", "sp_" + id,
                      name);
        conn->execute("INSERT INTO media_entities (id, speaker_id, video_id, name) "
                      "VALUES (?1, ?2, ?3, ?4)",
                      id, "sp_" + id, video, name);
    }
    // Reads the row again, so a check sees what was stored and not what a command returned.
    Subtitle cue(std::int64_t id) { return db::get_subtitle(db(), id); }

    std::int64_t video_ = 0, other_ = 0;
};

TEST_F(SubtitleCommands, SplitClampsTheCutAndCutsAtTheNearestWhiteSpace) {
    // `at` is the requested split time and `cut` the time expected after clamping. `left` and
    // `right` are the optional texts for the halves, used when both are present.
    struct Case {
        const char *why;
        double start, end, at;
        std::string text;
        std::optional<std::string> left, right;
        double cut;
        std::string first, second;
    };
    // The cut's share of the duration gives a position in the text, which then moves to the
    // nearest space. In the first case 2.0 of 4 seconds over 18 characters is position 9; the
    // spaces lie at 3, 7 and 13, so 7 wins. Without a space the position itself is used: 1 of 4
    // seconds over 8 characters gives 2, hence "ab" and "cdefgh". In the last case the lower limit
    // of 1.05 lies past the upper limit of 1.01; the upper one wins, and a sixth of two characters
    // leaves the first half empty.
    const Case cases[] = {
        {"nearest space wins",
         0,
         4,
         2.0,
         "one two three four",
         {},
         {},
         2.0,
         "one two",
         "three four"},
        {"tie-free pick of the later space",
         2,
         4,
         3.0,
         "alpha bet gamma",
         {},
         {},
         3.0,
         "alpha bet",
         "gamma"},
        {"raised to 0.05 after the start", 10, 12, 10.01, "a b", {}, {}, 10.05, "a", "b"},
        {"lowered to 0.05 before the end",
         10,
         12,
         20.0,
         "ab cdefgh",
         {},
         {},
         11.95,
         "ab",
         "cdefgh"},
        {"no space: proportional position", 0, 4, 1.0, "abcdefgh", {}, {}, 1.0, "ab", "cdefgh"},
        {"blank text gives two empty halves", 0, 2, 1.0, "   ", {}, {}, 1.0, "", ""},
        {"both texts given are trimmed", 0, 2, 1.0, "ignored", " left ", "right ", 1.0, "left",
         "right"},
        {"only one text given is ignored",
         0,
         4,
         2.0,
         "one two three four",
         "x",
         {},
         2.0,
         "one two",
         "three four"},
        {"characters, not bytes", 0, 4, 2.0, "été où ça va", {}, {}, 2.0, "été où", "ça va"},
        {"short cue cuts 0.05 before its end", 1.0, 1.06, 1.03, "ab", {}, {}, 1.01, "", "ab"},
    };
    for (const auto &c : cases) {
        // The halves of earlier cases stay in the table, so the checks below go by the returned
        // ids and not by row counts.
        auto id = plain_cue(c.start, c.end, c.text);
        // Gives every cue annotations that differ from the defaults, so that a value kept, copied
        // or left behind by the split can be told apart.
        db().locked_conn()->execute("UPDATE subtitles SET note = 'n', marker_color = 'red', "
                                    "text_secondary = 'sec', highlights = '[1]' WHERE id = ?1",
                                    id);
        auto ids = split_subtitle(*state_, id, c.at, c.left, c.right);
        ASSERT_EQ(ids.size(), 2u) << c.why;
        // The first half goes on under the old id, so whatever refers to the cue now points at its
        // beginning; the second half is a new row.
        EXPECT_EQ(ids[0], id) << c.why;
        auto a = cue(ids[0]), b = cue(ids[1]);
        // The cut may come from a sum such as 10 + 0.05, so times are compared with a tolerance
        // for rounding. The halves must meet at the cut without gap or overlap.
        EXPECT_DOUBLE_EQ(a.end_time, c.cut) << c.why;
        EXPECT_DOUBLE_EQ(b.start_time, c.cut) << c.why;
        EXPECT_DOUBLE_EQ(b.end_time, c.end) << c.why;
        EXPECT_EQ(a.text, c.first) << c.why;
        EXPECT_EQ(b.text, c.second) << c.why;
        EXPECT_TRUE(a.is_edited && b.is_edited) << c.why;
        // The first half keeps its own annotations; the new half copies note and marker only.
        EXPECT_EQ(a.text_secondary, "sec");
        EXPECT_EQ(a.highlights, "[1]");
        EXPECT_EQ(b.note, "n");
        EXPECT_EQ(b.marker_color, "red");
        EXPECT_EQ(b.text_secondary, std::nullopt);
        EXPECT_EQ(b.highlights, "[]");
    }
}

// A refused split must leave both the cue and the video's tokens alone, so the token is planted
// before the attempt.
TEST_F(SubtitleCommands, SplitRefusesACueTooShortAndUnknownIds) {
    // The cue lasts 0.04 seconds, so a cut 0.05 before its end would fall before its start. The
    // 0.06 second cue in the test above can still be split.
    auto tiny = plain_cue(5.0, 5.04, "tiny");
    add_lemma_token();
    EXPECT_EQ(error_of([&] { split_subtitle(*state_, tiny, 5.02, {}, {}); }),
              "subtitle " + std::to_string(tiny) + " is too short to split");
    EXPECT_DOUBLE_EQ(cue(tiny).end_time, 5.04);
    EXPECT_EQ(count("SELECT COUNT(*) FROM subtitles"), 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM lemma_tokens"), 1);
    EXPECT_EQ(error_of([&] { split_subtitle(*state_, 999, 1, {}, {}); }), "Query returned no rows");
}

// Ordered by start time the cues are a (1 to 5), blank (1.5 to 1.8) and b (2 to 3). The result
// therefore begins at 1 and ends at 3, although a alone lasted until 5.
TEST_F(SubtitleCommands, MergeKeepsTheEarliestCueAndTheLastStartersEnd) {
    auto a = plain_cue(1, 5, "hello");
    auto blank = plain_cue(1.5, 1.8, "   ");
    auto b = plain_cue(2, 3, " world ");
    // Only the last cue has a secondary text, which shows that the kept cue takes one over from a
    // cue that is merged away.
    db().locked_conn()->execute("UPDATE subtitles SET text_secondary = 'hola' WHERE id = ?1", b);
    add_lemma_token();
    // Given later first: the earliest-starting cue is kept all the same.
    EXPECT_EQ(merge_subtitles(*state_, {b, blank, a}), a);
    auto kept = cue(a);
    EXPECT_DOUBLE_EQ(kept.start_time, 1);
    EXPECT_DOUBLE_EQ(kept.end_time, 3); // the last-starting cue's end, not the largest
    // Each text is trimmed, the blank one is left out and the rest are joined by a single space,
    // so no double spaces remain.
    EXPECT_EQ(kept.text, "hello world");
    EXPECT_EQ(kept.text_secondary, "hola");
    EXPECT_TRUE(kept.is_edited);
    // The merged-away cues are deleted, and the tokens go with them because the main text changed.
    EXPECT_EQ(count("SELECT COUNT(*) FROM subtitles"), 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM lemma_tokens"), 0);

    auto c = plain_cue(10, 11, "x"), d = plain_cue(12, 13, "y");
    merge_subtitles(*state_, {c, d});
    // When no merged cue has a secondary text the result stays null and does not become an empty
    // text.
    EXPECT_EQ(cue(c).text_secondary, std::nullopt);
}

// The refusals run first and must leave all three cues in place; the successful merge at the end
// then works on untouched rows.
TEST_F(SubtitleCommands, MergeRefusals) {
    auto a = plain_cue(1, 2, "a"), b = plain_cue(3, 4, "b");
    auto foreign = plain_cue(0, 1, "f", other_);
    EXPECT_EQ(error_of([&] { merge_subtitles(*state_, {a}); }),
              "merge requires at least 2 subtitles");
    EXPECT_EQ(error_of([&] {
                  // Repeated ids are dropped before the list is counted, so two equal ids are one
                  // cue and too few to merge.
                  merge_subtitles(*state_, {a, a});
              }),
              "merge requires at least 2 subtitles");
    EXPECT_EQ(error_of([&] { merge_subtitles(*state_, {a, 999}); }), "Query returned no rows");
    EXPECT_EQ(error_of([&] {
                  merge_subtitles(*state_, {a, foreign});
              }),
              "merge requires subtitles of one video");
    EXPECT_EQ(count("SELECT COUNT(*) FROM subtitles"), 3);
    EXPECT_EQ(cue(a).text, "a");

    // A repeated id counts once and never deletes the kept cue.
    EXPECT_EQ(merge_subtitles(*state_, {a, b, a}), a);
    // The text of a is used once although its id was given twice; otherwise the result would be "a
    // b a".
    EXPECT_EQ(cue(a).text, "a b");
    EXPECT_EQ(count("SELECT COUNT(*) FROM subtitles WHERE video_id = " + std::to_string(video_)),
              1);
}

// The copy starts at the source's end plus the gap in milliseconds and keeps the source's length:
// 4.5 + 0.25 = 4.75, and 1.5 seconds later is 6.25.
TEST_F(SubtitleCommands, DuplicateFollowsAfterTheGap) {
    add_entity("e1", video_);
    auto src = create_subtitle(*state_, video_, 3.0, 4.5, "again", "e1").id;
    db().locked_conn()->execute(
        "UPDATE subtitles SET note = 'n', marker_color = 'red' WHERE id = ?1", src);
    // Planted after create_subtitle, which drops tokens too, so the count of 0 below is the work
    // of duplicate_subtitle.
    add_lemma_token();
    auto copy = duplicate_subtitle(*state_, src, 250);
    EXPECT_DOUBLE_EQ(copy.start_time, 4.75);
    EXPECT_DOUBLE_EQ(copy.end_time, 6.25);
    EXPECT_EQ(copy.text, "again");
    // An entity id is written to both the entity and the speaker column, and the copy takes over
    // both. Note and marker start again at their defaults.
    EXPECT_EQ(copy.entity_id, "e1");
    EXPECT_EQ(copy.speaker, "e1");
    EXPECT_EQ(copy.note, "");
    EXPECT_EQ(copy.marker_color, "none");
    EXPECT_TRUE(copy.is_edited);
    EXPECT_EQ(count("SELECT COUNT(*) FROM lemma_tokens"), 0);
    auto back = duplicate_subtitle(*state_, src, -2000); // a negative gap is used as given
    // The gap of -2000 ms gives 4.5 - 2 = 2.5, so this copy starts before its source does.
    EXPECT_DOUBLE_EQ(back.start_time, 2.5);
    EXPECT_EQ(error_of([&] { duplicate_subtitle(*state_, 999, 0); }), "Query returned no rows");
}

// Notes, markers and highlights leave the edit flag and the tokens as they were; a change of text
// sets the flag and drops the tokens.
TEST_F(SubtitleCommands, TextEditsDropTokensAndAnnotationsDoNot) {
    auto id = plain_cue(0, 1, "plain");
    add_lemma_token();
    update_subtitle_note(*state_, id, "a note");
    update_subtitle_marker(*state_, id, "blue");
    // The payload is JSON text. It is checked and then stored in the same form, down to the mixed
    // case of the colour.
    update_subtitle_highlights(*state_, id,
                               R"([{"exact":"pl","prefix":"","suffix":"ain","color":"#AbCdEf"}])");
    auto c = cue(id);
    EXPECT_FALSE(c.is_edited);
    EXPECT_EQ(c.note, "a note");
    EXPECT_EQ(c.marker_color, "blue");
    EXPECT_EQ(c.highlights, R"([{"exact":"pl","prefix":"","suffix":"ain","color":"#AbCdEf"}])");
    EXPECT_EQ(count("SELECT COUNT(*) FROM lemma_tokens"), 1);

    // A failed validation stores nothing.
    EXPECT_EQ(error_of([&] { update_subtitle_highlights(*state_, id, "{}"); }),
              "highlights: payload must be an array");
    EXPECT_NE(cue(id).highlights, "{}");

    // "free text" is the id of no entity, so it is accepted as a plain speaker text and not
    // refused.
    auto updated = update_subtitle(*state_, id, "new", 0.2, 1.2, std::string("free text"));
    EXPECT_TRUE(updated.is_edited);
    EXPECT_EQ(updated.speaker, "free text");
    EXPECT_EQ(count("SELECT COUNT(*) FROM lemma_tokens"), 0);

    // The update above removed the first token, so creating a cue needs a new one to show the same
    // effect.
    add_lemma_token();
    create_subtitle(*state_, video_, 5, 6, "made", "");
    EXPECT_EQ(count("SELECT COUNT(*) FROM lemma_tokens"), 0);
    EXPECT_EQ(error_of([&] { update_subtitle(*state_, 999, "x", 0, 1, std::nullopt); }),
              "Query returned no rows");
}

// An entity belongs to one video, and a cue may take only an entity of its own video. Creating and
// updating a cue hold to the same rule.
TEST_F(SubtitleCommands, SpeakerEditsStayWithinTheVideo) {
    add_entity("e_mine", video_);
    add_entity("e_theirs", other_, "Bob");
    auto id = plain_cue(0, 1, "x");
    EXPECT_EQ(cue(update_subtitle(*state_, id, "x", 0, 1, std::string("e_mine")).id).entity_id,
              "e_mine");
    // Another video's entity is refused and nothing changes.
    EXPECT_EQ(
        error_of([&] { update_subtitle(*state_, id, "changed", 0, 1, std::string("e_theirs")); }),
        "entity_id 'e_theirs' does not belong to video " + std::to_string(video_));
    // The refused call also carried a new text. Finding the old one shows that the entity's
    // failure stops the whole update and not just the speaker part.
    EXPECT_EQ(cue(id).text, "x");
    EXPECT_EQ(cue(id).entity_id, "e_mine");
    EXPECT_EQ(error_of([&] { create_subtitle(*state_, video_, 0, 1, "y", "e_theirs"); }),
              "entity_id 'e_theirs' does not belong to video " + std::to_string(video_));
    // Null clears both columns.
    auto cleared = update_subtitle(*state_, id, "x", 0, 1, std::nullopt);
    EXPECT_EQ(cleared.speaker, std::nullopt);
    EXPECT_EQ(cleared.entity_id, std::nullopt);
}

// Two cards hang on a, none on b and one on c, so {a, b} counts 2 and {a, c, 999} counts 3. An
// unknown id adds nothing and is no error.
TEST_F(SubtitleCommands, CountsCardsAndDeletes) {
    auto a = plain_cue(0, 1, "a"), b = plain_cue(1, 2, "b"), c = plain_cue(2, 3, "c");
    auto conn = db().locked_conn();
    // The card id is bound once but used twice, as card_id and as target_word, which gives each
    // card a word of its own.
    for (auto [card, cue_id] : {std::pair{"k1", a}, {"k2", a}, {"k3", c}})
        conn->execute(
            "INSERT INTO vocab_cards (card_id, media_id, subtitle_id, sentence, "
            "target_word, surface_form, target_start, target_end, start_ms, end_ms, created_at) "
            "VALUES (?1, ?2, ?3, 's', ?1, 'w', 0, 1, 0, 1, 0)",
            card, video_, cue_id);
    EXPECT_EQ(count_vocab_cards_for_subtitles(*state_, {}), 0);
    EXPECT_EQ(count_vocab_cards_for_subtitles(*state_, {a, b}), 2);
    EXPECT_EQ(count_vocab_cards_for_subtitles(*state_, {a, c, 999}), 3);
    // An empty batch is accepted and deletes nothing; after the second call only c is left.
    delete_subtitles_batch(*state_, {});
    delete_subtitles_batch(*state_, {a, b});
    EXPECT_EQ(get_subtitles(*state_, video_).size(), 1u);
    // Cards keep the ids of deleted cues.
    EXPECT_EQ(count_vocab_cards_for_subtitles(*state_, {a}), 2);
}

// The cues are given out of order, and the old cue is one that create_subtitle made, to show that
// an import clears such cues as well. Sorted by start the result is "first", "auto", "host",
// "nobody", " last ".
TEST_F(SubtitleCommands, ImportResolvesSpeakersAndReplacesEverything) {
    create_subtitle(*state_, video_, 0, 1, "edited before", "");
    std::vector<ImportCue> cues(5);
    // The spaces around the name are dropped when the speaker is looked up, so this cue and the
    // next share one entity. The spaces in the cue's text are kept.
    cues[0] = {.start = 4, .end = 5, .text = " last ", .speaker_name = " Narrator "};
    cues[1] = {
        .start = 0, .end = 1, .text = "first", .speaker_name = "Narrator", .speaker_hue = 30};
    cues[2] = {
        .start = 1, .end = 2, .text = "auto", .speaker_name = "Speaker 2", .speaker_role = "Host"};
    cues[3] = {.start = 2,
               .end = 3,
               .text = "host",
               .speaker_name = "Speaker 2b",
               .speaker_role = "Host",
               .text_secondary = "  "};
    // A speaker name of blanks counts as no name, so this cue gets no entity and adds no speaker
    // row.
    cues[4] = {.start = 3,
               .end = 4,
               .text = "nobody",
               .note = "n",
               .marker_color = "red",
               .speaker_name = "   ",
               .text_secondary = "deux"};
    auto out = import_subtitles(*state_, video_, cues, std::string("Lesson.srt"));
    ASSERT_EQ(out.size(), 5u);
    EXPECT_EQ(out[0].text, "first");  // by start time
    EXPECT_EQ(out[4].text, " last "); // not trimmed
    EXPECT_EQ(out[0].entity_id, out[4].entity_id);
    ASSERT_TRUE(out[0].entity_id);
    EXPECT_EQ(out[0].speaker, out[0].entity_id);
    EXPECT_EQ(out[3].entity_id, std::nullopt);
    EXPECT_EQ(out[3].note, "n");
    EXPECT_EQ(out[3].text_secondary, "deux");
    // A secondary text of blanks is stored as null.
    EXPECT_EQ(out[2].text_secondary, std::nullopt);
    for (const auto &c : out) {
        EXPECT_FALSE(c.is_edited);
        EXPECT_EQ(c.highlights, "[]");
    }
    // The five cues give three speakers: Narrator, "Speaker 2" and "Speaker 2b".
    EXPECT_EQ(count("SELECT COUNT(*) FROM speakers"), 3);
    EXPECT_EQ(count("SELECT COUNT(*) FROM media_entities WHERE name = 'Narrator'"), 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM speakers WHERE name = 'Speaker 2' AND "
                    "auto_generated = 1 AND role = 'Speaker'"),
              1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM speakers WHERE name = 'Speaker 2b' AND "
                    "auto_generated = 0 AND role = 'Host'"),
              1);
    // Two cues name the Narrator, but they lie in one video, and the count stays at 1.
    EXPECT_EQ(count("SELECT media_count FROM speakers WHERE name = 'Narrator'"), 1);
    auto conn = db().locked_conn();
    // The import also leaves a record on the video's own row: the title, the number of cues, the
    // time, and 'imported' as the source of the main track.
    auto st = conn->prepare("SELECT norvane_import_title, norvane_import_cue_count, "
                            "norvane_import_at, main_track_source FROM videos WHERE id = ?1");
    st.bind_all(video_);
    ASSERT_TRUE(st.step());
    EXPECT_EQ(st.get_text(0), "Lesson.srt");
    EXPECT_EQ(st.get_int(1), 5);
    EXPECT_GT(st.get_int(2), 0);
    EXPECT_EQ(st.get_text(3), "imported");
}

TEST_F(SubtitleCommands, ImportIsAllOrNothing) {
    plain_cue(0, 1, "before");
    // The trigger makes the second insert fail, when the first new cue and the speaker "New" have
    // already been written. The transaction must undo these and bring the old cue back.
    db().locked_conn()->execute_batch(
        "CREATE TRIGGER boom BEFORE INSERT ON subtitles WHEN NEW.text = 'boom' "
        "BEGIN SELECT RAISE(ABORT, 'boom refused'); END;");
    std::vector<ImportCue> cues = {{.start = 0, .end = 1, .text = "ok", .speaker_name = "New"},
                                   {.start = 1, .end = 2, .text = "boom"}};
    EXPECT_EQ(error_of([&] { import_subtitles(*state_, video_, cues, std::string("t")); }),
              "boom refused");
    auto now = get_subtitles(*state_, video_);
    ASSERT_EQ(now.size(), 1u);
    EXPECT_EQ(now[0].text, "before");
    EXPECT_EQ(count("SELECT COUNT(*) FROM speakers"), 0); // no orphan speaker either

    // Empty list: no cues left, the record counts 0; without a title the record stays.
    EXPECT_TRUE(import_subtitles(*state_, video_, {}, std::string("empty")).empty());
    EXPECT_EQ(
        count("SELECT norvane_import_cue_count FROM videos WHERE id = " + std::to_string(video_)),
        0);
    // One cue is imported here, yet the recorded count stays 0, because a missing title leaves the
    // earlier record as it was.
    import_subtitles(*state_, video_, {{.start = 0, .end = 1, .text = "x"}}, std::nullopt);
    EXPECT_EQ(
        count("SELECT norvane_import_cue_count FROM videos WHERE id = " + std::to_string(video_)),
        0);
}

// Five commands can write cue times, and each must refuse the same bad pairs with the same words.
// The table of times is run against the list of commands, so a new writer needs one more entry in
// that list.
TEST_F(SubtitleCommands, EveryCueWriterRefusesImpossibleTimes) {
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const auto kept = plain_cue(1, 2, "kept");
    // An empty track gives update_subtitle_track_cues a valid target, so its refusal can come from
    // the times alone.
    const auto track = ok("add_subtitle_track", {{"videoId", video_},
                                                 {"source", "translation"},
                                                 {"cues", json::array()},
                                                 {"asSecond", false}});
    const struct {
        const char *why;
        double start, end;
        const char *problem;
    } times[] = {
        {"infinite end", 0, inf, "times must be finite numbers of seconds"},
        {"no number", nan, 1, "times must be finite numbers of seconds"},
        {"negative start", -0.5, 1, "times must not be negative"},
        {"start after end", 3, 2, "the start is after the end"},
        // Numbers no media reaches, which would overflow every millisecond count made of them.
        {"far end", 0, 1e308, "times must not pass 48 hours"},
        {"past 48 hours", 172800.5, 172801, "times must not pass 48 hours"},
    };
    for (const auto &t : times) {
        // The json value keeps infinity and NaN as doubles, while dump() would write them as null,
        // so the arguments have to be passed on as values and not as text.
        const json cue = {{"start", t.start}, {"end", t.end}, {"text", "x"}};
        // The command, its arguments, and where its refusal's text begins.
        const std::vector<std::tuple<std::string, json, std::string>> writers = {
            {"create_subtitle",
             {{"videoId", video_},
              {"startTime", t.start},
              {"endTime", t.end},
              {"text", "x"},
              {"entityId", ""}},
             ""},
            {"update_subtitle",
             {{"subtitleId", kept}, {"text", "x"}, {"startTime", t.start}, {"endTime", t.end}},
             ""},
            {"import_subtitles",
             {{"videoId", video_}, {"cues", {cue}}},
             "invalid args `cues` for command `import_subtitles`: "},
            {"add_subtitle_track",
             {{"videoId", video_}, {"source", "s"}, {"cues", {cue}}, {"asSecond", false}},
             "invalid args `cues` for command `add_subtitle_track`: "},
            {"update_subtitle_track_cues",
             {{"trackId", track["id"]}, {"cues", {cue}}},
             "invalid args `cues` for command `update_subtitle_track_cues`: "},
        };
        for (const auto &[name, args, prefix] : writers) {
            auto o = call(name, args);
            // Stops here on success, because the next line reads the answer as a string, which a
            // successful result need not be.
            ASSERT_FALSE(o.ok) << name << ", " << t.why;
            EXPECT_EQ(o.value.get<std::string>(), fmt::format("{}invalid cue times {} --> {}: {}",
                                                              prefix, t.start, t.end, t.problem))
                << name;
        }
    }
    // A split time is a cue time too; a negative gap may not move a copy before 0.
    EXPECT_EQ(error_of([&] { split_subtitle(*state_, kept, nan, {}, {}); }),
              "invalid cue times nan --> nan: times must be finite numbers of seconds");
    // The cue runs from 1 to 2, so a gap of -2500 ms puts the copy at 2 - 2.5 = -0.5 and its end
    // at 0.5.
    EXPECT_EQ(error_of([&] { duplicate_subtitle(*state_, kept, -2500); }),
              "invalid cue times -0.5 --> 0.5: times must not be negative");

    // Nothing was written anywhere.
    ASSERT_EQ(get_subtitles(*state_, video_).size(), 1u);
    EXPECT_EQ(cue(kept).start_time, 1);
    EXPECT_EQ(cue(kept).text, "kept");
    // The one track is the empty one added at the top; the refused add_subtitle_track calls left
    // no row behind.
    EXPECT_EQ(count("SELECT COUNT(*) FROM subtitle_tracks"), 1);
    EXPECT_EQ(db::get_subtitle_track(db(), track["id"]).cues_json, "[]");
    // The edges are allowed: a cue may start at 0 and last no time.
    ok("create_subtitle", {{"videoId", video_},
                           {"startTime", 0},
                           {"endTime", 0},
                           {"text", "instant"},
                           {"entityId", ""}});
}

// The cap of 128 levels is checked on three ways in: highlights sent as text, a parsed command
// argument, and a record decoded directly.
TEST_F(SubtitleCommands, DeeplyNestedHighlightsAreRefusedWhereverTheyArrive) {
    // Copying a json value goes one call deeper for each level, so a value this deep can exhaust
    // the stack. The depth therefore has to be checked before anything copies it.
    const std::size_t levels = 70'000;
    const std::string deep = std::string(levels, '[') + std::string(levels, ']');
    const auto id = plain_cue(0, 1, "plain");
    // The stroke has its usual keys and hides the nesting under an additional one, so the depth is
    // what gets it refused.
    const std::string stroke_with = R"([{"exact":"pl","prefix":"","suffix":"","color":"#ffffff",)"
                                    R"("extra":)" +
                                    deep + "}]";
    EXPECT_EQ(error_of([&] { update_subtitle_highlights(*state_, id, stroke_with); }),
              "highlights: JSON nested deeper than 128 levels");
    EXPECT_EQ(cue(id).highlights, "[]");

    // As a parsed argument: refused at the command bridge before the body copies it.
    const auto track = ok("add_subtitle_track", {{"videoId", video_},
                                                 {"source", "translation"},
                                                 {"cues", json::array()},
                                                 {"asSecond", false}});
    json cue_arg = {{"start", 0}, {"end", 1}, {"text", "x"}};
    cue_arg["highlights"] = json::parse(deep);
    json cues = json::array();
    // The deep value is moved at every step from here to call(). Building the arguments with a
    // braced list could copy it in the test itself.
    cues.push_back(std::move(cue_arg));
    json args = {{"trackId", track["id"]}};
    args["cues"] = std::move(cues);
    auto o = call("update_subtitle_track_cues", std::move(args));
    EXPECT_FALSE(o.ok);
    EXPECT_EQ(o.value, json("invalid args `cues` for command `update_subtitle_track_cues`: JSON "
                            "nested deeper than 128 levels"));
    // A cue record read directly holds the cap too.
    json direct = {{"start", 0}, {"end", 1}, {"text", "x"}};
    direct["highlights"] = json::parse(deep);
    // There is no command around this call, so the message names just the field.
    EXPECT_EQ(error_of([&] { Decode<db::tracks::TrackCue>::from(direct); }),
              "`highlights`: JSON nested deeper than 128 levels");
    EXPECT_EQ(db::get_subtitle_track(db(), track["id"]).cues_json, "[]");
}

TEST_F(SubtitleCommands, SecondaryTextsStayWithinTheVideo) {
    auto a = plain_cue(0, 1, "a"), b = plain_cue(1, 2, "b");
    auto foreign = plain_cue(0, 1, "f", other_);
    add_lemma_token();
    // The foreign cue's entry is skipped without an error, and the entries for the video's own
    // cues still take effect.
    auto out =
        set_secondary_subtitles(*state_, video_, {{a, "uno"}, {foreign, "nope"}, {b, ""}}, false);
    EXPECT_EQ(out[0].text_secondary, "uno");
    EXPECT_EQ(out[1].text_secondary, ""); // the empty text is kept as such
    EXPECT_EQ(cue(foreign).text_secondary, std::nullopt);
    // With the last argument true the video's earlier secondary texts are cleared first, so a
    // loses "uno" although the list does not mention it.
    out = set_secondary_subtitles(*state_, video_, {{b, "dos"}}, true);
    EXPECT_EQ(out[0].text_secondary, std::nullopt);
    EXPECT_EQ(out[1].text_secondary, "dos");
    EXPECT_FALSE(out[1].is_edited);
    out = clear_secondary_subtitles(*state_, video_);
    EXPECT_EQ(out[1].text_secondary, std::nullopt);
    // The token has survived all three calls, because they touch the secondary text and leave the
    // main text alone.
    EXPECT_EQ(count("SELECT COUNT(*) FROM lemma_tokens"), 1);
    EXPECT_TRUE(clear_secondary_subtitles(*state_, 999).empty());
}

// The cues are written to text straight from the rows: byte for byte what the hosts wrote for the
// value of the records the store reads, whatever the stored texts hold.
TEST_F(SubtitleCommands, CuesAreAnsweredAsTheTextOfTheirRecords) {
    EXPECT_EQ(json_text::written_text(get_subtitles_reply(*state_, video_)), "[]");
    add_entity("e1", video_);
    // Covers quotes, a newline, a tab, a backslash and characters of two and three bytes, all of
    // which a hand-written JSON string must escape or pass on exactly as the library does.
    plain_cue(2.5, 3.75, "say \"hi\"\n\ttab \\ caf\xc3\xa9 \xe2\x80\xa6");
    // Holds bytes that are not valid UTF-8 and a control character. The direct writer has to treat
    // them just as json_text::dump does.
    plain_cue(0.1, 1.0, "bad \xff\xc3 bytes and a \x01");
    plain_cue(5, 6, "");
    // Fills the optional columns of one cue while the others keep their defaults, so both forms
    // are compared. 2.5 has an exact binary form, so the equality in the WHERE clause finds the
    // row.
    db().locked_conn()->execute_batch(
        "UPDATE subtitles SET entity_id = 'e1', speaker = 'e1', note = 'a \"note\"', "
        "marker_color = 'red', text_secondary = 'deux', is_edited = 1, "
        "highlights = '[{\"exact\":\"hi\",\"color\":\"#ffcc00\"}]' WHERE start_time = 2.5");
    // The expected text takes the longer way, from rows to records to a json value to text, and so
    // serves as the reference for the direct writer.
    const std::string expected = json_text::dump(db::models::Json(db::get_subtitles(db(), video_)));
    EXPECT_EQ(json_text::written_text(get_subtitles_reply(*state_, video_)), expected);
    EXPECT_EQ(ok("get_subtitles", {{"videoId", video_}}), nlohmann::json::parse(expected));

    // An import answers its cues the same way.
    ImportCue imported{.start = 1, .end = 2, .text = "new \"one\"", .speaker_name = "Speaker 2"};
    // Imports into other_, which has no cues yet, so the reply holds nothing but the imported cue.
    const auto reply = import_subtitles_reply(*state_, other_, {imported}, std::nullopt);
    EXPECT_EQ(json_text::written_text(reply),
              json_text::dump(db::models::Json(db::get_subtitles(db(), other_))));
}

TEST(ImportCueDecoding, RecordsAreDecodedStrictly) {
    // An integer is accepted where seconds are expected, null counts as absent for an optional
    // field, and the unknown key "extra" is ignored.
    auto cue = Decode<ImportCue>::from({{"start", 1},
                                        {"end", 2.5},
                                        {"text", "t"},
                                        {"note", nullptr},
                                        {"extra", true},
                                        {"speaker_hue", 40}});
    EXPECT_EQ(cue.end, 2.5);
    EXPECT_EQ(cue.note, std::nullopt);
    EXPECT_EQ(cue.speaker_hue, 40);
    try {
        // Uses try and catch because the message matters here; FAIL() reports the case in which
        // nothing is thrown.
        Decode<ImportCue>::from({{"start", 1}, {"text", "t"}});
        FAIL();
    } catch (const DecodeError &e) {
        EXPECT_STREQ(e.what(), "missing field `end`");
    }
    EXPECT_THROW(
        Decode<ImportCue>::from({{"start", 1}, {"end", 2}, {"text", "t"}, {"speaker_hue", 1.5}}),
        DecodeError);
    EXPECT_THROW(Decode<SecondaryEntry>::from({{"id", 1}}), DecodeError);

    // An imported cue names its own record, and reads its secondary text but no highlights.
    EXPECT_EQ(error_of([] { Decode<ImportCue>::from(5); }),
              "invalid type: integer `5`, expected struct ImportCue");
    auto second = Decode<ImportCue>::from(
        {{"start", 1}, {"end", 2}, {"text", "t"}, {"text_secondary", "s"}, {"highlights", "x"}});
    // A wrongly typed highlights value passes because an import does not read that key, while a
    // wrong text_secondary, which it does read, is refused below.
    EXPECT_EQ(second.text_secondary, "s");
    EXPECT_EQ(second.highlights, std::nullopt);
    EXPECT_THROW(
        Decode<ImportCue>::from({{"start", 1}, {"end", 2}, {"text", "t"}, {"text_secondary", 5}}),
        DecodeError);
}

} // namespace
} // namespace lumora::commands::subtitles
