/*
 * Opens files only after checking their type twice: by path before the open, and on the descriptor
 * afterwards, since the path may change in between. Failures are reported as error codes, with a
 * category of its own for kinds the system has no fitting code for. One opener follows links; the
 * other walks down folder by folder from a base and refuses them below it. A separate check by
 * path alone throws instead.
 */
#include "base/regular_file.hpp"

#include <cerrno>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/utf8.hpp"

namespace lumora::regular_file {

namespace {

class Category : public std::error_category {
  public:
    const char *name() const noexcept override { return "regular_file"; }
    std::string message(int) const override { return "Not a regular file"; }
};

// For errno values; callers pass them before any further call can change errno.
std::error_code errno_code(int err) { return {err, std::generic_category()}; }

std::error_code type_error(mode_t mode) {
    if (S_ISREG(mode))
        return {};
    if (S_ISDIR(mode))
        return errno_code(EISDIR);
    return not_regular_error();
}

// An opened descriptor kept only when it names a regular file, made blocking again; closed, with
// the reason in `error`, otherwise.
int checked_regular(int fd, std::error_code &error) {
    // Asks the descriptor rather than the path, so the answer is about the very file that will be
    // read.
    struct stat st {};
    if (::fstat(fd, &st) != 0)
        error = errno_code(errno);
    else
        error = type_error(st.st_mode);
    if (!error) {
        // O_NONBLOCK was needed only for the open; the other flags are kept as they were.
        int flags = ::fcntl(fd, F_GETFL);
        if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0)
            error = errno_code(errno);
    }
    if (error) {
        ::close(fd);
        return -1;
    }
    return fd;
}

} // namespace

NotRegular::NotRegular(const std::filesystem::path &path)
    : Error(utf8::lossy(path.native()) + " is not a regular file") {}

void refuse_other_kinds(const std::filesystem::path &path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode))
        throw NotRegular(path);
}

std::error_code not_regular_error() {
    // An error_code keeps a reference to its category, so the category must outlive it; the value
    // 1 makes the code test as an error.
    static const Category category;
    return {1, category};
}

int open_for_reading(const std::filesystem::path &path, std::error_code &error) noexcept {
    error.clear();
    // A look before the open, so that no device is ever opened (some act on an open alone).
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        error = errno_code(errno);
        return -1;
    }
    if ((error = type_error(st.st_mode)))
        return -1;
    // Non-blocking, in case the path was swapped for a FIFO since the look.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
        error = errno_code(errno);
        return -1;
    }
    return checked_regular(fd, error);
}

int open_below(const std::filesystem::path &base, const std::filesystem::path &below,
               std::error_code &error) noexcept {
    error.clear();
    if (below.is_absolute() || below.empty()) {
        error = errno_code(EINVAL);
        return -1;
    }
    // Without O_NOFOLLOW, as the base itself may be a link.
    int dir = ::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) {
        error = errno_code(errno);
        return -1;
    }
    const std::filesystem::path last = below.filename();
    // For "a/b/c.txt" this enters "a", then "b", leaving `dir` at "b" for the last name.
    for (const auto &part : below.parent_path()) {
        // ".." would climb out of the folder just entered, possibly above the base, so it is
        // refused even where the path as a whole stays below.
        if (part == "..") {
            ::close(dir);
            error = errno_code(EINVAL);
            return -1;
        }
        if (part.empty() || part == ".")
            continue;
        const int next =
            ::openat(dir, part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        // Saved first, because closing the parent may overwrite errno.
        const int err = errno;
        ::close(dir);
        if (next < 0) {
            error = errno_code(err);
            return -1;
        }
        dir = next;
    }
    // A path ending in a slash, such as "a/", has an empty last name.
    if (last.empty() || last == "..") {
        ::close(dir);
        error = errno_code(EINVAL);
        return -1;
    }
    // The look before the open, as open_for_reading makes it, without following a link.
    struct stat st {};
    if (::fstatat(dir, last.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        error = errno_code(errno);
        ::close(dir);
        return -1;
    }
    // Tested before type_error(), which would report a link as merely not regular.
    if (S_ISLNK(st.st_mode))
        error = errno_code(ELOOP);
    else
        error = type_error(st.st_mode);
    if (error) {
        ::close(dir);
        return -1;
    }
    // O_NOFOLLOW again, so a link put there since the look makes the open fail.
    int fd = ::openat(dir, last.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW);
    const int err = errno;
    ::close(dir);
    if (fd < 0) {
        error = errno_code(err);
        return -1;
    }
    return checked_regular(fd, error);
}

} // namespace lumora::regular_file
