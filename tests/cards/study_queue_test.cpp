/*
 * Checks how the vocabulary and sentence due lists are merged, which key a sentence card is
 * ordered by, and how a queue item reads as JSON. An item has two JSON forms: a value built
 * through ordered_json, and text that write_json puts straight into a buffer sized by json_room.
 * The last test holds the two forms to the same bytes, first for whole items and then for the
 * entry types that wrap a card.
 */
#include "cards/study_queue.hpp"

#include <gtest/gtest.h>

#include "base/json_text.hpp"

namespace lumora::study_queue {
namespace {

using Order = std::vector<std::pair<bool, std::size_t>>;

// Each expected pair is (from vocabulary, index in its own list). For {0, 5} and {0, 3} the tie at
// 0 goes to vocabulary, then 3 comes before 5. For {9, 1} and {5} the heads are compared, so 5
// goes first, and the 1 stays behind its 9.
TEST(StudyQueueMerge, TiesGoToVocabularyAndNoListIsResorted) {
    const struct {
        std::vector<std::int64_t> vocab, sentences;
        Order order;
    } cases[] = {
        {{0, 5}, {0, 3}, {{true, 0}, {false, 0}, {false, 1}, {true, 1}}},
        {{}, {4, 1, 9}, {{false, 0}, {false, 1}, {false, 2}}},
        {{4, 1}, {}, {{true, 0}, {true, 1}}},
        // A list out of order stays in its own order.
        {{9, 1}, {5}, {{false, 0}, {true, 0}, {true, 1}}},
        {{0, 0}, {0}, {{true, 0}, {true, 1}, {false, 0}}},
        {{}, {}, {}},
    };
    for (const auto &k : cases)
        EXPECT_EQ(merge_by_due(k.vocab, k.sentences), k.order);
}

TEST(StudyQueueItems, KindsAndKeys) {
    sentence_srs::SentenceStudyCard card;
    card.card_kind = "dictation";
    nlohmann::ordered_json j = sentence_item(card);
    EXPECT_EQ(j["kind"], "dictation");
    EXPECT_EQ(j.begin().key(), "kind");
    // Only the exact text "dictation" passes through as the kind. A different case or an empty
    // string gives "vuverodiv", while cardKind inside the card keeps the stored text.
    for (const char *kind : {"vuverodiv", "Dictation", ""}) {
        card.card_kind = kind;
        j = sentence_item(card);
        EXPECT_EQ(j["kind"], "vuverodiv") << kind;
        EXPECT_EQ(j["card"]["cardKind"], kind);
    }
    j = QueueItem(VocabItem{});
    EXPECT_EQ(j["kind"], "vocab");
    EXPECT_TRUE(j["card"].contains("subtitleText"));

    sentence_srs::SentenceCard c;
    // With no times the key is 0, a last review alone gives 7, and adding a due time of 3 turns it
    // into 3.
    EXPECT_EQ(sentence_key(c), 0);
    c.last_review_ms = 7;
    EXPECT_EQ(sentence_key(c), 7);
    c.due_at_ms = 3;
    EXPECT_EQ(sentence_key(c), 3);
}

} // namespace
} // namespace lumora::study_queue

namespace lumora::study_queue {
namespace {

// The due list is answered as text written straight from the records; it must read exactly as
// the value form of the same items.
TEST(StudyQueueItems, TextFormIsTheValueForm) {
    vocabulary::card::StudyCard v;
    v.card_id = "vc_1";
    v.subtitle_text = "Say \"hi\"\n\xff";
    v.target_start = 3;
    v.target_end = 5;
    v.due_at_ms = 12;
    v.ipa_us = "/haɪ/";
    v.has_audio_uk = true;
    v.grammar = {{"verb", "past"}, {"noun", "plural"}};
    sentence_srs::SentenceStudyCard s;
    s.card_id = "sc_1";
    s.video_id = 4;
    s.last_score = 0.9f;
    s.segments = std::vector<sentence_srs::SubtitleSegment>{{1, "a", 0, 5}, {2, "b", 5, 9}};
    s.tags = {"x", "y"};
    s.note = "n";
    // Above the signed 32-bit limit of 2,147,483,647, so a writer that went through int would
    // print a wrong number.
    s.current_step_index = 4'000'000'000u;
    s.card_kind = "dictation";
    sentence_srs::SentenceStudyCard empty;
    empty.segments = std::vector<sentence_srs::SubtitleSegment>{};
    for (const QueueItem &item : {QueueItem(VocabItem{v}), QueueItem(VocabItem{}), sentence_item(s),
                                  sentence_item(empty), sentence_item({})}) {
        // write_json gets a bare pointer and no limit, so json_room must be at least the length
        // written. The returned end pointer then cuts the string to its real length.
        std::string text(json_room(item), '\0');
        text.resize(static_cast<std::size_t>(write_json(text.data(), item) - text.data()));
        EXPECT_EQ(text, json_text::dump(nlohmann::ordered_json(item)));
    }
    // The entries written where the cards lie read as the items, kind included.
    auto written = [](const auto &record) {
        std::string text(json_room(record), '\0');
        text.resize(static_cast<std::size_t>(write_json(text.data(), record) - text.data()));
        return text;
    };
    EXPECT_EQ(written(VocabEntry{v}), written(QueueItem(VocabItem{v})));
    EXPECT_EQ(written(SentenceEntry{s}), written(sentence_item(s)));
    EXPECT_EQ(written(SentenceEntry{empty}), written(sentence_item(empty)));
}

} // namespace
} // namespace lumora::study_queue
