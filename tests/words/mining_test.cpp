// Bulk card mining: the best line of each lemma, the word cut from it, what is skipped, and the
// failures that stop the call or only one card.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json_reply.hpp"
#include "cards/vocab_rows.hpp"
#include "support/card_fixture.hpp"
#include "support/database_fixture.hpp"
#include "words/mining.hpp"

namespace lumora::vocabulary::mining {
namespace {

using ojson = nlohmann::ordered_json;

// Cues and tokens go to the first video only. The second exists so that a card can belong to
// another video.
class Mining : public test::DatabaseTest {
  protected:
    Mining() : DatabaseTest("mining") {}
    void SetUp() override {
        DatabaseTest::SetUp();
        video_ = test::add_video(*db_, "/media/a.mp4", "Ocean talk");
        other_ = test::add_video(*db_, "/media/b.mp4", "Other");
    }
    // The odd length gives each cue an end with a fraction of a millisecond: a start of 3.0 s ends
    // at 4.2345 s, which shows whether the conversion rounds or truncates.
    std::int64_t cue(double start, const std::string &text) {
        auto c = db_->locked_conn();
        c->execute("INSERT INTO subtitles (video_id, start_time, end_time, text) VALUES (?1, ?2, "
                   "?3, ?4)",
                   video_, start, start + 1.2345, text);
        return c->last_insert_rowid();
    }
    // The token's start is given apart from its cue's start, so a test can order tokens
    // independently of the times of their lines.
    void token(std::int64_t cue_id, const std::string &lemma, const std::string &surface,
               std::int64_t start_ms) {
        db_->locked_conn()->execute(
            "INSERT INTO lemma_tokens (video_id, subtitle_id, lemma, pos, surface, start_ms, "
            "is_phrase) VALUES (?1, ?2, ?3, 'NOUN', ?4, ?5, 0)",
            video_, cue_id, lemma, surface, start_ms);
    }
    card::VocabCard card(const std::string &id) { return db::vocab_get_card(*db_, id); }
    std::int64_t count_cards() {
        return db_->locked_conn()->query_int("SELECT COUNT(*) FROM vocab_cards");
    }

