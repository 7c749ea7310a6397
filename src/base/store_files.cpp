/*
 * Looks at what lies at a name before using it, and moves or reports what cannot be used. Readers
 * go through read, which turns a failure into text that read_or_set_aside only logs, leaving the
 * file where it is. Renaming is left to set_aside, which clear_for_save and own_folder call before
 * something new takes the name. The functions share no state but the file system, which other
 * processes may change between two calls, so read and set_aside take a name that vanishes midway
 * as absent.
 */
#include "base/store_files.hpp"

#include <cerrno>
#include <exception>
#include <system_error>

#include <sys/stat.h>

#include <fmt/format.h>

#include "base/error.hpp"
#include "base/logging.hpp"
#include "base/random_id.hpp"
#include "base/regular_file.hpp"
#include "base/utf8.hpp"

namespace lumora::store_files {
namespace fs = std::filesystem;

namespace {

// Nothing at the name: neither the file nor (for a nested store) its folder.
bool nothing_there(const fs::path &path) {
    struct stat st {};
    // Other errors, such as EACCES, count as something there, so read still tries to open the file
    // and reports why it failed.
    if (::stat(path.c_str(), &st) == 0)
        return false;
    // A dangling link counts as nothing too: there is no content behind it.
    return errno == ENOENT || errno == ENOTDIR;
}

} // namespace

Read read(const fs::path &path, std::uint64_t max_bytes) {
    Read out;
    if (nothing_there(path))
        return out;
    try {
        out.bytes = outside_files::read_regular(path, max_bytes);
    } catch (const std::exception &e) {
        // Gone between the look and the open: as if it had never been there.
        if (!nothing_there(path))
            out.problem = e.what();
    }
    return out;
}

void log_set_aside(const fs::path &path, const std::string &problem) {
    logging::logger("lumora_lib::store_files")
        ->warn("{} set aside: {}", utf8::lossy(path.native()), problem);
}

std::optional<std::string> read_or_set_aside(const fs::path &path, std::uint64_t max_bytes) {
    Read r = read(path, max_bytes);
    if (!r.problem.empty())
        log_set_aside(path, r.problem);
    return std::move(r.bytes);
}

bool usable_or_set_aside(const fs::path &path) {
    try {
        regular_file::refuse_other_kinds(path);
        return true;
    } catch (const regular_file::NotRegular &) {
        log_set_aside(path, regular_file::not_regular_error().message());
        return false;
    }
}

std::optional<fs::path> missing_link_target(const fs::path &path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode))
        return std::nullopt;
    // stat follows the link, so success means the target is there; EACCES or a loop of links does
    // not prove it missing, and also answers none.
    if (::stat(path.c_str(), &st) == 0 || (errno != ENOENT && errno != ENOTDIR))
        return std::nullopt;
    std::error_code ec;
    // Reads one hop only: in a chain of links this is the next link, not the final missing file.
    fs::path target = fs::read_symlink(path, ec);
    if (ec)
        return std::nullopt;
    // Relative links lead from the link's folder.
    return target.is_absolute() ? target : path.parent_path() / target;
}

std::string missing_target_text(const fs::path &path, const fs::path &target) {
    return fmt::format("{} is a link to {}, which is not there", utf8::lossy(path.native()),
                       utf8::lossy(target.native()));
}

namespace {

[[noreturn]] void fail_at(const fs::path &path, int err) {
    throw Error(fmt::format("{}: {}", utf8::lossy(path.native()),
                            std::error_code(err, std::generic_category()).message()));
}

} // namespace

std::optional<fs::path> set_aside(const fs::path &path, const std::string &problem) {
    // rename silently replaces a file at the new name, so the random suffix keeps earlier
    // set-asides from being overwritten.
    const fs::path aside = path.string() + ".aside-" + random_id::hex(4);
    if (::rename(path.c_str(), aside.c_str()) != 0) {
        if (errno == ENOENT)
            return std::nullopt; // another saver's set-aside came first
        fail_at(path, errno);
    }
    log_set_aside(path, problem);
    return aside;
}

void clear_for_save(const fs::path &path) {
    struct stat st {};
    // lstat, so a link to a folder is not moved but left for the rename to replace.
    if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
        set_aside(path, std::error_code(EISDIR, std::generic_category()).message());
}

void save(const fs::path &target, std::string_view bytes, const atomic_file::Options &o) {
    clear_for_save(target);
    if (!o.temp.empty())
        clear_for_save(o.temp);
    atomic_file::write_file_in_turn(target, bytes, o);
}

std::string failure_text(const atomic_file::Failure &f) {
    const fs::path &at = f.step() == atomic_file::Step::Rename ? f.path2() : f.temp();
    return fmt::format("{}: {}", utf8::lossy(at.native()), f.code().message());
}

void own_folder(const fs::path &path) {
    std::error_code ec;
    if (path.has_parent_path()) {
        fs::create_directories(path.parent_path(), ec);
        if (ec)
            fail_at(path.parent_path(), ec.value());
    }
    struct stat st {};
    // lstat does not follow links, so a link to a folder is moved away too, its target untouched.
    if (::lstat(path.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode))
            return;
        set_aside(path, S_ISLNK(st.st_mode) ? "a link, never followed" : "not a folder");
    } else if (errno != ENOENT) {
        fail_at(path, errno);
    }
    // EEXIST is let through because the name may have been taken since the look above; the lstat
    // below decides whether it is a folder.
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST)
        fail_at(path, errno);
    // Another process's folder made meanwhile is as good; anything else is not.
    if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        fail_at(path, ENOTDIR);
}

} // namespace lumora::store_files
