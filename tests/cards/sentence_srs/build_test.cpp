/*
 * Covers how sentence cards are put together before they are stored: their ids, their kinds, the
 * draft mined from selected subtitle cues, the JSON kept for its segments, and the scoring of a
 * dictation. Most of these are plain functions tested by value. The mined draft needs a database,
 * because it looks its cues up by id, so its fixture adds a video and inserts cues as each test
 * asks. The segments written into a draft are the same JSON that the strict reader later turns
 * back into a list.
 */
#include "cards/sentence_srs/build.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "subtitles/cue_store.hpp"
#include "support/card_fixture.hpp"
#include "support/database_fixture.hpp"

namespace lumora::sentence_srs {
namespace {

// Gives the message of whatever f throws, or a marker no real message should equal, so a missing
// error fails the comparison visibly.
std::string error_of(const std::function<void()> &f) {
    try {
        f();
    } catch (const std::exception &e) {
        return e.what();
    }
    return "(no error)";
}

TEST(SentenceCardIds, CounterSeparatesOneTickAndWraps) {
    // The id is "sc_", sixteen hex digits of time and four of counter. Only the counter's low 16
    // bits are kept, so 0x10000 comes out as 0000.
    EXPECT_EQ(card_id_at(0x1234, 0xffff), "sc_0000000000001234ffff");
    EXPECT_EQ(card_id_at(0x1234, 0x10000), "sc_00000000000012340000");
    // Before 1970: zeros.
    EXPECT_EQ(card_id_at(-5, 3), "sc_00000000000000000003");

    auto a = build_card(1, 2, "a", 0, 1, kSourceManual, std::nullopt, kStatusReady, std::nullopt,
                        kKindVuverodiv);
    auto b = build_card(1, 2, "a", 0, 1, kSourceManual, std::nullopt, kStatusReady, std::nullopt,
                        kKindVuverodiv);
    EXPECT_NE(a.card_id, b.card_id);
    // Consecutive counters, whatever the clock read.
    const auto counter = [](const std::string &id) {
        // Skips the three characters of the prefix and the sixteen of the time, leaving the four
        // counter digits.
        return std::stoul(id.substr(19), nullptr, 16);
    };
    // The mask covers a wrap between the two calls, where ffff is followed by 0000.
    EXPECT_EQ(counter(b.card_id), (counter(a.card_id) + 1) & 0xffff);
    EXPECT_EQ(a.card_id.size(), 23u);
    EXPECT_EQ(a.learning_state, "New");
    EXPECT_GT(a.created_at, 0);
}

TEST(SentenceCardKinds, OnlyTheTwoExactKindsPass) {
    // A repeated kind is accepted; validation looks at each name and not at duplicates.
    EXPECT_NO_THROW(validate_kinds({"vuverodiv", "dictation", "dictation"}));
    EXPECT_EQ(error_of([] { validate_kinds({}); }), "no card kinds selected");
    EXPECT_EQ(error_of([] {
                  validate_kinds({"vuverodiv", "Dictation"});
              }),
              "unknown card kind: Dictation");
    // Here an absent kind is allowed and stays absent, whereas an empty list of kinds is refused
    // above.
    EXPECT_EQ(validate_stat_kind(std::nullopt), std::nullopt);
    EXPECT_EQ(validate_stat_kind(std::string("dictation")), "dictation");
    EXPECT_EQ(error_of([] { validate_stat_kind(std::string("drill")); }),
              "unknown card kind: drill");
}

TEST(SentenceCardKinds, FinishedCardsOnePerKindInOrder) {
    auto cards = finished_cards(4, {"dictation", "vuverodiv"}, 9, "Hi", 10, 20, "/a.mp3",
                                std::nullopt, "/c.mp3", "Hi there");
    ASSERT_EQ(cards.size(), 2u);
    EXPECT_EQ(cards[0].card_kind, "dictation");
    EXPECT_EQ(cards[1].card_kind, "vuverodiv");
    // The cards share their content, so the id is what keeps the two rows apart.
    EXPECT_NE(cards[0].card_id, cards[1].card_id);
    for (const auto &c : cards) {
        EXPECT_EQ(c.status, "ready");
        EXPECT_EQ(c.source, "mined");
        EXPECT_EQ(c.clip_audio_path, "/a.mp3");
        EXPECT_EQ(c.clip_image_path, std::nullopt);
        EXPECT_EQ(c.context_audio_path, "/c.mp3");
        EXPECT_EQ(c.context_text, "Hi there");
        EXPECT_EQ(c.segments_json, std::nullopt);
    }
}

class MinedDraft : public test::DatabaseTest {
  protected:
    MinedDraft() : DatabaseTest("lumora-mined-draft") {}
    void SetUp() override {
        DatabaseTest::SetUp();
        video_ = test::add_video(*db_, "/m.mp4");
    }
    // Inserts a cue with times in seconds, while drafts count in milliseconds, and returns its row
    // id.
    std::int64_t cue(double start, double end, const char *text) {
        return db::insert_subtitle(*db_, video_, start, end, text, std::nullopt).id;
    }
    std::int64_t video_ = 0;
};

TEST_F(MinedDraft, SelectionInAnyOrderMakesOneDraft) {
    // 0.7999 s is 799.9 ms; the expected 799 shows that the conversion cuts off and does not
    // round.
    const auto blank = cue(0.7999, 1.5, "   ");
    const auto first = cue(1.0, 9.0, "  Hello  ");
    const auto last = cue(2.0, 3.0, "world");
    // Both orders must give the same draft, so the cues are ordered by start time and not by their
    // place in the selection.
    for (const auto &ids : {std::vector<std::int64_t>{last, first, blank},
                            std::vector<std::int64_t>{blank, first, last}}) {
        auto d = build_mined_draft(*db_, ids);
        // The blank first cue keeps its start, id and video but not its text.
        EXPECT_EQ(d.subtitle_id, blank);
        EXPECT_EQ(d.video_id, video_);
        EXPECT_EQ(d.start_ms, 799);
        // The end of the cue that starts last, not the largest end.
        EXPECT_EQ(d.end_ms, 3000);
        // Each text is trimmed before joining with a single space, and the blank cue adds neither
        // a space nor a segment.
        EXPECT_EQ(d.text, "Hello world");
        EXPECT_EQ(d.status, "pending");
        EXPECT_EQ(d.source, "mined");
        EXPECT_EQ(d.card_kind, "vuverodiv");
        EXPECT_EQ(d.segments_json,
                  "[{\"id\":" + std::to_string(first) +
                      ",\"text\":\"Hello\",\"startMs\":1000,\"endMs\":9000},{\"id\":" +
                      std::to_string(last) +
                      ",\"text\":\"world\",\"startMs\":2000,\"endMs\":3000}]");
    }
}

TEST_F(MinedDraft, RefusedSelections) {
    const auto blank = cue(0.0, 1.0, " \t");
    EXPECT_EQ(error_of([&] { build_mined_draft(*db_, {}); }), "no subtitles selected");
    EXPECT_EQ(error_of([&] { build_mined_draft(*db_, {blank}); }), "selection is empty");
    // A missing id is reported as such, ahead of the complaint about blank text.
    EXPECT_EQ(error_of([&] { build_mined_draft(*db_, {blank, 999}); }), "Query returned no rows");
}

TEST(SentenceSegments, ReadBackStrictly) {
    const std::vector<SubtitleSegment> segs{{1, "a", 0, 5}, {2, "b\"", 5, 9}};
    // The quote in the second text must be escaped on writing for the round trip to hold.
    EXPECT_EQ(segments_from_json(segments_to_json(segs)), segs);
    EXPECT_EQ(segments_from_json("[]"), std::vector<SubtitleSegment>{});
    // Other keys are skipped.
    EXPECT_EQ(segments_from_json(R"([{"id":1,"text":"a","startMs":0,"endMs":5,"x":1}])"),
              std::vector<SubtitleSegment>{segs[0]});
    // In turn: not JSON, not an array, a missing key, a repeated key, an id of the wrong type, and
    // an element that is no object. One bad element rejects the whole list.
    for (const char *bad : {"not json", "{}", R"([{"id":1,"text":"a","startMs":0}])",
                            R"([{"id":1,"id":2,"text":"a","startMs":0,"endMs":5}])",
                            R"([{"id":"1","text":"a","startMs":0,"endMs":5}])", "[1]"})
        EXPECT_EQ(segments_from_json(bad), std::nullopt) << bad;

    SentenceCard c;
    c.segments_json = "not json";
    // Unreadable segments turn into an absent list instead of an error, so the card can still be
    // studied. An empty array stays an empty list, and the two remain distinct.
    EXPECT_EQ(SentenceStudyCard::from(c).segments, std::nullopt);
    c.segments_json = "[]";
    auto study = SentenceStudyCard::from(c);
    EXPECT_EQ(study.segments, std::vector<SubtitleSegment>{});
    nlohmann::ordered_json j = study;
    EXPECT_EQ(j.size(), 27u);
    EXPECT_EQ(j["segments"], nlohmann::ordered_json::array());
    EXPECT_FALSE(j.contains("stability"));
}

TEST(SentenceDictation, AccuracyAndRatingTable) {
    const std::string ten = "one two three four five six seven eight nine ten";
    // Accuracy is the share of reference words matched: 9 of 10 gives 90. The fourth case drops
    // "ten" from the typed side and adds three reference words, so 9 of 13 match, about 69.2, just
    // under the 70 that still earns Hard.
    const struct {
        std::string reference, typed;
        float accuracy;
        const char *rating;
    } cases[] = {
        {ten, ten, 100.0f, "Easy"},
        {ten, "one two three four five six seven eight nine zzz", 90.0f, "Good"},
        {ten, "one two three four five six seven x y z", 70.0f, "Hard"},
        {ten + " a b c", ten.substr(0, ten.rfind(' ')) + " q r s t", 9.0f / 13.0f * 100.0f,
         "Again"},
        // Extra words change nothing.
        {ten, "um " + ten + " uh er", 100.0f, "Easy"},
        {ten, "", 0.0f, "Again"},
        {"", "some words", 0.0f, "Again"},
    };
    for (const auto &k : cases) {
        auto r = dictation_check_inner(k.reference, k.typed);
        EXPECT_FLOAT_EQ(r.accuracy_score, k.accuracy) << k.typed;
        EXPECT_EQ(r.suggested_rating, k.rating) << k.typed;
    }
    // A wrong word does not add a token beyond the two of the reference.
    EXPECT_EQ(dictation_check_inner("a b", "a c").tokens.size(), 2u);
    EXPECT_EQ(dictation_rating(69.9f), "Again");
}

} // namespace
} // namespace lumora::sentence_srs
