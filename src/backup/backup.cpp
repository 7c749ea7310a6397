/*
 * Packs the app's database, voice profile and recordings into a zip archive, restores such an
 * archive over the live data folder, and writes automatic backups when the last one is old enough.
 * A backup goes from a log checkpoint to a private database snapshot, then through ZipWriter into
 * a temporary file that takes its final name once complete. A restore reads the archive twice
 * through one descriptor: first to check the manifest and entry names, then to unpack into a
 * staging folder whose items are renamed into place. Automatic backups add an integrity check, an
 * optional vacuum and the removal of old archives, and keep their time in the file name. Most
 * failures surface as Error with a text naming the step that failed, so callers add context by
 * catching and rethrowing.
 */
#include "backup/backup.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <fcntl.h>
#include <random>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

#include <archive.h>
#include <archive_entry.h>
#include <fmt/format.h>
#include <sqlite3.h>

#include "base/app.hpp"
#include "base/atomic_file.hpp"
#include "commands/state.hpp"
#include "db/database.hpp"
#include "db/sqlite.hpp"
#include "base/error.hpp"
#include "base/logging.hpp"
#include "base/paths.hpp"
#include "base/utf8.hpp"

namespace lumora::backup {

namespace {

constexpr const char *kLogTarget = "lumora_lib::backup";

std::string errno_text(int err) {
    return std::generic_category().message(err);
}

[[noreturn]] void fail(std::string text) {
    throw Error(std::move(text));
}

// Closes a descriptor once.
struct Fd {
    int fd = -1;
    explicit Fd(int f) : fd(f) {}
    ~Fd() { reset(); }
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    // Hands the descriptor to the caller and leaves -1 behind, so the destructor has nothing left
    // to close.
    int release() { return std::exchange(fd, -1); }
    // Returns the result of close so that a writer can detect a late write error. The descriptor
    // is set to -1 even when close fails, because closing the same number again could hit a file
    // opened meanwhile.
    int reset() {
        int rc = 0;
        if (fd >= 0)
            rc = ::close(fd);
        fd = -1;
        return rc;
    }
};

// Formats one 64-bit random number as 16 hex digits, zero-padded. Each thread has its own
// generator, so no lock is needed.
std::string random_suffix() {
    static thread_local std::mt19937_64 rng{std::random_device{}()};
    return fmt::format("{:016x}", rng());
}

// Looks at the link itself, so a dangling link counts as existing. For the voice profile this
// means that create_zip goes on to open it and fails, rather than leaving the profile out
// silently.
bool exists_no_follow(const fs::path &p) {
    std::error_code ec;
    return fs::exists(fs::symlink_status(p, ec));
}

} // namespace

// ---- manifest and replies ----------------------------------------------------------------

std::string print_manifest(const Manifest &m) {
    nlohmann::ordered_json j;
    j["schema"] = m.schema;
    j["app_version"] = m.app_version;
    j["created_at_unix"] = m.created_at_unix;
    j["entries"] = m.entries;
    return j.dump(2);
}

// Checks presence and type field by field and throws at the first mismatch; extra keys are
// ignored. It does not judge the schema value itself, which restore_archive compares with kSchema
// afterwards.
Manifest parse_manifest(std::string_view text) {
    auto j = nlohmann::json::parse(text); // throws with the reader's text
    if (!j.is_object())
        fail("invalid type: expected a manifest object");
    auto field = [&](const char *key) -> const nlohmann::json & {
        auto it = j.find(key);
        if (it == j.end())
            fail(fmt::format("missing field `{}`", key));
        return *it;
    };
    Manifest m;
    const auto &schema = field("schema");
    if (!schema.is_string())
        fail("invalid type for `schema`: expected a string");
    m.schema = schema.get<std::string>();
    const auto &version = field("app_version");
    if (!version.is_string())
        fail("invalid type for `app_version`: expected a string");
    m.app_version = version.get<std::string>();
    const auto &created = field("created_at_unix");
    // The parser stores a non-negative integer as unsigned, so 0 or 1700000000 passes here while
    // -1 and 1.5 are refused.
    if (!created.is_number_unsigned())
        fail("invalid type for `created_at_unix`: expected an unsigned 64-bit integer");
    m.created_at_unix = created.get<std::uint64_t>();
    const auto &entries = field("entries");
    if (!entries.is_array())
        fail("invalid type for `entries`: expected an array of strings");
    for (const auto &e : entries) {
        if (!e.is_string())
            fail("invalid type in `entries`: expected a string");
        m.entries.push_back(e.get<std::string>());
    }
    return m;
}

void to_json(nlohmann::ordered_json &j, const BackupSummary &s) {
    j = nlohmann::ordered_json::object();
    j["path"] = s.path;
    j["bytes"] = s.bytes;
    j["entries"] = s.entries;
    j["included"] = s.included;
}
// Goes through the ordered version so that the field list exists once. The plain json type sorts
// its keys, so the order set there is lost in this form.
void to_json(nlohmann::json &j, const BackupSummary &s) {
    nlohmann::ordered_json o;
    to_json(o, s);
    j = nlohmann::json(o);
}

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

// ---- common ------------------------------------------------------------------------------

fs::path app_data_dir(App &) {
    try {
        return paths::app_data_dir();
    } catch (const std::exception &e) {
        fail(std::string("Cannot resolve app data dir: ") + e.what());
    }
}

// A clock set before 1970 gives 0 rather than wrapping round to a huge unsigned number.
std::uint64_t unix_now_secs() {
    auto now = std::chrono::system_clock::now().time_since_epoch();
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(now).count();
    return secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
}

std::string path_text(const fs::path &p) {
    return utf8::lossy(p.native());
}

// ---- archive writer ----------------------------------------------------------------------

EntryOptions entry_options_at(std::time_t now) {
    // The writer fills the DOS fields from local time; shift the instant so that they read the
    // UTC wall-clock time instead.
    std::tm utc{};
    // Example at UTC+2: for 12:00 UTC the fields read 12:00, mktime takes them as local time and
    // returns the instant 10:00 UTC, and the writer's local conversion turns that back into 12:00.
    bool ok = gmtime_r(&now, &utc) != nullptr;
    // DOS dates cover the years 1980 to 2107. Anything outside, or a failed conversion, becomes
    // midnight on 1 January 1980.
    if (!ok || utc.tm_year + 1900 < 1980 || utc.tm_year + 1900 > 2107) {
        utc = std::tm{};
        utc.tm_year = 80;
        utc.tm_mon = 0;
        utc.tm_mday = 1;
    }
    // -1 lets mktime work out whether daylight saving applies at that local time; a fixed 0 would
    // shift summer times by the daylight saving offset.
    utc.tm_isdst = -1;
    return EntryOptions{mktime(&utc)};
}

ZipWriter::ZipWriter(int fd) : a_(archive_write_new()) {
    if (!a_)
        fail("out of memory");
    // The settings must be in place before the open call, which is why it comes last in the chain.
    // A last-block size of 1 keeps the end of the file free of padding.
    if (archive_write_set_format_zip(a_) != ARCHIVE_OK ||
        archive_write_set_options(a_, "zip:compression=deflate,zip:compression-level=6,"
                                      "zip:!zip64,zip:hdrcharset=UTF-8") != ARCHIVE_OK ||
        archive_write_set_bytes_per_block(a_, static_cast<int>(kIoBufferBytes)) != ARCHIVE_OK ||
        archive_write_set_bytes_in_last_block(a_, 1) != ARCHIVE_OK ||
        archive_write_open_fd(a_, fd) != ARCHIVE_OK) {
        // The text belongs to the archive handle, so it is copied before the handle is freed. The
        // handle must be freed here because a constructor that throws never gets its destructor
        // run.
        std::string text = error_text();
        archive_write_free(a_);
        a_ = nullptr;
        fail(text);
    }
}

ZipWriter::~ZipWriter() {
    if (!a_)
        return;
    // An unfinished archive is discarded by the caller (it only ever lives under a temporary
    // name), so nothing more is written here.
    if (!finished_)
        archive_write_fail(a_);
    archive_write_free(a_);
}

std::string ZipWriter::error_text() const {
    const char *s = a_ ? archive_error_string(a_) : nullptr;
    return s ? s : "archive writer failed";
}

// Closes the previous entry, if one is open, and writes the header of the next. Entries therefore
// follow one another strictly: write adds to the latest one, and finish closes the last.
void ZipWriter::start_entry(const std::string &name, std::optional<std::uint64_t> size,
                            const EntryOptions &o) {
    if (entry_open_) {
        // libarchive's codes get more negative with severity, so a warning is tolerated here and
        // only the codes below it count as failures.
        if (archive_write_finish_entry(a_) < ARCHIVE_WARN)
            fail(error_text());
        entry_open_ = false;
    }
    archive_entry *e = archive_entry_new();
    if (!e)
        fail("out of memory");
    archive_entry_set_pathname_utf8(e, name.c_str());
    archive_entry_set_filetype(e, AE_IFREG);
    archive_entry_set_perm(e, 0644);
    archive_entry_set_mtime(e, o.mtime, 0);
    // A size over the limit is left unset instead of being declared. The entry then starts
    // normally, and write reports the problem once the running total would pass the limit.
    if (size && *size <= kMaxEntryBytes)
        archive_entry_set_size(e, static_cast<la_int64_t>(*size));
    int rc = archive_write_header(a_, e);
    archive_entry_free(e);
    if (rc < ARCHIVE_WARN)
        fail(error_text());
    entry_open_ = true;
    entry_written_ = 0;
}

void ZipWriter::write(const void *data, std::size_t n) {
    if (n == 0)
        return;
    // Checked before any byte of this chunk is handed over. entry_written_ starts at 0 for each
    // entry, so the limit applies to a single entry and not to the whole archive.
    if (entry_written_ + n > kMaxEntryBytes)
        fail("entry larger than 4294967295 bytes needs ZIP64, which this archive does not use");
    const char *p = static_cast<const char *>(data);
    while (n > 0) {
        // The writer may take fewer bytes than offered, so the loop advances by what it accepted.
        // Zero is treated as an error because the loop would otherwise never end.
        la_ssize_t w = archive_write_data(a_, p, n);
        if (w < 0)
            fail(error_text());
        if (w == 0)
            fail("archive writer accepted no data");
        p += w;
        n -= static_cast<std::size_t>(w);
        entry_written_ += static_cast<std::uint64_t>(w);
    }
}

void ZipWriter::finish() {
    if (entry_open_) {
        if (archive_write_finish_entry(a_) < ARCHIVE_WARN)
            fail(error_text());
        entry_open_ = false;
    }
    if (archive_write_close(a_) != ARCHIVE_OK)
        fail(error_text());
    // Set only after the close succeeded. If it failed, the destructor still sees an unfinished
    // archive and abandons it.
    finished_ = true;
}

// Streams one file into a new entry in 64 KiB pieces, so large recordings are never held in memory
// whole. Errors from the writer are caught and rethrown with the entry name or source path, since
// the writer knows neither.
void add_file(ZipWriter &w, const fs::path &source, const std::string &entry_name,
              const EntryOptions &o) {
    // The size is only a hint for the header: if it can't be read, the entry starts without one,
    // and a missing file is then reported by the open below.
    std::error_code ec;
    std::optional<std::uint64_t> size;
    if (auto s = fs::file_size(source, ec); !ec)
        size = s;
    try {
        w.start_entry(entry_name, size, o);
    } catch (const Error &e) {
        fail(fmt::format("zip start_file({}): {}", entry_name, e.what()));
    }
    Fd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
    if (in.fd < 0)
        fail(fmt::format("open {}: {}", path_text(source), errno_text(errno)));
    std::vector<char> buf(64 * 1024);
    for (;;) {
        ssize_t n = ::read(in.fd, buf.data(), buf.size());
        if (n < 0) {
            // A read interrupted by a signal has transferred nothing, so it is simply repeated.
            if (errno == EINTR)
                continue;
            fail(fmt::format("copy {}: {}", path_text(source), errno_text(errno)));
        }
        if (n == 0)
            break;
        try {
            w.write(buf.data(), static_cast<std::size_t>(n));
        } catch (const Error &e) {
            fail(fmt::format("copy {}: {}", path_text(source), e.what()));
        }
    }
}

namespace {

std::uint64_t add_dir_walk(ZipWriter &w, const fs::path &folder, const std::string &prefix,
                           const EntryOptions &o, std::set<std::pair<dev_t, ino_t>> &seen) {
    // Links are followed, so a link back to an enclosing folder would loop for ever: each real
    // folder is entered once.
    struct stat st {};
    // Folders are identified by device and inode, so the same folder is recognised under any path.
    // One reachable through two names is archived once, under the name met first. If stat fails
    // the walk goes on, and the listing below reports the error.
    if (::stat(folder.c_str(), &st) == 0 && !seen.insert({st.st_dev, st.st_ino}).second)
        return 0;
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec)
        fail(fmt::format("read_dir {}: {}", path_text(folder), ec.message()));
    std::uint64_t count = 0;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec)
            break;
        const fs::path item = it->path();
        // Entry names use "/" and grow with depth, for example "recordings/2024/a.wav". Bytes that
        // aren't valid UTF-8 are replaced in the stored name, while the file is still opened by
        // its real path.
        std::string name = prefix + "/" + utf8::lossy(item.filename().native());
        std::error_code sec;
        auto status = fs::status(item, sec); // follows links
        if (sec)
            continue; // a broken link
        // Folders themselves get no entry, so an empty one leaves no trace in the archive.
        // Sockets, pipes and devices match neither branch and are left out.
        if (fs::is_directory(status)) {
            count += add_dir_walk(w, item, name, o, seen);
        } else if (fs::is_regular_file(status)) {
            add_file(w, item, name, o);
            ++count;
        }
    }
    // A failed increment turns the iterator into the end iterator, so the loop stops as if the
    // listing were complete. This check is what tells an error from a normal end.
    if (ec)
        fail("read entry: " + ec.message());
    return count;
}

} // namespace

