/*
 * Remembers files and save locations chosen by the user and checks later requests against them.
 * Recording and lookup build their key with the same function, so different spellings of one place
 * meet in one entry. Paths are resolved before the lock is taken, which keeps the mutex to the set
 * operation alone. `read_picked_text` uses this check before it measures, reads and decodes a
 * file.
 */
#include "shell/picked_files.hpp"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>

#include <fmt/format.h>

#include "base/error.hpp"

namespace lumora::picked_files {
namespace fs = std::filesystem;

namespace {
std::optional<std::string> canonical_text(const std::string &path) {
    if (path.empty())
        return std::nullopt;
    std::error_code ec;
    auto c = fs::canonical(fs::path(path), ec);
    if (ec)
        return std::nullopt;
    return c.native();
}
// The folder made canonical, then the file name; none for a relative path or one without a name.
std::optional<std::string> target_text(const std::string &path) {
    fs::path p(path);
    if (path.empty() || !p.is_absolute() || !p.has_filename())
        return std::nullopt;
    // std::filesystem counts "." and ".." as file names, but joined to the folder they would leave
    // a key that is not canonical. An ordinary "/data/x/../out.srt" becomes "/data/out.srt" when
    // no links are involved.
    auto name = p.filename();
    if (name == "." || name == "..")
        return std::nullopt;
    std::error_code ec;
    auto folder = fs::canonical(p.parent_path(), ec);
    if (ec)
        return std::nullopt;
    return (folder / name).native();
}
} // namespace

void PickedFiles::remember_save_target(const std::string &path) {
    auto t = target_text(path);
    if (!t)
        return;
    std::lock_guard lock(mu_);
    save_targets_.insert(std::move(*t));
}

bool PickedFiles::is_save_target(const std::string &path) const {
    auto t = target_text(path);
    if (!t)
        return false;
    std::lock_guard lock(mu_);
    return save_targets_.count(*t) > 0;
}

void PickedFiles::remember(const std::string &path) {
    auto c = canonical_text(path);
    if (!c)
        return;
    std::lock_guard lock(mu_);
    paths_.insert(std::move(*c));
}

bool PickedFiles::is_picked(const std::string &path) const {
    // Resolved afresh on each call, so a picked file that has since been deleted no longer
    // matches.
    auto c = canonical_text(path);
    if (!c)
        return false;
    std::lock_guard lock(mu_);
    return paths_.count(*c) > 0;
}

std::string read_picked_text(const PickedFiles &picked, const std::string &path,
                             const Decoder &decode) {
    // The checked canonical form is the one read, so a link swapped afterwards changes nothing.
    auto canonical = canonical_text(path);
    if (!canonical || !picked.is_picked(*canonical))
        throw Error(
            fmt::format("{} was not chosen through the file picker, so it cannot be read.", path));
    std::error_code ec;
    // Measured before anything is allocated, so an oversized file is refused unread.
    auto size = fs::file_size(fs::path(*canonical), ec);
    if (ec)
        throw Error(fmt::format("read {}: {}", path, ec.message()));
    if (size > kMaxPickedTextBytes)
        throw Error(outside_files::too_large_text(path, size, kMaxPickedTextBytes));
    std::ifstream in(*canonical, std::ios::binary);
    if (!in)
        throw Error(fmt::format("read {}: {}", path, std::strerror(errno)));
    std::string bytes;
    bytes.resize(static_cast<std::size_t>(size));
    in.read(bytes.data(), static_cast<std::streamsize>(size));
    // A file that shrank meanwhile ends the read early without setting the bad bit; it is not an
    // error, and `gcount` below gives the length actually read.
    if (in.bad())
        throw Error(fmt::format("read {}: {}", path, std::strerror(errno)));
    // Never more than the size checked above, even when the file has grown since.
    bytes.resize(static_cast<std::size_t>(in.gcount()));
    return decode(bytes);
}

} // namespace lumora::picked_files
