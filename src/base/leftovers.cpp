/*
 * Deletes old leftovers in three sweeps of one pattern: list a folder, skip what fails a test of
 * name, type or age, remove the rest and collect the removed paths. An error on one entry skips
 * only that entry, while an error of the listing ends the sweep with what it has so far. InUse and
 * held work as a pair on flock: one keeps a shared lock, the other tries for an exclusive one.
 */
#include "base/leftovers.hpp"

#include <algorithm>
#include <cerrno>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/private_temp_dir.hpp"

namespace lumora::leftovers {

namespace fs = std::filesystem;

namespace {

bool mkdtemp_suffix(std::string_view s) {
    return s.size() == 6 && std::all_of(s.begin(), s.end(), [](char c) {
               return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
           });
}

// lstat judges a link by its own owner, not its target's; an entry that cannot be read counts as
// not ours and stays.
bool ours(const fs::path &p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0 && st.st_uid == ::geteuid();
}

// Whether anything in the tree (the folder included) changed at or after `cutoff`; an entry that
// cannot be read counts as recent, so that a doubt keeps the folder.
bool changed_since(const fs::path &dir, fs::file_time_type cutoff) {
    std::error_code ec;
    if (fs::last_write_time(dir, ec) >= cutoff || ec)
        return true;
    fs::recursive_directory_iterator it(dir, fs::directory_options::none, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
        std::error_code e2;
        const auto st = it->symlink_status(e2);
        if (e2)
            return true;
        // last_write_time would follow a link to a target that may lie outside the tree, so a link
        // gets a time older than the cutoff instead.
        const auto t = fs::is_symlink(st) ? fs::file_time_type::min() : it->last_write_time(e2);
        if (e2 || t >= cutoff)
            return true;
    }
    return static_cast<bool>(ec);
}

} // namespace

std::vector<fs::path> sweep_private_dirs(const fs::path &parent,
                                         std::span<const char *const> prefixes,
                                         fs::file_time_type now) {
    std::vector<fs::path> gone;
    const auto cutoff = now - kMinAge;
    std::error_code ec;
    fs::directory_iterator it(parent, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        const bool named = std::any_of(prefixes.begin(), prefixes.end(), [&](const char *p) {
            const std::string_view prefix(p);
            if (prefix.empty()) // a folder only the program writes in: any name mkdtemp made
                return name.size() > 6 &&
                       mkdtemp_suffix(std::string_view(name).substr(name.size() - 6));
            // With the prefix "x-", "x-Ab12Cd" fits, while "x-Ab12Cd9" does not, as seven
            // characters remain.
            return name.starts_with(prefix) &&
                   mkdtemp_suffix(std::string_view(name).substr(prefix.size()));
        });
        std::error_code e2;
        // is_directory follows links, so is_symlink has to rule out a link to a folder.
        if (!named || !it->is_directory(e2) || it->is_symlink(e2) || !ours(it->path()))
            continue;
        if (changed_since(it->path(), cutoff) || private_temp_dir_held(it->path()))
            continue;
        // On an error remove_all answers the largest integer, so the count alone does not show
        // success and e2 must be clear too.
        if (fs::remove_all(it->path(), e2) > 0 && !e2)
            gone.push_back(it->path());
    }
    return gone;
}

std::vector<fs::path> sweep_named_files(const fs::path &root, std::string_view name,
                                        fs::file_time_type now) {
    std::vector<fs::path> gone;
    const auto cutoff = now - kMinAge;
    std::error_code ec;
    fs::directory_iterator it(root, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
        std::error_code e2;
        if (!it->is_directory(e2) || it->is_symlink(e2))
            continue;
        const fs::path file = it->path() / name;
        const auto st = fs::symlink_status(file, e2);
        if (e2 || !fs::is_regular_file(st))
            continue;
        const auto t = fs::last_write_time(file, e2);
        if (e2 || t >= cutoff)
            continue;
        // remove answers false without an error when the file is already gone, so only files
        // deleted here are listed.
        if (fs::remove(file, e2) && !e2)
            gone.push_back(file);
    }
    return gone;
}

std::vector<fs::path> sweep_files(const fs::path &dir,
                                  const std::function<bool(std::string_view)> &named,
                                  fs::file_time_type now) {
    std::vector<fs::path> gone;
    const auto cutoff = now - kMinAge;
    std::error_code ec;
    fs::directory_iterator it(dir, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
        std::error_code e2;
        const auto st = it->symlink_status(e2);
        if (e2 || !fs::is_regular_file(st) || !named(it->path().filename().native()) ||
            !ours(it->path()))
            continue;
        const auto t = it->last_write_time(e2);
        if (e2 || t >= cutoff || held(it->path()))
            continue;
        if (fs::remove(it->path(), e2) && !e2)
            gone.push_back(it->path());
    }
    return gone;
}

bool is_hex16_name(std::string_view name, std::string_view prefix, std::string_view suffix) {
    // The exact length is tested first: it keeps prefix and suffix from overlapping and leaves
    // just 16 characters between them.
    if (name.size() != prefix.size() + 16 + suffix.size() || !name.starts_with(prefix) ||
        !name.ends_with(suffix))
        return false;
    const auto hex = name.substr(prefix.size(), 16);
    return std::all_of(hex.begin(), hex.end(),
                       [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

InUse::InUse(const fs::path &path) {
    fd_ = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    // A shared lock lets several marks on one file coexist. Without LOCK_NB it waits out the brief
    // exclusive trial that held makes.
    if (fd_ >= 0 && ::flock(fd_, LOCK_SH) != 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

InUse::~InUse() {
    if (fd_ >= 0)
        ::close(fd_);
}

bool held(const fs::path &path) {
    // Non-blocking: a FIFO planted at the name must not stop the sweep.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return false;
    // Each open has a lock of its own, so a mark set by this same process is seen too. Only
    // EWOULDBLOCK means held, and errno is read before close can change it.
    const bool taken = ::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    ::close(fd); // releases the trial lock too
    return taken;
}

} // namespace lumora::leftovers