// Returns the number of files added. The set of visited folders lives for one call, shared by all
// levels of the recursion.
std::uint64_t add_dir_recursive(ZipWriter &w, const fs::path &folder, const std::string &prefix,
                                const EntryOptions &o) {
    std::set<std::pair<dev_t, ino_t>> seen;
    return add_dir_walk(w, folder, prefix, o, seen);
}

// Writes the entries, then the manifest listing them, and gives the archive its final name as the
// last step. A database_file replaces the live database as the source but is still stored under
// kDatabaseName, so a restore finds it.
ZipResult create_zip(const fs::path &data_dir, const fs::path &archive_path,
                     bool include_recordings, const std::optional<fs::path> &database_file) {
    std::error_code dir_ec;
    // A folder can't be replaced by the finished file, so it is refused before any work is done.
    if (fs::is_directory(archive_path, dir_ec))
        fail("Create archive failed: " + errno_text(EISDIR));
    std::optional<atomic_file::TempFile> tmp;
    try {
        tmp.emplace(archive_path, atomic_file::Options{
                                      .prefix = "." + archive_path.filename().string() + ".part-"});
    } catch (const atomic_file::Failure &e) {
        fail("Create archive failed: " + e.code().message());
    }
    ZipResult result;
    {
        // The enclosing block makes the writer go away before the commit below. On an exception it
        // is destroyed before tmp, so the descriptor it writes to stays open long enough.
        ZipWriter w(tmp->fd());
        const EntryOptions opts = entry_options_at(std::time(nullptr));

        add_file(w, database_file.value_or(data_dir / kDatabaseName), kDatabaseName, opts);
        result.included.push_back(kDatabaseName);

        if (exists_no_follow(data_dir / kVoiceProfileName)) {
            add_file(w, data_dir / kVoiceProfileName, kVoiceProfileName, opts);
            result.included.push_back(kVoiceProfileName);
        }

        std::error_code ec;
        if (include_recordings && fs::is_directory(data_dir / kRecordingsName, ec)) {
            auto n = add_dir_recursive(w, data_dir / kRecordingsName, kRecordingsName, opts);
            // This is a label for people, not a path: three recordings give "recordings/ (3
            // files)". A recordings folder without files is not listed at all.
            if (n != 0)
                result.included.push_back(fmt::format("recordings/ ({} files)", n));
        }

        Manifest m;
        m.app_version = LUMORA_VERSION;
        m.created_at_unix = unix_now_secs();
        // Written last, because the list is known only after the other entries have been added.
        // The manifest doesn't list itself.
        m.entries = result.included;
        std::string text;
        try {
            text = print_manifest(m);
        } catch (const std::exception &e) {
            fail(std::string("Manifest serialize failed: ") + e.what());
        }
        try {
            w.start_entry(kManifestName, text.size(), opts);
            w.write(text.data(), text.size());
        } catch (const Error &e) {
            fail(std::string("Write manifest failed: ") + e.what());
        }
        try {
            w.finish();
        } catch (const Error &e) {
            fail(std::string("Finalize archive failed: ") + e.what());
        }
    }
    try {
        tmp->commit();
    } catch (const atomic_file::Failure &e) {
        fail("Finalize archive failed: " + e.code().message());
    }

    std::error_code ec;
    auto size = fs::file_size(archive_path, ec);
    // The archive is already in place here, so an unreadable size is reported as 0 instead of
    // failing the backup.
    result.bytes = ec ? 0 : size;
    result.path = path_text(archive_path);
    // Counts the listed items, not files: a database, a voice profile and 40 recordings give 3.
    result.count = result.included.size();
    return result;
}

