#pragma once
// Writing backup archives: the ZIP writer, the whole archive of a data folder, and the backup of
// the live database through a consistent snapshot.
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "backup/manifest.hpp"
#include "base/error.hpp"

struct archive;

namespace lumora::db {
class Connection;
class Database;
} // namespace lumora::db

namespace lumora::backup {

struct BackupSummary {
    std::string path;
    std::uint64_t bytes = 0;
    std::uint64_t entries = 0;
    std::vector<std::string> included;
};
void to_json(nlohmann::ordered_json &j, const BackupSummary &s);
void to_json(nlohmann::json &j, const BackupSummary &s);

// ---- the archive writer ------------------------------------------------------------------

// The Deflate level of the backup command's archives, and the fast one of the automatic backups:
// those run at launch, and a large database costs seconds of CPU at the default level for an
// archive barely smaller (bench/backup_bench.cpp). Either is a plain ZIP that restore reads.
inline constexpr int kArchiveLevel = 6;
inline constexpr int kFastArchiveLevel = 1;

// What writing an archive throws once its cancel is requested; the partial archive is removed.
class Cancelled : public Error {
  public:
    Cancelled() : Error("backup cancelled") {}
};

// What every entry of one archive shares: mode 0644, one modification time (UTC wall-clock in the
// DOS fields), and the cancel asked between chunks of each entry's data.
struct EntryOptions {
    std::time_t mtime = 0;
    std::stop_token cancel;
};
EntryOptions entry_options_at(std::time_t now);

// Throws Cancelled once `cancel` is requested.
void check_cancel(const std::stop_token &cancel);

// A ZIP writer over an open file descriptor (not owned), every entry compressed with Deflate at
// `level`, within the archive limits of backup/manifest.hpp: past them it throws, so the caller
// drops the file and no archive is made that the restore would refuse.
class ZipWriter {
  public:
    explicit ZipWriter(int fd, int level = kArchiveLevel);
    ~ZipWriter();
    ZipWriter(const ZipWriter &) = delete;
    ZipWriter &operator=(const ZipWriter &) = delete;

    // Starts an entry; `size` when known. Throws Error with the writer's text.
    void start_entry(const std::string &name, std::optional<std::uint64_t> size,
                     const EntryOptions &o);
    // Throws Error with the writer's text.
    void write(const void *data, std::size_t n);
    // Writes the central directory. Throws Error with the writer's text.
    void finish();

  private:
    std::string error_text() const;
    ::archive *a_ = nullptr;
    bool entry_open_ = false;
    bool finished_ = false;
    std::uint64_t entry_written_ = 0;
    std::size_t entries_ = 0;
    std::uint64_t total_written_ = 0;
};

// How create_zip writes: the Deflate level of every entry, and the cancel asked between chunks.
struct ZipOptions {
    int level = kArchiveLevel;
    std::stop_token cancel;
};

struct ZipResult {
    std::string path;
    std::vector<std::string> included;
    std::uint64_t bytes = 0;
    std::uint64_t count = 0;
};

// Writes the whole archive at `archive_path`: the database (read from `database_file`, by default
// the folder's own file; callers pass a consistent snapshot), the voice profile when present, the
// speaker pictures, the recordings, card media and mined clips when `include_media`, and the
// manifest last, which lists each folder as "{folder}/ ({N} files)". The archive is written under
// a temporary name beside the destination and renamed into place only once complete; a
// cancelled one leaves no file.
ZipResult create_zip(const fs::path &data_dir, const fs::path &archive_path, bool include_media,
                     const std::optional<fs::path> &database_file = std::nullopt,
                     const ZipOptions &zip = {});

// Refuses a destination that the learner's data could be lost to: a relative path, a path in the
// data folder (the live database, the media, the automatic backups) or an existing file other
// than an empty one or an earlier backup archive (its manifest tells), which is replaced as the
// learner expects of "save as".
void check_destination(const fs::path &data_dir, const fs::path &dest);

// Adds the regular file at `source` (a FIFO or device there fails rather than blocks).
void add_file(ZipWriter &w, const fs::path &source, const std::string &entry_name,
              const EntryOptions &o);
// Regular files below `folder` (links followed, each real folder visited once), depth first in
// listing order; answers how many were archived.
std::uint64_t add_dir_recursive(ZipWriter &w, const fs::path &folder, const std::string &prefix,
                                const EntryOptions &o);

// ---- the database snapshot ---------------------------------------------------------------

// Copies the database seen by `conn` into a new file at `dest` as one consistent snapshot,
// through SQLite's online backup, while other connections go on writing.
void snapshot_database(db::Connection &conn, const fs::path &dest);
// A checkpoint on one pooled connection, keeping the log short ("DB checkpoint failed: {}").
void checkpoint(const db::Database &db);

// Runs `op` on the connection a backup reads the database through: one of the pool's, or, once a
// restore closed the writes (db/database.hpp), one of its own on the restored file in `data_dir`,
// since the pool's still read the file moved aside. Failures read `failure` and the error's text.
void with_backup_source(const fs::path &data_dir, const db::Database &db,
                        const std::function<void(db::Connection &)> &op, const char *failure);

// The backup command's work without the application handle: checkpoint, snapshot, archive. A
// cancel is asked after the snapshot and while the archive is written; the snapshot goes either
// way.
BackupSummary create_backup(const fs::path &data_dir, const db::Database &db, const fs::path &dest,
                            bool include_media, const ZipOptions &zip = {});

// The backup command's body: the destination checked, then the whole backup (media included) as
// running work of `app`. The exit asks it to stop, as it does the automatic one: the partial
// archive and the snapshot go, and the answer is Cancelled's text.
BackupSummary create_manual_backup(App &app, const db::Database &db, const fs::path &dest);

} // namespace lumora::backup
