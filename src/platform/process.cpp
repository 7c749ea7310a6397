#include "platform/process.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <thread>
#include <utility>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <fmt/format.h>

extern char **environ;

namespace lumora::process {

namespace {

std::system_error os_error(int err) { return std::system_error(err, std::system_category()); }

// Closes a descriptor once, unless it was handed on.
struct Fd {
    int fd = -1;
    Fd() = default;
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    ~Fd() { reset(); }
    void reset() {
        if (fd >= 0)
            ::close(fd);
        fd = -1;
    }
    int release() { return std::exchange(fd, -1); }
};

void open_pipe(Fd &read_end, Fd &write_end) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0)
        throw os_error(errno);
    read_end.fd = fds[0];
    write_end.fd = fds[1];
}

// Points the child's descriptor `target` at /dev/null or at its end of a pipe; an inherited stream
// needs nothing. dup2 clears close-on-exec on the target only.
void route(posix_spawn_file_actions_t &actions, Stdio how, int target, int child_end,
           int null_flags) {
    if (how == Stdio::null)
        posix_spawn_file_actions_addopen(&actions, target, "/dev/null", null_flags, 0);
    else if (how == Stdio::pipe)
        posix_spawn_file_actions_adddup2(&actions, child_end, target);
}

int reap_blocking(pid_t pid) {
    int raw = 0;
    while (::waitpid(pid, &raw, 0) < 0 && errno == EINTR) {
    }
    return raw;
}

void close_fd(int &fd) {
    if (fd >= 0)
        ::close(fd);
    fd = -1;
}

} // namespace

std::string ExitStatus::display() const {
    if (signal != 0) {
        const char *abbrev = sigabbrev_np(signal);
        return abbrev ? fmt::format("signal: {} (SIG{})", signal, abbrev)
                      : fmt::format("signal: {}", signal);
    }
    return fmt::format("exit status: {}", code);
}

ExitStatus ExitStatus::from_wait_status(int raw) {
    ExitStatus s;
    if (WIFEXITED(raw))
        s.code = WEXITSTATUS(raw);
    else if (WIFSIGNALED(raw))
        s.signal = WTERMSIG(raw);
    return s;
}

std::unique_ptr<Child> Child::spawn(const std::string &program,
                                    const std::vector<std::string> &args, const Options &options) {
    Fd in_r, in_w, out_r, out_w, err_r, err_w;
    if (options.in == Stdio::pipe)
        open_pipe(in_r, in_w);
    if (options.out == Stdio::pipe)
        open_pipe(out_r, out_w);
    if (options.err == Stdio::pipe)
        open_pipe(err_r, err_w);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    route(actions, options.in, STDIN_FILENO, in_r.fd, O_RDONLY);
    route(actions, options.out, STDOUT_FILENO, out_w.fd, O_WRONLY);
    route(actions, options.err, STDERR_FILENO, err_w.fd, O_WRONLY);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    if (options.own_group) {
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
        posix_spawnattr_setpgroup(&attr, 0);
    }

    std::vector<char *> argv;
    argv.reserve(args.size() + 2);
    argv.push_back(const_cast<char *>(program.c_str()));
    for (const auto &a : args)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);

    pid_t pid = -1;
    int rc = program.find('/') == std::string::npos
                 ? ::posix_spawnp(&pid, program.c_str(), &actions, &attr, argv.data(), environ)
                 : ::posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    // The child's ends live on in the child only.
    in_r.reset();
    out_w.reset();
    err_w.reset();
    if (rc != 0)
        throw os_error(rc);

    // Through syscall(): glibc 2.36 declares pidfd_open without C linkage. -1 on old kernels,
    // where waiting falls back to waitid. The descriptor is close-on-exec.
    int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    try {
        return std::unique_ptr<Child>(new Child(pid, pidfd, options.own_group, in_w.release(),
                                                out_r.release(), err_r.release()));
    } catch (...) {
        // Nothing would own it: it does not outlive the failure.
        ::kill(pid, SIGKILL);
        reap_blocking(pid);
        if (pidfd >= 0)
            ::close(pidfd);
        throw;
    }
}

Child::~Child() {
    kill_and_reap();
    close_fd(pidfd_);
    close_fd(stdin_fd_);
    close_fd(stdout_fd_);
    close_fd(stderr_fd_);
}

