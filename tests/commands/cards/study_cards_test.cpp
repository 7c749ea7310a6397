/*
 * Runs the deck, card media, cached answer and grammar commands against a fresh test database and
 * checks both their answers and what they leave behind. Cards are stored straight into the
 * database for one video that the fixture adds, then changed through commands. Results are read
 * back from the vocab_cards columns and, for pictures, from the files on disk. The steps within a
 * test build on each other, so a picture attached early is the one a later step replaces.
 */
#include <gtest/gtest.h>

#include "cards/card_media.hpp"
#include "cards/vocab_rows.hpp"
#include "support/card_fixture.hpp"
#include "support/command_fixture.hpp"

namespace lumora::commands {
namespace {
namespace fs = std::filesystem;
using json = nlohmann::json;

class StudyCardCommands : public test::CommandTest {
  protected:
    void SetUp() override {
        CommandTest::SetUp();
        video_ = test::add_video(db(), "/media/talk.mp4");
    }
    std::string card(const char *word) { return test::store(db(), test::new_card(video_, word)); }
    std::string failure(const std::string &name, json args) {
        // Goes through call, which hands back ok and value, so a refused command can be inspected.
        // The error value must be a JSON string, or get throws.
        auto o = call(name, std::move(args));
        EXPECT_FALSE(o.ok) << name;
        return o.value.get<std::string>();
    }
    std::optional<std::string> column(const std::string &col, const std::string &card_id) {
        // The outer optional is empty when no row matches, the inner one when the column is NULL.
        // Both come back as nullopt, so use this only with a card known to exist.
        auto v = db().locked_conn()->query_optional_text(
            "SELECT " + col + " FROM vocab_cards WHERE card_id = ?1", card_id);
        return v ? *v : std::nullopt;
    }
    json image(const std::string &content) {
        // The bytes travel as a JSON array of numbers. The answer carries "file", the bare name a
        // card stores, and "path", where it lies on disk.
        return ok("vocab_store_card_image",
                  {{"imageBytes", std::vector<std::uint8_t>(content.begin(), content.end())}});
    }

    std::int64_t video_ = 0;
};

TEST_F(StudyCardCommands, Decks) {
    // The default deck has a null id and an empty name, and is listed even when no deck was
    // created.
    const json empty = json::parse(R"([{"id":null,"name":"","total":0,"due":0}])");
    EXPECT_EQ(ok("vocab_deck_list"), empty);
    EXPECT_EQ(ok("sentence_deck_list"), empty);

    auto id = ok("vocab_deck_create", {{"name", "  Phrasal verbs  "}}).get<std::string>();
    EXPECT_EQ(id.rfind("vd_", 0), 0u);
    EXPECT_EQ(id.size(), 39u);
    // The first name was trimmed to this very text, so the two decks share a name and differ by id
    // alone.
    auto twin = ok("vocab_deck_create", {{"name", "Phrasal verbs"}}).get<std::string>();
    EXPECT_NE(twin, id);
    EXPECT_EQ(ok("vocab_deck_rename", {{"id", twin}, {"name", " Idioms "}}), json(nullptr));
    auto list = ok("vocab_deck_list");
    // The default deck comes first, then the two created ones. "Idioms" stays last, so the order
    // is not by name.
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[1], (json{{"id", id}, {"name", "Phrasal verbs"}, {"total", 0}, {"due", 0}}));
    EXPECT_EQ(list[2]["name"], "Idioms");

