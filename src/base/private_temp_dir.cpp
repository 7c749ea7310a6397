/*
 * Creates a uniquely named folder, locks it through an open descriptor and records its path in a
 * list shared by the process. Dropping the object undoes all three. Another process learns whether
 * a folder is in use by trying for a conflicting lock, while the exit works from the list. The
 * list is touched only under its mutex.
 */
#include "base/private_temp_dir.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <system_error>
#include <vector>

#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <unistd.h>

#include "base/error.hpp"

namespace lumora {
namespace fs = std::filesystem;

namespace {

// Never destroyed: a folder may be dropped while the process ends.
std::mutex &held_mu() {
    static auto *mu = new std::mutex;
    return *mu;
}
std::vector<fs::path> &held() {
    static auto *paths = new std::vector<fs::path>;
    return *paths;
}

fs::path system_temp() {
    std::error_code ec;
    fs::path tmp = fs::temp_directory_path(ec);
    return ec ? fs::path("/tmp") : tmp;
}

} // namespace

PrivateTempDir::PrivateTempDir(const std::string &prefix) : PrivateTempDir(prefix, system_temp()) {}

PrivateTempDir::PrivateTempDir(const std::string &prefix, const fs::path &parent) {
    std::string pattern = (parent / (prefix + "XXXXXX")).string();
    // mkdtemp writes the chosen name over the six X's, so it gets a writable, null-terminated
    // copy.
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    if (!::mkdtemp(buf.data()))
        throw Error(std::string("temp dir: ") + std::strerror(errno));
    path_ = buf.data();
    // Close-on-exec: a child started meanwhile must not keep the folder looking in use.
    lock_fd_ = ::open(path_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // A failed lock is tolerated: the folder stays usable, but private_temp_dir_held() cannot see
    // it as held through this object.
    if (lock_fd_ >= 0 && ::flock(lock_fd_, LOCK_SH) != 0) {
        ::close(lock_fd_);
        lock_fd_ = -1;
    }
    std::lock_guard lock(held_mu());
    held().push_back(path_);
}

PrivateTempDir::~PrivateTempDir() {
    std::error_code ec;
    // Removed before the descriptor closes, so a trial lock made meanwhile still finds the folder
    // in use.
    fs::remove_all(path_, ec);
    if (lock_fd_ >= 0)
        ::close(lock_fd_);
    std::lock_guard lock(held_mu());
    auto &paths = held();
    if (auto it = std::find(paths.begin(), paths.end(), path_); it != paths.end())
        paths.erase(it);
}

bool private_temp_dir_held(const fs::path &path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return false;
    // An exclusive lock conflicts with the holder's shared one, even within one process, since
    // each open has its own lock. Other failures count as not held.
    const bool held = ::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    ::close(fd); // releases the trial lock too
    return held;
}

std::vector<fs::path> held_private_temp_dirs() {
    std::lock_guard lock(held_mu());
    return held();
}

std::size_t remove_held_private_temp_dirs() {
    std::size_t removed = 0;
    // Walks a copy of the list, so the mutex is free during slow removals and destructors can
    // still run.
    for (const auto &path : held_private_temp_dirs()) {
        std::error_code ec;
        if (fs::remove_all(path, ec) > 0 && !ec)
            ++removed;
    }
    return removed;
}

} // namespace lumora