// ---- database snapshot -------------------------------------------------------------------

void snapshot_database(db::Connection &conn, const fs::path &dest) {
    db::Connection out(dest.string());
    // The destination comes first and the source second; swapping them would overwrite the live
    // database. SQLite records a failed start in the destination connection, so the error is read
    // from there.
    sqlite3_backup *b = sqlite3_backup_init(out.handle(), "main", conn.handle(), "main");
    if (!b)
        out.fail(sqlite3_extended_errcode(out.handle()));
    int rc;
    // One step copies every page inside one read transaction of the source, so the copy is a
    // single consistent state however much other connections write meanwhile.
    for (int attempt = 0;; ++attempt) {
        rc = sqlite3_backup_step(b, -1);
        // Another connection holding a lock is waited out: up to 100 pauses of 50 ms, about 5
        // seconds in all, before the busy result is taken as a failure.
        if ((rc == SQLITE_BUSY || rc == SQLITE_LOCKED) && attempt < 100) {
            sqlite3_sleep(50);
            continue;
        }
        break;
    }
    // Called before rc is examined so that the backup handle is released on success and failure
    // alike.
    sqlite3_backup_finish(b);
    if (rc != SQLITE_DONE)
        out.fail(sqlite3_extended_errcode(out.handle()));
    out.close();
}

