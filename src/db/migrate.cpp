/*
 * Takes a copy of a SQLite database file, keeps a limited number of such copies and puts one back.
 * A snapshot goes through the backup API into a temporary sibling, which is flushed and then
 * committed under a name holding the schema version and the time; pruning follows only once the
 * new copy is in place. Pruning trusts the time in the name, not the file's own dates, so the name
 * format and its parser must change together.
 */
#include "db/migrate.hpp"

#include <algorithm>
#include <chrono>
#include <fstream>
#include <limits>
#include <system_error>
#include <vector>

#include <sqlite3.h>

#include <fmt/format.h>

#include "base/atomic_file.hpp"
#include "base/utf8.hpp"
#include "db/database.hpp"

namespace lumora::db::migrate {
namespace fs = std::filesystem;

namespace {

// Writes the whole database through SQLite's online backup, which reads one consistent state even
// if a log could not be folded in, into `dest` (a new file).
void backup_to(Connection &src, const fs::path &dest) {
    std::error_code ec;
    fs::remove(dest, ec);
    Connection out(dest.string(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    // On failure SQLite leaves the error code on the destination connection, which is why it is
    // read from `out` and not from `src`.
    sqlite3_backup *b = sqlite3_backup_init(out.handle(), "main", src.handle(), "main");
    if (!b)
        out.fail(sqlite3_errcode(out.handle()));
    // A page count of -1 copies all pages in a single step. A complete copy answers SQLITE_DONE;
    // SQLITE_OK would mean that pages remain, so it counts as a failure here.
    int rc = sqlite3_backup_step(b, -1);
    // Finished before the result is checked, so the backup handle is released on both paths and
    // `out` can be closed.
    sqlite3_backup_finish(b);
    if (rc != SQLITE_DONE)
        out.fail(rc);
    out.close();
}

} // namespace

std::int32_t read_user_version(Connection &conn) {
    // SQLite keeps this value as a signed 32-bit number, so the narrowing loses nothing.
    return static_cast<std::int32_t>(conn.query_int("PRAGMA user_version"));
}

fs::path snapshot_db(const std::string &db_path) {
    std::optional<Connection> conn;
    try {
        conn.emplace(db_path);
    } catch (const std::exception &e) {
        throw Error::with_context(fmt::format("open {} for backup", db_path), e);
    }
    try {
        // A failed checkpoint is ignored: the backup reads through the connection and so still
        // sees pages that are only in the log.
        conn->execute_batch("PRAGMA wal_checkpoint(TRUNCATE);");
    } catch (const std::exception &) {
    }
    // Stays 0 when the version cannot be read; it only labels the copy.
    std::int32_t version = 0;
    try {
        version = read_user_version(*conn);
    } catch (const std::exception &) {
    }
    // The clock is held at 0 or above because the parser cuts at the last dash: a stamp of -5
    // would be read back as 5.
    auto copy = fs::path(fmt::format("{}.premigrate-v{}-{}.bak", db_path, version,
                                     std::max<std::int64_t>(0, chrono_now_ms())));
    // A leftover ".partial" file does not end in ".bak", so pruning never counts it as a copy.
    atomic_file::TempSibling tmp(copy.string() + ".partial", copy);
    try {
        backup_to(*conn, tmp.path());
        // Flushed first, so that the rename never exposes an empty file after a crash.
        tmp.sync();
        tmp.commit();
    } catch (const std::exception &e) {
        throw Error::with_context(fmt::format("snapshot copy of {}", db_path), e);
    }
    conn.reset();
    prune_backups(db_path);
    return copy;
}

unsigned __int128 snapshot_timestamp(const fs::path &copy) {
    constexpr auto kMax = std::numeric_limits<unsigned __int128>::max();
    std::string name = copy.filename().string();
    if (name.empty() || !utf8::is_valid(name))
        return kMax;
    constexpr std::string_view kExt = ".bak";
    if (name.size() < kExt.size() || name.compare(name.size() - kExt.size(), kExt.size(), kExt))
        return kMax;
    name.resize(name.size() - kExt.size());
    // The last dash is the right one even for a negative version: "a.db.premigrate-v-1-1700.bak"
    // gives 1700.
    auto dash = name.rfind('-');
    if (dash == std::string::npos)
        return kMax;
    std::string_view digits = std::string_view(name).substr(dash + 1);
    if (!digits.empty() && digits.front() == '+')
        digits.remove_prefix(1);
    if (digits.empty())
        return kMax;
    unsigned __int128 v = 0;
    for (char c : digits) {
        if (c < '0' || c > '9')
            return kMax;
        unsigned d = static_cast<unsigned>(c - '0');
        // Tests before multiplying: v * 10 + d fits exactly when v is at most (kMax - d) / 10, so
        // the sum never wraps to a small, old-looking stamp.
        if (v > (kMax - d) / 10)
            return kMax;
        v = v * 10 + d;
    }
    return v;
}

void prune_backups(const std::string &db_path) {
    fs::path p(db_path);
    fs::path dir = p.parent_path();
    // A bare file name has no parent path, and its copies lie in the working directory.
    if (dir.empty())
        dir = ".";
    std::string file = p.filename().string();
    if (file.empty() || !utf8::is_valid(file))
        return;
    const std::string prefix = file + ".premigrate-";

    std::vector<fs::path> copies;
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec)
        return;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec)
            break;
        std::string name = it->path().filename().string();
        if (!utf8::is_valid(name))
            continue;
        // Leaves room for the prefix and ".bak" without overlap, and keeps the size() - 4 below
        // from wrapping.
        if (name.size() < prefix.size() + 4)
            continue;
        if (name.compare(0, prefix.size(), prefix) != 0)
            continue;
        if (name.compare(name.size() - 4, 4, ".bak") != 0)
            continue;
        copies.push_back(it->path());
    }
    std::stable_sort(copies.begin(), copies.end(), [](const fs::path &a, const fs::path &b) {
        return snapshot_timestamp(a) < snapshot_timestamp(b);
    });
    std::size_t remaining = copies.size();
    // Deletes from the oldest end: with five copies, indexes 0 and 1 go and three remain.
    for (std::size_t i = 0; remaining > kKeptCopies; ++i, --remaining) {
        std::error_code rm;
        fs::remove(copies[i], rm); // a failed deletion still counts as removed
    }
}

void restore_db(const std::string &db_path, const fs::path &copy) {
    std::error_code ec;
    // The log belongs to the file being replaced; left in place, SQLite could replay its pages
    // over the restored copy. No connection to the database may be open during this call.
    fs::remove(db_path + "-wal", ec);
    fs::remove(db_path + "-shm", ec);
    atomic_file::TempSibling tmp(db_path + ".restoring", db_path);
    try {
        fs::copy_file(copy, tmp.path(), fs::copy_options::overwrite_existing);
        tmp.sync();
        tmp.commit();
    } catch (const std::exception &e) {
        throw Error::with_context("restore copy failed", e);
    }
}

} // namespace lumora::db::migrate
