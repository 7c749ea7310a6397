// Study notes (saved, listed, ranked by a search text) and the CEFR lookup of word lists against
// a small dictionary file.
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "commands/words/notes_vocab.hpp"
#include "subtitles/cue_store.hpp"
#include "support/card_fixture.hpp"
#include "support/command_fixture.hpp"
#include "support/dictionary_fixture.hpp"

namespace lumora::commands::notes_vocab {
namespace {

using json = nlohmann::json;

// Writes notes straight through the database layer and lists them through the command table, so
// the ranking tests control title, body and age and still check what the command returns.
class NotesVocab : public test::CommandTest {
  protected:
    // The creation time is overwritten after the save, so a note's age follows the small number
    // passed in and not the clock. The title also makes up the media path.
    std::int64_t note(const std::string &title, const std::string &html, int created_at) {
        const auto id = test::add_video(db(), "/media/" + title + ".mp4", title);
        db::save_study_note(db(), id, html);
        db().locked_conn()->execute("UPDATE videos SET created_at = ?1 WHERE id = ?2", created_at,
                                    id);
        return id;
    }
    // Reduces the listing to video ids in the order received, which is what the ranking tests
    // compare.
    std::vector<std::int64_t> listed(const json &args) {
        std::vector<std::int64_t> ids;
        for (const auto &s : ok("study_notes_list", args))
            ids.push_back(s.at("video_id").get<std::int64_t>());
        return ids;
    }
};

// A video without a note reads as an empty string, not as null or an error, and content comes back
// exactly as saved, outer blanks included.
TEST_F(NotesVocab, SaveAndReadOneNote) {
    const auto id = test::add_video(db(), "/media/a.mp4", "A");
    EXPECT_EQ(ok("get_study_note", {{"videoId", id}}), "");
    EXPECT_EQ(ok("save_study_note", {{"videoId", id}, {"content", " <p>x</p> "}}), nullptr);
    EXPECT_EQ(ok("get_study_note", {{"videoId", id}}), " <p>x</p> ");
}

TEST_F(NotesVocab, ListRanksTitleMatchesFirstThenEarliestBodyMatch) {
    // This is the oldest note and its body has no match, so its first place can come only from the
    // title. "Cat" finding "Cats", and "cat" in the bodies, shows that part of a word is enough
    // and case is ignored.
    const auto titled = note("Cats and Dogs", "<p>nothing to see</p>", 1);
    const auto late_hit = note("Birds", "<p>My cat is here</p>", 3);
    const auto early_hit = note("Fish", "<div>A cat</div>", 2);
    const auto newest = note("Trees", "<p>leaves</p>", 4);

    // In the text without tags "cat" starts at offset 2 in "A cat" and at 3 in "My cat is here",
    // so the Fish note leads although it is the older of the two. "Trees" has no match and is left
    // out.
    EXPECT_EQ(listed({{"query", "Cat"}}), (std::vector<std::int64_t>{titled, early_hit, late_hit}));
    // "div" is only a tag name.
    EXPECT_EQ(listed({{"query", "div"}}), std::vector<std::int64_t>{});
    // A missing, blank or null query means no search: all four notes are listed by creation time,
    // 4, 3, 2, 1.
    const std::vector<std::int64_t> newest_first{newest, late_hit, early_hit, titled};
    for (const json &args : {json::object(), json{{"query", "   "}}, json{{"query", nullptr}}})
        EXPECT_EQ(listed(args), newest_first) << args.dump();

    // Keys in their order, as the interface receives them.
    const auto first = call("study_notes_list", json{{"query", "cat"}}).value.at(0);
    EXPECT_EQ(first.dump(), R"({"video_id":)" + std::to_string(titled) +
                                R"(,"video_title":"Cats and Dogs","preview":"nothing to see",)"
                                R"("char_count":14})");
}

TEST(RankStudyNotes, PreviewAndCountInCharacters) {
    std::string body;
    for (int i = 0; i < 500; ++i)
        body += "é";
    // With no query both notes come back, here in the order given, including the one that holds
    // nothing but markup.
    const auto ranked = rank_study_notes(
        {{1, "long", "<p>" + body + "</p>"}, {2, "markup", "<br/><img src='x.png'>"}},
        std::nullopt);
    ASSERT_EQ(ranked.size(), 2u);
    // The 500 characters take 1000 bytes. A cut made at 200 bytes would keep only 100 of them.
    EXPECT_EQ(ranked[0].preview, body.substr(0, 400)); // 200 two-byte characters
    EXPECT_EQ(ranked[0].char_count, 500u);
    EXPECT_EQ(ranked[1].preview, "");
    EXPECT_EQ(ranked[1].char_count, 0u);
}

// A dictionary with levels and frequencies: nouns and verbs of one word, a modal, a phrase held
// whole and the pieces of one that is not.
void write_fixture_dictionary(const std::filesystem::path &file) {
    // "run" has two levels so that the part of speech can decide between them, and "unlabelled"
    // has a row but no level.
    test::write_dictionary(file, {{"run", "a2", "noun"},
                                  {"run", "b1", "verb"},
                                  {"can", "a2", "modal verb"},
                                  {"take", "a2", "verb"},
                                  {"apart", "b1", "adverb"},
                                  {"look after", "b1", "phrasal verb"},
                                  {"unlabelled", "", "noun"}});
    db::Connection c(file.string());
    // Neither word is in the dictionary rows above, so any grade they get must come from their
    // frequency.
    c.execute_batch("CREATE TABLE word_zipf (word TEXT PRIMARY KEY, zipf REAL);"
                    "INSERT INTO word_zipf VALUES ('obscure', 3.0), ('common', 5.0)");
}

TEST_F(NotesVocab, CefrLookupGradesWordsAndPhrases) {
    write_fixture_dictionary(test::app_dictionary());
    struct Case {
        const char *pairs;
        const char *answer;
    };
    // Without a part of speech, or when asked for twice, "run" takes the harder level, b1 over a2.
    // A modal verb answers to "verb" but scores 0.0 where a2 otherwise gives 0.2. A word known by
    // frequency alone is graded c2 at 3.0 and left out at 5.0, and it needs a fitting part of
    // speech. "take apart" is built from pieces at a2 and b1 and comes out above both, at b2.
    const std::vector<Case> cases{
        {R"([["run","verb"]])", R"({"run":{"cefr":"b1","score":0.45}})"},
        {R"([["run",null]])", R"({"run":{"cefr":"b1","score":0.45}})"},
        {R"([["run","noun"]])", R"({"run":{"cefr":"a2","score":0.2}})"},
        {R"([["can","verb"]])", R"({"can":{"cefr":"a2","score":0.0}})"},
        {R"([["obscure","noun"]])", R"({"obscure":{"cefr":"c2","score":1.0}})"},
        {R"([["common","noun"]])", "{}"},
        {R"([["obscure","pronoun"]])", "{}"},
        {R"([["obscure",null]])", "{}"},
        {R"([["Run","verb"]])", "{}"}, // words are compared as given
        {R"([["take apart",null]])", R"({"take apart":{"cefr":"b2","score":0.7}})"},
        {R"([["look after","verb"]])", R"({"look after":{"cefr":"b1","score":0.45}})"},
        {R"([["unlabelled thing",null]])", "{}"},
        {R"([["run","noun"],["run","verb"]])", R"({"run":{"cefr":"b1","score":0.45}})"},
        {R"([["obscure","noun"],["obscure","pronoun"]])",
         R"({"obscure":{"cefr":"c2","score":1.0}})"},
        {"[]", "{}"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(ok("lookup_cefr_with_pos", {{"pairs", json::parse(c.pairs)}}),
                  json::parse(c.answer))
            << c.pairs;

    // A pair with one element fails the whole command instead of being skipped.
    const auto bad = call("lookup_cefr_with_pos", json{{"pairs", json::parse(R"([["run"]])")}});
    EXPECT_FALSE(bad.ok);
}

TEST_F(NotesVocab, CefrLookupWithoutDictionaryNamesThePath) {
    std::filesystem::remove(test::app_dictionary());
    // The list is empty, so the error shows that the file is needed even when there is nothing to
    // look up.
    const auto o = call("lookup_cefr_with_pos", json{{"pairs", json::array()}});
    EXPECT_FALSE(o.ok);
    EXPECT_EQ(o.value, "dictionary.db not found at " + test::app_dictionary().string());
}

// Every statement the lookup starts on its connection, with its number of parameters.
int count_statement(unsigned, void *ctx, void *p, void *) {
    auto *seen = static_cast<std::vector<std::pair<std::string, int>> *>(ctx);
    auto *stmt = static_cast<sqlite3_stmt *>(p);
    // sqlite3_sql gives the text with its placeholders unexpanded, and the string copy stays valid
    // after the statement is finalized.
    seen->emplace_back(sqlite3_sql(stmt), sqlite3_bind_parameter_count(stmt));
    return 0;
}

TEST(CefrLookup, BatchesOfNinetyNineWords) {
    const test::TempDir dir{"cefr-batches"};
    const auto file = dir.path() / "dictionary.db";
    write_fixture_dictionary(file);
    db::Connection conn(file.string(), SQLITE_OPEN_READONLY);
    std::vector<std::pair<std::string, int>> seen;
    sqlite3_trace_v2(conn.handle(), SQLITE_TRACE_STMT, &count_statement, &seen);

    std::vector<CefrPair> pairs;
    // These 249 words plus "run" make 250 distinct ones, which split into 99 + 99 + 52. Counting
    // the repeated "w0" would make the last batch 53.
    for (int i = 0; i < 249; ++i)
        pairs.push_back({"w" + std::to_string(i), std::nullopt});
    pairs.push_back({"run", "verb"});
    pairs.push_back({"w0", std::nullopt}); // a repeat is not queried again
    const auto answer = lookup_cefr(conn, pairs);
    EXPECT_EQ(answer, nlohmann::ordered_json::parse(R"({"run":{"cefr":"b1","score":0.45}})"));

    std::vector<int> batches;
    // The prefix must match the lookup's own SQL letter for letter; if that query is reworded, no
    // batch is counted and the test fails.
    for (const auto &[sql, params] : seen)
        if (sql.starts_with("SELECT word, COALESCE(pos,''), cefr FROM dictionary"))
            batches.push_back(params);
    EXPECT_EQ(batches, (std::vector<int>{99, 99, 52}));
    // The total equals the number of batches, so "run", which has a part of speech but was found
    // in its batch, costs no further query either.
    EXPECT_EQ(seen.size(), 3u); // no per-word query for words without a part of speech
}

} // namespace
} // namespace lumora::commands::notes_vocab
