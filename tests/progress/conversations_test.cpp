/*
 * Runs the conversation store against an SQLite database and checks both what its functions return
 * and what the tables and the full-text index hold afterwards. Tests write through save and read
 * back through the paged list, the message list or search, while raw SQL on the fixture's
 * connection supplies counts and an audit trail. The last test leaves this single-threaded pattern
 * and sets a long delete against a writer on a second handle.
 */
#include "progress/conversations.hpp"

#include <sqlite3.h>

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "db/sqlite.hpp"
#include "support/database_fixture.hpp"
#include "support/test_support.hpp"

namespace lumora::db {
namespace {

using conversations::ChatMessage;
using conversations::ConvoCursor;
using conversations::ConvoListRow;

ChatMessage msg(std::string id, std::string content, std::int64_t ts,
                std::optional<std::string> marker = std::nullopt) {
    return {std::move(id), "user", std::move(content), ts, std::move(marker), std::nullopt};
}

class ConversationsTest : public test::DatabaseTest {
  protected:
    ConversationsTest() : DatabaseTest("lumora-convo") {}
    // The list is the conversation's full new state, not an addition: a message left out of a
    // later save is deleted, as the erase of m1 further down shows.
    void save(const std::string &id, std::int64_t created, std::int64_t updated,
              const std::vector<ChatMessage> &messages, bool pinned = false,
              const std::string &title = "chat") {
        upsert_conversation(*db_, id, title, created, updated, pinned, std::nullopt, messages);
    }
    std::int64_t count(const std::string &q) { return db_->locked_conn()->query_int(q); }
    void sql(const std::string &text) { db_->locked_conn()->execute_batch(text); }
    std::vector<std::string> ids(const std::vector<ConvoListRow> &rows) {
        std::vector<std::string> out;
        for (const auto &r : rows)
            out.push_back(r.id);
        return out;
    }
    std::vector<std::string> search(std::string_view q, std::int64_t limit = -1) {
        return ids(search_conversations(*db_, q, limit));
    }
    // Rows of the full-text index.
    std::int64_t index_rows() { return count("SELECT COUNT(*) FROM fts_chat_messages"); }
};

TEST_F(ConversationsTest, SaveKeepsCreatedAtAndWritesOnlyWhatChanged) {
    save("c1", 10, 20, {msg("m1", "hello there", 1), msg("m2", "second line", 2)});
    // This save passes 99 as the creation time, yet the row keeps 10; title, update time and pin
    // do change.
    save("c1", 99, 30, {msg("m1", "hello there", 1), msg("m2", "second line", 2)}, true, "new");
    auto rows = list_conversations_page(*db_, std::nullopt, 10);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0],
              (ConvoListRow{"c1", "new", 10, 30, true, std::nullopt, 2, "user", "second line"}));
}

TEST_F(ConversationsTest, EachSaveWritesOnlyTheMessagesThatChangedAndTheIndexFollows) {
    // Row triggers log what SQLite really does to chat_messages, so a save that rewrote unchanged
    // rows would show up even though the stored result is the same.
    sql("CREATE TABLE audit (op TEXT, id TEXT);"
        "CREATE TRIGGER audit_i AFTER INSERT ON chat_messages BEGIN "
        "INSERT INTO audit VALUES ('insert', new.id); END;"
        "CREATE TRIGGER audit_u AFTER UPDATE ON chat_messages BEGIN "
        "INSERT INTO audit VALUES ('update', new.id); END;"
        "CREATE TRIGGER audit_d AFTER DELETE ON chat_messages BEGIN "
        "INSERT INTO audit VALUES ('delete', old.id); END;");
    // Returns the logged operations in order and empties the log, so each check sees just the
    // writes since the previous call.
    auto writes = [&] {
        std::vector<std::string> out;
        auto conn = db_->locked_conn();
        auto st = conn->prepare("SELECT op || ' ' || id FROM audit ORDER BY rowid");
        while (st.step())
            out.push_back(st.get_text(0));
        conn->execute("DELETE FROM audit");
        return out;
    };
    std::vector<ChatMessage> base = {msg("m1", "alpha words", 1), msg("m2", "bravo words", 2),
                                     msg("m3", "charlie words", 3)};
    save("c1", 1, 1, base);
    writes();

    save("c1", 1, 2, base);
    EXPECT_TRUE(writes().empty());

    auto edited = base;
    edited[1].content = "bravo edited";
    save("c1", 1, 3, edited);
    EXPECT_EQ(writes(), std::vector<std::string>{"update m2"});
    EXPECT_EQ(search("bravo edited"), std::vector<std::string>{"c1"});
    EXPECT_TRUE(search("bravo words").empty());

    edited.erase(edited.begin());
    save("c1", 1, 4, edited);
    EXPECT_EQ(writes(), std::vector<std::string>{"delete m1"});
    EXPECT_TRUE(search("alpha").empty());

    edited.push_back(msg("m4", "delta new", 4));
    save("c1", 1, 5, edited);
    EXPECT_EQ(writes(), std::vector<std::string>{"insert m4"});
    EXPECT_EQ(search("delta"), std::vector<std::string>{"c1"});
    EXPECT_EQ(index_rows(), 3);

    // An absent extra equals only an absent one.
    edited[0].extra = "";
    // After the erase, edited[0] is m2; its extra goes from absent to an empty string, and that
    // alone must cause a write.
    save("c1", 1, 6, edited);
    EXPECT_EQ(writes(), std::vector<std::string>{"update m2"});
}

