/*
 * Tests the commands that organize cards of both kinds: tags, decks, suspension and card types.
 * The helpers write a column as raw text, a command runs, and the column is read back as text, so
 * the tests compare what is stored and not a parsed card. The kind is a plain string that selects
 * the table and, in most tests, the prefix of the command name. Where the two kinds answer
 * differently, for example in counting changed cards, the difference is pinned too.
 */
#include "commands/cards/card_organize.hpp"

#include <gtest/gtest.h>

#include "cards/sentence_srs/build.hpp"
#include "cards/sentence_srs/rows.hpp"
#include "support/card_fixture.hpp"
#include "support/command_fixture.hpp"

namespace lumora::commands {
namespace {
using json = nlohmann::json;

class CardOrganize : public test::CommandTest {
  protected:
    void SetUp() override {
        // Has to come first, because the video is added to the database that the base class sets
        // up.
        CommandTest::SetUp();
        video_ = test::add_video(db(), "/media/talk.mp4", "Talk");
    }
    // A card of the kind ("vocab" or "sentence") with the id and stored tag text given.
    void card(const std::string &kind, const std::string &id, const std::string &tags = "[]") {
        // Both branches overwrite the card's id before storing it, so that tests can name their
        // cards. The cue number goes up with each card, so no two cards share a cue.
        if (kind == "vocab") {
            auto c = test::new_card(video_, id, next_cue_++);
            c.card_id = id;
            test::store(db(), c);
        } else {
            auto c = sentence_srs::build_card(video_, next_cue_++, "Line", 0, 1, "manual",
                                              std::nullopt, "ready", std::nullopt, "vuverodiv");
            c.card_id = id;
            db::sentence_insert_card(db(), c);
        }
        // The tags are set by SQL after the insert, since a test may need text that no list of
        // tags would produce, such as "not json".
        column(kind, id, "tags", tags);
    }
    static std::string table(const std::string &kind) {
        return kind == "vocab" ? "vocab_cards" : "sentence_cards";
    }
    void column(const std::string &kind, const std::string &id, const std::string &col,
                const std::string &value) {
        // SQL parameters can stand for values but not for names, so the table and column are
        // joined into the text and the value and id are bound.
        db().locked_conn()->execute(
            "UPDATE " + table(kind) + " SET " + col + " = ?1 WHERE card_id = ?2", value, id);
    }
    std::optional<std::string> read(const std::string &kind, const std::string &id,
                                    const std::string &col) {
        // The cast lets number columns be read the same way as text, and NULL stays NULL, which
        // arrives as nullopt. The star takes the row found, so the card must exist.
        return *db().locked_conn()->query_optional_text(
            "SELECT CAST(" + col + " AS TEXT) FROM " + table(kind) + " WHERE card_id = ?1", id);
    }
    std::string tags(const std::string &kind, const std::string &id) {
        // Shows a missing value as the word NULL, so that it differs from an empty list in a
        // comparison.
        return read(kind, id, "tags").value_or("NULL");
    }

