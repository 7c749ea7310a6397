#include "backup/restore.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <mutex>
#include <set>
#include <vector>

#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <fmt/format.h>

#include "backup/archive_reader.hpp"
#include "backup/internal.hpp"
#include "backup/sweep.hpp"
#include "base/atomic_file.hpp"
#include "base/regular_file.hpp"
#include "base/utf8.hpp"
#include "db/database.hpp"
#include "db/migrate.hpp"
#include "db/schema.hpp"
#include "db/schema_migration.hpp"
#include "db/sqlite.hpp"

namespace lumora::backup {

void to_json(nlohmann::ordered_json &j, const RestoreSummary &s) {
    j = nlohmann::ordered_json::object();
    j["entries_restored"] = s.entries_restored;
    j["previous_state_at"] = s.previous_state_at;
    j["requires_restart"] = s.requires_restart;
}
void to_json(nlohmann::json &j, const RestoreSummary &s) {
    nlohmann::ordered_json o;
    to_json(o, s);
    j = nlohmann::json(o);
}

namespace {

// A new folder "{prefix}{T}" in `parent`; a later suffix when one of that name exists, so two
// restores within one second never share (or overwrite) a folder.
fs::path create_fresh_dir(const fs::path &parent, const std::string &prefix, std::uint64_t t,
                          const char *failure) {
    std::error_code ec;
    fs::create_directories(parent, ec);
    if (ec)
        fail(std::string(failure) + ec.message());
    for (int n = 0; n < 1000; ++n) {
        fs::path p = parent / (n == 0 ? fmt::format("{}{}", prefix, t)
                                      : fmt::format("{}{}-{}", prefix, t, n));
        // Private like the data folder: it holds the learner's data, restored or replaced.
        if (::mkdir(p.c_str(), 0700) == 0)
            return p;
        if (errno != EEXIST)
            fail(std::string(failure) + errno_text(errno));
    }
    fail(std::string(failure) + errno_text(EEXIST));
}

// The items a restore puts in place; each takes its live namesakes aside (the database with its
// log, its index of the log and any rollback journal, which would otherwise be applied to the
// restored file).
struct Replaced {
    const char *item;
    std::vector<const char *> live_suffixes;
};
const Replaced kReplaced[] = {
    {kDatabaseName, {"", "-wal", "-shm", "-journal"}},
    {kVoiceProfileName, {""}},
    {kRecordingsName, {""}},
    {kCardMediaName, {""}},
    {kSentenceMinesName, {""}},
    {kSpeakerImagesName, {""}},
};

// Moves the live data that the staged items replace into the snapshot folder and the staged
// items into place. A failing rename undoes every rename made so far, so the data folder is never
// left half-replaced.
void swap_into_place(const fs::path &data_dir, const fs::path &staging, const fs::path &snapshot) {
    std::vector<std::pair<fs::path, fs::path>> done;
    auto move = [&](const fs::path &from, const fs::path &to, const char *what) {
        if (::rename(from.c_str(), to.c_str()) != 0)
            fail(fmt::format("{} {} → {}: {}", what, path_text(from), path_text(to),
                             errno_text(errno)));
        done.emplace_back(from, to);
    };
    try {
        std::vector<const char *> staged;
        for (const auto &r : kReplaced) {
            std::error_code ec;
            if (fs::exists(fs::symlink_status(staging / r.item, ec)))
                staged.push_back(r.item);
        }
        for (const auto &r : kReplaced) {
            if (std::find(staged.begin(), staged.end(), r.item) == staged.end())
                continue;
            for (const char *suffix : r.live_suffixes) {
                const std::string name = std::string(r.item) + suffix;
                std::error_code ec;
                if (fs::exists(data_dir / name, ec)) // a broken link counts as missing
                    move(data_dir / name, snapshot / name, "Snapshot");
            }
        }
        for (const char *name : staged)
            move(staging / name, data_dir / name, "Move");
    } catch (...) {
        for (auto it = done.rbegin(); it != done.rend(); ++it)
            ::rename(it->second.c_str(), it->first.c_str());
        throw;
    }
}

// ---- checks before anything moves ----------------------------------------------------------

enum class Role { Database, VoiceProfile, MediaFile, Skipped };

// An entry's name made plain ("./a/../b" is "b"), in parts.
std::vector<std::string> name_parts(const std::string &name) {
    std::vector<std::string> parts;
    for (const auto &p : fs::path(name).lexically_normal())
        if (!p.empty() && p != ".")
            parts.push_back(p.string());
    return parts;
}

// What the restore does with an entry: the database and the voice profile are single files, the
// recordings and the other media folders folders; anything else is never restored.
Role role_of(const EntryInfo &e) {
    auto parts = name_parts(e.name);
    if (parts.empty())
        return Role::Skipped;
    for (auto [file, role] : {std::pair{kDatabaseName, Role::Database},
                              std::pair{kVoiceProfileName, Role::VoiceProfile}}) {
        if (parts[0] != file)
            continue;
        if (parts.size() > 1 || e.folder)
            fail(fmt::format("Invalid backup: {} in the archive is a folder, not a file", file));
        return role;
    }
    for (const char *folder : kMediaFolderNames) {
        if (parts[0] != folder)
            continue;
        if (parts.size() == 1 && !e.folder)
            fail(fmt::format("Invalid backup: {} in the archive is a file, not a folder", folder));
        return Role::MediaFile;
    }
    return Role::Skipped;
}

// A manifest line "{folder}/ ({N} files)": the folder and N.
std::optional<std::pair<std::string, std::uint64_t>> folder_line(std::string_view line) {
    constexpr std::string_view mid = "/ (", tail = " files)";
    auto at = line.rfind(mid);
    if (at == std::string_view::npos || at == 0 || !line.ends_with(tail) ||
        at + mid.size() + tail.size() > line.size())
        return std::nullopt;
    auto digits = line.substr(at + mid.size(), line.size() - tail.size() - at - mid.size());
    std::uint64_t n = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
    if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size())
        return std::nullopt;
    return std::make_pair(std::string(line.substr(0, at)), n);
}

// Every item the manifest lists must be in the archive: a file by its name, a folder with at
// least as many files as it says.
void check_listed(const Manifest &m, const std::vector<EntryInfo> &entries) {
    for (const auto &line : m.entries) {
        if (auto folder = folder_line(line)) {
            auto want = name_parts(folder->first);
            std::uint64_t have = 0;
            for (const auto &e : entries) {
                auto parts = name_parts(e.name);
                if (!e.folder && parts.size() > want.size() &&
                    std::equal(want.begin(), want.end(), parts.begin()))
                    ++have;
            }
            if (have < folder->second)
                fail(fmt::format("Invalid backup: the manifest lists {}, but the archive holds {} "
                                 "of them",
                                 line, have));
            continue;
        }
        auto want = name_parts(line);
        bool found = std::any_of(entries.begin(), entries.end(), [&](const EntryInfo &e) {
            return !e.folder && !want.empty() && name_parts(e.name) == want;
        });
        if (!found)
            fail(fmt::format(
                "Invalid backup: the manifest lists {}, which the archive does not hold", line));
    }
}

std::string megabytes(std::uint64_t bytes) {
    return fmt::format("{:.1f} MB", static_cast<double>(bytes) / 1e6);
}

// The bytes the restored entries will take, after the limits on sizes.
std::uint64_t checked_size(const std::vector<EntryInfo> &entries, const std::vector<Role> &roles,
                           std::uint64_t archive_bytes) {
    std::uint64_t total = 0;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const auto &e = entries[i];
        if (roles[i] == Role::Skipped || e.folder)
            continue;
        if (!e.size)
            fail(fmt::format("Invalid archive: {} does not declare its size", e.name));
        if (*e.size > kMaxEntryBytes)
            fail(fmt::format("Backup too large: {} declares {} bytes, more than an entry can hold "
                             "({})",
                             e.name, *e.size, kMaxEntryBytes));
        total += *e.size; // no overflow: a million entries of less than 4 GiB each
    }
    if (total > kMaxArchiveBytes)
        fail(fmt::format("Backup too large: {} to restore, more than {}", megabytes(total),
                         megabytes(kMaxArchiveBytes)));
    if (total > kExpansionFloorBytes + archive_bytes * kMaxExpansion)
        fail(fmt::format("Invalid archive: its entries declare {}, far more than an archive of {} "
                         "can hold",
                         megabytes(total), megabytes(archive_bytes)));
    return total;
}