    EXPECT_EQ(ok("vocab_deck_delete", {{"id", id}}), json(nullptr));
    // Deleting an id that does not exist succeeds quietly.
    EXPECT_EQ(ok("vocab_deck_delete", {{"id", "vd_none"}}), json(nullptr));
    // The default deck and "Idioms" remain. Decks made or deleted by the vocabulary commands show
    // up in the sentence list too.
    EXPECT_EQ(ok("sentence_deck_list").size(), 2u);
}

TEST_F(StudyCardCommands, StoreAndAttachMedia) {
    EXPECT_EQ(failure("vocab_store_card_image", {{"imageBytes", json::array()}}), "empty image");
    auto first = image("first picture");
    EXPECT_EQ(first["path"], (card_media::media_dir() / first["file"].get<std::string>()).string());
    auto second = image("second picture");
    auto missing =
        failure("vocab_store_card_video", {{"sourcePath", (home_.path() / "gone.mp4").string()}});
    EXPECT_NE(missing.find("No such file or directory"), std::string::npos) << missing;

    auto id = card("run");
    // Both keys are sent each time, with null for a part that is left out.
    auto set = [&](json file, json kind) {
        return call(
            "vocab_set_card_media",
            json{{"cardId", id}, {"mediaFile", std::move(file)}, {"mediaKind", std::move(kind)}});
    };
    EXPECT_TRUE(set(first["file"], "image").ok);
    EXPECT_EQ(column("media_kind", id), "image");

    // Half a reference is refused and the card keeps its media.
    for (auto [file, kind] : {std::pair<json, json>{second["file"], nullptr},
                              std::pair<json, json>{nullptr, "video"}}) {
        auto o = set(file, kind);
        EXPECT_EQ(o.value, "mediaFile and mediaKind must be set together");
    }
    // A name that would climb out of the media folder is refused before the card is touched.
    EXPECT_EQ(set("../x.png", "image").value, "invalid media filename");
    EXPECT_EQ(column("media_file", id), first["file"]);

    // Replacing the picture gives the old file back; re-attaching the same file keeps it.
    EXPECT_TRUE(set(second["file"], "image").ok);
    // The old and the new name are equal here. Removing the old file without comparing them would
    // delete the picture the card still uses.
    EXPECT_TRUE(set(second["file"], "image").ok);
    EXPECT_FALSE(fs::exists(first["path"].get<std::string>()));
    EXPECT_TRUE(fs::exists(second["path"].get<std::string>()));
    // Two nulls detach the media, and the file goes with it.
    EXPECT_TRUE(set(nullptr, nullptr).ok);
    EXPECT_EQ(column("media_kind", id), std::nullopt);
    EXPECT_FALSE(fs::exists(second["path"].get<std::string>()));

    // An unknown card changes nothing; the stored file waits for the next sweep.
    auto third = image("third picture");
    EXPECT_EQ(ok("vocab_set_card_media",
                 {{"cardId", "vc_none"}, {"mediaFile", third["file"]}, {"mediaKind", "image"}}),
              json(nullptr));
    EXPECT_TRUE(fs::exists(third["path"].get<std::string>()));
}

TEST_F(StudyCardCommands, CachedAnswerAndGrammar) {
    auto id = card("run");
    // Writes the column directly, so that text the commands might not store can be tested. nullopt
    // stores NULL.
    auto answer = [&](std::optional<std::string> stored) {
        db().locked_conn()->execute("UPDATE vocab_cards SET cached_answer = ?1 WHERE card_id = ?2",
                                    stored, id);
        return ok("vocab_cached_answer", {{"cardId", id}});
    };
    EXPECT_EQ(answer(std::nullopt), json(nullptr));
    EXPECT_EQ(answer("{not json"), json(nullptr));
    // Valid JSON, but with a definition of spaces and no example sentences. It counts as no
    // answer, just like NULL or broken JSON.
    const std::string blank = R"({"definition":"  ","contextualMeaning":"c","exampleSentences":[],)"
                              R"("spokenAnswer":"s"})";
    EXPECT_EQ(answer(blank), json(nullptr));
    const std::string good =
        R"({"definition":"d","contextualMeaning":"c","exampleSentences":["e"],)"
        R"("spokenAnswer":"s","other":true})";
    // Comparing the text fixes the key order as well. The unknown key "other" is dropped, while
    // the absent categories and verdict are filled in as [] and null.
    EXPECT_EQ(
        answer(good).dump(),
        R"({"categories":[],"contextualMeaning":"c","definition":"d","exampleSentences":["e"],)"
        R"("spokenAnswer":"s","verdict":null})");
    EXPECT_EQ(failure("vocab_cached_answer", {{"cardId", "vc_none"}}), "Query returned no rows");

    // Case and spaces are normalised, and the noun reading with form "past" is dropped. The answer
    // is the list as it was stored.
    EXPECT_EQ(ok("vocab_set_card_grammar",
                 {{"cardId", id},
                  {"readings", json::parse(R"([{"pos":" NOUN","form":"Plural"},)"
                                           R"({"pos":"noun","form":"past"}])")}}),
              json::parse(R"([{"pos":"noun","form":"plural"}])"));
    EXPECT_EQ(column("grammar", id), R"([{"pos":"noun","form":"plural"}])");
    // An empty list clears the column to NULL instead of storing "[]".
    EXPECT_EQ(ok("vocab_set_card_grammar", {{"cardId", id}, {"readings", json::array()}}),
              json::array());
    EXPECT_EQ(column("grammar", id), std::nullopt);
    EXPECT_NE(failure("vocab_set_card_grammar",
                      {{"cardId", id}, {"readings", json::parse(R"([{"pos":"noun"}])")}})
                  .find("missing field `form`"),
              std::string::npos);
}

} // namespace
} // namespace lumora::commands
