#include "backup/archive_writer.hpp"

#include <algorithm>
#include <cerrno>
#include <random>
#include <set>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <archive.h>
#include <archive_entry.h>
#include <fmt/format.h>
#include <sqlite3.h>

#include "backup/archive_reader.hpp"
#include "backup/auto_backup.hpp"
#include "backup/internal.hpp"
#include "base/app.hpp"
#include "base/atomic_file.hpp"
#include "base/leftovers.hpp"
#include "base/regular_file.hpp"
#include "base/utf8.hpp"
#include "db/database.hpp"
#include "db/sqlite.hpp"

namespace lumora::backup {

namespace {

std::string random_suffix() {
    static thread_local std::mt19937_64 rng{std::random_device{}()};
    return fmt::format("{:016x}", rng());
}

bool is_regular_following_links(const fs::path &p) {
    std::error_code ec;
    return fs::is_regular_file(fs::status(p, ec));
}

// The note in the data folder that names a partial archive written elsewhere, removed when done.
// Best effort: without it a killed writer's partial stays where it was, as before notes.
struct PartNote {
    fs::path path;
    PartNote(const fs::path &data_dir, const fs::path &part)
        : path(data_dir / (kPartNotePrefix + random_suffix())) {
        try {
            atomic_file::write_file(path, part.native(),
                                    atomic_file::Options{.mode = 0600, .exact_mode = true});
        } catch (const std::exception &) {
            path.clear();
        }
    }
    ~PartNote() {
        if (!path.empty())
            ::unlink(path.c_str());
    }
    PartNote(const PartNote &) = delete;
    PartNote &operator=(const PartNote &) = delete;
};

} // namespace

void to_json(nlohmann::ordered_json &j, const BackupSummary &s) {
    j = nlohmann::ordered_json::object();
    j["path"] = s.path;
    j["bytes"] = s.bytes;
    j["entries"] = s.entries;
    j["included"] = s.included;
}
void to_json(nlohmann::json &j, const BackupSummary &s) {
    nlohmann::ordered_json o;
    to_json(o, s);
    j = nlohmann::json(o);
}

// ---- archive writer ----------------------------------------------------------------------

EntryOptions entry_options_at(std::time_t now) {
    // The writer fills the DOS fields from local time; shift the instant so that they read the
    // UTC wall-clock time instead.
    std::tm utc{};
    bool ok = gmtime_r(&now, &utc) != nullptr;
    if (!ok || utc.tm_year + 1900 < 1980 || utc.tm_year + 1900 > 2107) {
        utc = std::tm{};
        utc.tm_year = 80;
        utc.tm_mon = 0;
        utc.tm_mday = 1;
    }
    utc.tm_isdst = -1;
    EntryOptions o;
    o.mtime = mktime(&utc);
    return o;
}

void check_cancel(const std::stop_token &cancel) {
    if (cancel.stop_requested())
        throw Cancelled();
}

ZipWriter::ZipWriter(int fd, int level) : a_(archive_write_new()) {
    if (!a_)
        fail("out of memory");
    const std::string options = fmt::format(
        "zip:compression=deflate,zip:compression-level={},zip:!zip64,zip:hdrcharset=UTF-8", level);
    if (archive_write_set_format_zip(a_) != ARCHIVE_OK ||
        archive_write_set_options(a_, options.c_str()) != ARCHIVE_OK ||
        archive_write_set_bytes_per_block(a_, static_cast<int>(kIoBufferBytes)) != ARCHIVE_OK ||
        archive_write_set_bytes_in_last_block(a_, 1) != ARCHIVE_OK ||
        archive_write_open_fd(a_, fd) != ARCHIVE_OK) {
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
    // name). It is still closed the ordinary way, which writes its tail into that temporary:
    // marking it failed instead makes libarchive skip the close, and with it the release of the
    // open entry's compressor and of the output's buffers.
    archive_write_free(a_);
}

std::string ZipWriter::error_text() const {
    const char *s = a_ ? archive_error_string(a_) : nullptr;
    return s ? s : "archive writer failed";
}

void ZipWriter::start_entry(const std::string &name, std::optional<std::uint64_t> size,
                            const EntryOptions &o) {
    if (entry_open_) {
        if (archive_write_finish_entry(a_) < ARCHIVE_WARN)
            fail(error_text());
        entry_open_ = false;
    }
    if (entries_ + 1 > kMaxArchiveEntries)
        fail(fmt::format("Backup too large: more than {} files", kMaxArchiveEntries));
    archive_entry *e = archive_entry_new();
    if (!e)
        fail("out of memory");
    archive_entry_set_pathname_utf8(e, name.c_str());
    archive_entry_set_filetype(e, AE_IFREG);
    archive_entry_set_perm(e, 0644);
    archive_entry_set_mtime(e, o.mtime, 0);
    if (size && *size <= kMaxEntryBytes)
        archive_entry_set_size(e, static_cast<la_int64_t>(*size));
    int rc = archive_write_header(a_, e);
    archive_entry_free(e);
    if (rc < ARCHIVE_WARN)
        fail(error_text());
    entry_open_ = true;
    entry_written_ = 0;
    ++entries_;
}

void ZipWriter::write(const void *data, std::size_t n) {
    if (n == 0)
        return;
    if (entry_written_ + n > kMaxEntryBytes)
        fail("entry larger than 4294967295 bytes needs ZIP64, which this archive does not use");
    if (total_written_ + n > kMaxArchiveBytes)
        fail(fmt::format("Backup too large: more than {} GiB of files", kMaxArchiveBytes >> 30));
    const char *p = static_cast<const char *>(data);
    while (n > 0) {
        la_ssize_t w = archive_write_data(a_, p, n);
        if (w < 0)
            fail(error_text());
        if (w == 0)
            fail("archive writer accepted no data");
        p += w;
        n -= static_cast<std::size_t>(w);
        entry_written_ += static_cast<std::uint64_t>(w);
        total_written_ += static_cast<std::uint64_t>(w);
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
    finished_ = true;
    // The restore's guard against forged sizes holds for what is written here too.
    const auto bytes =
        static_cast<std::uint64_t>(std::max<la_int64_t>(archive_filter_bytes(a_, -1), 0));
    if (total_written_ > kExpansionFloorBytes + bytes * kMaxExpansion)
        fail(fmt::format("the files pack more than {} to 1, past what a restore takes",
                         kMaxExpansion));
}

void add_file(ZipWriter &w, const fs::path &source, const std::string &entry_name,
              const EntryOptions &o) {
    std::error_code ec;
    std::optional<std::uint64_t> size;
    if (auto s = fs::file_size(source, ec); !ec)
        size = s;
    try {
        w.start_entry(entry_name, size, o);
    } catch (const Error &e) {
        fail(fmt::format("zip start_file({}): {}", entry_name, e.what()));
    }
    std::error_code open_ec;
    Fd in(regular_file::open_for_reading(source, open_ec));
    if (in.fd < 0)
        fail(fmt::format("open {}: {}", path_text(source), open_ec.message()));
    std::vector<char> buf(64 * 1024);
    for (;;) {
        // A chunk is compressed in well under a millisecond, so the exit is not kept waiting.
        check_cancel(o.cancel);
        ssize_t n = ::read(in.fd, buf.data(), buf.size());
        if (n < 0) {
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
        std::string name = prefix + "/" + utf8::lossy(item.filename().native());
        std::error_code sec;
        auto status = fs::status(item, sec); // follows links
        if (sec)
            continue; // a broken link
        if (fs::is_directory(status)) {
            count += add_dir_walk(w, item, name, o, seen);
        } else if (fs::is_regular_file(status)) {
            add_file(w, item, name, o);
            ++count;
        }
    }
    if (ec)
        fail("read entry: " + ec.message());
    return count;
}

} // namespace

std::uint64_t add_dir_recursive(ZipWriter &w, const fs::path &folder, const std::string &prefix,
                                const EntryOptions &o) {
    std::set<std::pair<dev_t, ino_t>> seen;
    return add_dir_walk(w, folder, prefix, o, seen);
}

ZipResult create_zip(const fs::path &data_dir, const fs::path &archive_path, bool include_media,
                     const std::optional<fs::path> &database_file, const ZipOptions &zip) {
    std::error_code dir_ec;
    if (fs::is_directory(archive_path, dir_ec))
        fail("Create archive failed: " + errno_text(EISDIR));
    // The partial archive: hidden beside the destination, held while written (a sweep of another
    // process leaves it to a writer that is only suspended) and, outside the automatic backups'
    // folder that the start-up sweep reads, named in a note in the data folder, so that the next
    // start finds it when this process is killed. The note outlives the partial.
    const fs::path part = archive_path.parent_path() / ("." + archive_path.filename().string() +
                                                        kArchivePartInfix + random_suffix());
    auto absolute = [](const fs::path &p) {
        std::error_code ec;
        const fs::path abs = fs::absolute(p, ec);
        return (ec ? p : abs).lexically_normal();
    };
    std::optional<PartNote> note;
    if (absolute(archive_path).parent_path() != absolute(data_dir / kAutoBackupDirName))
        note.emplace(data_dir, absolute(part));
    std::optional<atomic_file::TempFile> tmp;
    try {
        // The learner's archive is theirs alone, as the database inside it is.
        tmp.emplace(archive_path, atomic_file::Options{.temp = part, .mode = 0600});
    } catch (const atomic_file::Failure &e) {
        fail("Create archive failed: " + e.code().message());
    }
    const leftovers::InUse writing(tmp->path());
    ZipResult result;
    {
        ZipWriter w(tmp->fd(), zip.level);
        EntryOptions opts = entry_options_at(std::time(nullptr));
        opts.cancel = zip.cancel;

        add_file(w, database_file.value_or(data_dir / kDatabaseName), kDatabaseName, opts);
        result.included.push_back(kDatabaseName);

        // Anything else at that name (a FIFO would block the backup) is no profile.
        if (is_regular_following_links(data_dir / kVoiceProfileName)) {
            add_file(w, data_dir / kVoiceProfileName, kVoiceProfileName, opts);
            result.included.push_back(kVoiceProfileName);
        }

        // The speaker pictures were database rows once, so every backup keeps them; the larger
        // media (takes, card pictures and clips, mined clips) only when asked for.
        for (const char *folder : kMediaFolderNames) {
            const bool always = std::string_view(folder) == kSpeakerImagesName;
            std::error_code ec;
            if ((include_media || always) && fs::is_directory(data_dir / folder, ec)) {
                auto n = add_dir_recursive(w, data_dir / folder, folder, opts);
                if (n != 0)
                    result.included.push_back(fmt::format("{}/ ({} files)", folder, n));
            }
        }

        Manifest m;
        m.app_version = LUMORA_VERSION;
        m.created_at_unix = unix_now_secs();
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
    // The last chance before the archive counts as made.
    check_cancel(zip.cancel);
    try {
        tmp->commit();
    } catch (const atomic_file::Failure &e) {
        fail("Finalize archive failed: " + e.code().message());
    }

    std::error_code ec;
    auto size = fs::file_size(archive_path, ec);
    result.bytes = ec ? 0 : size;
    result.path = path_text(archive_path);
    result.count = result.included.size();
    return result;
}

namespace {

// `p` made absolute with its links resolved as far as it exists.
fs::path resolved(const fs::path &p) {
    std::error_code ec;
    fs::path abs = fs::absolute(p, ec).lexically_normal();
    fs::path real = fs::weakly_canonical(abs, ec);
    return ec ? abs : real;
}

// Whether `p` is `folder` or lies below it. The last part of `p` stays as written: a rename
// replaces a link there, not what it points to.
bool lies_in(const fs::path &p, const fs::path &folder) {
    std::error_code ec;
    fs::path abs = fs::absolute(p, ec).lexically_normal();
    if (!abs.has_filename()) // "folder/"
        abs = abs.parent_path();
    fs::path where = resolved(abs.parent_path()) / abs.filename();
    fs::path base = resolved(folder);
    auto [b, w] = std::mismatch(base.begin(), base.end(), where.begin(), where.end());
    return b == base.end();
}

} // namespace

void check_destination(const fs::path &data_dir, const fs::path &dest) {
    // A relative path would land wherever this process happens to run from.
    if (!dest.is_absolute())
        fail(fmt::format("Cannot write a backup to {}: the path is not absolute", path_text(dest)));
    if (lies_in(dest, data_dir))
        fail(fmt::format("Cannot write a backup inside the app's data folder ({}); choose another "
                         "folder",
                         path_text(data_dir)));
    std::error_code ec;
    auto status = fs::symlink_status(dest, ec);
    // Nothing there, or a folder, which the archive writer refuses with its own text.
    if (!fs::exists(status) || fs::is_directory(fs::status(dest, ec)))
        return;
    Fd fd(regular_file::open_for_reading(dest, ec));
    if (fd.fd < 0) {
        if (ec == std::errc::no_such_file_or_directory)
            return; // a dangling link: renaming over it loses nothing
        if (ec == regular_file::not_regular_error())
            fail(fmt::format("Cannot replace {} with a backup: it is not a ZIP archive",
                             path_text(dest)));
        fail(fmt::format("Cannot replace {} with a backup: {}", path_text(dest), ec.message()));
    }
    char head[4] = {};
    ssize_t n = 0;
    do {
        n = ::read(fd.fd, head, sizeof head);
    } while (n < 0 && errno == EINTR);
    if (n < 0)
        fail(
            fmt::format("Cannot replace {} with a backup: {}", path_text(dest), errno_text(errno)));
    // An empty file holds nothing to lose; otherwise an entry's header or an empty archive's end.
    const std::string_view got(head, static_cast<std::size_t>(n));
    if (n == 0)
        return;
    if (got != std::string_view("PK\x03\x04", 4) && got != std::string_view("PK\x05\x06", 4))
        fail(fmt::format("Cannot replace {} with a backup: it is not a ZIP archive",
                         path_text(dest)));
    // Other files are ZIP archives too (documents, spreadsheets, packages): only an earlier
    // backup, known by its manifest, is replaced.
    bool ours = false;
    try {
        Scan scan = scan_archive(fd.fd);
        ours = scan.manifest && utf8::is_valid(*scan.manifest) &&
               parse_manifest(*scan.manifest).schema == kSchema;
    } catch (const std::exception &) {
        ours = false;
    }
    if (!ours)
        fail(fmt::format("Cannot replace {} with a backup: it is not a backup archive",
                         path_text(dest)));
}

// ---- database snapshot -------------------------------------------------------------------

void snapshot_database(db::Connection &conn, const fs::path &dest) {
    db::Connection out(dest.string());
    sqlite3_backup *b = sqlite3_backup_init(out.handle(), "main", conn.handle(), "main");
    if (!b)
        out.fail(sqlite3_extended_errcode(out.handle()));
    int rc;
    // One step copies every page inside one read transaction of the source, so the copy is a
    // single consistent state however much other connections write meanwhile.
    for (int attempt = 0;; ++attempt) {
        rc = sqlite3_backup_step(b, -1);
        if ((rc == SQLITE_BUSY || rc == SQLITE_LOCKED) && attempt < 100) {
            sqlite3_sleep(50);
            continue;
        }
        break;
    }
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

// A snapshot file of the database in the data folder, held while it lives (another process's
// start-up sweep leaves it to a backup that is only suspended), removed when done.
struct Snapshot {
    fs::path path;
    std::optional<leftovers::InUse> hold;
    ~Snapshot() {
        if (path.empty())
            return;
        for (const char *ext : {"", "-journal", "-wal", "-shm"})
            ::unlink((path.native() + ext).c_str());
    }
};

void take_snapshot(Snapshot &s, const fs::path &data_dir, const db::Database &db) {
    // Made here, empty (which SQLite takes for a new database), so that it is held from its first
    // moment; private like the database it copies.
    const fs::path path = data_dir / (kSnapshotPrefix + random_suffix() + ".db");
    Fd made(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (made.fd < 0)
        fail("DB snapshot failed: " + errno_text(errno));
    s.path = path;
    s.hold.emplace(path);
    made.reset();
    with_backup_source(
        data_dir, db, [&](db::Connection &c) { snapshot_database(c, s.path); },
        "DB snapshot failed: ");
}

} // namespace

void with_backup_source(const fs::path &data_dir, const db::Database &db,
                        const std::function<void(db::Connection &)> &op, const char *failure) {
    try {
        if (!db::writes_closed()) {
            db.with_conn(op);
            return;
        }
        // The pool's connections still read the file a restore moved aside; the folder holds the
        // restored one, which is what the learner now has.
        db::Connection c((data_dir / kDatabaseName).string(),
                         SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX);
        c.execute_batch("PRAGMA busy_timeout=5000;");
        op(c);
    } catch (const std::exception &e) {
        fail(failure + std::string(e.what()));
    }
}

BackupSummary create_backup(const fs::path &data_dir, const db::Database &db, const fs::path &dest,
                            bool include_media, const ZipOptions &zip) {
    if (!db::writes_closed())
        checkpoint(db);
    if (!fs::exists(data_dir / kDatabaseName))
        fail("vuverodiv.db not found");
    Snapshot snap;
    take_snapshot(snap, data_dir, db);
    check_cancel(zip.cancel);
    auto r = create_zip(data_dir, dest, include_media, snap.path, zip);
    return BackupSummary{r.path, r.bytes, r.count, std::move(r.included)};
}

BackupSummary create_manual_backup(App &app, const db::Database &db, const fs::path &dest) {
    const auto data_dir = app_data_dir(app);
    check_destination(data_dir, dest);
    std::stop_source stop;
    auto ticket = app.work().enter("the backup", [stop]() mutable { stop.request_stop(); });
    if (ticket.stop_requested())
        throw Cancelled();
    return create_backup(data_dir, db, dest, true, ZipOptions{kArchiveLevel, stop.get_token()});
}

} // namespace lumora::backup
