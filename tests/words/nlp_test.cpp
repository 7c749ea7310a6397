// The local word-analysis pipeline: surface tokens, the dictionary snapshot, stored rows and the
// one-at-a-time gate.
#include <chrono>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "subtitles/word_rows.hpp"
#include "support/card_fixture.hpp"
#include "support/database_fixture.hpp"
#include "support/dictionary_fixture.hpp"
#include "words/nlp.hpp"

namespace lumora::vocabulary::nlp {
namespace {

using namespace std::chrono_literals;

// Edge punctuation is cut but apostrophes and hyphens are word characters, so "U.S.A." loses just
// its last dot while "dogs'" and "-well-" stay whole. A token also needs a letter: "---" is made
// of word characters and still yields nothing, as do "123" and "2024". Case is left as written,
// because lowering happens later in the pipeline.
TEST(NlpTokens, SurfaceTokens) {
    const struct {
        const char *text;
        std::vector<std::string> tokens;
    } cases[] = {
        {"(Hello,  world!) 123 rock'n'roll --- e-mail",
         {"Hello", "world", "rock'n'roll", "e-mail"}},
        // Digits belong to a word; a number alone is none.
        {"U.S.A. 2nd mp3 4x4 2024", {"U.S.A", "2nd", "mp3", "4x4"}},
        {"«Ça va?»\tnaïve", {"Ça", "va", "naïve"}},
        {"'tis dogs' -well-", {"'tis", "dogs'", "-well-"}},
        {"42 ... !!", {}},
        {"", {}},
    };
    for (const auto &c : cases)
        EXPECT_EQ(tokenize_surface(c.text), c.tokens) << c.text;
}

// The second field marks a token that opens a sentence. Only "I" spells out the third; the other
// entries take its default.
TEST(NlpTokens, SentenceStarts) {
    const std::vector<SurfaceToken> expected{
        {"Well", true},  {"I", false, true}, {"know", false}, {"Then", true}, {"James", false},
        {"said", false}, {"Yes", true},      {"Ask", true},   {"Mr", false},  {"Holmes", false},
        {"why", false},  {"Really", true},   {"No", true},
    };
    // A full stop, "!", "?", "…" and a spaced dash each open a new sentence, also when a quote
    // mark stands in between, as before "Really" and "No". A comma does not, and neither does the
    // dot of "Mr", so "Holmes" stays unmarked.
    EXPECT_EQ(tokenize_line("Well, I know. Then James said - Yes! Ask Mr. Holmes why?\" "
                            "Really… \"No"),
              expected);
}

TEST(NlpSnapshot, LoadsWordsPhrasesAndLevels) {
    test::TempHome home;
    const auto file = test::app_dictionary();
    test::write_dictionary(file, {{"  Walk ", "a2", "noun"},
                                  {"walk", "a1", "verb"},
                                  {"walk", std::nullopt, "adverb"},
                                  {"Look sth up", "b1", "phrasal verb"},
                                  {"up", std::nullopt, std::nullopt},
                                  {"   ", "a1", "noun"},
                                  {"according…", "b2", "phrase"}});
    // Loading trims and lowers each headword, so "  Walk " and "walk" end up as one entry with
    // several senses.
    const auto snap = DictSnapshot::load(file);
    EXPECT_TRUE(snap.dict_has("walk"));
    EXPECT_TRUE(snap.dict_has("up"));
    // Lookups compare exactly, so callers have to lower a word before asking.
    EXPECT_FALSE(snap.dict_has("Walk"));
    // Expressions of several tokens go to the phrase list and are not found as words.
    EXPECT_FALSE(snap.dict_has("look sth up"));
    ASSERT_EQ(snap.phrases.size(), 1u); // "according…" has one token only
    EXPECT_EQ(snap.phrases[0].text, "look sth up");
    EXPECT_EQ(snap.phrases[0].tokens, (std::vector<std::string>{"look", "sth", "up"}));
    // Just the senses that carry a level are listed: the adverb row has none and is left out, and
    // "up", whose only row has no level, gets no entry at all.
    const std::vector<academic::PosLevel> walk{{"noun", "a2"}, {"verb", "a1"}};
    EXPECT_EQ(snap.levels.at("walk"), walk);
    EXPECT_FALSE(snap.levels.contains("up"));

    // A hint that names a levelled sense wins even when another sense is easier. With an empty or
    // unmatched hint the lowest level is taken: the verb at a1, although the noun at a2 stands
    // first in the list.
    EXPECT_EQ(snap.pick_pos("walk", "noun"), academic::PosLevel("noun", "a2"));
    EXPECT_EQ(snap.pick_pos("walk", ""), academic::PosLevel("verb", "a1"));
    EXPECT_EQ(snap.pick_pos("walk", "phrase"), academic::PosLevel("verb", "a1"));
    // Without a levelled sense there is no pick, even with a hint; the pipeline then stores the
    // lemmatizer's hint.
    EXPECT_EQ(snap.pick_pos("up", "adverb"), std::nullopt);

    // An absent file has to raise an error that names the path; an empty snapshot would look like
    // a dictionary without words.
    EXPECT_EQ(test::error_of([] { DictSnapshot::load("/nonexistent/dictionary.db"); }),
              "dictionary.db not found at /nonexistent/dictionary.db");
}

// Gives each test its own database with one video, a temporary home and a small dictionary. Some
// seed words have two levelled senses and "slow" has none, so that the choice of part of speech
// shows in the stored rows.
class NlpPipeline : public test::DatabaseTest {
  protected:
    NlpPipeline() : DatabaseTest("nlp") {}
    // The base set-up comes first because add_video needs the open database.
    void SetUp() override {
        DatabaseTest::SetUp();
        video_ = test::add_video(*db_, "/media/a.mp4", "a");
        test::write_dictionary(test::app_dictionary(), {{"look", "a1", "verb"},
                                                        {"it", "a1", "pronoun"},
                                                        {"up", "a1", "adverb"},
                                                        {"look sth up", "b1", "phrasal verb"},
                                                        {"statement", "a2", "noun"},
                                                        {"statement", "b1", "verb"},
                                                        {"walk", "a2", "noun"},
                                                        {"walk", "a1", "verb"},
                                                        {"slow", std::nullopt, "adjective"}});
    }
    void TearDown() override {
        // The pipeline caches its dictionary between runs, so the cache is dropped here; otherwise
        // the next test could be analysed with this one's words.
        testing::reset_cache();
        DatabaseTest::TearDown();
    }
    // Stores a one-second cue and returns its id. The connection stays locked from the insert to
    // last_insert_rowid, so no other insert can slip in and change the answer.
    std::int64_t cue(double start, const std::string &text) {
        auto c = db_->locked_conn();
        c->execute("INSERT INTO subtitles (video_id, start_time, end_time, text) VALUES (?1, ?2, "
                   "?3, ?4)",
                   video_, start, start + 1, text);
        return c->last_insert_rowid();
    }
    // Members stand in the order of the SELECT list in rows(), which fills them by position. A new
    // column has to be added at the same place in both, and the defaulted comparison then covers
    // it too.
    struct Row {
        std::int64_t subtitle_id;
        std::string lemma;
        std::optional<std::string> pos;
        std::string surface;
        std::int64_t start_ms;
        bool is_phrase;
        std::string kind;
        std::string source;
        bool operator==(const Row &) const = default;
    };
    // Reads in id order, so comparing with an expected list checks the order of writing as well as
    // the content. The statement is declared after the connection and is therefore destroyed
    // before the lock is released.
    std::vector<Row> rows() {
        auto c = db_->locked_conn();
        auto st = c->prepare("SELECT subtitle_id, lemma, pos, surface, start_ms, is_phrase, kind, "
                             "source FROM lemma_tokens WHERE video_id = ?1 ORDER BY id");
        st.bind_all(video_);
        std::vector<Row> out;
        while (st.step())
            out.push_back({st.get_int(0), st.get_text(1), st.get_optional_text(2), st.get_text(3),
                           st.get_int(4), st.get_int(5) != 0, st.get_text(6), st.get_text(7)});
        return out;
    }

