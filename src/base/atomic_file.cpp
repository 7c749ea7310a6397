#include "base/atomic_file.hpp"

#include <cerrno>
#include <cstdio> // renameat2
#include <mutex>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/keyed_locks.hpp"
#include "base/random_id.hpp"

namespace lumora::atomic_file {
namespace fs = std::filesystem;

namespace {

// Tries before giving up on fresh names that all exist already.
constexpr int kNameAttempts = 16;

const char *step_text(Step step) {
    switch (step) {
    case Step::Create:
        return "cannot create";
    case Step::Write:
        return "cannot write";
    case Step::Sync:
        return "cannot sync";
    case Step::Rename:
        break;
    }
    return "cannot rename"; // std::filesystem::rename's own words
}

std::error_code errno_code(int err) { return {err, std::generic_category()}; }

// Opens the temporary file for writing, setting `temp` to its name once it exists.
int open_temp(const fs::path &target, const Options &o, fs::path &temp) {
    auto finish = [&](int fd, const fs::path &name) {
        if (fd >= 0 && o.exact_mode && ::fchmod(fd, o.mode) != 0) {
            int err = errno;
            ::close(fd);
            ::unlink(name.c_str());
            throw Failure(Step::Create, name, target, errno_code(err));
        }
        temp = name;
        return fd;
    };
    if (!o.temp.empty()) {
        // Made anew rather than truncated: a FIFO left at the name would block the open, and a
        // link would have the rename put the link (to a device, say) in the target's place.
        if (::unlink(o.temp.c_str()) != 0 && errno != ENOENT)
            throw Failure(Step::Create, o.temp, target, errno_code(errno));
        int fd =
            ::open(o.temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, o.mode);
        if (fd < 0)
            throw Failure(Step::Create, o.temp, target, errno_code(errno));
        return finish(fd, o.temp);
    }
    const std::string prefix =
        o.prefix.empty() ? "." + target.filename().string() + ".tmp-" : o.prefix;
    fs::path candidate;
    for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
        candidate = target.parent_path() / (prefix + random_id::hex(8) + o.suffix);
        int fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, o.mode);
        if (fd >= 0)
            return finish(fd, candidate);
        if (errno != EEXIST)
            throw Failure(Step::Create, candidate, target, errno_code(errno));
    }
    throw Failure(Step::Create, candidate, target, errno_code(EEXIST));
}

} // namespace

Failure::Failure(Step step, const fs::path &temp, const fs::path &target, std::error_code code)
    : fs::filesystem_error(step_text(step), temp, target, code), step_(step) {}

TempSibling::TempSibling(fs::path temp, fs::path target)
    : temp_(std::move(temp)), target_(std::move(target)) {}

TempSibling TempSibling::create(const fs::path &target, const Options &o) {
    TempSibling t({}, target);
    ::close(open_temp(target, o, t.temp_));
    return t;
}

TempSibling::~TempSibling() {
    if (!committed_ && !temp_.empty())
        ::unlink(temp_.c_str());
}

TempSibling::TempSibling(TempSibling &&other) noexcept
    : temp_(std::exchange(other.temp_, {})), target_(std::move(other.target_)),
      committed_(other.committed_) {}

bool TempSibling::sync() const noexcept {
    int fd = ::open(temp_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    bool ok = ::fsync(fd) == 0;
    return ::close(fd) == 0 && ok;
}

void TempSibling::commit() {
    if (::rename(temp_.c_str(), target_.c_str()) != 0)
        throw Failure(Step::Rename, temp_, target_, errno_code(errno));
    committed_ = true;
}

bool TempSibling::commit_unless_present() {
    int rc = ::renameat2(AT_FDCWD, temp_.c_str(), AT_FDCWD, target_.c_str(), RENAME_NOREPLACE);
    if (rc != 0 && (errno == EINVAL || errno == ENOSYS)) {
        // A file system without the no-replace rename: a hard link fails the same way on a
        // present target, and the temporary's name is dropped after it.
        rc = ::link(temp_.c_str(), target_.c_str());
        if (rc == 0)
            ::unlink(temp_.c_str());
    }
    if (rc != 0) {
        if (errno == EEXIST)
            return false;
        throw Failure(Step::Rename, temp_, target_, errno_code(errno));
    }
    committed_ = true;
    return true;
}

TempFile::TempFile(const fs::path &target, const Options &o) : file_({}, target) {
    fd_ = open_temp(target, o, file_.temp_);
}

TempFile::~TempFile() {
    if (fd_ >= 0)
        ::close(fd_);
}

void TempFile::fail(Step step, int err) const {
    throw Failure(step, file_.path(), file_.target(), errno_code(err));
}

void TempFile::write(const void *data, std::size_t size) {
    const auto *p = static_cast<const char *>(data);
    while (size > 0) {
        ssize_t n = ::write(fd_, p, size);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            fail(Step::Write, errno);
        }
        p += n;
        size -= static_cast<std::size_t>(n);
    }
}

void TempFile::commit() {
    if (::fsync(fd_) != 0)
        fail(Step::Sync, errno);
    // A close can report a delayed write error; the file is not trusted then.
    if (::close(std::exchange(fd_, -1)) != 0)
        fail(Step::Sync, errno);
    file_.commit();
}

void TempFile::commit_unsynced() {
    if (::close(std::exchange(fd_, -1)) != 0)
        fail(Step::Write, errno);
    file_.commit();
}

void write_file(const fs::path &target, std::string_view bytes, const Options &o) {
    TempFile f(target, o);
    f.write(bytes);
    f.commit();
}

void write_file_in_turn(const fs::path &target, std::string_view bytes, const Options &o) {
    static KeyedLocks<fs::path> locks;
    auto entry = locks.entry(target.lexically_normal());
    std::lock_guard lock(*entry);
    write_file(target, bytes, o);
}

} // namespace lumora::atomic_file
