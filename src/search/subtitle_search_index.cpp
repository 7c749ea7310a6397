#include "search/subtitle_search_index.hpp"

#include <string>
#include <utility>

#include <fmt/format.h>

namespace lumora::db {

namespace {

// One index per column, so a query on one column never walks the postings of another (a word
// common in the lines would otherwise make every note search read them all). Each index changes
// only when its own column (or the id) does.
std::string create_script() {
    std::string s;
    for (const auto &[table, column] : {std::pair{"subtitles_fts_text", "text"},
                                        std::pair{"subtitles_fts_secondary", "text_secondary"},
                                        std::pair{"subtitles_fts_note", "note"}}) {
        s += fmt::format(
            "CREATE VIRTUAL TABLE {0} USING fts5({1}, content='subtitles', content_rowid='id', "
            "tokenize='trigram');\n"
            "CREATE TRIGGER {0}_ai AFTER INSERT ON subtitles BEGIN\n"
            "  INSERT INTO {0}(rowid, {1}) VALUES (new.id, new.{1});\n"
            "END;\n"
            "CREATE TRIGGER {0}_ad AFTER DELETE ON subtitles BEGIN\n"
            "  INSERT INTO {0}({0}, rowid, {1}) VALUES ('delete', old.id, old.{1});\n"
            "END;\n"
            "CREATE TRIGGER {0}_au AFTER UPDATE OF id, {1} ON subtitles BEGIN\n"
            "  INSERT INTO {0}({0}, rowid, {1}) VALUES ('delete', old.id, old.{1});\n"
            "  INSERT INTO {0}(rowid, {1}) VALUES (new.id, new.{1});\n"
            "END;\n"
            "INSERT INTO {0}({0}) VALUES ('rebuild');\n",
            table, column);
    }
    return s;
}

bool exists(Connection &conn) {
    return conn
        .query_optional_text("SELECT name FROM sqlite_master WHERE type = 'table' AND name = ?1",
                             kSubtitleSearchTable)
        .has_value();
}

} // namespace

void ensure_subtitle_search_index(const Database &db) {
    auto conn = db.locked_conn();
    if (exists(*conn))
        return;
    Transaction tx(*conn);
    // Another process may have made it while this one waited for the write lock.
    if (exists(*conn))
        return;
    conn->execute_batch(create_script());
    tx.commit();
}

bool subtitle_search_index_ready(Connection &conn) { return exists(conn); }

void drop_subtitle_search_index(const Database &db) {
    auto conn = db.locked_conn();
    for (const char *table :
         {"subtitles_fts_text", "subtitles_fts_secondary", "subtitles_fts_note"})
        conn->execute_batch(fmt::format("DROP TRIGGER IF EXISTS {0}_ai;\n"
                                        "DROP TRIGGER IF EXISTS {0}_ad;\n"
                                        "DROP TRIGGER IF EXISTS {0}_au;\n"
                                        "DROP TABLE IF EXISTS {0};\n",
                                        table));
}

} // namespace lumora::db