// The checks of the restored database file before it takes the live one's place.
void check_database(const fs::path &file) {
    std::error_code ec;
    if (!fs::is_regular_file(fs::symlink_status(file, ec)))
        fail(fmt::format("Invalid backup: {} in the archive is not a file", kDatabaseName));
    std::string integrity;
    std::int32_t version = 0;
    std::optional<std::string> foreign;
    try {
        db::Connection c(file.string(), SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX);
        auto row = c.query_optional_text("PRAGMA quick_check(1)");
        integrity = row && *row ? **row : std::string();
        version = db::migrate::read_user_version(c);
        if (integrity == "ok" && version >= 1 && version <= db::schema::kSchemaVersion)
            foreign = db::schema_migration::shape_mismatch(c, version);
    } catch (const db::SqliteError &e) {
        fail(std::string("Invalid backup: the database cannot be read: ") + e.what());
    }
    if (integrity != "ok")
        fail("Invalid backup: the database failed its integrity check: " + integrity);
    // Older files are migrated when the program next opens them.
    if (version < 1)
        fail("Invalid backup: the database holds none of this program's data (schema version 0)");
    if (version > db::schema::kSchemaVersion)
        fail(fmt::format("Invalid backup: the database was written by a newer version of the "
                         "program (schema version {}; this one reads up to {})",
                         version, db::schema::kSchemaVersion));
    // A version number alone is no proof: another program's file would replace the library and
    // be migrated into an empty one at the next start.
    if (foreign)
        fail(fmt::format("Invalid backup: the database is not this program's ({}, schema version "
                         "{})",
                         *foreign, version));
}

} // namespace

