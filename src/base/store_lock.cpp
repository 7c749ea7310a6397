#include "base/store_lock.hpp"

#include <cerrno>
#include <system_error>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/error.hpp"
#include "base/regular_file.hpp"

namespace lumora::store_lock {
namespace fs = std::filesystem;

namespace {

[[noreturn]] void fail(const std::error_code &code) { throw Error("lock: " + code.message()); }

[[noreturn]] void fail(int err) { fail(std::error_code(err, std::generic_category())); }

} // namespace

fs::path beside(const fs::path &file) {
    return file.parent_path() / ("." + file.filename().string() + ".lock");
}

Held::Held(const fs::path &lock_file) {
    // Without waiting for a FIFO's other end; only a regular file is locked.
    fd_ = ::open(lock_file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
    if (fd_ < 0)
        fail(errno == ELOOP ? regular_file::not_regular_error()
                            : std::error_code(errno, std::generic_category()));
    struct stat st {};
    if (::fstat(fd_, &st) != 0) {
        const int err = errno;
        ::close(fd_);
        fail(err);
    }
    if (!S_ISREG(st.st_mode)) {
        ::close(fd_);
        fail(regular_file::not_regular_error());
    }
    while (::flock(fd_, LOCK_EX) != 0) {
        if (errno != EINTR) {
            const int err = errno;
            ::close(fd_);
            fail(err);
        }
    }
}

Held::~Held() {
    // Closing the last descriptor of the description releases the lock.
    if (fd_ >= 0)
        ::close(fd_);
}

} // namespace lumora::store_lock