    std::int64_t video_ = 0;
    std::int64_t other_ = 0;
};

TEST(PickBestOccurrence, LongestLineThenEarliestTokenThenLaterEntry) {
    const std::string l40(40, 'a'), l52(52, 'b');
    struct Case {
        const char *what;
        std::vector<LineOccurrence> occurrences;
        std::optional<std::int64_t> best;
    };
    // Each occurrence holds the line's text, its subtitle id and the token's start. In the second
    // case id 1 has the earliest token but loses with 40 characters against 52; of the two longer
    // lines, 400 beats 900 and id 3 wins.
    const std::vector<Case> cases{
        {"empty", {}, std::nullopt},
        {"longest, then earlier token", {{l40, 1, 0}, {l52, 2, 900}, {l52, 3, 400}}, 3},
        {"full tie: later entry", {{l52, 1, 400}, {l52, 2, 400}}, 2},
        // Ten two-byte characters are fewer characters than fifteen one-byte ones.
        {"characters, not bytes", {{"éééééééééé", 1, 0}, {std::string(15, 'a'), 2, 0}}, 2},
    };
    for (const auto &c : cases)
        EXPECT_EQ(pick_best_occurrence(c.occurrences), c.best) << c.what;
}

TEST(WordRefReading, ObjectOrShortArrayOnly) {
    using commands::Decode;
    const auto read = [](const char *text) { return Decode<WordRef>::from(ojson::parse(text)); };
    // Unknown keys are ignored, and a null "pos" reads the same as a missing one. The lemma has no
    // such freedom: it must be there and be a string.
    EXPECT_EQ(read(R"({"lemma":"run","pos":"verb","extra":1})"), (WordRef{"run", "verb"}));
    EXPECT_EQ(read(R"({"lemma":"run","pos":null})"), (WordRef{"run", std::nullopt}));
    EXPECT_EQ(read(R"(["run"])"), (WordRef{"run", std::nullopt}));
    EXPECT_EQ(read(R"(["run","verb"])"), (WordRef{"run", "verb"}));
    for (const char *bad : {R"([])", R"(["a","b","c"])", R"("run")", R"({"pos":"verb"})", R"([1])",
                            R"({"lemma":null})"})
        EXPECT_THROW(read(bad), commands::DecodeError) << bad;
    // This goes through the strict reader with the raw text, because a repeated key has to be
    // noticed while parsing, before there is a value to decode.
    EXPECT_THROW(json_reply::read<WordRef>(R"({"lemma":"a","lemma":"b"})"),
                 json_strict::DuplicateKey);
}

TEST_F(Mining, EmptyListReadsNothing) {
    // No table to read from: any query would fail.
    db_->locked_conn()->execute_batch("DROP TABLE lemma_tokens");
    // The ordered JSON type keeps insertion order, so the dump pins the order of the keys as well
    // as their names.
    const ojson j = bulk_add(*db_, video_, {}, "cloze");
    EXPECT_EQ(j.dump(), R"({"created":0,"skipped":0,"anchors":[],"cardIds":[]})");
}

TEST_F(Mining, PlacesEachNewLemmaOnItsBestLine) {
    const auto short_line = cue(1.0, "The river is wide and the water is cold.");        // 40
    const auto late = cue(2.0, "Down by the old river we sat and watched the boats!!");  // 52
    const auto early = cue(3.0, "A river runs past the house where we all grew up to."); // 52
    token(short_line, "river", "river", 100);
    // Both 52-character lines tie on length, so the token times decide: 2000 comes before 9000,
    // and the cue stored last wins.
    token(late, "river", "river", 9000);
    token(early, "river", "river", 2000);
    const auto hello = cue(4.5, "Hello there, my friend.");
    // Lemma and surface differ in case here, so the anchor below shows which of the two it
    // carries.
    token(hello, "hello", "Hello", 4500);
    const auto dont = cue(5.0, "I don't know.");
    // The token's surface "do" occurs in the line only as part of "don't".
    token(dont, "do", "do", 5000);
    const auto cat = cue(6.0, "The cat sleeps.");
    token(cat, "cat", "cat", 6000);
    const auto dog = cue(7.0, "A dog barks.");
    token(dog, "dog", "dog", 7000);
    // Carded here under another case; carded only in another video.
    test::store(*db_, test::new_card(video_, "Cat", cat));
    test::store(*db_, test::new_card(other_, "dog", 1));

    // Lemmas match without regard to case, so "River" finds "river", "hello" repeats "HELLO", and
    // "CAT" meets the stored card "Cat".
    const auto r =
        bulk_add(*db_, video_, {"River", "HELLO", "hello", "do", "CAT", "dog", "absent"}, "cloze");
    EXPECT_EQ(r.created, 4u);
    EXPECT_EQ(r.skipped, 3u); // the repeat, the carded one, the absent one
    ASSERT_EQ(r.card_ids.size(), 4u);
    // Four cards but three anchors: "do" gets a card, yet has no whole word in its line to anchor.
    // The anchors follow the order of the request and carry the surface as it stands in the line.
    EXPECT_EQ(r.anchors,
              (std::vector<CardAnchor>{{early, "river"}, {hello, "Hello"}, {dog, "dog"}}));

    const auto river = card(r.card_ids[0]);
    EXPECT_EQ(river.subtitle_id, early);
    // The card takes the lower-case lemma, not the "River" that was asked for.
    EXPECT_EQ(river.target_word, "river");
    EXPECT_EQ(river.surface_form, "river");
    // The span is half open: in "A river runs" the word begins at 2 and ends before 7.
    EXPECT_EQ(std::make_pair(river.target_start, river.target_end), std::make_pair(2L, 7L));
    // Times come from the cue, which starts at 3.0 s, and not from the token at 2000 ms.
    EXPECT_EQ(river.start_ms, 3000);
    EXPECT_EQ(river.end_ms, 4234); // 4.2345 s, truncated
    EXPECT_EQ(river.media_title, "Ocean talk");
    EXPECT_EQ(river.source_title, "Ocean talk");
    EXPECT_EQ(river.learning_state, "New");
    EXPECT_EQ(river.card_type_id, "cloze");
    EXPECT_FALSE(river.due_at_ms);
    EXPECT_GT(river.created_at, 0);

    const auto greeting = card(r.card_ids[1]);
    EXPECT_EQ(std::make_pair(greeting.target_start, greeting.target_end), std::make_pair(0L, 5L));
    EXPECT_EQ(greeting.surface_form, "Hello");

    // Cut out of a contraction: no whole word to point at.
    const auto d = card(r.card_ids[2]);
    EXPECT_EQ(d.target_word, "do");
    EXPECT_EQ(d.surface_form, "do");
    // An empty span at 0 marks a card without a target position, while the word and surface above
    // are still filled in.
    EXPECT_EQ(std::make_pair(d.target_start, d.target_end), std::make_pair(0L, 0L));
}

TEST_F(Mining, ClassicIsNoCardType) {
    const auto line = cue(1.0, "A dog barks.");
    token(line, "dog", "dog", 1000);
    // Only the exact text "classic" is stored as no type, the same as giving none. "Classic"
    // differs in case and is kept as it is.
    for (const auto &[given, stored] :
         std::vector<std::pair<std::optional<std::string>, std::optional<std::string>>>{
             {"classic", std::nullopt}, {std::nullopt, std::nullopt}, {"Classic", "Classic"}}) {
        // Each round needs an empty table; a "dog" card left from the round before would make the
        // next call skip the word.
        db_->locked_conn()->execute_batch("DELETE FROM vocab_cards");
        const auto r = bulk_add(*db_, video_, {"dog"}, given);
        ASSERT_EQ(r.card_ids.size(), 1u);
        EXPECT_EQ(card(r.card_ids[0]).card_type_id, stored) << given.value_or("(none)");
    }
}

TEST_F(Mining, FailedInsertIsPrintedAndSkipped) {
    const auto line = cue(1.0, "The boom and the echo.");
    token(line, "boom", "boom", 1000);
    token(line, "echo", "echo", 1100);
    // Only "boom" is refused, so "echo" on the same line shows that one failed insert does not end
    // the call.
    db_->locked_conn()->execute_batch(
        "CREATE TRIGGER refuse_boom BEFORE INSERT ON vocab_cards WHEN NEW.target_word = 'boom' "
        "BEGIN SELECT RAISE(ABORT, 'refused by test'); END");
    testing::internal::CaptureStderr();
    const auto r = bulk_add(*db_, video_, {"boom", "echo"}, std::nullopt);
    const std::string err = testing::internal::GetCapturedStderr();
    // The prefix must name the lemma, and the database's own message must follow somewhere in the
    // output; the two searches leave the text between them open.
    EXPECT_NE(err.find("[vocab] bulk insert failed for 'boom': "), std::string::npos) << err;
    EXPECT_NE(err.find("refused by test"), std::string::npos) << err;
    EXPECT_EQ(r.created, 1u);
    EXPECT_EQ(r.skipped, 1u);
    EXPECT_EQ(card(r.card_ids.at(0)).target_word, "echo");
}

// Another writer stores the same card between the read of the carded words and the insert: the
// unique index keeps that one, and the result reports only the cards this call stored.
TEST_F(Mining, ACardTheUniqueIndexKeptOutIsNotReported) {
    const auto line = cue(1.0, "The dog and the cat.");
    token(line, "dog", "dog", 1000);
    token(line, "cat", "cat", 1100);
    // The rival row goes in just before the call's own insert, with the same video, cue and word,
    // so the insert then meets a row that was absent when the carded words were read. The card_id
    // condition keeps the trigger from answering its own insert.
    db_->locked_conn()->execute_batch(
        "CREATE TRIGGER rival BEFORE INSERT ON vocab_cards "
        "WHEN NEW.target_word = 'dog' AND NEW.card_id <> 'rival' BEGIN "
        "INSERT INTO vocab_cards (card_id, media_id, subtitle_id, sentence, target_word, "
        "surface_form, target_start, target_end, start_ms, end_ms, created_at) VALUES ('rival', "
        "NEW.media_id, NEW.subtitle_id, NEW.sentence, NEW.target_word, NEW.surface_form, 0, 0, "
        "0, 0, 0); END");
    const auto r = bulk_add(*db_, video_, {"dog", "cat"}, std::nullopt);
    // The card kept out counts as skipped and leaves neither an id nor an anchor, even though the
    // insert raised no error to the caller.
    EXPECT_EQ(r.created, 1u);
    EXPECT_EQ(r.skipped, 1u);
    ASSERT_EQ(r.card_ids.size(), 1u);
    EXPECT_EQ(card(r.card_ids[0]).target_word, "cat");
    EXPECT_EQ(r.anchors, (std::vector<CardAnchor>{{line, "cat"}}));
    EXPECT_EQ(count_cards(), 2); // the rival's and this call's
}

TEST_F(Mining, FailingCardedWordsReadCreatesNothing) {
    const auto line = cue(1.0, "A dog barks.");
    token(line, "dog", "dog", 1000);
    // The view needs at least one row: its broken expression fails only when it is evaluated for a
    // card, so with an empty table the read would succeed.
    test::store(*db_, test::new_card(video_, "cat", line));
    // The cards seen through a view whose target words cannot be read; inserts through it are
    // recorded, so a card made after the failed read would show.
    {
        // The block releases the connection before bulk_add asks for it.
        auto c = db_->locked_conn();
        std::string columns;
        auto info = c->prepare("SELECT name FROM pragma_table_info('vocab_cards')");
        // The view lists the table's own columns, so other reads still work; only target_word is
        // replaced, by an expression that fails as malformed JSON.
        while (info.step()) {
            const std::string name = info.get_text(0);
            columns += (columns.empty() ? "" : ", ") +
                       (name == "target_word" ? "json('{') AS target_word" : name);
        }
        // SQLite accepts an insert into a view only through an INSTEAD OF trigger. This one notes
        // the card's id, so an attempt leaves a trace without storing a card.
        c->execute_batch("ALTER TABLE vocab_cards RENAME TO cards_behind;"
                         "CREATE TABLE attempted (card_id TEXT);"
                         "CREATE VIEW vocab_cards AS SELECT " +
                         columns +
                         " FROM cards_behind;"
                         "CREATE TRIGGER record_insert INSTEAD OF INSERT ON vocab_cards "
                         "BEGIN INSERT INTO attempted VALUES (NEW.card_id); END");
    }
    // Unlike a single refused insert, a failure to read the carded words ends the whole call,
    // since duplicates could no longer be recognised.
    EXPECT_THROW(bulk_add(*db_, video_, {"dog"}, std::nullopt), std::exception);
    EXPECT_EQ(db_->locked_conn()->query_int("SELECT COUNT(*) FROM attempted"), 0);
}

TEST_F(Mining, FortyThousandLemmasInOneCall) {
    const auto line = cue(1.0, "A dog barks.");
    token(line, "dog", "dog", 1000);
    std::vector<std::string> lemmas;
    // 40,000 is above SQLite's default limit of 32,766 bound parameters in a statement, so a query
    // with one parameter per lemma would fail. The only lemma with a token comes last, so the
    // whole list has to be worked through.
    for (int i = 0; i < 40'000; ++i)
        lemmas.push_back("w" + std::to_string(i));
    lemmas.push_back("dog");
    const auto r = bulk_add(*db_, video_, lemmas, std::nullopt);
    EXPECT_EQ(r.created, 1u);
    EXPECT_EQ(r.skipped, 40'000u);
    EXPECT_EQ(count_cards(), 1);
}

} // namespace
} // namespace lumora::vocabulary::mining