void checkpoint(const db::Database &db) {
    // Passive: the archive reads a snapshot through SQLite, which sees the log's committed pages
    // anyway, so there is no reason to wait out busy writers for a full truncating checkpoint.
    try {
        db.with_conn([](db::Connection &c) { c.execute_batch("PRAGMA wal_checkpoint(PASSIVE);"); });
    } catch (const std::exception &e) {
        fail(std::string("DB checkpoint failed: ") + e.what());
    }
}

namespace {

// A snapshot file of the database in the data folder, removed when done.
struct Snapshot {
    // Stays empty until take_snapshot names the file, so a Snapshot that was never used removes
    // nothing.
    fs::path path;
    ~Snapshot() {
        if (path.empty())
            return;
        // SQLite may leave a journal, log or shared-memory file beside the database; each is
        // removed too, and a missing one is ignored.
        for (const char *ext : {"", "-journal", "-wal", "-shm"})
            ::unlink((path.native() + ext).c_str());
    }
};

void take_snapshot(Snapshot &s, const fs::path &data_dir, const db::Database &db) {
    // The path is stored before the copy starts, so a copy that fails halfway is still cleaned up
    // by the destructor. The random part keeps simultaneous backups from sharing a file.
    s.path = data_dir / (".vuverodiv-snapshot-" + random_suffix() + ".db");
    try {
        db.with_conn([&](db::Connection &c) { snapshot_database(c, s.path); });
    } catch (const std::exception &e) {
        fail(std::string("DB snapshot failed: ") + e.what());
    }
}

} // namespace

BackupSummary create_backup(const fs::path &data_dir, const db::Database &db, const fs::path &dest,
                            bool include_recordings) {
    checkpoint(db);
    if (!fs::exists(data_dir / kDatabaseName))
        fail("vuverodiv.db not found");
    Snapshot snap;
    // snap must outlive create_zip, which reads the file; the destructor then deletes it on return
    // or on an exception.
    take_snapshot(snap, data_dir, db);
    auto r = create_zip(data_dir, dest, include_recordings, snap.path);
    return BackupSummary{r.path, r.bytes, r.count, std::move(r.included)};
}

// ---- restore -----------------------------------------------------------------------------

bool is_safe_entry_name(std::string_view name) {
    if (name.find('\0') != std::string_view::npos)
        return false;
    if (!name.empty() && name.front() == '/')
        return false;
    // Tracks how deep the path is below its starting folder. "a/../b" goes 1, 0, 1 and is
    // accepted, while "a/../../b" goes 1, 0 and meets the second ".." at depth 0, so it is
    // refused.
    std::size_t depth = 0;
    std::size_t start = 0;
    // With <=, the piece after a trailing "/" is visited as well; it is empty and leaves the depth
    // alone. The last step sets start to size + 1, which ends the loop.
    while (start <= name.size()) {
        std::size_t end = name.find('/', start);
        if (end == std::string_view::npos)
            end = name.size();
        std::string_view part = name.substr(start, end - start);
        if (part == "..") {
            if (depth == 0)
                return false;
            --depth;
        } else if (!part.empty() && part != ".") {
            ++depth;
        }
        start = end + 1;
    }
    return true;
}