TEST_F(ConversationsTest, MarkedMessagesAreKeptButNotCounted) {
    save("c1", 1, 1, {msg("m1", "first", 1), msg("m2", "second", 2)});
    // Resaving m2 with a marker takes it out of the count and the preview, so the last content
    // falls back to "first", while reading the messages still returns both.
    save("c1", 1, 2, {msg("m1", "first", 1), msg("m2", "second", 2, "summary-marker")});
    auto row = list_conversations_page(*db_, std::nullopt, 10).at(0);
    EXPECT_EQ(row.message_count, 1);
    EXPECT_EQ(row.last_content, "first");
    EXPECT_EQ(get_conversation_messages(*db_, "c1").size(), 2u);

    save("c2", 1, 1, {msg("x", "only marked", 1, "m")});
    auto rows = list_conversations_page(*db_, std::nullopt, 10);
    const auto &c2 = rows[0].id == "c2" ? rows[0] : rows[1];
    EXPECT_EQ(c2.message_count, 0);
    EXPECT_EQ(c2.last_role, std::nullopt);
    EXPECT_EQ(c2.last_content, std::nullopt);
    EXPECT_TRUE(get_conversation_messages(*db_, "nothing").empty());
}

TEST_F(ConversationsTest, PagingWithTiesNeitherRepeatsNorSkips) {
    // The expected order is pinned first, then newest update, then id descending. With two rows a
    // page, the pages are p z, c b and a, so the three-way tie at 5 is cut by a page boundary and
    // the id must settle it.
    save("a", 1, 5, {});
    save("b", 1, 5, {});
    save("c", 1, 5, {});
    save("p", 1, 1, {}, true);
    save("z", 1, 9, {});
    std::vector<std::string> seen;
    std::optional<ConvoCursor> cursor;
    for (int page = 0; page < 10; ++page) {
        auto rows = list_conversations_page(*db_, cursor, 2);
        if (rows.empty())
            break;
        for (const auto &r : rows)
            seen.push_back(r.id);
        // The cursor carries the three sort keys of the last row seen; without the id, the rest of
        // a tie would be skipped or repeated.
        cursor = ConvoCursor{rows.back().pinned, rows.back().updated_at, rows.back().id};
    }
    EXPECT_EQ(seen, (std::vector<std::string>{"p", "z", "c", "b", "a"}));
    EXPECT_EQ(list_conversations_page(*db_, std::nullopt, -1).size(), 5u);
}

TEST_F(ConversationsTest, SearchUsesLikeForShortQueriesAndThePhraseIndexOtherwise) {
    save("like", 1, 1, {msg("m1", "xaby", 1)});
    save("pct", 1, 2, {msg("m2", "costs 5% more", 1)});
    save("five", 1, 3, {msg("m3", "5 apples", 1)});
    save("quote", 1, 4, {msg("m4", "he said \"stop\" twice", 1)});
    save("titled", 1, 5, {}, false, "Trip to Rome");

    // Two characters go the LIKE way and match inside "xaby"; the padded query after it is trimmed
    // first.
    EXPECT_EQ(search("ab"), std::vector<std::string>{"like"});
    EXPECT_EQ(search("  aby  "), std::vector<std::string>{"like"});
    // The percent sign must be matched literally: as a wildcard, "5%" would also find "5 apples".
    EXPECT_EQ(search("5%"), std::vector<std::string>{"pct"});
    EXPECT_EQ(search("said \"stop\""), std::vector<std::string>{"quote"});
    // A query that is FTS5 syntax is only ever a phrase.
    EXPECT_TRUE(search("stop\" OR \"xaby").empty());
    EXPECT_TRUE(search("NEAR(a b)").empty());
    EXPECT_EQ(search("rome"), std::vector<std::string>{"titled"});
    EXPECT_EQ(search("   ").size(), 5u);
    EXPECT_EQ(search("", 2).size(), 2u);
    // The inner quote is doubled and the whole is put in quotes, so the text stays one FTS5
    // string.
    EXPECT_EQ(conversations::fts_phrase("a\"b"), "\"a\"\"b\"");
    EXPECT_EQ(conversations::like_contains_pattern("a\\%_"), "%a\\\\\\%\\_%");
}

