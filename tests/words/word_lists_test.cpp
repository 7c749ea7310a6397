// Lemma queries, a video's vocabulary list and the learner's word marks.
#include <gtest/gtest.h>

#include "support/card_fixture.hpp"
#include "support/database_fixture.hpp"
#include "words/known_words.hpp"
#include "words/lemma_queries.hpp"
#include "words/vocab_list.hpp"

namespace lumora::db {
namespace {
using json = nlohmann::json;
namespace kw = known_words;

// Gives each test one video and helpers that insert rows for it directly by SQL, so a test decides
// exactly which of cues, lemma tokens and words the queries find. Times differ by table: cues take
// seconds, tokens and words take milliseconds.
class WordLists : public test::DatabaseTest {
  protected:
    WordLists() : DatabaseTest("word_lists") {}
    void SetUp() override {
        // The base set-up has to come first, as the next line already uses db_.
        DatabaseTest::SetUp();
        video_ = test::add_video(*db_, "/media/a.mp4", "a");
    }
    // Returns the new row's id for token() to refer to. One connection handle serves both calls,
    // because last_insert_rowid reports the latest insert on its own connection.
    std::int64_t cue(double start, const std::string &text) {
        auto c = db_->locked_conn();
        c->execute("INSERT INTO subtitles (video_id, start_time, end_time, text) VALUES (?1, ?2, "
                   "?3, ?4)",
                   video_, start, start + 1, text);
        return c->last_insert_rowid();
    }
    // An empty cue_id, pos or kind is stored as NULL, which the tests use for tokens without a cue
    // or a part of speech.
    void token(std::optional<std::int64_t> cue_id, const std::string &lemma,
               std::optional<std::string> pos, const std::string &surface, std::int64_t start,
               std::optional<std::string> kind = std::nullopt, int phrase = 0) {
        db_->locked_conn()->execute(
            "INSERT INTO lemma_tokens (video_id, subtitle_id, lemma, pos, surface, start_ms, "
            "is_phrase, kind) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)",
            video_, cue_id, lemma, pos, surface, start, phrase, kind);
    }
    // Binds ?2 twice, so the word ends at the moment it starts.
    void word(const std::string &text, std::int64_t start, double confidence) {
        db_->locked_conn()->execute("INSERT INTO words (video_id, start_time, end_time, text, "
                                    "confidence) VALUES (?1, ?2, ?2, ?3, ?4)",
                                    video_, start, text, confidence);
    }
    // Goes through JSON so that tests can tell an absent field from an empty one.
    json list() { return json(get_vocabulary(*db_, video_)); }