namespace {

struct Reader {
    ::archive *a = nullptr;
    Reader() : a(archive_read_new()) {
        if (!a)
            fail("out of memory");
        archive_read_support_format_zip_seekable(a);
    }
    ~Reader() {
        if (a)
            archive_read_free(a);
    }
    Reader(const Reader &) = delete;
    Reader &operator=(const Reader &) = delete;
    std::string error() const {
        const char *s = archive_error_string(a);
        return s ? s : "archive reader failed";
    }
};

// Falls back to the raw name when it can't be given as UTF-8, and to an empty string when there is
// none, so callers never handle a null pointer.
std::string entry_name(archive_entry *e) {
    const char *n = archive_entry_pathname_utf8(e);
    if (!n)
        n = archive_entry_pathname(e);
    return n ? n : "";
}

bool is_folder_entry(const std::string &name) {
    return !name.empty() && (name.back() == '/' || name.back() == '\\');
}

// Rewinds first, because the scan and the extraction share one descriptor and the first pass
// leaves its offset elsewhere. The reader doesn't close the descriptor; its owner in
// restore_archive does.
void open_reader(Reader &r, int fd) {
    if (::lseek(fd, 0, SEEK_SET) < 0)
        fail("Invalid archive: " + errno_text(errno));
    if (archive_read_open_fd(r.a, fd, kIoBufferBytes) != ARCHIVE_OK)
        fail("Invalid archive: " + r.error());
}

// Reads an entry's header; false at the end. The first header also reads the directory.
bool next_entry(Reader &r, archive_entry *&e, bool first) {
    int rc = archive_read_next_header(r.a, &e);
    if (rc == ARCHIVE_EOF)
        return false;
    if (rc < ARCHIVE_WARN)
        fail((first ? "Invalid archive: " : "Read entry: ") + r.error());
    return true;
}

// Both findings are returned rather than thrown, which lets restore_archive report a missing or
// foreign manifest ahead of a bad entry name.
struct Scan {
    std::optional<std::string> manifest;
    std::optional<std::string> unsafe_name;
};

// The first pass: the manifest's text and the first entry that may not be written, before
// anything on disk changes.
Scan scan_archive(int fd) {
    Reader r;
    open_reader(r, fd);
    Scan s;
    archive_entry *e = nullptr;
    for (bool first = true; next_entry(r, e, first); first = false) {
        std::string name = entry_name(e);
        // The first manifest wins; a later entry of the same name is passed over by the check
        // further down.
        if (name == kManifestName && !s.manifest) {
            std::string text;
            char buf[kIoBufferBytes];
            for (;;) {
                la_ssize_t n = archive_read_data(r.a, buf, sizeof buf);
                if (n < 0)
                    fail("Read manifest: " + r.error());
                if (n == 0)
                    break;
                text.append(buf, static_cast<std::size_t>(n));
                // Limits the manifest to 1048576 bytes. The test runs after each append, so the
                // text exceeds the limit by at most one buffer before the scan stops.
                if (text.size() > (1u << 20))
                    fail("Read manifest: manifest is too large");
            }
            s.manifest = std::move(text);
            continue;
        }
        if (name == kManifestName)
            continue;
        const auto type = archive_entry_filetype(e);
        // Links are never part of a backup and could point outside the target.
        bool link = type == AE_IFLNK || archive_entry_hardlink(e) != nullptr;
        if (!s.unsafe_name && (link || !is_safe_entry_name(name)))
            s.unsafe_name = name;
        archive_read_data_skip(r.a);
    }
    return s;
}

// Unpacks everything but manifests below staging and returns the number of files written, folder
// entries not included. It relies on scan_archive having run first to refuse links: here an entry
// is either a folder or written as a regular file.
std::uint64_t extract_into_staging(int fd, const fs::path &staging) {
    Reader r;
    open_reader(r, fd);
    std::uint64_t count = 0;
    archive_entry *e = nullptr;
    std::vector<char> buf(64 * 1024);
    for (bool first = true; next_entry(r, e, first); first = false) {
        std::string name = entry_name(e);
        if (name == kManifestName)
            continue;
        if (!is_safe_entry_name(name))
            fail("Suspicious entry path in archive: " + name);
        // Normalising folds names such as "a/../b" into "b", so no folder "a" has to exist for the
        // path to resolve.
        fs::path target = (staging / fs::path(name)).lexically_normal();
        std::error_code ec;
        if (is_folder_entry(name)) {
            fs::create_directories(target, ec);
            if (ec)
                fail(fmt::format("mkdir {}: {}", path_text(target), ec.message()));
            continue;
        }
        if (target.has_filename() && target.has_parent_path()) {
            fs::create_directories(target.parent_path(), ec);
            if (ec)
                fail(fmt::format("mkdir {}: {}", path_text(target.parent_path()), ec.message()));
        }
        // O_NOFOLLOW refuses to write through a link at the final name. O_TRUNC means that a name
        // occurring twice ends up with the content of the later entry.
        Fd out(::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666));
        if (out.fd < 0)
            fail(fmt::format("create {}: {}", path_text(target), errno_text(errno)));
        for (;;) {
            la_ssize_t n = archive_read_data(r.a, buf.data(), buf.size());
            if (n < 0)
                fail(fmt::format("write {}: {}", path_text(target), r.error()));
            if (n == 0)
                break;
            const char *p = buf.data();
            std::size_t left = static_cast<std::size_t>(n);
            while (left > 0) {
                ssize_t w = ::write(out.fd, p, left);
                if (w < 0 && errno == EINTR)
                    continue;
                if (w < 0)
                    fail(fmt::format("write {}: {}", path_text(target), errno_text(errno)));
                p += w;
                left -= static_cast<std::size_t>(w);
            }
        }
        // The content is forced to disk before swap_into_place can make the file live, and the
        // close result is checked because some write errors show up only then.
        if (::fsync(out.fd) != 0 || out.reset() != 0)
            fail(fmt::format("write {}: {}", path_text(target), errno_text(errno)));
        ++count;
    }
    return count;
}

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
        // create_directory returns false without an error when the folder already exists, which
        // leads to the next suffix: "x_17", then "x_17-1", "x_17-2" and so on. Creating it is also
        // the test, so two callers can't both claim one name.
        if (fs::create_directory(p, ec))
            return p;
        if (ec)
            fail(std::string(failure) + ec.message());
    }
    fail(std::string(failure) + errno_text(EEXIST));
}