    // Members are built before SetUp runs, so the temporary home is in place by the time the
    // dictionary is written.
    test::TempHome home_;
    std::int64_t video_ = 0;
};

TEST_F(NlpPipeline, LinesBecomePhraseAndWordRows) {
    // 12.3456 s is 12345.6 ms and is stored as 12345: the fraction is cut, not rounded.
    const auto c1 = cue(12.3456, "I looked it up.");
    const auto c2 = cue(20, "Statement, walk slowly");
    const auto c3 = cue(30, "123 ---");
    // Earlier rows, the cloud service's too, are replaced.
    db::replace_lemma_tokens(*db_, video_,
                             {{c1, "old", std::nullopt, "old", 1, false, "word", "spacy"}});

    // The count covers phrases and words alike: two rows from the first cue, three from the second
    // and none from the third, which has no letters.
    EXPECT_EQ(run_for_video(*db_, video_), 5u);
    // In the first cue "looked it up" becomes look, it, up, and "it" fills the slot of "look sth
    // up". Words inside the phrase get no rows of their own, and the phrase row is written before
    // "i" although "I" comes earlier in the line.
    const std::vector<Row> expected{
        {c1, "look sth up", "phrasal verb", "looked it up", 12345, true, "phrasal_verb", "local"},
        {c1, "i", std::nullopt, "I", 12345, false, "word", "local"},
        // The hint "noun" picks the noun sense; a word kept whole is hinted by its first sense.
        {c2, "statement", "noun", "Statement", 20000, false, "word", "local"},
        {c2, "walk", "noun", "walk", 20000, false, "word", "local"},
        // No levelled sense: the lemmatizer's hint.
        {c2, "slow", "adverb", "slowly", 20000, false, "word", "local"},
    };
    EXPECT_EQ(rows(), expected);
    (void)c3;
}

TEST_F(NlpPipeline, LinesWithoutLettersLeaveNoRows) {
    const auto c = cue(1, "123 -- 4.5");
    db::replace_lemma_tokens(*db_, video_,
                             {{c, "x", std::nullopt, "x", 1, false, "word", "local"}});
    // Zero tokens is a normal result, and the earlier row must still be removed.
    EXPECT_EQ(run_for_video(*db_, video_), 0u);
    EXPECT_TRUE(rows().empty());
}

TEST_F(NlpPipeline, EnsureAnalysesAFreshVideoOnce) {
    cue(1, "I looked it up.");
    // Every inserted row is counted, so a second analysis would show.
    db_->locked_conn()->execute_batch(
        "CREATE TABLE inserted (n INTEGER);"
        "CREATE TRIGGER count_rows AFTER INSERT ON lemma_tokens BEGIN "
        "INSERT INTO inserted VALUES (1); END;");
    // Declared outside the block on purpose. The destructor of a future from std::async waits for
    // its task, so inside the block it would wait for a thread that is itself waiting for the gate
    // held there.
    std::future<void> a, b;
    {
        // Both callers find no rows and then wait for the gate.
        std::lock_guard hold(nlp_gate());
        a = std::async(std::launch::async, [&] { ensure_lemma_tokens(*db_, video_); });
        b = std::async(std::launch::async, [&] { ensure_lemma_tokens(*db_, video_); });
        // Gives both threads time to pass their first look at the rows. If one starts late it
        // simply finds the rows written, so a slow machine weakens the check but does not fail it.
        std::this_thread::sleep_for(100ms);
    }
    a.get();
    b.get();
    EXPECT_EQ(rows().size(), 2u);
    // A second analysis would replace the rows and still leave two in the table; only the
    // trigger's count would rise, to four.
    EXPECT_EQ(db_->locked_conn()->query_int("SELECT COUNT(*) FROM inserted"), 2);

    // With rows there, nothing waits for the gate and nothing changes.
    std::lock_guard hold(nlp_gate());
    auto quick = std::async(std::launch::async, [&] { ensure_lemma_tokens(*db_, video_); });
    // Five seconds is just a ceiling: a call that wanted the gate could not finish while this
    // thread holds it.
    ASSERT_EQ(quick.wait_for(5s), std::future_status::ready);
    quick.get();
    EXPECT_EQ(db_->locked_conn()->query_int("SELECT COUNT(*) FROM inserted"), 2);
}

TEST_F(NlpPipeline, MissingDictionaryFailsUntilTheFileIsThere) {
    cue(1, "I looked it up.");
    const auto file = test::app_dictionary();
    const auto saved = file.string() + ".saved";
    std::filesystem::rename(file, saved);
    // Without this a snapshot already in memory could answer, and the file would not be opened.
    testing::reset_cache();
    EXPECT_EQ(test::error_of([&] { ensure_lemma_tokens(*db_, video_); }),
              "dictionary.db not found at " + file.string());
    // The failed run left the gate free and nothing cached.
    std::filesystem::rename(saved, file);
    // Succeeds without another reset_cache, which shows that the failure itself is not remembered.
    EXPECT_EQ(run_for_video(*db_, video_), 2u);
}

// Compared as text because the order of keys matters here; ordered_json keeps insertion order
// where plain json would sort them. Empty optionals are written as null and not left out.
TEST(NlpOutcomeJson, KeysInOrder) {
    const NlpOutcome local{NlpSource::Local, 7, DegradedReason::Auth, "401: no"};
    EXPECT_EQ(nlohmann::ordered_json(local).dump(),
              R"({"source":"local","token_count":7,"degraded_reason":"auth","detail":"401: no"})");
    EXPECT_EQ(nlohmann::ordered_json(NlpOutcome{NlpSource::Spacy, 3, {}, {}}).dump(),
              R"({"source":"spacy","token_count":3,"degraded_reason":null,"detail":null})");
}

} // namespace
} // namespace lumora::vocabulary::nlp
