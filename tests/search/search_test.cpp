// The library's keyword search: its text helpers, the six kinds through `search_global`, and the
// trigram index over the lines, which must answer exactly what the scan answers.
#include "search/search.hpp"

#include <algorithm>
#include <random>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "search/subtitle_search_index.hpp"
#include "subtitles/cue_store.hpp"
#include "support/command_fixture.hpp"
#include "support/library_rows.hpp"

namespace lumora::search {
namespace {

using nlohmann::json;
using test::add_cue;
using test::add_video;

TEST(SearchText, StripHtmlContainsAndTimeLabels) {
    EXPECT_EQ(strip_html("<b>Hello</b> world"), "Hello world");
    // A lone `>` is dropped even with no tag open, which leaves the two spaces around it; an
    // unclosed `<` on the next line swallows everything to the end, entity included.
    EXPECT_EQ(strip_html("a > b"), "a  b");
    EXPECT_EQ(strip_html("x <unclosed tag and &amp; more"), "x ");
    EXPECT_EQ(strip_html(""), "");

    EXPECT_TRUE(contains_ci("Grüße aus KÖLN", "köln"));
    EXPECT_TRUE(contains_ci("ΟΔΟΣ", "οδος")) << "final sigma folds to the needle's sigma";
    // An empty needle matches nothing, unlike `std::string::find`, which would report a match at
    // 0.
    EXPECT_FALSE(contains_ci("abc", ""));
    EXPECT_FALSE(contains_ci("ab", "abc"));

    // Seconds are cut, not rounded: 65.9 gives 01:05 and 3599.99 stays below the hour. Hours
    // appear only once there are any and may grow past two digits, as 360000 / 3600 = 100 does.
    // Negative times and NaN both read 00:00.
    const std::pair<double, std::string> labels[] = {
        {65.9, "01:05"},         {3725.0, "01:02:05"}, {-4.0, "00:00"},
        {std::nan(""), "00:00"}, {3599.99, "59:59"},   {360000.0, "100:00:00"},
    };
    for (const auto &[secs, label] : labels)
        EXPECT_EQ(time_label(secs), label) << secs;
}

TEST(SearchText, SnippetWindowsEllipsesAndFallback) {
    std::string line(200, 'x');
    line.replace(100, 3, "CAT");
    // The window keeps 30 characters on each side of the match: it starts at 100 - 30 = 70 and
    // ends at 100 + 3 + 30 = 133, which is 63 characters. Both ends were cut, so both get an
    // ellipsis.
    EXPECT_EQ(snippet_around(line, "cat"), "\u2026" + line.substr(70, 63) + "\u2026");
    std::string early(200, 'x');
    early.replace(10, 3, "cat");
    // With the match at 10 the window's start is held at 0, so nothing is cut there and only the
    // end, at 10 + 3 + 30 = 43, gets an ellipsis.
    EXPECT_EQ(snippet_around(early, "CAT"), early.substr(0, 43) + "\u2026");
    // Positions are characters: a two-byte letter before the match moves nothing.
    EXPECT_EQ(snippet_around("é cat", "cat"), "é cat");
    // Not found (a wildcard matched in the database): the first 80 characters.
    EXPECT_EQ(snippet_around(std::string(90, 'y') + "100", "10%"), std::string(80, 'y'));
    // A trigram index can help only if the pattern has three characters in a row with no wildcard
    // between them. The Korean word counts as three characters, not nine bytes, while `%ab%c%` has
    // three letters but no run longer than two.
    EXPECT_TRUE(pattern_uses_index("%abc%"));
    EXPECT_TRUE(pattern_uses_index("%한국어%"));
    EXPECT_FALSE(pattern_uses_index("%ab%"));
    EXPECT_FALSE(pattern_uses_index("%a_c%"));
    EXPECT_FALSE(pattern_uses_index("%ab%c%"));
}

class SearchGlobal : public test::CommandTest {
  protected:
    json search(const std::string &query, std::optional<int> limit = std::nullopt) {
        json args = {{"query", query}};
        // Without a limit the argument is left out altogether, so the command's own default
        // applies.
        if (limit)
            args["limit"] = *limit;
        return ok("search_global", args);
    }
    // Keeps the order of the hits, so a test can check how the kinds follow one another.
    static std::vector<std::string> kinds(const json &hits) {
        std::vector<std::string> out;
        for (const auto &h : hits)
            out.push_back(h["kind"]);
        return out;
    }
};

TEST_F(SearchGlobal, ShortQueriesNeverReachTheDatabase) {
    // With this table gone a search that reaches the database fails, so the empty answers below
    // show that the query was turned away earlier.
    db().locked_conn()->execute_batch("DROP TABLE speakers");
    // Length is judged after trimming, and trimming takes the ideographic space U+3000 as well as
    // ASCII blanks; each of these queries is one letter long.
    EXPECT_EQ(search(" a "), json::array());
    EXPECT_EQ(search("\u3000b\t"), json::array());
    const auto o = call("search_global", json{{"query", "ab"}});
    EXPECT_FALSE(o.ok) << "two letters are searched";
    EXPECT_EQ(o.value, "no such table: speakers");
}

TEST_F(SearchGlobal, EightPerKindThenTheCutDropsTheSpeakers) {
    // Nine matches for each of the six kinds, one more than the eight a kind may give. The dates
    // rise with `i`, which makes "ocean 8" the newest video.
    for (int i = 0; i < 9; ++i) {
        const auto v = add_video(db(), "ocean " + std::to_string(i), "<p>ocean notes</p>",
                                 "2026-01-0" + std::to_string(i + 1) + " 00:00:00");
        add_cue(db(), v, i, "the ocean line", std::nullopt, "ocean note");
        test::add_vocab_card(db(), "c" + std::to_string(i), v, "ocean", "An ocean view.", 1000, i);
        test::add_speaker(db(), "s" + std::to_string(i), "Ocean Person " + std::to_string(i));
    }
    const auto hits = search("OCEAN");
    // Six kinds of eight make 48 hits, and the default limit of 40 leaves exactly five kinds.
    // Speakers come last, so they are the ones lost; a limit of 48 brings them back.
    ASSERT_EQ(hits.size(), 40u);
    const auto k = kinds(hits);
    EXPECT_EQ(std::count(k.begin(), k.end(), "speaker"), 0);
    for (const char *kind : {"video", "subtitle", "note", "study_note", "vocab"})
        EXPECT_EQ(std::count(k.begin(), k.end(), kind), 8) << kind;
    EXPECT_EQ(search("ocean", 48).size(), 48u);
    EXPECT_EQ(search("ocean", 0), json::array());
    EXPECT_EQ(hits[0]["primary"], "ocean 8") << "newest video first";
    // A hit has the same eight keys whatever its kind; those that do not apply are null, as the
    // full comparison in the next test shows.
    EXPECT_EQ(hits[0].size(), 8u);
}

TEST_F(SearchGlobal, HitsCarryLabelsLinesAndIds) {
    const auto trip = add_video(db(), "Trip");
    const auto a = add_cue(db(), trip, 65.9, "Where is the station?");
    add_cue(db(), trip, 3725.0, "The station is closed.");
    // Added third but expected first: the hits within a video follow the start time, not the order
    // of writing. The label shows the negative time as 00:00.
    add_cue(db(), trip, -3.0, "station early");
    const auto second = add_cue(db(), trip, 70, "Bonjour", std::string("Hello there, friend"));
    add_cue(db(), trip, 71, "a line of 100 things");
    add_cue(db(), trip, 72, "ÄBC capital umlaut");
    // A video with an empty title, so the card found through it below has null for its secondary
    // text.
    const auto placeholder = add_video(db(), "", "", "2026-01-01 00:00:00", "placeholder");
    test::add_vocab_card(db(), "v1", placeholder, "lonely", "A lonely card.", 12345, 1);
    test::add_speaker(db(), "auto1", "Station Master", true);
    test::add_speaker(db(), "me", "Station Keeper", false, "Host");

    const auto hits = search("station");
    ASSERT_EQ(kinds(hits),
              (std::vector<std::string>{"subtitle", "subtitle", "subtitle", "speaker"}));
    EXPECT_EQ(hits[0]["secondary"], "Trip \u00b7 00:00");
    // Compared as a whole object, so an added, renamed or dropped key fails here. `seek_secs`
    // keeps the fraction that the label cuts off.
    EXPECT_EQ(hits[1], (json{{"kind", "subtitle"},
                             {"primary", "Where is the station?"},
                             {"secondary", "Trip \u00b7 01:05"},
                             {"snippet", nullptr},
                             {"video_id", trip},
                             {"subtitle_id", a},
                             {"seek_secs", 65.9},
                             {"speaker_id", nullptr}}));
    EXPECT_EQ(hits[2]["secondary"], "Trip \u00b7 01:02:05");
    EXPECT_EQ(hits[3]["primary"], "Station Keeper") << "automatic speakers are never found";
    EXPECT_EQ(hits[3]["secondary"], "Host");

    const auto hello = search("hello");
    ASSERT_EQ(hello.size(), 1u);
    // The match is in the cue's second text, and the hit shows that text rather than "Bonjour".
    EXPECT_EQ(hello[0]["primary"], "Hello there, friend");
    EXPECT_EQ(hello[0]["subtitle_id"], second);

    // The `%` in a query acts as a wildcard, so this finds "100". The literal text "10%" is not in
    // the line, which is why the hit falls back to the line's beginning.
    const auto wildcard = search("10%");
    ASSERT_EQ(wildcard.size(), 1u);
    EXPECT_EQ(wildcard[0]["primary"], "a line of 100 things") << "the first 80 characters";

    const auto card = search("lonely");
    ASSERT_EQ(card.size(), 1u);
    EXPECT_EQ(card[0]["secondary"], nullptr);
    EXPECT_EQ(card[0]["snippet"], "A lonely card.");
    // The card's position is stored in milliseconds and handed out in seconds: 12345 becomes
    // 12.345.
    EXPECT_DOUBLE_EQ(card[0]["seek_secs"].get<double>(), 12.345);

    EXPECT_EQ(search("äbc"), json::array()) << "LIKE folds ASCII letters only";
    db::ensure_subtitle_search_index(db());
    // The trigram tokenizer folds case beyond ASCII, so the index can offer this line as a
    // candidate; the LIKE comparison must still run on it and rejects `ä` against `Ä`.
    EXPECT_EQ(search("äbc"), json::array()) << "the index only narrows";
    EXPECT_EQ(search("Äbc").size(), 1u) << "its ASCII letters fold";
}

TEST_F(SearchGlobal, TheIndexAnswersWhatTheScanAnswers) {
    const auto v = add_video(db(), "Talk");
    const auto w = add_video(db(), "Other");
    // Lines alternate between the two videos; each seventh has a second text and each fifth a
    // note. Common words therefore match far more lines than a search returns, so the order and
    // the cut are tested along with the matching.
    for (int i = 0; i < 600; ++i)
        add_cue(db(), i % 2 ? v : w, i, "common words " + std::to_string(i),
                i % 7 ? std::nullopt
                      : std::optional<std::string>("Zweite Zeile " + std::to_string(i)),
                i % 5 ? "" : "<i>note</i> about " + std::to_string(i));
    add_cue(db(), v, 1000, "a rare phrase here");
    const std::vector<std::string> queries = {"rare phr", "common",  "zeile 14", "ZWEITE",
                                              "note",     "about 5", "ab",       "n_te",
                                              "co%on",    "s 6",     "words 59", "xyz"};
    // Collected before the index exists, over the same rows that are searched again afterwards.
    std::vector<json> scanned;
    for (const auto &q : queries)
        scanned.push_back(search(q));
    db::ensure_subtitle_search_index(db());
    db::ensure_subtitle_search_index(db()); // a second start finds it made
    for (std::size_t i = 0; i < queries.size(); ++i)
        EXPECT_EQ(search(queries[i]), scanned[i]) << queries[i];
}

TEST_F(SearchGlobal, EditsSplitsAndDeletesAreSeenAtOnce) {
    // Made while there are no lines, so everything found below came into the index through its
    // upkeep and not through the first build.
    db::ensure_subtitle_search_index(db());
    const auto v = add_video(db(), "Talk");
    const auto id = add_cue(db(), v, 1, "alpha bravo charlie");
    add_cue(db(), v, 5, "nothing");
    EXPECT_EQ(search("bravo").size(), 1u);

    db::update_subtitle_content(db(), id, "delta echo foxtrot", std::nullopt, 1, 3);
    // The old words must leave the index, not merely be joined by the new ones.
    EXPECT_EQ(search("bravo"), json::array());
    EXPECT_EQ(search("echo").size(), 1u);

    const auto [left, right] =
        db::split_subtitle(db(), id, 2, std::string("delta echo"), std::string("foxtrot golf"));
    // Each half answers under its own id, so a split has to index both rows and drop the old
    // combined text.
    EXPECT_EQ(search("foxtrot golf")[0]["subtitle_id"], right);
    EXPECT_EQ(search("delta echo")[0]["subtitle_id"], left);

    db::update_note(db(), left, "<b>hotel</b>");
    // Only the note holds this word, so the line itself must not appear as a subtitle hit.
    EXPECT_EQ(kinds(search("hotel")), std::vector<std::string>{"note"});

    db::delete_subtitle_by_id(db(), right);
    EXPECT_EQ(search("foxtrot"), json::array());
    db::delete_subtitles(db(), v);
    EXPECT_EQ(search("delta"), json::array());
    // Deleting a video's lines takes their notes out of the search too.
    EXPECT_EQ(search("hotel"), json::array());
}

// Each index's postings (term, line, offset) as a fresh rebuild of the same lines gives them.
std::string postings_differ(db::Connection &c, const char *table, const char *column) {
    // `fresh` reads its content from the same `subtitles` table, so the rebuild indexes the lines
    // as they stand now. The `instance` form of fts5vocab gives one row for each occurrence of a
    // term, which lets the two indexes be compared posting by posting.
    c.execute_batch(fmt::format(
        "DROP TABLE IF EXISTS fresh; DROP TABLE IF EXISTS fresh_v; DROP TABLE IF EXISTS live_v;"
        "CREATE VIRTUAL TABLE fresh USING fts5({1}, content='subtitles', content_rowid='id', "
        "tokenize='trigram'); INSERT INTO fresh(fresh) VALUES ('rebuild');"
        "CREATE VIRTUAL TABLE fresh_v USING fts5vocab(fresh, 'instance');"
        "CREATE VIRTUAL TABLE live_v USING fts5vocab({0}, 'instance');",
        table, column));
    // EXCEPT only finds rows of the first table that the second lacks, so it has to run both ways:
    // one direction shows stale postings left in the live index, the other shows postings never
    // added.
    const auto one_way = [&](const char *a, const char *b) {
        return c.query_int(fmt::format("SELECT COUNT(*) FROM (SELECT term, doc, offset FROM {} "
                                       "EXCEPT SELECT term, doc, offset FROM {})",
                                       a, b));
    };
    const auto extra = one_way("live_v", "fresh_v"), missing = one_way("fresh_v", "live_v");
    c.execute_batch("DROP TABLE live_v; DROP TABLE fresh_v; DROP TABLE fresh;");
    // An empty string means no difference, which lets the caller join the results for several
    // tables and compare once.
    return extra || missing ? fmt::format("{}: {} extra, {} missing", table, extra, missing) : "";
}

std::string index_differs(const db::Database &db) {
    auto c = db.locked_conn();
    // Noted writes must be worked in first, or they would show up as differences. One held
    // connection serves both this and the comparison.
    db::catch_up_subtitle_search_index(*c);
    std::string out;
    for (const auto &[table, column] : {std::pair{"subtitles_fts_text", "text"},
                                        std::pair{"subtitles_fts_secondary", "text_secondary"},
                                        std::pair{"subtitles_fts_note", "note"}})
        out += postings_differ(*c, table, column);
    return out;
}

// Writes between two searches are only noted; whatever they were (a line written, changed, moved
// to another id, deleted and its id taken again, written and deleted unseen), the index the
// search reads afterwards is the one a rebuild of the lines gives.
TEST_F(SearchGlobal, PendingWritesBringTheIndexToWhatARebuildGives) {
    db::ensure_subtitle_search_index(db());
    const auto v = add_video(db(), "Talk");
    // A fixed seed repeats the same steps on each run of a build, so a failure can be reproduced.
    std::mt19937 rng(7);
    // Only 200 different words, so many lines share terms, and removing one line's postings must
    // leave those of the others alone.
    const auto word = [&] { return fmt::format("w{:03}", rng() % 200); };
    const auto line = [&] { return word() + " " + word() + " " + word(); };
    std::vector<std::int64_t> ids;
    for (int i = 0; i < 60; ++i)
        ids.push_back(add_cue(db(), v, i, line(), std::string(word()), word()));
    for (int step = 0; step < 400; ++step) {
        // `ids` holds only lines that exist: a deleted id is filled again at once, a moved one is
        // replaced in the list, and the line written and deleted in one step never enters it.
        const auto pick = ids[rng() % ids.size()];
        const auto kind = rng() % 7;
        if (kind == 5) {
            ids.push_back(add_cue(db(), v, step, line(), std::nullopt, word()));
            continue;
        }
        auto c = db().locked_conn();
        switch (kind) {
        case 0:
            c->execute("UPDATE subtitles SET text = ?1 WHERE id = ?2", line(), pick);
            break;
        case 1:
            // About one time in three the second text becomes NULL, so its postings must go with
            // nothing to take their place.
            c->execute("UPDATE subtitles SET text_secondary = ?1, note = ?2 WHERE id = ?3",
                       rng() % 3 ? std::optional<std::string>(word()) : std::nullopt, word(), pick);
            break;
        case 2: // deleted, and its id taken again by another line
            // The new line has neither second text nor note, so the old line's postings in those
            // two indexes must vanish although the id lives on.
            c->execute("DELETE FROM subtitles WHERE id = ?1", pick);
            c->execute("INSERT INTO subtitles (id, video_id, start_time, end_time, text) VALUES "
                       "(?1, ?2, 1, 2, ?3)",
                       pick, v, line());
            break;
        case 3: { // moved to a new id
            const auto moved = c->query_int("SELECT MAX(id) + 1 FROM subtitles");
            c->execute("UPDATE subtitles SET id = ?1 WHERE id = ?2", moved, pick);
            // Without this a later step could pick the old id, and its UPDATE would silently
            // change nothing.
            std::replace(ids.begin(), ids.end(), pick, moved);
            break;
        }
        case 4: // written and deleted between two catch-ups
            c->execute("INSERT INTO subtitles (video_id, start_time, end_time, text) VALUES "
                       "(?1, 1, 2, ?2)",
                       v, line());
            c->execute("DELETE FROM subtitles WHERE id = last_insert_rowid()");
            break;
        default:
            // Reached only for kind 6, and then one time in four: about one step in 28, or some 14
            // catch-ups in 400 steps. Pending writes thus pile up, often several on the same line,
            // before they are worked in.
            if (rng() % 4 == 0)
                db::catch_up_subtitle_search_index(*c);
        }
    }
    EXPECT_EQ(index_differs(db()), "");
}

// A database whose index was kept by per-row triggers keeps that index: only the triggers change.
TEST_F(SearchGlobal, AnIndexKeptByPerRowTriggersIsTakenOver) {
    const auto v = add_video(db(), "Talk");
    add_cue(db(), v, 1, "alpha bravo", std::string("zulu"), "a note");
    {
        // The block gives the connection back before the calls below use the same database.
        auto c = db().locked_conn();
        for (const auto &[table, column] : {std::pair{"subtitles_fts_text", "text"},
                                            std::pair{"subtitles_fts_secondary", "text_secondary"},
                                            std::pair{"subtitles_fts_note", "note"}})
            c->execute_batch(fmt::format(
                "CREATE VIRTUAL TABLE {0} USING fts5({1}, content='subtitles', "
                "content_rowid='id', tokenize='trigram');"
                "CREATE TRIGGER {0}_ai AFTER INSERT ON subtitles BEGIN INSERT INTO {0}(rowid, {1}) "
                "VALUES (new.id, new.{1}); END;"
                "INSERT INTO {0}({0}) VALUES ('rebuild');",
                table, column));
    }
    db::ensure_subtitle_search_index(db());
    add_cue(db(), v, 2, "charlie delta");
    // No trigger with the indexes' name prefix may remain except the pending ones; an old trigger
    // left in place would add each new line a second time.
    EXPECT_EQ(db().locked_conn()->query_int(
                  "SELECT COUNT(*) FROM sqlite_master WHERE type = 'trigger' AND name LIKE "
                  "'subtitles_fts_%' AND name NOT LIKE 'subtitles_fts_pending_%'"),
              0);
    EXPECT_EQ(search("charlie").size(), 1u);
    // The line from before the takeover and the one after it must both be indexed exactly as a
    // rebuild would do it.
    EXPECT_EQ(index_differs(db()), "");
}

} // namespace
} // namespace lumora::search