    std::int64_t video_ = 0;
    std::int64_t next_cue_ = 1;
};

TEST_F(CardOrganize, TagEditsOfBothKinds) {
    struct Case {
        const char *stored;
        const char *op; // "add", "remove", "rename", "delete"
        const char *a;
        const char *b;
        const char *expected;
    };
    // Tags are compared with their case: "verb" is added next to "Verb". Removing drops all
    // copies. Renaming b to c in a, b, a, c gives a, c, a, c, and then the repeats go, leaving a,
    // c. A card that has nothing to change keeps its text to the byte, which the blank in ["a",
    // "a"] makes visible. Text that is not JSON counts as an empty list when a tag is added and is
    // left alone when one is removed.
    const Case cases[] = {
        {"[]", "add", "  verb ", "", R"(["verb"])"},
        {R"(["Verb"])", "add", "verb", "", R"(["Verb","verb"])"},
        {R"(["x","y","x"])", "remove", "x", "", R"(["y"])"},
        {"not json", "add", "x", "", R"(["x"])"},
        {"not json", "remove", "x", "", "not json"},
        {R"(["a","b","a","c"])", "rename", "b", "c", R"(["a","c"])"},
        {R"(["a", "a"])", "rename", "b", "c", R"(["a", "a"])"},
        {R"(["a", "a"])", "rename", "a", " a ", R"(["a", "a"])"},
        {R"(["","k",""])", "delete", "", "", R"(["k"])"},
        {R"(["go","Go","x"])", "delete", "Go", "", R"(["go","x"])"},
    };
    for (const std::string kind : {"vocab", "sentence"}) {
        for (const auto &c : cases) {
            SCOPED_TRACE(kind + " " + c.op + " " + c.stored);
            // Reads the cue number before card() raises it, so the id is new for each case.
            const std::string id = kind + "_" + std::to_string(next_cue_);
            card(kind, id, c.stored);
            const std::string op = c.op;
            // Adding and removing act on the ids given, while rename and delete take no ids and
            // reach the whole table. That is why the table is emptied after each case.
            if (op == "add" || op == "remove")
                ok(kind + "_set_cards_tag",
                   {{"cardIds", {id}}, {"tag", c.a}, {"add", op == "add"}});
            else if (op == "rename")
                ok(kind + "_tag_rename", {{"old", c.a}, {"new", c.b}});
            else
                ok(kind + "_tag_delete", {{"tag", c.a}});
            EXPECT_EQ(tags(kind, id), c.expected);
            // Each case stands alone.
            db().locked_conn()->execute("DELETE FROM " + table(kind));
        }
    }
}

TEST_F(CardOrganize, TagCountsAndRenameChecks) {
    card("sentence", "s1", R"(["old"])");
    card("sentence", "s2", R"(["new"])");
    // An existing tag leaves the card unwritten and uncounted; an id twice is counted twice.
    EXPECT_EQ(
        ok("sentence_set_cards_tag", {{"cardIds", {"s2", "nope"}}, {"tag", "new"}, {"add", true}}),
        0);
    EXPECT_EQ(
        ok("sentence_set_cards_tag", {{"cardIds", {"s1", "s1"}}, {"tag", "new"}, {"add", true}}),
        2);
    // The id given twice was counted twice, yet the tag is stored once.
    EXPECT_EQ(tags("sentence", "s1"), R"(["old","new"])");
    EXPECT_EQ(
        ok("sentence_set_cards_tag", {{"cardIds", json::array()}, {"tag", "z"}, {"add", true}}), 0);
    // For adding, a blank tag is no error: nothing is written and the count is 0. The rename below
    // refuses one.
    EXPECT_EQ(ok("sentence_set_cards_tag", {{"cardIds", {"s1"}}, {"tag", "   "}, {"add", true}}),
              0);
    // The vocab command gives null where the sentence command gives a count, and an unknown id is
    // accepted.
    EXPECT_TRUE(
        ok("vocab_set_cards_tag", {{"cardIds", {"x"}}, {"tag", "t"}, {"add", true}}).is_null());

    // Card s1 carries the tag "old", so a rename that accepted the blank name would change it, and
    // the check after the loop would notice.
    for (const std::string cmd : {"vocab_tag_rename", "sentence_tag_rename"}) {
        auto o = call(cmd, json{{"old", "old"}, {"new", "  \t"}});
        EXPECT_FALSE(o.ok);
        EXPECT_EQ(o.value, "empty tag name");
    }
    EXPECT_EQ(tags("sentence", "s1"), R"(["old","new"])");

    // The single-card edit stores the list exactly as received.
    card("vocab", "v1");
    // Here nothing is trimmed, merged or dropped, in contrast to adding a tag in bulk.
    ok("vocab_card_set_organization",
       {{"cardId", "v1"}, {"deckId", "d1"}, {"tags", {" a", "a", ""}}});
    EXPECT_EQ(tags("vocab", "v1"), R"([" a","a",""])");
    EXPECT_EQ(read("vocab", "v1", "deck_id"), "d1");
}

TEST_F(CardOrganize, BulkWritesAreAllOrNothing) {
    // The column is the one the command writes; it tells the trigger what to watch and the test
    // what to read.
    struct Case {
        const char *command;
        json args;
        const char *column;
    };
    const Case cases[] = {
        {"vocab_set_cards_deck", {{"deckId", "d9"}}, "deck_id"},
        {"sentence_set_cards_deck", {{"deckId", "d9"}}, "deck_id"},
        {"vocab_set_cards_suspended", {{"suspended", true}}, "suspended_at"},
        {"sentence_set_cards_suspended", {{"suspended", true}}, "suspended_at"},
        {"vocab_set_cards_type", {{"cardTypeId", "typein"}}, "card_type_id"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.command);
        const std::string kind = std::string(c.command).starts_with("vocab") ? "vocab" : "sentence";
        card(kind, "first");
        card(kind, "second");
        // The trigger refuses the second card alone, so the first one has been accepted when the
        // error comes. In SQLite, ABORT undoes just the statement that failed. With one UPDATE per
        // card, the first card would therefore keep its new value unless a transaction around both
        // is rolled back.
        db().locked_conn()->execute_batch(
            "CREATE TRIGGER refuse BEFORE UPDATE OF " + std::string(c.column) + " ON " +
            table(kind) +
            " WHEN NEW.card_id = 'second' BEGIN SELECT RAISE(ABORT, 'write refused'); END;");
        auto args = c.args;
        args["cardIds"] = {"first", "second"};
        auto o = call(c.command, args);
        EXPECT_FALSE(o.ok);
        EXPECT_EQ(o.value, "write refused");
        // A new card has NULL in this column, so nullopt means that the first write was undone.
        EXPECT_EQ(read(kind, "first", c.column), std::nullopt);

        // An empty list touches nothing, so the trigger never fires.
        db().locked_conn()->execute_batch(
            "DROP TRIGGER refuse; CREATE TRIGGER refuse BEFORE UPDATE ON " + table(kind) +
            " BEGIN SELECT RAISE(ABORT, 'touched'); END;");
        args["cardIds"] = json::array();
        EXPECT_TRUE(call(c.command, args).ok);
        // Drops the trigger as well as the cards, because the next case may use the same table and
        // creates a trigger of the same name.
        db().locked_conn()->execute_batch("DROP TRIGGER refuse; DELETE FROM " + table(kind));
    }
}

TEST_F(CardOrganize, DecksAndSuspensionWrite) {
    card("vocab", "v1");
    card("sentence", "s1");
    // The unknown id comes first, so the test fails if the command stops there. The deck does not
    // exist either: its id is stored without a check.
    ok("vocab_set_cards_deck", {{"cardIds", {"ghost", "v1"}}, {"deckId", "no-such-deck"}});
    EXPECT_EQ(read("vocab", "v1", "deck_id"), "no-such-deck");
    ok("vocab_set_cards_deck", {{"cardIds", {"v1"}}, {"deckId", nullptr}});
    EXPECT_EQ(read("vocab", "v1", "deck_id"), std::nullopt);

    // An old timestamp is planted first. Suspending a card that is already suspended writes the
    // current time over it, and lifting the suspension sets NULL.
    column("sentence", "s1", "suspended_at", "5");
    ok("sentence_set_cards_suspended", {{"cardIds", {"s1", "ghost"}}, {"suspended", true}});
    const auto first = std::stoll(*read("sentence", "s1", "suspended_at"));
    EXPECT_GT(first, 5);
    ok("sentence_set_cards_suspended", {{"cardIds", {"s1"}}, {"suspended", false}});
    EXPECT_EQ(read("sentence", "s1", "suspended_at"), std::nullopt);
}

TEST_F(CardOrganize, CardTypes) {
    EXPECT_EQ(ok("card_type_list"),
              json::parse(R"([{"id":"classic","name":"Classic","builtin":true},
                              {"id":"typein","name":"Type-in","builtin":true}])"));
    card("vocab", "v1");
    card("vocab", "v2");
    ok("vocab_set_cards_type", {{"cardIds", {"v1", "ghost", "v2"}}, {"cardTypeId", "typein"}});
    EXPECT_EQ(read("vocab", "v2", "card_type_id"), "typein");
    // The classic type is stored as NULL, so choosing it by name and sending null leave the same
    // row behind.
    ok("vocab_set_cards_type", {{"cardIds", {"v1"}}, {"cardTypeId", "classic"}});
    EXPECT_EQ(read("vocab", "v1", "card_type_id"), std::nullopt);
    ok("vocab_set_cards_type", {{"cardIds", {"v2"}}, {"cardTypeId", nullptr}});
    EXPECT_EQ(read("vocab", "v2", "card_type_id"), std::nullopt);

    // Ids are matched with their case, and an empty string is an unknown type, not another way to
    // send null.
    for (const char *bad : {"Classic", ""}) {
        auto o = call("vocab_set_cards_type", json{{"cardIds", {"v1"}}, {"cardTypeId", bad}});
        EXPECT_FALSE(o.ok);
        EXPECT_EQ(o.value, std::string("unknown card type: ") + bad);
    }
    // With no cards given, the command succeeds even for a type that does not exist.
    EXPECT_TRUE(
        ok("vocab_set_cards_type", {{"cardIds", json::array()}, {"cardTypeId", "nope"}}).is_null());
}

} // namespace
} // namespace lumora::commands