void Child::write_stdin(std::string_view data) {
    if (stdin_fd_ < 0)
        throw os_error(EBADF);
    // SIGPIPE stays blocked on this thread for the write; one it raised is taken back out of the
    // pending set, unless one was pending already.
    sigset_t pipe_only, previous, pending;
    sigemptyset(&pipe_only);
    sigaddset(&pipe_only, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_only, &previous);
    sigpending(&pending);
    const bool was_pending = sigismember(&pending, SIGPIPE) == 1;
    int err = 0;
    while (!data.empty()) {
        ssize_t n = ::write(stdin_fd_, data.data(), data.size());
        if (n >= 0) {
            data.remove_prefix(static_cast<std::size_t>(n));
        } else if (errno != EINTR) {
            err = errno;
            break;
        }
    }
    if (err == EPIPE && !was_pending) {
        timespec none{};
        while (::sigtimedwait(&pipe_only, nullptr, &none) < 0 && errno == EINTR) {
        }
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    if (err != 0)
        throw os_error(err);
}

void Child::close_stdin() { close_fd(stdin_fd_); }

void Child::close_stdout() { close_fd(stdout_fd_); }

bool Child::has_process() const {
    std::lock_guard lock(mu_);
    return filled_;
}

void Child::reaped(int raw) {
    status_ = ExitStatus::from_wait_status(raw);
    filled_ = false;
}

std::optional<ExitStatus> Child::try_wait() {
    std::lock_guard lock(mu_);
    if (!filled_)
        return status_;
    int raw = 0;
    pid_t r;
    do {
        r = ::waitpid(pid_, &raw, WNOHANG);
    } while (r < 0 && errno == EINTR);
    if (r < 0)
        throw os_error(errno);
    if (r == 0)
        return std::nullopt;
    reaped(raw);
    // Helpers the program left behind in its group go with it.
    if (own_group_)
        ::kill(-pid_, SIGKILL);
    return status_;
}

ExitStatus Child::wait() {
    {
        std::lock_guard lock(mu_);
        if (!filled_)
            return status_;
    }
    // Block until the process has ended without reaping it, so that only a locked section ever
    // reaps and a killed-and-reaped pid can never be waited for twice.
    if (pidfd_ >= 0) {
        pollfd p{pidfd_, POLLIN, 0};
        while (::poll(&p, 1, -1) < 0 && errno == EINTR) {
        }
    } else {
        siginfo_t info{};
        while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) < 0 &&
               errno == EINTR) {
        }
    }
    std::lock_guard lock(mu_);
    if (filled_) {
        reaped(reap_blocking(pid_));
        if (own_group_)
            ::kill(-pid_, SIGKILL);
    }
    return status_;
}

void Child::kill_and_reap() {
    std::lock_guard lock(mu_);
    if (!filled_)
        return;
    // The pid is still ours (not yet reaped), so the signal cannot reach another process.
    if (own_group_)
        ::kill(-pid_, SIGKILL);
    ::kill(pid_, SIGKILL);
    reaped(reap_blocking(pid_));
}

void ChildSet::add(std::shared_ptr<Child> child) {
    std::lock_guard lock(mu_);
    children_.push_back(std::move(child));
}

void ChildSet::collect() {
    std::lock_guard lock(mu_);
    std::erase_if(children_, [](const auto &c) { return !c->has_process(); });
}

std::size_t ChildSet::size() const {
    std::lock_guard lock(mu_);
    return children_.size();
}

void ChildSet::kill_all() {
    std::lock_guard lock(mu_);
    for (auto &child : children_)
        child->kill_and_reap();
    children_.clear();
}

ExitStatus run(const std::string &program, const std::vector<std::string> &args,
               const Options &options) {
    return Child::spawn(program, args, options)->wait();
}

Output capture(const std::string &program, const std::vector<std::string> &args) {
    auto child = Child::spawn(program, args, {Stdio::null, Stdio::pipe, Stdio::pipe, false});
    Output result;
    // Both pipes are read together, so a program filling one while we wait on the other never
    // stalls.
    pollfd fds[2] = {{child->stdout_fd(), POLLIN, 0}, {child->stderr_fd(), POLLIN, 0}};
    std::string *sinks[2] = {&result.stdout_text, &result.stderr_text};
    int open_count = 2;
    char buf[65536];
    while (open_count > 0) {
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0)
                continue;
            ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
            if (n > 0) {
                sinks[i]->append(buf, static_cast<std::size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                fds[i].fd = -1;
                --open_count;
            }
        }
    }
    result.status = child->wait();
    return result;
}

ExitStatus stream_stdout(const std::string &program, const std::vector<std::string> &args,
                         const std::function<void(const std::uint8_t *, std::size_t)> &on_output) {
    auto child = Child::spawn(program, args, {Stdio::null, Stdio::pipe, Stdio::null, false});
    // A larger pipe lets the program run further ahead of the reader (best effort).
    ::fcntl(child->stdout_fd(), F_SETPIPE_SZ, 1 << 20);
    // When on_output throws, the child's owner kills and reaps it on the way out.
    std::vector<std::uint8_t> buf(1 << 18);
    for (;;) {
        ssize_t n = ::read(child->stdout_fd(), buf.data(), buf.size());
        if (n > 0)
            on_output(buf.data(), static_cast<std::size_t>(n));
        else if (n == 0 || errno != EINTR)
            break;
    }
    child->close_stdout();
    return child->wait();
}

void spawn_detached(const std::string &program, const std::vector<std::string> &args) {
    std::shared_ptr<Child> child = Child::spawn(program, args);
    std::thread([child] { child->wait(); }).detach();
}

std::string read_to_end(int fd) {
    std::string out;
    char buf[16384];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n > 0)
            out.append(buf, static_cast<std::size_t>(n));
        else if (n == 0 || errno != EINTR)
            break;
    }
    return out;
}

} // namespace lumora::process