void ensure_free_space(const fs::path &dir, std::uint64_t bytes) {
    struct statvfs st {};
    if (::statvfs(dir.c_str(), &st) != 0)
        fail("Check free space: " + errno_text(errno));
    const auto avail = static_cast<unsigned __int128>(st.f_bavail) * st.f_frsize;
    const auto need = static_cast<unsigned __int128>(bytes) + kRestoreFreeMarginBytes;
    if (avail < need)
        fail(fmt::format("Not enough free space to restore: {} needed, {} free",
                         megabytes(static_cast<std::uint64_t>(need)),
                         megabytes(static_cast<std::uint64_t>(avail))));
}

RestoreSummary restore_archive(const fs::path &data_dir, const std::string &archive_path) {
    // Two restores at once would interleave their renames.
    static std::mutex one_at_a_time;
    std::lock_guard lock(one_at_a_time);

    std::error_code open_ec;
    Fd fd(regular_file::open_for_reading(archive_path, open_ec));
    if (fd.fd < 0)
        fail("Open archive: " + open_ec.message());
    struct stat st {};
    if (::fstat(fd.fd, &st) != 0)
        fail("Open archive: " + errno_text(errno));

    Scan scan = scan_archive(fd.fd);
    if (!scan.manifest)
        fail("manifest.json missing — not a valid backup");
    if (!utf8::is_valid(*scan.manifest))
        fail("Read manifest: stream did not contain valid UTF-8");
    Manifest m;
    try {
        m = parse_manifest(*scan.manifest);
    } catch (const std::exception &e) {
        fail(std::string("Parse manifest: ") + e.what());
    }
    if (m.schema != kSchema)
        fail(fmt::format("Backup schema mismatch: expected {}, got {}", kSchema, m.schema));
    if (scan.unsafe_name)
        fail("Suspicious entry path in archive: " + *scan.unsafe_name);

    check_listed(m, scan.entries);
    std::vector<Role> roles;
    std::set<std::string> restored;
    for (const auto &e : scan.entries) {
        roles.push_back(role_of(e));
        if (roles.back() != Role::Skipped)
            restored.insert(e.name);
    }
    if (std::find(roles.begin(), roles.end(), Role::Database) == roles.end())
        fail(fmt::format("Invalid backup: the archive holds no database ({})", kDatabaseName));
    const std::uint64_t bytes =
        checked_size(scan.entries, roles, static_cast<std::uint64_t>(st.st_size));
    ensure_free_space(data_dir, bytes);

    const std::uint64_t t = unix_now_secs();
    fs::path staging = create_fresh_dir(data_dir, kStagingPrefix, t, "Create staging: ");
    auto drop_staging = [&] {
        std::error_code ec;
        fs::remove_all(staging, ec);
    };
    std::uint64_t count = 0;
    fs::path snapshot;
    try {
        count = extract_into_staging(
            fd.fd, staging, [&](const std::string &name) { return restored.count(name) != 0; },
            bytes);
        check_database(staging / kDatabaseName);

        // From here on this process's writes would land in the file moved aside.
        const bool closed_before = db::writes_closed();
        db::close_writes_for_restore((data_dir / kDatabaseName).string());
        try {
            const std::uint64_t order = next_restore_order(data_dir);
            snapshot = create_fresh_dir(data_dir, kPreRestorePrefix, t, "Create snapshot dir: ");
            try {
                // Before anything moves: with the clock behind, the name alone would make this
                // copy of the learner's latest data look older than the copies beside it.
                try {
                    atomic_file::write_file(snapshot / kRestoreOrderName,
                                            std::to_string(order) + "\n",
                                            atomic_file::Options{.mode = 0600, .exact_mode = true});
                } catch (const atomic_file::Failure &e) {
                    fail("Create snapshot dir: " + e.code().message());
                }
                swap_into_place(data_dir, staging, snapshot);
            } catch (...) {
                std::error_code ec;
                fs::remove(snapshot / kRestoreOrderName, ec);
                fs::remove(snapshot, ec); // only when the rollback emptied it
                throw;
            }
        } catch (...) {
            if (!closed_before)
                db::reopen_writes();
            throw;
        }
    } catch (...) {
        drop_staging();
        throw;
    }
    drop_staging();
    return RestoreSummary{count, path_text(snapshot), true};
}

} // namespace lumora::backup