// The log and shared-memory files must leave together with the database: SQLite could apply an old
// log left beside a different database and corrupt it.
const char *const kLiveNames[] = {"vuverodiv.db", "vuverodiv.db-wal", "vuverodiv.db-shm",
                                  "voice_profile.json", "recordings"};
const char *const kRestoredNames[] = {"vuverodiv.db", "voice_profile.json", "recordings"};

// Moves the live data into the snapshot folder and the staged items into place. A failing
// rename undoes every rename made so far, so the data folder is never left half-replaced.
void swap_into_place(const fs::path &data_dir, const fs::path &staging, const fs::path &snapshot) {
    std::vector<std::pair<fs::path, fs::path>> done;
    auto move = [&](const fs::path &from, const fs::path &to, const char *what) {
        if (::rename(from.c_str(), to.c_str()) != 0)
            fail(fmt::format("{} {} → {}: {}", what, path_text(from), path_text(to),
                             errno_text(errno)));
        // Recorded only after the rename succeeded, so the rollback undoes exactly what happened.
        done.emplace_back(from, to);
    };
    try {
        // Live items move out whether or not the archive has a replacement. After restoring an
        // archive without recordings, the previous ones are therefore found only in the snapshot
        // folder.
        for (const char *name : kLiveNames) {
            std::error_code ec;
            if (fs::exists(data_dir / name, ec)) // a broken link counts as missing
                move(data_dir / name, snapshot / name, "Snapshot");
        }
        std::error_code ec;
        fs::directory_iterator it(staging, ec);
        if (ec)
            fail("read_dir staging: " + ec.message());
        // The names are collected first because renaming entries out of a folder while listing it
        // may disturb the listing.
        std::vector<fs::path> items;
        for (; it != fs::directory_iterator(); it.increment(ec)) {
            if (ec)
                break;
            items.push_back(it->path());
        }
        if (ec)
            fail("read staging entry: " + ec.message());
        for (const auto &item : items) {
            auto name = item.filename().native();
            if (std::find(std::begin(kRestoredNames), std::end(kRestoredNames), name) ==
                std::end(kRestoredNames))
                continue;
            move(item, data_dir / name, "Move");
        }
    } catch (...) {
        // Reverse order matters: a restored item has to return to staging before the old one can
        // take its name again, and a non-empty recordings folder can't be renamed over another.
        for (auto it = done.rbegin(); it != done.rend(); ++it)
            ::rename(it->second.c_str(), it->first.c_str());
        throw;
    }
}

} // namespace

