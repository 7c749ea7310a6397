/*
 * Reads a ZIP backup in two passes over one open descriptor. The scan writes nothing and reports
 * an unsafe name in its result instead of failing, so the caller decides what to do with it. The
 * extraction walks the archive again, repeats the name check on the entries it takes and applies
 * size limits to the bytes that really come out. Each pass has its own Reader and starts by
 * rewinding the descriptor, so the two share its file position and must not run on it at once.
 * Errors are thrown through fail, and Reader's destructor then frees the libarchive handle.
 */
#include "backup/archive_reader.hpp"

#include <algorithm>
#include <cerrno>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include <archive.h>
#include <archive_entry.h>
#include <fmt/format.h>

#include "backup/internal.hpp"
#include "base/paths.hpp"

namespace lumora::backup {

// Walks the parts between slashes and counts how deep the path stands; a ".." at depth 0 would
// climb out. "a/../b" goes 1, 0, 1 and passes, while "a/../../b" is refused at its second "..".
// Empty parts and "." leave the depth alone.
bool is_safe_entry_name(std::string_view name) {
    // A C string ends at a NUL, so a system call would see a shorter path than the one checked
    // here.
    if (name.find('\0') != std::string_view::npos)
        return false;
    if (!name.empty() && name.front() == '/')
        return false;
    std::size_t depth = 0;
    std::size_t start = 0;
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
        // After the last part, end equals the size, so start moves one past it and ends the loop.
        start = end + 1;
    }
    return true;
}

namespace {

// Owns the libarchive handle for one pass; copying is deleted because two owners would free it
// twice.
struct Reader {
    ::archive *a = nullptr;
    Reader() : a(archive_read_new()) {
        if (!a)
            fail("out of memory");
        // This ZIP reader works from the central directory at the file's end, so the descriptor
        // must be seekable.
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

std::string entry_name(archive_entry *e) {
    const char *n = archive_entry_pathname_utf8(e);
    // The UTF-8 form is null when the stored name can't be converted; the unconverted name is
    // tried next, and an entry with neither gets an empty name.
    if (!n)
        n = archive_entry_pathname(e);
    return n ? n : "";
}

bool is_folder_entry(const std::string &name, archive_entry *e) {
    return (!name.empty() && (name.back() == '/' || name.back() == '\\')) ||
           archive_entry_filetype(e) == AE_IFDIR;
}

std::optional<std::uint64_t> declared_size(archive_entry *e) {
    // A negative size would turn into a huge one in the unsigned cast, so it counts as undeclared.
    if (!archive_entry_size_is_set(e) || archive_entry_size(e) < 0)
        return std::nullopt;
    return static_cast<std::uint64_t>(archive_entry_size(e));
}

void open_reader(Reader &r, int fd) {
    // The descriptor may have been read already: check_destination takes up to 4 bytes from it
    // before it calls scan_archive.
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
    // libarchive's codes fall with severity, so a mere warning passes and the entry is still used.
    if (rc < ARCHIVE_WARN)
        fail((first ? "Invalid archive: " : "Read entry: ") + r.error());
    return true;
}

} // namespace

Scan scan_archive(int fd) {
    Reader r;
    open_reader(r, fd);
    Scan s;
    archive_entry *e = nullptr;
    std::size_t count = 0;
    for (bool first = true; next_entry(r, e, first); first = false) {
        // Folders count here too, since the count rises once for each header.
        if (++count > kMaxArchiveEntries + 1) // the files and the manifest
            fail(fmt::format("Backup too large: more than {} files", kMaxArchiveEntries));
        std::string name = entry_name(e);
        // Only the first manifest is kept; a later entry of that name is skipped below and not
        // listed.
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
                // Checked after each chunk, so a manifest that unpacks without end stops just past
                // 1 MiB instead of filling memory.
                if (text.size() > (1u << 20))
                    fail("Read manifest: manifest is too large");
            }
            s.manifest = std::move(text);
            continue;
        }
        if (name == kManifestName)
            continue;
        const auto type = archive_entry_filetype(e);
        // Links are never part of a backup and could point outside the target; nor are FIFOs,
        // devices or sockets.
        bool odd = (type != AE_IFREG && type != AE_IFDIR) || archive_entry_hardlink(e) != nullptr;
        // Keeps the first offender only, and the scan goes on, so the entry list still comes out
        // whole.
        if (!s.unsafe_name && (odd || !is_safe_entry_name(name)))
            s.unsafe_name = name;
        s.entries.push_back({name, is_folder_entry(name, e), declared_size(e)});
        archive_read_data_skip(r.a);
    }
    return s;
}

