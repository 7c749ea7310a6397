#include "base/store_lock.hpp"

#include <cerrno>
#include <string>
#include <system_error>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "base/error.hpp"
#include "base/regular_file.hpp"
#include "base/store_files.hpp"
#include "base/utf8.hpp"

namespace lumora::store_lock {
namespace fs = std::filesystem;

namespace {

// Rounds of open, lock and look before giving up: each lost round means that someone replaced
// the file at the name meanwhile, which a healthy folder never does twice in a row.
constexpr int kRounds = 16;

[[noreturn]] void fail(const fs::path &lock_file, const std::error_code &code) {
    throw Error(fmt::format("lock: {}: {}", utf8::lossy(lock_file.native()), code.message()));
}

[[noreturn]] void fail(const fs::path &lock_file, int err) {
    fail(lock_file, std::error_code(err, std::generic_category()));
}

void lock_whole(int fd, const fs::path &lock_file) {
    while (::flock(fd, LOCK_EX) != 0) {
        if (errno != EINTR) {
            const int err = errno;
            ::close(fd);
            fail(lock_file, err);
        }
    }
}

// The folder's descriptor, locked: repairs of the lock files in one folder take turns, so that
// two processes that each found the same FIFO never both make a lock file (one of which the
// other's repair would then replace under its holder).
class FolderTurn {
  public:
    explicit FolderTurn(const fs::path &lock_file) {
        const fs::path folder = lock_file.has_parent_path() ? lock_file.parent_path() : ".";
        fd_ = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd_ < 0)
            fail(lock_file, errno);
        lock_whole(fd_, lock_file);
    }
    ~FolderTurn() { ::close(fd_); }
    FolderTurn(const FolderTurn &) = delete;
    FolderTurn &operator=(const FolderTurn &) = delete;

  private:
    int fd_ = -1;
};

// Clears the name of what cannot be locked (a FIFO, a device, a link, a folder), so the next open
// makes a regular file there. What is there now is looked at again under the folder's turn: a
// regular file someone else made meanwhile is the lock, never replaced. A folder keeps what it
// holds under a new name; the others hold nothing and are removed (a link, never its target).
void set_aside(const fs::path &lock_file, const std::string &problem) {
    const FolderTurn turn(lock_file);
    struct stat st {};
    if (::lstat(lock_file.c_str(), &st) != 0) {
        if (errno == ENOENT)
            return;
        fail(lock_file, errno);
    }
    if (S_ISREG(st.st_mode))
        return;
    if (S_ISDIR(st.st_mode)) {
        try {
            store_files::set_aside(lock_file, problem);
        } catch (const Error &e) {
            throw Error(std::string("lock: ") + e.what());
        }
        return;
    }
    if (::unlink(lock_file.c_str()) != 0 && errno != ENOENT)
        fail(lock_file, errno);
    store_files::log_set_aside(lock_file, problem);
}

// Whether the name still names the file behind `fd`: a file replaced or removed after the open
// is no one's lock any more.
bool still_named(int fd, const fs::path &lock_file) {
    struct stat held {};
    struct stat named {};
    if (::fstat(fd, &held) != 0)
        return false;
    if (::lstat(lock_file.c_str(), &named) != 0)
        return false;
    return held.st_dev == named.st_dev && held.st_ino == named.st_ino;
}

} // namespace

fs::path beside(const fs::path &file) {
    return file.parent_path() / ("." + file.filename().string() + ".lock");
}

Held::Held(const fs::path &lock_file) {
    for (int round = 0; round < kRounds; ++round) {
        // Without waiting for a FIFO's other end, nor following a link; only a regular file is
        // locked.
        int fd =
            ::open(lock_file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
        std::error_code problem;
        if (fd < 0) {
            const int err = errno;
            if (err == ELOOP || err == ENXIO || err == EWOULDBLOCK || err == ENODEV)
                problem = regular_file::not_regular_error();
            else if (err == EISDIR)
                problem = std::error_code(err, std::generic_category());
            else
                fail(lock_file, err);
        } else {
            struct stat st {};
            if (::fstat(fd, &st) != 0) {
                const int err = errno;
                ::close(fd);
                fail(lock_file, err);
            }
            if (!S_ISREG(st.st_mode)) {
                ::close(fd);
                problem = regular_file::not_regular_error();
            }
        }
        if (problem) {
            set_aside(lock_file, problem.message());
            continue;
        }
        lock_whole(fd, lock_file);
        if (still_named(fd, lock_file)) {
            fd_ = fd;
            return;
        }
        ::close(fd);
    }
    fail(lock_file, std::make_error_code(std::errc::resource_unavailable_try_again));
}

Held::~Held() {
    // Closing the last descriptor of the description releases the lock.
    if (fd_ >= 0)
        ::close(fd_);
}

} // namespace lumora::store_lock