RestoreSummary restore_archive(const fs::path &data_dir, const std::string &archive_path) {
    // Both passes use this descriptor, so the archive that was checked is the one unpacked, even
    // if the path is replaced in between.
    Fd fd(::open(archive_path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.fd < 0)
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

    const std::uint64_t t = unix_now_secs();
    // Nothing in the data folder changes before this point; a rejected archive leaves it as it
    // was.
    fs::path staging = create_fresh_dir(data_dir, ".restore_staging_", t, "Create staging: ");
    auto drop_staging = [&] {
        std::error_code ec;
        fs::remove_all(staging, ec);
    };
    std::uint64_t count = 0;
    fs::path snapshot;
    try {
        count = extract_into_staging(fd.fd, staging);
        snapshot = create_fresh_dir(data_dir, ".pre_restore_", t, "Create snapshot dir: ");
        try {
            swap_into_place(data_dir, staging, snapshot);
        } catch (...) {
            std::error_code ec;
            fs::remove(snapshot, ec); // only when the rollback emptied it
            throw;
        }
    } catch (...) {
        // After a rollback the restored items are back in staging, so this removes them with the
        // rest. The original exception goes on to the caller, and an error while deleting is
        // ignored.
        drop_staging();
        throw;
    }
    drop_staging();
    // The snapshot folder is kept and its path returned, so the previous data can still be
    // reached. Connections opened earlier still refer to the renamed files, hence the required
    // restart.
    return RestoreSummary{count, path_text(snapshot), true};
}

// ---- automatic backups -------------------------------------------------------------------

std::optional<std::int64_t> auto_backup_timestamp(std::string_view name) {
    std::string_view prefix = kAutoBackupPrefix, suffix = kAutoBackupSuffix;
    if (name.size() <= prefix.size() + suffix.size())
        return std::nullopt;
    if (name.substr(0, prefix.size()) != prefix)
        return std::nullopt;
    if (name.substr(name.size() - suffix.size()) != suffix)
        return std::nullopt;
    std::string_view mid = name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
    // from_chars doesn't accept a leading "+", so it is stripped here by hand.
    bool plus = !mid.empty() && mid.front() == '+';
    if (plus)
        mid.remove_prefix(1);
    if (mid.empty() || mid.front() == '+' || (plus && mid.front() == '-'))
        return std::nullopt;
    std::size_t digits_from = mid.front() == '-' ? 1 : 0;
    if (mid.size() == digits_from)
        return std::nullopt;
    for (std::size_t i = digits_from; i < mid.size(); ++i)
        if (mid[i] < '0' || mid[i] > '9')
            return std::nullopt;
    std::int64_t v = 0;
    auto res = std::from_chars(mid.data(), mid.data() + mid.size(), v);
    // The digits are already checked, so the failure left to catch is a number too large for 64
    // bits.
    if (res.ec != std::errc() || res.ptr != mid.data() + mid.size())
        return std::nullopt;
    return v;
}

std::string auto_backup_file_name(std::int64_t timestamp_ms) {
    return fmt::format("{}{}{}", kAutoBackupPrefix, timestamp_ms, kAutoBackupSuffix);
}

bool is_due(std::optional<std::int64_t> newest_ms, std::int64_t now_ms) {
    if (!newest_ms)
        return true;
    std::int64_t diff = 0;
    // An overflow means the true difference lies beyond the range: long overdue.
    if (__builtin_sub_overflow(now_ms, *newest_ms, &diff))
        return true;
    // Strictly greater: a backup exactly kAutoBackupDueAfterMs old is not due yet. A newest backup
    // dated in the future gives a negative difference and is not due either.
    return diff > kAutoBackupDueAfterMs;
}

bool should_vacuum(std::int64_t page_count, std::int64_t freelist_count) {
    // Both limits must be met, a minimum number of free pages and a minimum share: 250 free out of
    // 1000 pages is a share of 0.25. The page_count test also keeps the division away from zero.
    return page_count >= 1 && freelist_count >= kVacuumMinFreePages &&
           static_cast<double>(freelist_count) / static_cast<double>(page_count) >=
               kVacuumMinFreeShare;
}

namespace {
// Items of a folder in listing order; unreadable items are skipped, an unlistable folder is empty.
std::vector<fs::path> list_folder(const fs::path &dir) {
    std::vector<fs::path> out;
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec)
        return out;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec)
            break;
        out.push_back(it->path());
    }
    return out;
}
} // namespace

std::optional<std::int64_t> latest_auto_backup_ms(const fs::path &auto_dir) {
    std::optional<std::int64_t> best;
    for (const auto &p : list_folder(auto_dir)) {
        auto ts = auto_backup_timestamp(utf8::lossy(p.filename().native()));
        if (ts && (!best || *ts > *best))
            best = ts;
    }
    return best;
}

std::optional<fs::path> newest_auto_backup(const fs::path &data_dir) {
    std::optional<fs::path> best;
    std::int64_t best_ts = 0;
    for (const auto &p : list_folder(data_dir / kAutoBackupDirName)) {
        auto ts = auto_backup_timestamp(utf8::lossy(p.filename().native()));
        // For equal timestamps the item listed later wins; best_ts has no meaning until best is
        // set.
        if (ts && (!best || *ts >= best_ts)) {
            best = p;
            best_ts = *ts;
        }
    }
    return best;
}

void prune_auto_backups(const fs::path &auto_dir) {
    std::vector<fs::path> selected;
    std::string_view prefix = kAutoBackupPrefix, suffix = kAutoBackupSuffix;
    for (const auto &p : list_folder(auto_dir)) {
        const std::string name = p.filename().native();
        // Selects by prefix and suffix alone, without parsing the number, so other files in the
        // folder are left untouched.
        if (!utf8::is_valid(name) || !name.starts_with(prefix) || !name.ends_with(suffix))
            continue;
        selected.push_back(p);
    }
    // Sorts by text, which matches age while the timestamps have equally many digits. Milliseconds
    // since 1970 have had 13 digits since 2001 and keep them until 2286.
    std::sort(selected.begin(), selected.end());
    // Deletes from the oldest end until kAutoBackupsKept remain. With a limit of 3, five files
    // lose the first two. A failed removal is skipped and its file is selected again on the next
    // run.
    for (std::size_t i = 0; selected.size() - i > kAutoBackupsKept; ++i) {
        std::error_code ec;
        fs::remove(selected[i], ec);
    }
}

std::optional<std::string> database_integrity(const db::Database &db) {
    // The outer optional tells whether a row came back, the inner one whether its value was NULL.
    // No row is an error; NULL isn't "ok" and so counts as damage.
    std::optional<std::optional<std::string>> row;
    try {
        row = db.with_conn(
            [](db::Connection &c) { return c.query_optional_text("PRAGMA quick_check(1)"); });
    } catch (const std::exception &e) {
        fail(std::string("integrity probe failed: ") + e.what());
    }
    if (!row)
        fail(std::string("integrity probe failed: ") + db::kQueryReturnedNoRows);
    std::string text = row->value_or("");
    if (text == "ok")
        return std::nullopt;
    return text;
}