namespace {

// Folders for restored files: 0700, as the start-up makes the data folder's own.
void make_private_dirs(const fs::path &dir) {
    // Turns a system error into the module's own error, with the folder's path in its text.
    try {
        paths::create_private_dirs(dir);
    } catch (const std::system_error &e) {
        fail(fmt::format("mkdir {}: {}", path_text(dir), e.code().message()));
    }
}

// Writes the entry's data to `out`: at most `limit` bytes, or the entry holds more than it
// declared.
std::uint64_t copy_entry(Reader &r, int out, const fs::path &target, const std::string &name,
                         std::uint64_t limit, std::vector<char> &buf) {
    std::uint64_t written = 0;
    for (;;) {
        la_ssize_t n = archive_read_data(r.a, buf.data(), buf.size());
        if (n < 0)
            fail(fmt::format("write {}: {}", path_text(target), r.error()));
        if (n == 0)
            return written;
        written += static_cast<std::uint64_t>(n);
        // Checked before the chunk is written, so no byte past the limit reaches the disk.
        if (written > limit)
            fail(fmt::format("Invalid archive: {} holds more than it declares", name));
        const char *p = buf.data();
        std::size_t left = static_cast<std::size_t>(n);
        while (left > 0) {
            // A write may take only part of the chunk, so the loop advances by what was taken; one
            // interrupted by a signal is repeated.
            ssize_t w = ::write(out, p, left);
            if (w < 0 && errno == EINTR)
                continue;
            if (w < 0)
                fail(fmt::format("write {}: {}", path_text(target), errno_text(errno)));
            p += w;
            left -= static_cast<std::size_t>(w);
        }
    }
}

} // namespace

// On failure, the files already written stay in the staging folder; nothing here removes them.
std::uint64_t extract_into_staging(int fd, const fs::path &staging,
                                   const std::function<bool(const std::string &)> &wanted,
                                   std::uint64_t max_bytes) {
    Reader r;
    open_reader(r, fd);
    std::uint64_t count = 0;
    std::uint64_t total = 0;
    archive_entry *e = nullptr;
    std::vector<char> buf(64 * 1024);
    for (bool first = true; next_entry(r, e, first); first = false) {
        std::string name = entry_name(e);
        // Comes before the name check, so an unsafe entry that isn't wanted is passed over without
        // stopping the restore.
        if (name == kManifestName || !wanted(name))
            continue;
        if (!is_safe_entry_name(name))
            fail("Suspicious entry path in archive: " + name);
        // Resolves ".." by text alone: "a/../b" becomes "b" below staging, and no folder "a" is
        // needed.
        fs::path target = (staging / fs::path(name)).lexically_normal();
        if (is_folder_entry(name, e)) {
            make_private_dirs(target);
            continue;
        }
        auto size = declared_size(e);
        if (!size)
            fail(fmt::format("Invalid archive: {} does not declare its size", name));
        if (target.has_filename() && target.has_parent_path())
            make_private_dirs(target.parent_path());
        // The learner's data is theirs alone, as the start-up leaves it, whatever the umask.
        Fd out(::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (out.fd < 0)
            fail(fmt::format("create {}: {}", path_text(target), errno_text(errno)));
        // Can't wrap below zero, as copy_entry fails before total could pass max_bytes. With
        // max_bytes 100 and 70 already written, an entry declaring 50 is held to 30.
        const std::uint64_t left = max_bytes - total;
        total += copy_entry(r, out.fd, target, name, std::min({*size, kMaxEntryBytes, left}), buf);
        // Closed by hand because a close can still report a write error, which must fail the
        // restore.
        if (out.reset() != 0)
            fail(fmt::format("write {}: {}", path_text(target), errno_text(errno)));
        ++count;
    }
    // One flush of the staging folder's file system for every file, instead of one sync a file:
    // a library of tens of thousands of card files otherwise spends minutes waiting on the disk.
    // Nothing is moved into place before this returns.
    Fd dir(::open(staging.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.fd < 0 || ::syncfs(dir.fd) != 0)
        fail(fmt::format("write {}: {}", path_text(staging), errno_text(errno)));
    return count;
}

} // namespace lumora::backup
