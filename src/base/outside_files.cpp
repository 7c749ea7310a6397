/*
 * Reads a whole regular file into a string under a size cap, turning failures into Error. Both
 * public functions have regular_file open the path, one of them confined below a base folder, and
 * hand the descriptor to read_opened, which owns it from then on. The size is checked before
 * reading and again while the bytes come in.
 */
#include "base/outside_files.hpp"

#include <cerrno>
#include <system_error>

#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "base/error.hpp"
#include "base/regular_file.hpp"

namespace lumora::outside_files {

namespace {

[[noreturn]] void fail_with(int err) { throw Error(std::system_category().message(err)); }

// Closes the descriptor on every way out of read_opened, exceptions included.
struct Fd {
    int fd;
    ~Fd() { ::close(fd); }
};

} // namespace

// Whole MB, rounded down: 20,000,000 bytes against kMaxTextBytes reads "19 MB, max 16 MB".
std::string too_large_text(std::string_view path, std::uint64_t size, std::uint64_t max_bytes) {
    return fmt::format("{} is too large ({} MB, max {} MB).", path, size / 1'048'576,
                       max_bytes / 1'048'576);
}

namespace {

std::string read_opened(int fd, const std::filesystem::path &path, std::uint64_t max_bytes) {
    Fd guard{fd};
    struct stat st {};
    if (::fstat(fd, &st) != 0)
        fail_with(errno);
    // The size now, to refuse a large file before any memory is reserved for it.
    const auto size = static_cast<std::uint64_t>(st.st_size);
    if (size > max_bytes)
        throw Error(too_large_text(path.native(), size, max_bytes));

    std::string bytes;
    bytes.reserve(static_cast<std::size_t>(size));
    char buf[65536];
    while (true) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n > 0) {
            bytes.append(buf, static_cast<std::size_t>(n));
            // The file may have grown since fstat. Checked after each piece, so at most one buffer
            // beyond the cap is ever held.
            if (bytes.size() > max_bytes)
                throw Error(too_large_text(path.native(), bytes.size(), max_bytes));
        } else if (n == 0) {
            // An interrupted read (EINTR) matches no branch here and is simply tried again.
            return bytes;
        } else if (errno != EINTR) {
            fail_with(errno);
        }
    }
}

} // namespace

std::string read_regular(const std::filesystem::path &path, std::uint64_t max_bytes) {
    std::error_code error;
    const int fd = regular_file::open_for_reading(path, error);
    if (fd < 0)
        throw Error(error.message());
    return read_opened(fd, path, max_bytes);
}

std::string read_regular_below(const std::filesystem::path &base,
                               const std::filesystem::path &below, std::uint64_t max_bytes) {
    std::error_code error;
    const int fd = regular_file::open_below(base, below, error);
    if (fd < 0)
        throw Error(error.message());
    return read_opened(fd, base / below, max_bytes);
}

} // namespace lumora::outside_files