// Returns the file size before and after, or nothing when there was too little free space to
// reclaim. A size that can't be read counts as 0.
std::optional<std::pair<std::uint64_t, std::uint64_t>> vacuum_if_bloated(const db::Database &db,
                                                                         const fs::path &db_file) {
    std::int64_t pages = 0, free_pages = 0;
    try {
        db.with_conn([&](db::Connection &c) {
            pages = c.query_int("PRAGMA page_count");
            free_pages = c.query_int("PRAGMA freelist_count");
        });
    } catch (const std::exception &e) {
        fail(std::string("reading page counts: ") + e.what());
    }
    if (!should_vacuum(pages, free_pages))
        return std::nullopt;
    auto size_of = [&] {
        std::error_code ec;
        auto s = fs::file_size(db_file, ec);
        return ec ? std::uint64_t{0} : static_cast<std::uint64_t>(s);
    };
    std::uint64_t before = size_of();
    try {
        // With a write-ahead log the compacted pages land in the log first; the truncating
        // checkpoint moves them into the main file, and only then does its measured size shrink.
        db.with_conn(
            [](db::Connection &c) { c.execute_batch("VACUUM; PRAGMA wal_checkpoint(TRUNCATE);"); });
    } catch (const std::exception &e) {
        fail(std::string("vacuum: ") + e.what());
    }
    return std::make_pair(before, size_of());
}

AutoBackupOutcome create_auto_backup_in(const fs::path &data_dir, const db::Database &db) {
    // A damaged database stops the run before anything is written, so it can't push older, healthy
    // archives out through pruning.
    if (auto damage = database_integrity(db))
        return SkippedUnhealthy{*damage};

    auto log = logging::logger(kLogTarget);
    try {
        if (auto sizes = vacuum_if_bloated(db, data_dir / kDatabaseName)) {
            constexpr double mb = 1048576.0;
            auto [before, after] = *sizes;
            // The sizes are unsigned, so a file that grew would make the subtraction wrap round;
            // the gain is shown as 0 instead.
            double gained = after > before ? 0.0 : static_cast<double>(before - after) / mb;
            log->info("vacuum reclaimed {:.1f} MB ({:.1f} -> {:.1f} MB)", gained,
                      static_cast<double>(before) / mb, static_cast<double>(after) / mb);
        }
    } catch (const std::exception &e) {
        // Compacting is optional, so its failure is logged and the backup goes on.
        log->warn("vacuum skipped: {}", e.what());
    }

    // Whole seconds scaled to milliseconds, the unit that is_due compares.
    const auto ts = static_cast<std::int64_t>(unix_now_secs()) * 1000;
    const fs::path auto_dir = data_dir / kAutoBackupDirName;
    std::error_code ec;
    fs::create_directories(auto_dir, ec);
    if (ec)
        fail("create auto_backups dir: " + ec.message());

    checkpoint(db);
    if (!fs::exists(data_dir / kDatabaseName))
        fail("vuverodiv.db not found");
    Snapshot snap;
    take_snapshot(snap, data_dir, db);
    // Two runs within one second share the name; each renames a complete archive into place.
    fs::path archive = auto_dir / auto_backup_file_name(ts);
    create_zip(data_dir, archive, false, snap.path);
    // Runs only after the new archive is in place: if create_zip throws, no older backup is
    // deleted.
    prune_auto_backups(auto_dir);
    return Created{archive};
}

// now_ms decides only whether a backup is due; the name of the new archive comes from a fresh
// clock reading.
AutoBackupOutcome run_auto_backup_if_due_in(const fs::path &data_dir, const db::Database &db,
                                            std::int64_t now_ms) {
    if (!is_due(latest_auto_backup_ms(data_dir / kAutoBackupDirName), now_ms))
        return NotDue{};
    return create_auto_backup_in(data_dir, db);
}

AutoBackupOutcome run_auto_backup_if_due(App &app, const db::Database &db) {
    auto data_dir = app_data_dir(app);
    return run_auto_backup_if_due_in(data_dir, db,
                                     static_cast<std::int64_t>(unix_now_secs()) * 1000);
}

AutoBackupOutcome create_auto_backup_now(App &app, const db::Database &db) {
    return create_auto_backup_in(app_data_dir(app), db);
}

// Turns outcomes and standard exceptions into log lines, so a failed backup doesn't stop the
// caller. A backup that isn't due yet logs nothing.
void launch_auto_backup(App &app, const db::Database &db) {
    auto log = logging::logger("lumora");
    try {
        auto outcome = run_auto_backup_if_due(app, db);
        if (auto *c = std::get_if<Created>(&outcome)) {
            log->info("auto-backup written: {}", path_text(c->path));
        } else if (auto *s = std::get_if<SkippedUnhealthy>(&outcome)) {
            log->error("auto-backup skipped: database failed its integrity check: {}", s->damage);
        }
    } catch (const std::exception &e) {
        log->warn("auto-backup failed: {}", e.what());
    }
}

// ---- commands ----------------------------------------------------------------------------

BackupSummary backup_create(App &app, commands::AppState &state, const std::string &dest_path) {
    return create_backup(app_data_dir(app), state.db, dest_path, true);
}

RestoreSummary backup_restore(App &app, const std::string &src_path) {
    return restore_archive(app_data_dir(app), src_path);
}

} // namespace lumora::backup
