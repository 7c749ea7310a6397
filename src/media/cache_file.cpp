#include "media/cache_file.hpp"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "base/error.hpp"

namespace lumora::cache_file {
namespace fs = std::filesystem;

namespace {
constexpr std::size_t kBufferSize = 1 << 20;
std::atomic<std::uint64_t> g_counter{0};
} // namespace

fs::path unique_temp_path(const fs::path &path) {
    auto n = g_counter.fetch_add(1);
    fs::path out = path;
    out += fmt::format(".{}.{}.tmp", ::getpid(), n);
    return out;
}

AtomicWriter::AtomicWriter(fs::path target, std::string io_prefix)
    : target_(std::move(target)), temp_(unique_temp_path(target_)), prefix_(std::move(io_prefix)) {
    fd_ = ::open(temp_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd_ < 0) {
        int err = errno;
        temp_.clear();
        fail(err);
    }
    buf_.reserve(kBufferSize);
}

AtomicWriter::~AtomicWriter() {
    if (fd_ >= 0)
        ::close(fd_);
    if (!temp_.empty())
        ::unlink(temp_.c_str());
}

void AtomicWriter::fail(int err) const {
    throw Error(prefix_ + std::system_category().message(err));
}

void AtomicWriter::write(const void *data, std::size_t size) {
    const auto *p = static_cast<const unsigned char *>(data);
    if (buf_.size() + size > kBufferSize)
        flush();
    if (size >= kBufferSize) {
        while (size > 0) {
            ssize_t n = ::write(fd_, p, size);
            if (n < 0) {
                if (errno == EINTR)
                    continue;
                fail(errno);
            }
            p += n;
            size -= static_cast<std::size_t>(n);
        }
        return;
    }
    buf_.insert(buf_.end(), p, p + size);
}

void AtomicWriter::flush() {
    std::size_t off = 0;
    while (off < buf_.size()) {
        ssize_t n = ::write(fd_, buf_.data() + off, buf_.size() - off);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            fail(errno);
        }
        off += static_cast<std::size_t>(n);
    }
    buf_.clear();
}

void AtomicWriter::commit() {
    flush();
    if (::fsync(fd_) != 0)
        fail(errno);
    int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0)
        fail(errno);
    if (::rename(temp_.c_str(), target_.c_str()) != 0)
        fail(errno);
    temp_.clear();
}

Reader::Reader(const fs::path &path, std::string io_prefix) : prefix_(std::move(io_prefix)) {
    fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_ < 0)
        throw Error(prefix_ + std::system_category().message(errno));
    struct stat st {};
    if (::fstat(fd_, &st) != 0) {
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
        file_size = r.size();
        r.read_at(0, out, size);
        return true;
    } catch (const std::exception &) {
        return false;
    }
}

} // namespace lumora::cache_file
