/*
 * Stores mistake records with their embeddings in one SQLite file inside a given folder, and reads
 * them back by speaker or as a set of ids. Writing creates the folder, file and table on demand
 * and appends the batch in one transaction; reading opens the file read-only and answers empty
 * when the file or table is absent. The embedding width, kept in the file's user version, ties the
 * batches together: each later one must match the first. Vectors are stored as raw float bytes,
 * which blob_of writes and floats_of restores.
 */
#include "vector_db/record_store.hpp"

#include <cstring>
#include <system_error>

#include <fmt/format.h>
#include <sqlite3.h>

#include "base/error.hpp"
#include "db/sqlite.hpp"

namespace lumora::mistakes_search {

namespace fs = std::filesystem;

namespace {

// Nothing makes id unique, so writing the same id twice stores two rows; get_indexed_ids lets a
// caller find out beforehand which ids are present. The index serves the speaker filter in
// load_for_speaker.
constexpr const char *kCreateTable = "CREATE TABLE mistakes (\n"
                                     "    id TEXT NOT NULL,\n"
                                     "    speaker_id TEXT NOT NULL,\n"
                                     "    category TEXT NOT NULL,\n"
                                     "    text TEXT NOT NULL,\n"
                                     "    video_id INTEGER NOT NULL,\n"
                                     "    created_at INTEGER NOT NULL,\n"
                                     "    embedding BLOB NOT NULL\n"
                                     ");\n"
                                     "CREATE INDEX mistakes_speaker ON mistakes(speaker_id);\n";

fs::path store_file(const fs::path &folder) { return folder / kStoreFileName; }

// The file can exist without the table, because write_records opens it before the transaction that
// creates the table.
bool has_table(db::Connection &c) {
    auto st = c.prepare("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'mistakes'");
    return st.step();
}

// The store opened for reading, or none when its file does not exist: reads never create one.
std::optional<db::Connection> open_for_reading(const fs::path &folder) {
    // With an error code the check does not throw on a file system error; a path that cannot be
    // examined counts as no store.
    std::error_code ec;
    if (!fs::is_regular_file(store_file(folder), ec))
        return std::nullopt;
    db::Connection c(store_file(folder).string(), SQLITE_OPEN_READONLY | SQLITE_OPEN_URI);
    // Waits up to five seconds for another connection's lock before failing as busy.
    c.execute_batch("PRAGMA busy_timeout=5000;");
    if (!has_table(c))
        return std::nullopt;
    return c;
}

// Copies the bytes because a byte buffer need not be aligned for float. Twelve bytes give three
// floats; the division drops any remainder, so callers check the length first. The empty case
// skips memcpy, whose pointers must not be null even for zero bytes.
std::vector<float> floats_of(const std::vector<std::uint8_t> &bytes) {
    std::vector<float> out(bytes.size() / sizeof(float));
    if (!out.empty())
        std::memcpy(out.data(), bytes.data(), out.size() * sizeof(float));
    return out;
}

// The length is in bytes, so three floats make twelve. The bytes keep the machine's own float
// layout, so a reader needs the same one.
db::Blob blob_of(const std::vector<float> &v) {
    return {{reinterpret_cast<const std::uint8_t *>(v.data()), v.size() * sizeof(float)}};
}

} // namespace

void write_records(const fs::path &folder, const std::vector<MistakeRecord> &records) {
    // An empty batch creates neither folder nor file, and front() below needs at least one record.
    if (records.empty())
        return;
    // The whole list is checked before the store is touched, so a bad record writes nothing.
    const std::size_t width = records.front().embedding.size();
    if (width == 0)
        throw Error("Failed to build RecordBatch for mistakes",
                    {"an embedding of width 0 cannot be stored"});
    for (const auto &r : records)
        if (r.embedding.size() != width)
            throw Error(
                fmt::format("embeddings of unequal width: {} and {}", width, r.embedding.size()));

    // Declared outside the try block because the transaction and the statements after it still
    // need the connection.
    db::Connection c;
    try {
        fs::create_directories(folder);
        c = db::Connection(store_file(folder).string());
        c.execute_batch("PRAGMA busy_timeout=5000;");
    } catch (const std::exception &e) {
        throw Error::with_context(
            fmt::format("Cannot open the vector store at {}", folder.string()), e);
    }
    // Covers the table, its width and the rows together. SQLite keeps the user version in the
    // database file and changes it transactionally, so a new table is never committed without its
    // width.
    db::Transaction tx(c);
    // The table's width is kept in the file's user version, fixed when the table is made.
    if (!has_table(c)) {
        try {
            c.execute_batch(kCreateTable);
            c.execute_batch(fmt::format("PRAGMA user_version = {};", width));
        } catch (const std::exception &e) {
            throw Error::with_context("Cannot create mistakes table", e);
        }
    } else {
        // A table made with width 384 refuses a batch of width 768 here, before any insert.
        const std::int64_t table_width = c.query_int("PRAGMA user_version");
        if (table_width != static_cast<std::int64_t>(width))
            throw Error(fmt::format("embedding width {} does not match the mistakes table's {}",
                                    width, table_width));
    }
    try {
        auto st = c.prepare("INSERT INTO mistakes (id, speaker_id, category, text, video_id, "
                            "created_at, embedding) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)");
        for (const auto &r : records) {
            st.reset();
            st.bind_all(r.id, r.speaker_id, r.category, r.text, r.video_id, r.created_at,
                        blob_of(r.embedding));
            st.run();
        }
        // Inside the try block so that a failed commit is reported with the same context as a
        // failed insert.
        tx.commit();
    } catch (const std::exception &e) {
        throw Error::with_context("Failed to add records to the vector store table \"mistakes\"",
                                  e);
    }
}

std::unordered_set<std::string> get_indexed_ids(const fs::path &folder) {
    std::unordered_set<std::string> ids;
    auto c = open_for_reading(folder);
    if (!c)
        return ids;
    auto st = c->prepare("SELECT id FROM mistakes");
    while (st.step())
        ids.insert(st.get_text(0));
    return ids;
}

std::vector<MistakeRow> load_for_speaker(const fs::path &folder, const std::string &speaker_id) {
    std::vector<MistakeRow> rows;
    auto c = open_for_reading(folder);
    if (!c)
        return rows;
    // Sorting by rowid returns the rows in the order they were added.
    auto st = c->prepare(
        "SELECT category, text, embedding FROM mistakes WHERE speaker_id = ?1 ORDER BY rowid");
    st.bind(1, speaker_id);
    while (st.step()) {
        // The blob is read first so that a bad row is skipped before its texts are fetched. Ten
        // bytes are left out, twelve give three floats, and an empty blob passes as an empty
        // vector.
        const auto bytes = st.get_blob(2);
        // A value that is not a whole number of floats is not a vector: the row is left out.
        if (bytes.size() % sizeof(float) != 0)
            continue;
        rows.push_back({st.get_text(0), st.get_text(1), floats_of(bytes)});
    }
    return rows;
}

} // namespace lumora::mistakes_search
