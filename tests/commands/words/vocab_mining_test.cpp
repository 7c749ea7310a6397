// The bulk-card commands through the command table: word lists in both item forms, the answer's
// shape and the carded words of a video.
#include <gtest/gtest.h>

#include "support/card_fixture.hpp"
#include "support/command_fixture.hpp"

namespace lumora::commands {
namespace {

using json = nlohmann::json;

class VocabMining : public test::CommandTest {};

TEST_F(VocabMining, AddsCardsAndListsCardedWords) {
    const auto video = test::add_video(db(), "/media/a.mp4", "A");
    std::int64_t line = 0;
    {
        // The connection is held only inside this block, so it is given back before the commands
        // below need the same database.
        auto c = db().locked_conn();
        c->execute("INSERT INTO subtitles (video_id, start_time, end_time, text) VALUES (?1, 1.0, "
                   "2.0, 'Dogs chase cats.')",
                   video);
        line = c->last_insert_rowid();
        // The lemmas are stored in lower case and the parts of speech in upper case, while the
        // request below asks for "Dog" as "noun", so the match must not depend on case.
        c->execute(
            "INSERT INTO lemma_tokens (video_id, subtitle_id, lemma, pos, surface, start_ms, "
            "is_phrase) VALUES (?1, ?2, 'dog', 'NOUN', 'Dogs', 1000, 0), "
            "(?1, ?2, 'cat', 'NOUN', 'cats', 1500, 0)",
            video, line);
    }
    // Comparing the dumped text pins the order of the keys as well as their values.
    EXPECT_EQ(call("vocab_add_cards_bulk", json{{"videoId", video}, {"words", json::array()}})
                  .value.dump(),
              R"({"created":0,"skipped":0,"anchors":[],"cardIds":[]})");
    EXPECT_EQ(ok("vocab_carded_words", {{"videoId", video}}), json::array());

    // An item may be an object or an array, and the array may omit the part of speech or give
    // null. "owl" has no token in this video, so three words give two cards and one skip.
    const auto r =
        ok("vocab_add_cards_bulk",
           {{"videoId", video},
            {"words", json::parse(R"([{"lemma":"Dog","pos":"noun"},["cat"],["owl",null]])")},
            {"cardTypeId", "classic"}});
    EXPECT_EQ(r.at("created"), 2);
    EXPECT_EQ(r.at("skipped"), 1);
    // Anchors follow the order of the request and carry the token's surface, "Dogs", not the
    // lemma.
    EXPECT_EQ(r.at("anchors"), json::parse(R"([{"subtitleId":)" + std::to_string(line) +
                                           R"(,"surfaceForm":"Dogs"},{"subtitleId":)" +
                                           std::to_string(line) + R"(,"surfaceForm":"cats"}])"));
    auto words = ok("vocab_carded_words", {{"videoId", video}}).get<std::vector<std::string>>();
    // Sorted first, so the test does not depend on the order of the answer.
    std::sort(words.begin(), words.end());
    EXPECT_EQ(words, (std::vector<std::string>{"cat", "dog"}));

    // An empty inner array names no lemma, so the whole call is refused.
    const auto bad =
        call("vocab_add_cards_bulk", json{{"videoId", video}, {"words", json::parse(R"([[]])")}});
    EXPECT_FALSE(bad.ok);
}

} // namespace
} // namespace lumora::commands
