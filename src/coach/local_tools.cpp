#include "coach/local_tools.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <optional>
#include <system_error>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "base/atomic_file.hpp"
#include "base/error.hpp"
#include "base/regular_file.hpp"
#include "base/utf8.hpp"
#include "connectors/mcp/env_guard.hpp"
#include "platform/process.hpp"

namespace lumora::llm {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

namespace {

std::string errno_text(int err) { return std::error_code(err, std::generic_category()).message(); }

// ---- shell -------------------------------------------------------------------------------------

[[noreturn]] void refuse_folder(const fs::path &dir, std::string_view why) {
    throw Error(
        fmt::format("bash error: {} {}, so no command is run there. Remove it and try again.",
                    utf8::lossy(dir.native()), why));
}

// One output stream of the shell: the first `cap` bytes kept, the rest read and dropped.
struct Stream {
    int fd = -1;
    std::string kept;
    // Whether a dropped byte was other than ASCII white space, so that standard error flooded
    // past the cap with blanks first still counts as saying something.
    bool dropped_text = false;

    void take(const char *data, std::size_t n, std::size_t cap) {
        const std::size_t room = cap > kept.size() ? cap - kept.size() : 0;
        const std::size_t keep = std::min(room, n);
        kept.append(data, keep);
        if (!dropped_text)
            dropped_text =
                std::string_view(data + keep, n - keep).find_first_not_of(utf8::kAsciiSpace) !=
                std::string_view::npos;
    }
};

// Reads one ready stream; closes it at its end or on a read error.
void read_some(Stream &s, std::size_t cap) {
    char buf[65536];
    const ssize_t n = ::read(s.fd, buf, sizeof buf);
    if (n > 0)
        s.take(buf, static_cast<std::size_t>(n), cap);
    else if (n == 0 || (errno != EINTR && errno != EAGAIN))
        s.fd = -1; // the Child closes its ends
}

std::string seconds_text(milliseconds limit) {
    return fmt::format("{:g}", static_cast<double>(limit.count()) / 1000.0);
}

// Reads both streams to their ends and waits for the shell, all within the time limit; false when
// the limit ended it (the shell and its group then killed and reaped).
bool drain(process::Child &child, Stream &out, Stream &err, const BashLimits &limits) {
    const auto deadline = Clock::now() + limits.time_limit;
    bool ended = false;
    while (out.fd >= 0 || err.fd >= 0) {
        const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
        if (left.count() <= 0)
            break;
        pollfd fds[2] = {{out.fd, POLLIN, 0}, {err.fd, POLLIN, 0}};
        // Short rounds: once the shell has ended, the helpers it left in its group are killed
        // (try_wait does that), so a background job holding a pipe open cannot hold the call.
        const int wait_ms = static_cast<int>(std::min<milliseconds::rep>(left.count(), 100));
        if (::poll(fds, 2, wait_ms) > 0) {
            if (fds[0].revents != 0)
                read_some(out, limits.stream_cap);
            if (fds[1].revents != 0)
                read_some(err, limits.stream_cap);
        }
        if (!ended)
            ended = child.try_wait().has_value();
    }
    const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
    try {
        child.wait(process::Limits{.time_limit = process::fixed(std::max(left, milliseconds(1))),
                                   .stop = {}});
    } catch (const process::TimedOut &) {
        return false;
    }
    if (out.fd >= 0 || err.fd >= 0) {
        // A stream still open at the limit (a process that left the shell's group): give up on it.
        child.kill_and_reap();
        return false;
    }
    return true;
}

// ---- files -------------------------------------------------------------------------------------

// The length of the part of `bytes` that does not end inside a multi-byte sequence.
std::size_t whole_sequences(std::string_view bytes) {
    const std::size_t n = bytes.size();
    for (std::size_t back = 1; back <= 3 && back <= n; ++back) {
        const auto c = static_cast<unsigned char>(bytes[n - back]);
        if ((c & 0xC0) == 0x80)
            continue;
        const std::size_t need = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
        return need > back ? n - back : n;
    }
    return n;
}

class Fd {
  public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() { ::close(fd_); }
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    int get() const { return fd_; }

