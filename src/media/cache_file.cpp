/*
 * Streams bytes into a temporary sibling of the target and gives it the target's name at commit,
 * and reads cache files back at explicit offsets. AtomicWriter gathers small writes in one buffer,
 * so a cache can be written value by value; until commit succeeds nothing changes under the real
 * name. Reader takes the size once when it opens and checks each range against it. Both put the
 * caller's prefix in front of the system's reason, while peek turns a failure into false.
 */
#include "media/cache_file.hpp"

#include <cerrno>
#include <cstring>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/error.hpp"
#include "base/regular_file.hpp"

namespace lumora::cache_file {
namespace fs = std::filesystem;

namespace {
constexpr std::size_t kBufferSize = 1 << 20;

// One step on the temporary file; a failure reads "{prefix}{system error}".
template <typename Step> void io_step(const std::string &prefix, Step step) {
    try {
        step();
    } catch (const atomic_file::Failure &e) {
        throw Error(prefix + e.code().message());
    }
}
} // namespace

atomic_file::Options temp_options(const fs::path &path) {
    return {.prefix = path.filename().string() + ".", .suffix = ".tmp"};
}

AtomicWriter::AtomicWriter(fs::path target, std::string io_prefix) : prefix_(std::move(io_prefix)) {
    io_step(prefix_, [&] { file_.emplace(target, temp_options(target)); });
    buf_.reserve(kBufferSize);
}

AtomicWriter::~AtomicWriter() = default;

void AtomicWriter::write(const void *data, std::size_t size) {
    // Flushing first keeps the bytes in order: a large block written directly below must land
    // after what was put before it.
    if (buf_.size() + size > kBufferSize)
        flush();
    // By now the buffer is empty, so a block this large skips the copy.
    if (size >= kBufferSize) {
        io_step(prefix_, [&] { file_->write(data, size); });
        return;
    }
    const auto *p = static_cast<const unsigned char *>(data);
    buf_.insert(buf_.end(), p, p + size);
}

void AtomicWriter::flush() {
    io_step(prefix_, [&] { file_->write(buf_.data(), buf_.size()); });
    buf_.clear();
}

void AtomicWriter::commit() {
    flush();
    io_step(prefix_, [&] { file_->commit_unsynced(); });
}

Reader::Reader(const fs::path &path, std::string io_prefix) : prefix_(std::move(io_prefix)) {
    // Never waits: a FIFO at a cache's name would hold the view for ever.
    std::error_code ec;
    fd_ = regular_file::open_for_reading(path, ec);
    if (fd_ < 0)
        throw Error(prefix_ + ec.message());
    struct stat st {};
    if (::fstat(fd_, &st) != 0) {
        // Closing may overwrite errno, and the destructor does not run for a constructor that
        // throws, so the descriptor is closed by hand here.
        int err = errno;
        ::close(fd_);
        throw Error(prefix_ + std::system_category().message(err));
    }
    size_ = static_cast<std::uint64_t>(st.st_size);
}

Reader::~Reader() {
    if (fd_ >= 0)
        ::close(fd_);
}

// The range test subtracts rather than adds, so a huge offset or size cannot wrap around: in a
// file of 100 bytes, 20 bytes at offset 90 fail because 20 > 10.
void Reader::read_at(std::uint64_t offset, void *out, std::size_t size) const {
    // Checked before reading, so a damaged count never makes the caller allocate or wait.
    if (offset > size_ || size > size_ - offset)
        throw Error(prefix_ + kShortRead);
    auto *p = static_cast<unsigned char *>(out);
    while (size > 0) {
        ssize_t n = ::pread(fd_, p, size, static_cast<off_t>(offset));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            throw Error(prefix_ + std::system_category().message(errno));
        }
        // Reached when the file has shrunk since its size was taken.
        if (n == 0)
            throw Error(prefix_ + kShortRead);
        p += n;
        offset += static_cast<std::uint64_t>(n);
        size -= static_cast<std::size_t>(n);
    }
}

bool peek(const fs::path &path, void *out, std::size_t size, std::uint64_t &file_size) {
    try {
        Reader r(path, "");
        // Set before the read, so a file too short for `size` bytes still reports its length along
        // with false.
        file_size = r.size();
        r.read_at(0, out, size);
        return true;
    } catch (const std::exception &) {
        return false;
    }
}

} // namespace lumora::cache_file
