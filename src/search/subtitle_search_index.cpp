#include "search/subtitle_search_index.hpp"

#include <array>
#include <string>
#include <utility>

#include <fmt/format.h>

namespace lumora::db {

namespace {

// One index per column, so a query on one column never walks the postings of another (a word
// common in the lines would otherwise make every note search read them all).
constexpr std::array<std::pair<const char *, const char *>, 3> kIndexes{{
    {"subtitles_fts_text", "text"},
    {"subtitles_fts_secondary", "text_secondary"},
    {"subtitles_fts_note", "note"},
}};

// The cues written since the index was last brought up to date, one row per cue id. `indexed`
// says whether the index holds that id, and then with which texts (an external-content index can
// only forget a line given the texts it was fed). The first write of a cue since the catch-up
// decides the row and later ones are ignored, so the row always describes what the index holds.
constexpr const char *kPendingTable = "subtitles_fts_pending";

std::string pending_script() {
    return fmt::format(
        "CREATE TABLE IF NOT EXISTS {0} (id INTEGER PRIMARY KEY, indexed INTEGER NOT NULL, "
        "text TEXT, text_secondary TEXT, note TEXT);\n"
        "CREATE TRIGGER {0}_ai AFTER INSERT ON subtitles BEGIN\n"
        "  INSERT OR IGNORE INTO {0}(id, indexed) VALUES (new.id, 0);\n"
        "END;\n"
        "CREATE TRIGGER {0}_ad AFTER DELETE ON subtitles BEGIN\n"
        "  INSERT OR IGNORE INTO {0} VALUES (old.id, 1, old.text, old.text_secondary, old.note);\n"
        "END;\n"
        "CREATE TRIGGER {0}_au AFTER UPDATE OF id, text, text_secondary, note ON subtitles BEGIN\n"
        "  INSERT OR IGNORE INTO {0} VALUES (old.id, 1, old.text, old.text_secondary, old.note);\n"
        "  INSERT OR IGNORE INTO {0}(id, indexed) VALUES (new.id, 0);\n"
        "END;\n",
        kPendingTable);
}

std::string index_script() {
    std::string s;
    for (const auto &[table, column] : kIndexes)
        s += fmt::format(
            "CREATE VIRTUAL TABLE {0} USING fts5({1}, content='subtitles', content_rowid='id', "
            "tokenize='trigram');\n"
            "INSERT INTO {0}({0}) VALUES ('rebuild');\n",
            table, column);
    return s;
}

std::string drop_script() {
    std::string s;
    // The per-row triggers of databases written before the pending table.
    for (const auto &[table, column] : kIndexes)
        s += fmt::format("DROP TRIGGER IF EXISTS {0}_ai;\n"
                         "DROP TRIGGER IF EXISTS {0}_ad;\n"
                         "DROP TRIGGER IF EXISTS {0}_au;\n",
                         table);
    s += fmt::format("DROP TRIGGER IF EXISTS {0}_ai;\n"
                     "DROP TRIGGER IF EXISTS {0}_ad;\n"
                     "DROP TRIGGER IF EXISTS {0}_au;\n",
                     kPendingTable);
    return s;
}

bool has_table(Connection &conn, const char *name) {
    return conn
        .query_optional_text("SELECT name FROM sqlite_master WHERE type = 'table' AND name = ?1",
                             name)
        .has_value();
}

bool exists(Connection &conn) { return has_table(conn, kSubtitleSearchTable); }

bool has_pending(Connection &conn) {
    return conn.query_int(fmt::format("SELECT EXISTS (SELECT 1 FROM {})", kPendingTable)) != 0;
}

// Brings the index up to date with the pending rows, inside the caller's transaction.
void catch_up_on(Connection &conn) {
    for (const auto &[table, column] : kIndexes) {
        conn.execute_batch(fmt::format("INSERT INTO {0}({0}, rowid, {1}) SELECT 'delete', id, {1} "
                                       "FROM {2} WHERE indexed = 1",
                                       table, column, kPendingTable));
        conn.execute_batch(fmt::format("INSERT INTO {0}(rowid, {1}) SELECT s.id, s.{1} FROM {2} p "
                                       "JOIN subtitles s ON s.id = p.id",
                                       table, column, kPendingTable));
    }
    conn.execute_batch(fmt::format("DELETE FROM {}", kPendingTable));
}

} // namespace

void ensure_subtitle_search_index(const Database &db) {
    auto conn = db.locked_conn();
    if (exists(*conn) && has_table(*conn, kPendingTable)) {
        catch_up_subtitle_search_index(*conn);
        return;
    }
    Transaction tx(*conn);
    // Another process may have made it while this one waited for the write lock.
    if (exists(*conn) && has_table(*conn, kPendingTable))
        return;
    // An index kept in step by per-row triggers is complete: only the way it is kept changes.
    const bool complete = exists(*conn);
    conn->execute_batch(drop_script());
    conn->execute_batch(pending_script());
    if (!complete) {
        conn->execute_batch(index_script());
        // A rebuild reads the table as it is now.
        conn->execute_batch(fmt::format("DELETE FROM {}", kPendingTable));
    }
    tx.commit();
}

bool subtitle_search_index_ready(Connection &conn) { return exists(conn); }

void catch_up_subtitle_search_index(Connection &conn) {
    // Most searches find nothing pending, and then take no write lock.
    if (!has_table(conn, kPendingTable) || !has_pending(conn))
        return;
    Transaction tx(conn);
    catch_up_on(conn);
    tx.commit();
}

void drop_subtitle_search_index(const Database &db) {
    auto conn = db.locked_conn();
    conn->execute_batch(drop_script());
    for (const auto &[table, column] : kIndexes)
        conn->execute_batch(fmt::format("DROP TABLE IF EXISTS {};\n", table));
    conn->execute_batch(fmt::format("DROP TABLE IF EXISTS {};\n", kPendingTable));
}

} // namespace lumora::db