  private:
    int fd_;
};

} // namespace

fs::path orchestrate_work_dir() {
    const char *tmp = std::getenv("TMPDIR");
    const fs::path base = tmp && *tmp ? fs::path(tmp) : fs::path("/tmp");
    const fs::path dir = base / kOrchestrateFolder;
    std::error_code ignored;
    fs::create_directories(base, ignored);
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
        return dir; // the start reports why it cannot enter it
    // Looked at through a descriptor that refuses links, so what is checked is what is changed.
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        struct stat st {};
        if (::lstat(dir.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
            refuse_folder(dir, "is a link");
        if (errno == ENOTDIR)
            refuse_folder(dir, "is not a folder");
        return dir;
    }
    const Fd owned(fd);
    struct stat st {};
    if (::fstat(fd, &st) != 0)
        return dir;
    if (st.st_uid != ::geteuid())
        refuse_folder(dir, "belongs to another user");
    if ((st.st_mode & 07777) != 0700)
        ::fchmod(fd, 0700);
    return dir;
}

std::string execute_bash_cmd(const std::string &command, const BashLimits &limits) {
    process::Options options;
    options.in = process::Stdio::null; // a desktop program has no input to lend
    options.out = process::Stdio::pipe;
    options.err = process::Stdio::pipe;
    options.own_group = true; // a time-out kills whatever the command started
    options.unset_env = mcp::env_guard::program_secret_vars();
    options.cwd = orchestrate_work_dir();
    std::unique_ptr<process::Child> child;
    try {
        child = process::Child::spawn("/bin/bash", {"-c", command}, options);
    } catch (const std::system_error &e) {
        throw Error("bash error: " + e.code().message());
    }
    Stream out, err;
    out.fd = child->stdout_fd();
    err.fd = child->stderr_fd();
    bool finished = false;
    try {
        finished = drain(*child, out, err, limits);
    } catch (const std::system_error &e) {
        throw Error("bash error: " + e.code().message());
    }
    if (!finished)
        throw Error(
            fmt::format("bash error: timed out after {} s", seconds_text(limits.time_limit)));
    std::string text = utf8::lossy(out.kept);
    const std::string err_text = utf8::lossy(err.kept);
    if (!utf8::trim(err_text).empty() || err.dropped_text)
        text += "\n[stderr]: " + err_text;
    return std::string(utf8::first_chars(text, kBashResultChars));
}

std::string read_local_file(const std::string &path) {
    std::error_code error;
    const int fd = regular_file::open_for_reading(path, error);
    if (fd < 0)
        throw Error("read error: " + error.message());
    const Fd owned(fd);
    // The whole file is read, so that invalid UTF-8 anywhere fails it, but only as many bytes are
    // kept as the first 8000 characters can take.
    constexpr std::size_t kKeepBytes = kReadFileChars * 4;
    std::string kept, pending;
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            throw Error("read error: " + errno_text(errno));
        }
        if (n == 0)
            break;
        pending.append(buf, static_cast<std::size_t>(n));
        const std::size_t whole = whole_sequences(pending);
        const std::string_view done(pending.data(), whole);
        if (!utf8::is_valid(done))
            throw Error("read error: the file is not valid UTF-8 text");
        if (kept.size() < kKeepBytes)
            kept.append(done.substr(0, kKeepBytes - kept.size()));
        pending.erase(0, whole);
    }
    if (!pending.empty())
        throw Error("read error: the file is not valid UTF-8 text");
    return std::string(utf8::first_chars(kept, kReadFileChars));
}

std::string write_local_file(const std::string &path, std::string_view content) {
    const std::string written = fmt::format("Written {} bytes to {}", content.size(), path);
    fs::path target = path;
    atomic_file::Options options;
    struct stat st {};
    const bool exists = ::stat(path.c_str(), &st) == 0;
    if (exists) {
        if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode))
            throw Error("write error: " + regular_file::not_regular_error().message());
        options.mode = st.st_mode & 07777;
        options.exact_mode = true;
        // The link stays a link: the file it points to is replaced.
        std::error_code ec;
        if (auto real = fs::canonical(target, ec); !ec)
            target = real;
    }
    try {
        atomic_file::write_file(target, content, options);
    } catch (const atomic_file::Failure &e) {
        const int err = e.code().value();
        // A file the user may write in a folder they may not: written in place, as an editor
        // would.
        if (!(exists && S_ISREG(st.st_mode) && e.step() == atomic_file::Step::Create &&
              (err == EACCES || err == EPERM || err == EROFS)))
            throw Error("write error: " + e.code().message());
        const int fd = ::open(target.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC | O_NOCTTY);
        if (fd < 0)
            throw Error("write error: " + errno_text(errno));
        const Fd owned(fd);
        while (!content.empty()) {
            const ssize_t n = ::write(fd, content.data(), content.size());
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0)
                throw Error("write error: " + errno_text(errno));
            content.remove_prefix(static_cast<std::size_t>(n));
        }
    }
    return written;
}

} // namespace lumora::llm