    std::int64_t video_ = 0;
};

TEST_F(WordLists, LemmaOccurrencesAndCoverage) {
    const auto c1 = cue(1.5, "Run, run!");
    token(c1, "run", "VERB", "Run", 1500);
    token(c1, "Run", "VERB", "run", 1700);
    token(c1, "Élan", "NOUN", "Élan", 1800);
    token(c1, "élan", "NOUN", "élan", 1900);
    token(std::nullopt, "run", "VERB", "run", 9000); // no cue: no occurrence

    EXPECT_TRUE(lemma_occurrences(*db_, video_, {}).empty());
    // "RUN" finds the tokens at 1500 and 1700 whatever the case of their stored lemma, and both
    // come back as "run"; "absent" adds nothing.
    const auto occ = lemma_occurrences(*db_, video_, {"RUN", "absent"});
    ASSERT_EQ(occ.size(), 2u);
    for (const auto &o : occ) {
        EXPECT_EQ(o.lemma, "run");
        EXPECT_EQ(o.subtitle_id, c1);
        EXPECT_EQ(o.subtitle_text, "Run, run!");
        EXPECT_DOUBLE_EQ(o.subtitle_start, 1.5);
    }
    // "ÉLAN" lowers to "élan", which only the lower-case token matches: SQLite keeps É.
    EXPECT_EQ(lemma_occurrences(*db_, video_, {"ÉLAN"}).size(), 1u);

    // Far more lemmas than SQLite takes parameters in one statement.
    std::vector<std::string> many(40'000, "filler");
    // The one lemma that matches sits last, so a lookup that dropped the tail of the list would
    // find nothing.
    many.back() = "run";
    EXPECT_EQ(lemma_occurrences(*db_, video_, many).size(), 2u);

    std::map<std::pair<std::string, std::string>, std::pair<std::int64_t, std::int64_t>> cov;
    for (const auto &t : get_coverage_tokens(*db_, video_))
        cov[{t.lemma, t.pos}] = {t.count, t.capitals};
    // The tokens at 1500, 1700 and 9000 fold into one row: coverage counts the token without a
    // cue, although it gives no occurrence above.
    EXPECT_EQ(cov[std::make_pair(std::string("run"), std::string("VERB"))],
              std::make_pair(std::int64_t{3}, std::int64_t{1}));
    // The accented capital keeps its own row and does not count as a capital.
    EXPECT_EQ(cov[std::make_pair(std::string("Élan"), std::string("NOUN"))],
              std::make_pair(std::int64_t{1}, std::int64_t{0}));
    // The three rows are run, Élan and élan.
    EXPECT_EQ(cov.size(), 3u);
}

TEST_F(WordLists, CardedWordsAndSilentEProbe) {
    auto a = test::new_card(video_, "Making", 3);
    auto b = test::new_card(video_, "making", 4);
    test::store(*db_, a);
    test::store(*db_, b);
    // Two cards whose words differ only in case give one lower-case word.
    EXPECT_EQ(vocab_carded_words(*db_, video_), std::vector<std::string>{"making"});

    auto conn = db_->locked_conn();
    Transaction tx(*conn);
    EXPECT_FALSE(silent_e_duplicate_exists(*conn, video_, 3, "Making", a.card_id));
    // Card b has this very spelling but was made with 4, not 3, so it is no duplicate. Card a is
    // left out by its id; with another id, as in the next check, it counts.
    EXPECT_FALSE(silent_e_duplicate_exists(*conn, video_, 3, "making", a.card_id));
    EXPECT_TRUE(silent_e_duplicate_exists(*conn, video_, 3, "Making", "another"));
    EXPECT_EQ(silent_e_cards(*conn).size(), 2u);
}

TEST_F(WordLists, VocabularyFromLemmaTokens) {
    token(std::nullopt, "run", "VERB", "ran", 300);
    token(std::nullopt, "run", "VERB", "runs", 100, std::nullopt, 1);
    token(std::nullopt, "run", "VERB", "run", 200, "phrasal");
    token(std::nullopt, "run", "VERB", "run", 400, "later");
    token(std::nullopt, "run", "NOUN", "run", 500);
    token(std::nullopt, "so", std::nullopt, "so", 600);
    // Must not show up in the list: once a video has lemma tokens, its words rows are not used.
    word("ignored", 10, 0.5);
    const auto l = list();
    ASSERT_EQ(l.size(), 3u);
    // The four verb rows merge whatever their insertion order: occurrences are sorted, the first
    // is the start time, and one phrase row makes the whole entry a phrase. The kind is the one at
    // 200, not the one at 400, and the row at 100 without a kind does not blank it.
    EXPECT_EQ(l[0], json::parse(R"({"text":"run","count":4,"first_start_time":100,
        "avg_confidence":1.0,"occurrences":[100,200,300,400],"pos":"VERB","is_phrase":true,
        "kind":"phrasal"})"));
    // The noun is a separate entry, since rows group by lemma and part of speech together.
    EXPECT_EQ(l[1]["pos"], "NOUN");
    EXPECT_FALSE(l[2].contains("pos"));
    EXPECT_FALSE(l[2].contains("kind"));
}

TEST_F(WordLists, VocabularyFromWordsOrCues) {
    // With neither tokens nor words, the list is built from cue text. Each word takes its cue's
    // start, cut to whole milliseconds: 1.9999 s gives 1999, not 2000, and twice for the repeated
    // hello.
    cue(1.9999, "Hello, world! hello 42 -- Don't «Paris»");
    auto l = list();
    std::map<std::string, json> by;
    for (const auto &e : l)
        by[e["text"]] = e;
    // The entries are hello, world, don't and paris; "42" and "--" yield none. The size is checked
    // before the lookups below, as operator[] would add a missing key.
    EXPECT_EQ(by.size(), 4u);
    EXPECT_EQ(by["hello"]["occurrences"], json::parse("[1999,1999]"));
    EXPECT_EQ(by["hello"]["avg_confidence"], 1.0);
    EXPECT_EQ(by["world"]["count"], 1);
    EXPECT_TRUE(by.count("don't") && by.count("paris"));
    EXPECT_EQ(l[0]["text"], "hello");
    // Equal counts keep the order of first occurrence.
    EXPECT_EQ(l[1]["text"], "world");

    // From here the video has words rows, which replace the cue text as the source. "Go!" and "go"
    // merge into one entry with the mean confidence (0.5 + 1.0) / 2 = 0.75, and its count of 2
    // puts it ahead of the earlier "stop".
    word("Go!", 500, 0.5);
    word("go", 100, 1.0);
    word("stop", 50, 0.25);
    l = list();
    ASSERT_EQ(l.size(), 2u);
    EXPECT_EQ(l[0]["text"], "go");
    EXPECT_EQ(l[0]["occurrences"], json::parse("[100,500]"));
    EXPECT_EQ(l[0]["avg_confidence"], 0.75);
    EXPECT_FALSE(l[0].contains("pos"));
}

TEST_F(WordLists, WordMarks) {
    kw::set_word_override(*db_, "Run", "VERB", kw::OverrideState::Known);
    auto first = db_->locked_conn()->query_int("SELECT marked_at FROM word_overrides");
    // Sets the time far back, so the check below passes only if marking the word again renews
    // marked_at.
    db_->locked_conn()->execute("UPDATE word_overrides SET marked_at = 1");
    kw::set_word_override(*db_, "run", "VERB", kw::OverrideState::Excluded);
    auto marks = kw::word_overrides(*db_);
    ASSERT_EQ(marks.size(), 1u);
    EXPECT_EQ(marks.begin()->first, (kw::PairKey{"run", "VERB"}));
    EXPECT_EQ(marks.begin()->second, kw::OverrideState::Excluded);
    EXPECT_GE(db_->locked_conn()->query_int("SELECT marked_at FROM word_overrides"), first);

    // The part of speech must match in case, so "verb" clears nothing; the lemma need not, as
    // "RUN" shows further down.
    kw::clear_word_override(*db_, "run", "verb");
    EXPECT_EQ(kw::word_overrides(*db_).size(), 1u);
    kw::set_word_override(*db_, "banana", "", kw::OverrideState::Excluded);
    kw::set_word_override(*db_, "apple", "NOUN", kw::OverrideState::Excluded);
    // Marked in the order run, banana, apple, but returned sorted by lemma.
    EXPECT_EQ(kw::excluded_words(*db_),
              (std::vector<kw::PairKey>{{"apple", "NOUN"}, {"banana", ""}, {"run", "VERB"}}));
    kw::clear_word_override(*db_, "RUN", "VERB");
    EXPECT_EQ(kw::word_overrides(*db_).size(), 2u);

    // The third entry fails, so neither earlier one applies.
    db_->locked_conn()->execute_batch(
        "CREATE TRIGGER refuse BEFORE INSERT ON word_overrides WHEN NEW.lemma = 'bad' "
        "BEGIN SELECT RAISE(ABORT, 'mark refused'); END;");
    const std::vector<kw::OverrideEntry> bulk = {
        {"Cat", "", kw::OverrideState::Known},
        {"apple", "NOUN", std::nullopt},
        {"bad", "", kw::OverrideState::Unknown},
    };
    EXPECT_THROW(kw::apply_word_overrides_bulk(*db_, bulk), Error);
    EXPECT_EQ(kw::word_overrides(*db_).size(), 2u);
    // An entry without a state clears its mark. Entries apply in order: Cat is marked, apple
    // cleared, then cat cleared again, which leaves only banana. The result counts all three
    // entries, clears included.
    EXPECT_EQ(kw::apply_word_overrides_bulk(*db_, {bulk[0], bulk[1], {"cat", "", std::nullopt}}),
              3u);
    EXPECT_EQ(kw::word_overrides(*db_).size(), 1u);
}

TEST(VocabNormalize, Forms) {
    // Punctuation goes from the ends only, so "(U.S.)" keeps its inner dot but loses the last one.
    // Text without a letter gives no word, and É is lowered here, unlike in SQLite.
    const std::pair<const char *, std::optional<std::string>> cases[] = {
        {"  Hello! ", "hello"}, {"don't", "don't"},   {"Well-known", "well-known"},
        {"(U.S.)", "u.s"},      {"42", std::nullopt}, {"--", std::nullopt},
        {"", std::nullopt},     {"«Paris»", "paris"}, {"ÉLAN", "élan"},
    };
    for (const auto &[in, out] : cases)
        EXPECT_EQ(vocab_normalize(in), out) << in;
}

} // namespace
} // namespace lumora::db