TEST_F(ConversationsTest, AFailedSaveStoresNothingAndDeleteRemovesAll) {
    save("c1", 1, 1, {msg("m1", "kept", 1)});
    // The id n1 occurs twice in one save; neither the first n1 nor the c2 row may remain after the
    // failure.
    EXPECT_NE(test::error_of([&] {
                  save("c2", 1, 1, {msg("n1", "one", 1), msg("n1", "again", 2)});
              }),
              "<no error>");
    EXPECT_FALSE(test::error_of([&] { save("c3", 1, 1, {msg("m1", "stolen id", 1)}); }).empty());
    // Just c1 and its message are left, and m1 still has its text, so the save of c3 did not take
    // that id over.
    EXPECT_EQ(count("SELECT COUNT(*) FROM conversations"), 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM chat_messages"), 1);
    EXPECT_EQ(get_conversation_messages(*db_, "c1").at(0).content, "kept");

    delete_conversation(*db_, "nothing");
    delete_conversation(*db_, "c1");
    EXPECT_EQ(count("SELECT COUNT(*) FROM conversations"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM chat_messages"), 0);
    EXPECT_EQ(index_rows(), 0);
}

// Each deleted message takes only its own index rows: a long conversation deleted while another
// handle on the file (as another process) writes leaves that write inside its busy wait. When
// every deleted message scanned the whole index, this delete held the write lock for minutes.
TEST_F(ConversationsTest, DeletingALongConversationLeavesOtherWritersTheirTurn) {
    std::vector<ChatMessage> many;
    for (int i = 0; i < 40000; ++i)
        many.push_back(msg("m" + std::to_string(i), "line number " + std::to_string(i), i));
    save("long", 1, 1, many);
    save("other", 1, 1, {msg("o1", "kept message", 1)});
    const auto beside = Database::open((dir_ / "vuverodiv.db").string());

    std::atomic<bool> deleted = false;
    std::thread deleting([&] {
        delete_conversation(*db_, "long");
        deleted = true;
    });
    // The write is only asked for once the delete holds the write lock.
    Connection probe((dir_ / "vuverodiv.db").string());
    // With no busy wait, BEGIN IMMEDIATE fails at once with SQLITE_BUSY when another connection
    // holds the write lock; when it succeeds, ROLLBACK gives the lock straight back.
    probe.execute_batch("PRAGMA busy_timeout = 0");
    bool delete_holds_lock = false;
    // Stops on deleted as well, so a delete that finishes between two probes ends the loop and
    // fails the lock expectation below instead of spinning.
    while (!delete_holds_lock && !deleted) {
        try {
            probe.execute_batch("BEGIN IMMEDIATE; ROLLBACK;");
        } catch (const SqliteError &e) {
            delete_holds_lock = e.primary_code() == SQLITE_BUSY;
        }
    }
    // The error is kept rather than thrown: leaving the test with the thread unjoined would call
    // std::terminate.
    std::string write_error;
    try {
        upsert_conversation(beside, "new", "chat", 2, 2, false, std::nullopt,
                            {msg("n1", "written meanwhile", 2)});
    } catch (const std::exception &e) {
        write_error = e.what();
    }
    // The counts are valid only once the delete has finished; o1 and n1 are then the two messages
    // left.
    deleting.join();
    EXPECT_TRUE(delete_holds_lock) << "the delete ended before the write was asked for";
    EXPECT_EQ(write_error, "");
    EXPECT_EQ(count("SELECT COUNT(*) FROM chat_messages"), 2);
    EXPECT_EQ(index_rows(), 2);
    EXPECT_EQ(search("kept message"), std::vector<std::string>{"other"});
    EXPECT_EQ(search("written meanwhile"), std::vector<std::string>{"new"});
}

} // namespace
} // namespace lumora::db
