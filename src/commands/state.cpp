#include "commands/state.hpp"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

extern char **environ;

namespace lumora::commands {

TrackedChild::~TrackedChild() {
    kill_and_reap();
    if (pidfd_ >= 0)
        ::close(pidfd_);
    if (stderr_fd_ >= 0)
        ::close(stderr_fd_);
}

bool TrackedChild::has_process() const {
    std::lock_guard lock(mu_);
    return filled_;
}

int TrackedChild::wait() {
    {
        std::lock_guard lock(mu_);
        if (!filled_)
            return status_;
    }
    // Block until the process has ended without reaping it, so that only the locked section
    // below ever reaps and a killed-and-reaped pid can never be waited for twice.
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
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        status_ = status;
        filled_ = false;
    }
    return status_;
}

void TrackedChild::kill_and_reap() {
    std::lock_guard lock(mu_);
    if (!filled_)
        return;
    // The pid is still ours (not yet reaped), so the signal cannot reach another process.
    ::kill(pid_, SIGKILL);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    status_ = status;
    filled_ = false;
}

AppState::AppState(db::Database database) : db(std::move(database)) {}

AppState::~AppState() {
    {
        std::lock_guard lock(children_mu_);
        for (auto &child : children_)
            child->kill_and_reap();
        children_.clear();
    }
    // Fields in their declared order, the database handle first.
    { auto released = std::move(db); }
    loudness_cache.clear();
    cancel_flag.reset();
    batch_progress.clear();
}

std::shared_ptr<TrackedChild> AppState::spawn_ffmpeg(const std::string &program,
                                                     const std::vector<std::string> &args) {
    auto fail = [](int err) {
        return Error(fmt::format("ffmpeg failed to start: {}", std::strerror(err)));
    };
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0)
        throw fail(errno);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDERR_FILENO);

    std::vector<char *> argv;
    argv.push_back(const_cast<char *>(program.c_str()));
    for (const auto &a : args)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);

    pid_t pid = -1;
    int rc = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipe_fds[1]);
    if (rc != 0) {
        ::close(pipe_fds[0]);
        throw fail(rc);
    }
    // Through syscall(): glibc 2.36 declares pidfd_open without C linkage. -1 on old kernels,
    // where waiting falls back to waitid.
    int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    auto child = std::make_shared<TrackedChild>(pid, pidfd, pipe_fds[0]);
    {
        std::lock_guard lock(children_mu_);
        children_.push_back(child);
    }
    return child;
}

void AppState::gc_children() {
    std::lock_guard lock(children_mu_);
    std::erase_if(children_, [](const auto &c) { return !c->has_process(); });
}

std::size_t AppState::tracked_children() const {
    std::lock_guard lock(children_mu_);
    return children_.size();
}

} // namespace lumora::commands
