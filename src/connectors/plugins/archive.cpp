#include "connectors/plugins/archive.hpp"

#include <archive.h>
#include <archive_entry.h>

#include <fstream>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "base/error.hpp"

namespace lumora::plugins::archive {
namespace fs = std::filesystem;

namespace {

struct ArchiveFree {
    void operator()(struct archive *a) const { archive_read_free(a); }
};
using ArchivePtr = std::unique_ptr<struct archive, ArchiveFree>;

std::string archive_error(struct archive *a) {
    const char *s = archive_error_string(a);
    return s ? s : "archive reader failed";
}

// Whether the bytes are an archive without entries: only the end-of-directory record (22 bytes
// and its comment), which the reader does not recognise as an archive at all.
bool is_empty_zip(std::string_view bytes) {
    if (bytes.size() < 22 || bytes.size() > 22 + 0xffff)
        return false;
    const auto u16 = [&](std::size_t at) {
        return static_cast<unsigned>(static_cast<unsigned char>(bytes[at])) |
               static_cast<unsigned>(static_cast<unsigned char>(bytes[at + 1])) << 8;
    };
    return bytes.substr(0, 4) == std::string_view("PK\x05\x06", 4) && u16(8) == 0 && u16(10) == 0 &&
           22 + u16(20) == bytes.size();
}

// A reader over the archive's central directory, so entries come in the directory's order with
// the sizes it declares.
ArchivePtr open_zip(std::string_view bytes) {
    ArchivePtr a(archive_read_new());
    if (!a)
        throw Error("not a valid zip: out of memory");
    archive_read_support_format_zip_seekable(a.get());
    if (archive_read_open_memory(a.get(), bytes.data(), bytes.size()) != ARCHIVE_OK)
        throw Error("not a valid zip: " + archive_error(a.get()));
    return a;
}

// The next entry, or none at the end; throws `prefix` with the reader's text.
archive_entry *next_entry(struct archive *a, const std::string &prefix) {
    archive_entry *e = nullptr;
    const int rc = archive_read_next_header(a, &e);
    if (rc == ARCHIVE_EOF)
        return nullptr;
    // A warning (a name not in the locale's character set, say) still gives the entry.
    if (rc < ARCHIVE_WARN)
        throw Error(prefix + archive_error(a));
    return e;
}

std::string entry_name(archive_entry *e) {
    const char *name = archive_entry_pathname(e);
    if (!name)
        name = archive_entry_pathname_utf8(e);
    return name ? name : "";
}

bool is_folder_name(const std::string &name) {
    return !name.empty() && (name.back() == '/' || name.back() == '\\');
}

// An entry's name split into components ("." and empty ones left out); backslashes separate too,
// as archives made on Windows write them. None when the name is not safe: a NUL, absolute (a
// leading separator or a drive such as "C:"), or a ".." below the starting folder.
std::optional<std::vector<std::string>> safe_components(std::string_view name) {
    if (name.find('\0') != std::string_view::npos)
        return std::nullopt;
    if (!name.empty() && (name.front() == '/' || name.front() == '\\'))
        return std::nullopt;
    if (name.size() >= 2 && name[1] == ':' &&
        ((name[0] >= 'a' && name[0] <= 'z') || (name[0] >= 'A' && name[0] <= 'Z')))
        return std::nullopt;
    std::vector<std::string> parts;
    long depth = 0;
    std::size_t start = 0;
    while (start <= name.size()) {
        std::size_t end = name.find_first_of("/\\", start);
        if (end == std::string_view::npos)
            end = name.size();
        std::string_view part = name.substr(start, end - start);
        if (part == "..") {
            if (--depth < 0)
                return std::nullopt;
            parts.emplace_back(part);
        } else if (!part.empty() && part != ".") {
            ++depth;
            parts.emplace_back(part);
        }
        start = end + 1;
    }
    return parts;
}

// The components with every ".." applied; the safe rule guarantees each has a folder to undo.
// Empty when the name leads back to the starting folder itself.
fs::path resolved(const std::vector<std::string> &parts) {
    std::vector<std::string> kept;
    for (const auto &p : parts) {
        if (p == "..")
            kept.pop_back();
        else
            kept.push_back(p);
    }
    fs::path out;
    for (const auto &p : kept)
        out /= p;
    return out;
}

// The depth rule again, on components already split.
bool stays_inside(const std::vector<std::string> &parts) {
    long depth = 0;
    for (const auto &p : parts) {
        depth += p == ".." ? -1 : 1;
        if (depth < 0)
            return false;
    }
    return true;
}

struct FileEntry {
    std::vector<std::string> parts;
};

// The entry's content, never more than it declared: the reader's own checks (the CRC among them)
// fail as "read: {}", and so do bytes beyond the declared size.
std::string read_content(struct archive *a, archive_entry *e, const std::string &name) {
    if (archive_entry_filetype(e) == AE_IFLNK) {
        // The reader has taken a link's stored data as its target; it is written as plain text.
        const char *target = archive_entry_symlink(e);
        if (!target)
            target = archive_entry_symlink_utf8(e);
        return target ? target : "";
    }
    const std::uint64_t declared =
        archive_entry_size_is_set(e) ? static_cast<std::uint64_t>(archive_entry_size(e)) : 0;
    std::string data;
    data.reserve(static_cast<std::size_t>(declared));
    char buf[64 * 1024];
    for (;;) {
        const la_ssize_t n = archive_read_data(a, buf, sizeof buf);
        if (n == 0)
            break;
        if (n < 0)
            throw Error("read: " + archive_error(a));
        if (data.size() + static_cast<std::size_t>(n) > declared)
            throw Error("read: " + name + " unpacks to more than the " + std::to_string(declared) +
                        " bytes it declares");
        data.append(buf, static_cast<std::size_t>(n));
    }
    return data;
}

} // namespace

void extract_inner(std::string_view bytes, const fs::path &dest) {
    if (is_empty_zip(bytes))
        throw Error("archive contains no files");
    // First pass: names, types and declared sizes only; nothing is written.
    std::vector<FileEntry> files;
    {
        ArchivePtr a = open_zip(bytes);
        struct Seen {
            std::string name;
            bool folder;
            bool encrypted;
            std::uint64_t size;
        };
        std::vector<Seen> seen;
        while (archive_entry *e = next_entry(a.get(), "read entry: ")) {
            const std::string name = entry_name(e);
            const bool folder = is_folder_name(name) || archive_entry_filetype(e) == AE_IFDIR;
            const std::int64_t size = archive_entry_size_is_set(e) ? archive_entry_size(e) : 0;
            seen.push_back({name, folder, archive_entry_is_encrypted(e) != 0,
                            size > 0 ? static_cast<std::uint64_t>(size) : 0});
        }
        if (seen.size() > kMaxEntries)
            throw Error("archive has " + std::to_string(seen.size()) + " entries, more than the " +
                        std::to_string(kMaxEntries) + " allowed");
        std::uint64_t total = 0;
        for (const auto &s : seen) {
            // No password is ever given.
            if (s.encrypted)
                throw Error("read entry: " + s.name + " is password-protected");
            auto parts = safe_components(s.name);
            if (!parts || (!s.folder && parts->empty()))
                throw Error("archive contains an unsafe path and was not installed: " + s.name);
            total = s.size > std::numeric_limits<std::uint64_t>::max() - total
                        ? std::numeric_limits<std::uint64_t>::max()
                        : total + s.size;
            if (total > kMaxUnpackedBytes)
                throw Error("archive unpacks to more than " + std::to_string(kMaxUnpackedBytes) +
                            " bytes, which is too large");
            if (!s.folder)
                files.push_back({std::move(*parts)});
        }
    }
    if (files.empty())
        throw Error("archive contains no files");

    // The top folder: the first file's first component, when every file lies below it.
    std::optional<std::string> top = files.front().parts.front();
    for (const auto &f : files)
        if (f.parts.size() < 2 || f.parts.front() != *top) {
            top.reset();
            break;
        }

    std::error_code ec;
    fs::create_directories(dest, ec);
    if (ec)
        throw Error("create dir: " + ec.message());

    // Second pass: the same entries in the same order, files only.
    ArchivePtr a = open_zip(bytes);
    while (archive_entry *e = next_entry(a.get(), "read entry: ")) {
        const std::string name = entry_name(e);
        if (is_folder_name(name) || archive_entry_filetype(e) == AE_IFDIR)
            continue;
        if (archive_entry_is_encrypted(e))
            throw Error("read entry: " + name + " is password-protected");
        auto parts = safe_components(name);
        if (!parts)
            throw Error("archive contains an unsafe path");
        if (top) {
            if (parts->empty() || parts->front() != *top)
                throw Error("inconsistent archive");
            parts->erase(parts->begin());
            if (!stays_inside(*parts))
                throw Error("archive contains an unsafe path");
        }
        const fs::path relative = resolved(*parts);
        if (relative.empty())
            throw Error("archive contains an unsafe path");
        const fs::path target = dest / relative;
        fs::create_directories(target.parent_path(), ec);
        if (ec)
            throw Error("mkdir: " + ec.message());
        const std::string data = read_content(a.get(), e, name);
        // Replacing what an earlier entry wrote there.
        std::ofstream out(target, std::ios::binary | std::ios::trunc);
        if (out)
            out.write(data.data(), static_cast<std::streamsize>(data.size()));
        if (out)
            out.close();
        if (!out) {
            const int err = errno;
            throw Error("write " + target.string() + ": " +
                        std::error_code(err ? err : EIO, std::generic_category()).message());
        }
    }
}

void extract_to(std::string_view bytes, const fs::path &dest) {
    try {
        extract_inner(bytes, dest);
    } catch (...) {
        std::error_code ignored;
        fs::remove_all(dest, ignored);
        throw;
    }
}

} // namespace lumora::plugins::archive
