#include "coach/local_tools.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <optional>
#include <system_error>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "base/app_lifecycle.hpp"
#include "base/atomic_file.hpp"
#include "base/error.hpp"
#include "base/private_temp_dir.hpp"
#include "base/regular_file.hpp"
#include "base/utf8.hpp"
#include "connectors/mcp/env_guard.hpp"
#include "platform/process.hpp"
#include "platform/sandbox.hpp"
#include "platform/secret_places.hpp"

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

bool stop_raised(const BashLimits &limits) {
    return limits.stop && limits.stop->load(std::memory_order_acquire);
}

// Reads both streams to their ends and waits for the shell, all within the time limit; false when
// the limit or the stop ended it (the shell and its group then killed and reaped).
bool drain(process::Child &child, Stream &out, Stream &err, const BashLimits &limits,
           process::ExitStatus &status) {
    const auto deadline = Clock::now() + limits.time_limit;
    bool ended = false;
    while (out.fd >= 0 || err.fd >= 0) {
        if (stop_raised(limits)) {
            child.kill_and_reap();
            return false;
        }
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
        status = child.wait(
            process::Limits{.time_limit = process::fixed(std::max(left, milliseconds(1))),
                            .stop = [&limits] { return stop_raised(limits); }});
    } catch (const process::TimedOut &) {
        return false;
    } catch (const process::Stopped &) {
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

fs::path orchestrate_work_dir(ShellRun run) {
    // The user's own runtime folder when the session has one; else the temporary folder, under a
    // name of this user's, so that one account's folder never stands in another's way.
    const fs::path dir = secret_places::shell_folder(run == ShellRun::Approved);
    const fs::path base = dir.parent_path();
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

std::string execute_bash_cmd(const std::string &command, const BashLimits &limits, ShellRun run) {
    process::Options options;
    options.in = process::Stdio::null; // a desktop program has no input to lend
    options.out = process::Stdio::pipe;
    options.err = process::Stdio::pipe;
    options.own_group = true; // a time-out kills whatever the command started
    options.unset_env = mcp::env_guard::program_secret_vars();
    // No way to the session bus, and so none to the keyring behind it: every stored secret of the
    // program (and of the learner) is one D-Bus call away otherwise. An address that cannot be
    // reached, rather than none, so no library falls back to the bus's default socket.
    options.unset_env.emplace_back("GNOME_KEYRING_CONTROL");
    options.set_env.emplace_back("DBUS_SESSION_BUS_ADDRESS", std::string(kNoSessionBus));
    const fs::path work = orchestrate_work_dir(run);
    options.cwd = work;
    // An argument longer than the kernel takes (128 KiB) cannot start at all: such a script is
    // given to the shell as a file of a private folder instead, standard input staying closed.
    std::optional<PrivateTempDir> script_dir;
    std::vector<std::string> args{"-c", command};
    if (command.size() > kLongScriptBytes) {
        try {
            script_dir.emplace("lumora-bash-");
            const fs::path script = script_dir->path() / "command.sh";
            atomic_file::write_file(script, command, {.mode = 0600, .exact_mode = true});
            args = {"--", script.string()};
        } catch (const std::exception &e) {
            throw Error(std::string("bash error: ") + e.what());
        }
    }
    // Confined where bubblewrap can start; elsewhere the loop has asked the learner about this
    // very command, saying that it runs unconfined.
    const std::string program = "/bin/bash";
    std::optional<sandbox::Launch> launch;
    std::unique_ptr<process::Child> child;
    try {
        if (const auto confinement = sandbox::availability(); confinement.usable()) {
            const bool approved = run == ShellRun::Approved;
            sandbox::Policy policy{
                .writable = {work},
                .readable = {},
                .cwd = work,
                .home = approved ? sandbox::Home::Writable : sandbox::Home::MediaAndTools,
                .network = approved ? sandbox::Network::Shared : sandbox::Network::None};
            // The home is read-only there: npm's and pip's caches (and npm's logs) go to the
            // working folder, HOME staying the learner's path so that `ls ~/Videos` works.
            if (!approved)
                for (const auto &[name, folder] : {std::pair{"npm_config_cache", ".npm"},
                                                   std::pair{"PIP_CACHE_DIR", ".cache/pip"}})
                    options.set_env.emplace_back(name, (work / folder).string());
            if (script_dir)
                policy.readable.push_back(script_dir->path());
            launch = sandbox::confine(*confinement.program, policy, program, args, options);
            child = sandbox::spawn(*launch, options);
        } else {
            child = process::Child::spawn(program, args, options);
        }
    } catch (const std::system_error &e) {
        throw Error("bash error: " + e.code().message());
    }
    Stream out, err;
    out.fd = child->stdout_fd();
    err.fd = child->stderr_fd();
    bool finished = false;
    process::ExitStatus status;
    try {
        finished = drain(*child, out, err, limits, status);
    } catch (const std::system_error &e) {
        throw Error("bash error: " + e.code().message());
    }
    // The exit kills every child with its group: the command did not run to its end.
    if ((!finished || status.signal != 0) && quitting().load())
        throw Error(std::string(kBashClosing));
    if (!finished && stop_raised(limits))
        throw Error(std::string(kBashStopped));
    if (finished && status.signal != 0)
        throw Error(fmt::format("bash error: killed ({})", status.display()));
    if (!finished)
        throw Error(
            fmt::format("bash error: timed out after {} s", seconds_text(limits.time_limit)));
    std::string text = utf8::lossy(out.kept);
    const std::string err_text = utf8::lossy(err.kept);
    // A confinement that could not be made is no empty success of the command.
    if (launch)
        if (auto why = sandbox::start_failure(*launch, err_text))
            throw Error(std::string(sandbox::kCouldNotStart) + *why);
    if (!utf8::trim(err_text).empty() || err.dropped_text)
        text += "\n[stderr]: " + err_text;
    return std::string(utf8::first_chars(text, kBashResultChars));
}

std::optional<std::string> shell_confinement_problem() {
    auto confinement = sandbox::availability();
    if (confinement.usable())
        return std::nullopt;
    return std::move(confinement.problem);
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
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        struct stat link {};
        if (::lstat(path.c_str(), &link) == 0 && S_ISLNK(link.st_mode))
            throw Error("write error: " + path +
                        " is a link to nothing, so where it leads cannot be checked");
        try {
            atomic_file::write_file(path, content);
        } catch (const atomic_file::Failure &e) {
            throw Error("write error: " + e.code().message());
        }
        return written;
    }
    if (!S_ISREG(st.st_mode))
        throw Error("write error: " + (S_ISDIR(st.st_mode)
                                           ? errno_text(EISDIR)
                                           : regular_file::not_regular_error().message()));
    // In place, through the link if there is one: the file stays the same file.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0)
        throw Error("write error: " + errno_text(errno));
    const Fd owned(fd);
    struct stat opened {};
    if (::fstat(fd, &opened) != 0 || !S_ISREG(opened.st_mode))
        throw Error("write error: " + regular_file::not_regular_error().message());
    // A full disk is found before the old content is touched, where the file system says so.
    if (const auto need = static_cast<off_t>(content.size());
        need > opened.st_size && ::fallocate(fd, 0, 0, need) != 0 && errno != EOPNOTSUPP &&
        errno != ENOSYS)
        throw Error("write error: " + errno_text(errno));
    std::string_view rest = content;
    off_t at = 0;
    while (!rest.empty()) {
        const ssize_t n = ::pwrite(fd, rest.data(), rest.size(), at);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            throw Error("write error: " + errno_text(errno));
        rest.remove_prefix(static_cast<std::size_t>(n));
        at += n;
    }
    if (::ftruncate(fd, static_cast<off_t>(content.size())) != 0 || ::fsync(fd) != 0)
        throw Error("write error: " + errno_text(errno));
    return written;
}

} // namespace lumora::llm
