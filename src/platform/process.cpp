#include "platform/process.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <sstream>
#include <system_error>
#include <thread>
#include <unordered_set>
#include <utility>

#include <fcntl.h>
#include <linux/close_range.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <fmt/format.h>

#include "platform/process_identity.hpp"

extern char **environ;

namespace lumora::process {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// How often limits are looked at while a program runs.
constexpr int kTickMs = 20;
// How long a kill waits for the processes a program started in sessions of their own to end.
constexpr auto kChildrenEndBound = std::chrono::seconds(5);
// How long a streaming reader lets a pipe fill after a short read.
constexpr auto kStreamPause = std::chrono::milliseconds(2);

std::system_error os_error(int err) { return std::system_error(err, std::system_category()); }

std::string file_name_of(const std::string &program) {
    auto slash = program.rfind('/');
    return slash == std::string::npos ? program : program.substr(slash + 1);
}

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

int reap_blocking(pid_t pid) {
    int raw = 0;
    while (::waitpid(pid, &raw, 0) < 0 && errno == EINTR) {
    }
    return raw;
}

// The processes `parent` started and still has, as process descriptors, each checked to be its
// child once opened, so that a number the system has given to another process meanwhile is never
// signalled. Empty where the kernel keeps no list of children (a kernel without
// CONFIG_PROC_CHILDREN).
std::vector<int> children_of(pid_t parent) {
    std::vector<int> out;
    std::error_code error;
    const std::string tasks = "/proc/" + std::to_string(parent) + "/task";
    for (std::filesystem::directory_iterator it(tasks, error), end; !error && it != end;
         it.increment(error)) {
        std::istringstream listed(process_identity::read_proc_file(it->path() / "children"));
        for (pid_t pid; listed >> pid;) {
            const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
            if (fd < 0)
                continue;
            const auto stat = process_identity::stat_of(pid);
            if (stat && stat->parent == parent)
                out.push_back(fd);
            else
                ::close(fd);
        }
    }
    return out;
}

// Waits until every process behind `fds` has ended, within `bound`, and closes the descriptors.
void await_all_and_close(std::vector<int> &fds, milliseconds bound) {
    std::vector<pollfd> left;
    for (int fd : fds)
        left.push_back({fd, POLLIN, 0});
    const auto deadline = Clock::now() + bound;
    while (!left.empty()) {
        const auto rest = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
        if (rest.count() <= 0)
            break;
        const int n = ::poll(left.data(), left.size(), static_cast<int>(rest.count()));
        if (n < 0 && errno != EINTR)
            break;
        std::erase_if(left, [](const pollfd &p) { return p.revents != 0; });
    }
    for (int &fd : fds)
        ::close(fd);
    fds.clear();
}

void close_fd(int &fd) {
    if (fd >= 0)
        ::close(fd);
    fd = -1;
}

// An object of which each process has its own: made at first use and never destroyed (threads may
// still use it while the process exits); a process forked from this one forgets its parent's, whose
// locks may have been held by threads that do not exist in it, and makes its own.
template <typename T> class PerProcess {
  public:
    T &get() {
        static const bool hooked = [] {
            ::pthread_atfork(nullptr, nullptr, [] { instance().store(nullptr); });
            return true;
        }();
        (void)hooked;
        T *current = instance().load(std::memory_order_acquire);
        if (current)
            return *current;
        auto *made = new T;
        if (instance().compare_exchange_strong(current, made, std::memory_order_acq_rel)) {
            made->started();
            return *made;
        }
        delete made;
        return *current;
    }

  private:
    static std::atomic<T *> &instance() {
        static std::atomic<T *> p{nullptr};
        return p;
    }
};

// ---- starting a program ---------------------------------------------------------------------

// One start, prepared by the asking thread, so that the forked child only makes system calls.
struct Plan {
    const char *program = nullptr;
    bool search_path = false;
    char *const *argv = nullptr;
    char *const *envp = nullptr; // this process's environment when null
    Stdio how[3] = {Stdio::inherit, Stdio::inherit, Stdio::inherit};
    int ends[3] = {-1, -1, -1}; // the child's pipe ends
    bool own_group = false;
    bool die_with_parent = true;
    const char *cwd = nullptr; // this process's folder when null
    const int *pass_fds = nullptr;
    std::size_t pass_count = 0;
    std::uint64_t landlock_scopes = 0;
    pid_t parent = 0;
    // Filled by the spawner.
    pid_t pid = -1;
    int error = 0;
    bool done = false;
};

[[noreturn]] void report_and_exit(int report, int err) {
    while (::write(report, &err, sizeof err) < 0 && errno == EINTR) {
    }
    ::_exit(127);
}

// The child between fork and exec: system calls only (the parent's other threads may have held
// any lock at the fork). A failure is reported as its errno on `report`.
[[noreturn]] void exec_child(const Plan &p, int report) {
    // Descriptors below 3 would be overwritten by the routing below: moved up first.
    if (report < 3 && (report = ::fcntl(report, F_DUPFD_CLOEXEC, 3)) < 0)
        ::_exit(127);
    auto fail = [report](int err) { report_and_exit(report, err); };
    if (p.die_with_parent) {
        if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0)
            fail(errno);
        // The parent may have ended before the signal was asked for.
        if (::getppid() != p.parent)
            ::_exit(127);
    }
    if (p.own_group && ::setpgid(0, 0) != 0)
        fail(errno);
    if (p.cwd && ::chdir(p.cwd) != 0)
        fail(errno);
    int ends[3] = {p.ends[0], p.ends[1], p.ends[2]};
    for (int &fd : ends)
        if (fd >= 0 && fd < 3 && (fd = ::fcntl(fd, F_DUPFD_CLOEXEC, 3)) < 0)
            fail(errno);
    for (int target = 0; target < 3; ++target) {
        if (p.how[target] == Stdio::pipe || p.how[target] == Stdio::fd) {
            // dup2 leaves the copy open across exec.
            if (::dup2(ends[target], target) < 0)
                fail(errno);
        } else if (p.how[target] == Stdio::null) {
            int fd = ::open("/dev/null", target == STDIN_FILENO ? O_RDONLY : O_WRONLY);
            if (fd < 0)
                fail(errno);
            if (fd != target) {
                if (::dup2(fd, target) < 0)
                    fail(errno);
                ::close(fd);
            }
        }
    }
    // Nothing above the standard streams reaches the program but what it is handed: a
    // descriptor opened without close-on-exec by any thread (or library) of this process would
    // otherwise be the program's too.
    if (::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC) != 0)
        for (int fd = 3; fd < 65536; ++fd)
            ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    for (std::size_t i = 0; i < p.pass_count; ++i)
        if (::fcntl(p.pass_fds[i], F_SETFD, 0) != 0)
            fail(errno);
    if (p.landlock_scopes != 0) {
        // The ruleset's layout from the kernel's interface (handled_access_fs,
        // handled_access_net, scoped); Debian 12's headers predate its last field.
        struct {
            std::uint64_t fs = 0, net = 0, scoped = 0;
        } attr;
        attr.scoped = p.landlock_scopes;
        if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0)
            fail(errno);
        const int ruleset =
            static_cast<int>(::syscall(SYS_landlock_create_ruleset, &attr, sizeof attr, 0U));
        if (ruleset < 0)
            fail(errno);
        if (::syscall(SYS_landlock_restrict_self, ruleset, 0U) != 0)
            fail(errno);
        ::close(ruleset);
    }
    // This process's handlers would run in the child until the exec: back to the default first,
    // then nothing blocked.
    for (int sig = 1; sig < NSIG; ++sig) {
        struct sigaction old {};
        if (sig == SIGKILL || sig == SIGSTOP || ::sigaction(sig, nullptr, &old) != 0)
            continue;
        if (old.sa_handler != SIG_DFL && old.sa_handler != SIG_IGN) {
            struct sigaction dfl {};
            dfl.sa_handler = SIG_DFL;
            ::sigaction(sig, &dfl, nullptr);
        }
    }
    sigset_t none;
    sigemptyset(&none);
    ::pthread_sigmask(SIG_SETMASK, &none, nullptr);
    char *const *envp = p.envp ? p.envp : environ;
    if (p.search_path)
        ::execvpe(p.program, p.argv, envp);
    else
        ::execve(p.program, p.argv, envp);
    report_and_exit(report, errno);
}

// Forks and execs one plan; exec failures come back through a close-on-exec pipe, which an exec
// that succeeded closes with nothing written.
void fork_and_exec(Plan &p) {
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) {
        p.error = errno;
        return;
    }
    pid_t pid = ::fork();
    if (pid == 0)
        exec_child(p, report[1]);
    int fork_error = errno;
    ::close(report[1]);
    if (pid < 0) {
        ::close(report[0]);
        p.error = fork_error;
        return;
    }
    int err = 0;
    ssize_t n;
    while ((n = ::read(report[0], &err, sizeof err)) < 0 && errno == EINTR) {
    }
    ::close(report[0]);
    if (n == static_cast<ssize_t>(sizeof err)) {
        reap_blocking(pid);
        p.error = err;
        return;
    }
    p.pid = pid;
}

// The thread that forks every child. The kernel sends a parent-death signal when the forking
// thread ends, not the process, so it must be a thread that lives as long as the process.
class Spawner {
  public:
    void started() {
        try {
            std::thread([this] { loop(); }).detach();
        } catch (const std::system_error &e) {
            // No thread, no children: every start reports why.
            std::lock_guard lock(mu_);
            failed_ = e.code().value();
        }
    }
    void start(Plan &plan) {
        std::unique_lock lock(mu_);
        if (failed_ != 0) {
            plan.error = failed_;
            return;
        }
        queue_.push_back(&plan);
        wake_.notify_one();
        done_.wait(lock, [&] { return plan.done; });
    }

  private:
    void loop() {
        // No handler of this process ever runs here, nor in a child before its exec.
        sigset_t all;
        sigfillset(&all);
        ::pthread_sigmask(SIG_BLOCK, &all, nullptr);
        std::unique_lock lock(mu_);
        for (;;) {
            wake_.wait(lock, [&] { return !queue_.empty(); });
            Plan *plan = queue_.front();
            queue_.pop_front();
            lock.unlock();
            fork_and_exec(*plan);
            lock.lock();
            plan->done = true;
            done_.notify_all();
        }
    }
    std::mutex mu_;
    std::condition_variable wake_, done_;
    std::deque<Plan *> queue_;
    int failed_ = 0;
};

PerProcess<Spawner> g_spawner;

// The children started to die with this process, for the exit work.
class LiveChildren {
  public:
    void started() {}
    void add(Child *c) {
        std::lock_guard lock(mu_);
        children_.insert(c);
    }
    void remove(Child *c) {
        std::lock_guard lock(mu_);
        children_.erase(c);
    }
    void kill_all() {
        std::lock_guard lock(mu_);
        for (Child *c : children_)
            c->kill();
    }

  private:
    std::mutex mu_;
    std::unordered_set<Child *> children_;
};

PerProcess<LiveChildren> g_live;

// ---- limits ---------------------------------------------------------------------------------

// The limits of one run as time passes.
class Watch {
  public:
    explicit Watch(const Limits &limits) : limits_(limits), start_(Clock::now()) {}
    bool any() const { return limits_.any(); }
    // How long a wait may block before the limits are looked at again; -1 for no bound.
    int timeout_ms() const { return limits_.any() ? kTickMs : -1; }
    // Kills and reaps the child and throws when a limit is met.
    void check(Child &child) const {
        if (limits_.stop && limits_.stop()) {
            child.kill_and_reap();
            throw Stopped(child.program());
        }
        if (limits_.time_limit) {
            if (auto limit = limits_.time_limit(); limit && Clock::now() - start_ >= *limit) {
                child.kill_and_reap();
                throw TimedOut(child.program(), *limit);
            }
        }
    }
    // The same limits counted from the start of this watch, for a wait that follows.
    Limits remaining() const {
        Limits rest{.time_limit = {}, .stop = limits_.stop};
        if (limits_.time_limit)
            rest.time_limit = [f = limits_.time_limit,
                               start = start_]() -> std::optional<milliseconds> {
                auto limit = f();
                if (!limit)
                    return std::nullopt;
                auto spent = std::chrono::duration_cast<milliseconds>(Clock::now() - start);
                return std::max(milliseconds(0), *limit - spent);
            };
        return rest;
    }

  private:
    const Limits &limits_;
    Clock::time_point start_;
};

} // namespace

std::function<std::optional<milliseconds>()> fixed(milliseconds limit) {
    return [limit]() -> std::optional<milliseconds> { return limit; };
}

TimedOut::TimedOut(const std::string &program, milliseconds limit)
    : std::runtime_error(fmt::format("{} ran longer than its time limit of {:g} s and was stopped",
                                     file_name_of(program),
                                     static_cast<double>(limit.count()) / 1000.0)),
      limit_(limit) {}

Stopped::Stopped(const std::string &program)
    : std::runtime_error(file_name_of(program) + " was stopped") {}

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

    std::vector<char *> argv;
    argv.reserve(args.size() + 2);
    argv.push_back(const_cast<char *>(program.c_str()));
    for (const auto &a : args)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);

    // The child's environment, prepared here: the child only makes system calls.
    std::vector<std::string> env_text;
    std::vector<char *> envp;
    if (!options.set_env.empty() || !options.unset_env.empty()) {
        for (char **e = environ; e && *e; ++e) {
            const std::string_view entry(*e);
            const auto name = entry.substr(0, entry.find('='));
            if (std::none_of(options.set_env.begin(), options.set_env.end(),
                             [&](const auto &kv) { return kv.first == name; }) &&
                std::find(options.unset_env.begin(), options.unset_env.end(), name) ==
                    options.unset_env.end())
                env_text.emplace_back(entry);
        }
        for (const auto &[name, value] : options.set_env)
            env_text.push_back(name + "=" + value);
        for (auto &e : env_text)
            envp.push_back(e.data());
        envp.push_back(nullptr);
    }

    Plan plan;
    plan.program = program.c_str();
    plan.search_path = program.find('/') == std::string::npos;
    plan.argv = argv.data();
    plan.envp = envp.empty() ? nullptr : envp.data();
    plan.how[0] = options.in;
    plan.how[1] = options.out;
    plan.how[2] = options.err;
    plan.ends[0] = in_r.fd;
    plan.ends[1] = out_w.fd;
    plan.ends[2] = options.err == Stdio::fd ? options.err_fd : err_w.fd;
    if (options.err == Stdio::fd && options.err_fd < 0)
        throw os_error(EBADF);
    plan.own_group = options.own_group;
    plan.die_with_parent = options.die_with_parent;
    const std::string cwd = options.cwd ? options.cwd->string() : std::string();
    plan.cwd = options.cwd ? cwd.c_str() : nullptr;
    for (const int fd : options.pass_fds)
        if (fd < 3)
            throw os_error(EBADF);
    plan.pass_fds = options.pass_fds.data();
    plan.pass_count = options.pass_fds.size();
    plan.landlock_scopes = options.landlock_scopes;
    plan.parent = ::getpid();
    g_spawner.get().start(plan);
    // The child's ends live on in the child only.
    in_r.reset();
    out_w.reset();
    err_w.reset();
    if (plan.error != 0)
        throw os_error(plan.error);
    const pid_t pid = plan.pid;

    // Through syscall(): glibc 2.36 declares pidfd_open without C linkage. -1 on old kernels,
    // where waiting falls back to waitid. The descriptor is close-on-exec.
    int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    try {
        std::unique_ptr<Child> child(new Child(program, pid, pidfd, options.own_group,
                                               in_w.release(), out_r.release(), err_r.release()));
        if (options.die_with_parent && options.killed_at_exit)
            g_live.get().add(child.get());
        return child;
    } catch (...) {
        // Nothing would own it: it does not outlive the failure.
        ::kill(pid, SIGKILL);
        reap_blocking(pid);
        if (pidfd >= 0)
            ::close(pidfd);
        throw;
    }
}

Child::Child(std::string program, pid_t pid, int pidfd, bool own_group, int in, int out, int err)
    : program_(std::move(program)), pid_(pid), pidfd_(pidfd), own_group_(own_group), stdin_fd_(in),
      stdout_fd_(out), stderr_fd_(err) {}

Child::~Child() {
    // Out of the exit work's reach first, so it never signals a Child on its way out.
    g_live.get().remove(this);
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

void Child::await_end(int timeout_ms) const {
    if (pidfd_ >= 0) {
        pollfd p{pidfd_, POLLIN, 0};
        while (::poll(&p, 1, timeout_ms) < 0 && errno == EINTR) {
        }
        return;
    }
    if (timeout_ms >= 0) {
        std::this_thread::sleep_for(milliseconds(timeout_ms));
        return;
    }
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) < 0 &&
           errno == EINTR) {
    }
}

ExitStatus Child::wait() {
    {
        std::lock_guard lock(mu_);
        if (!filled_)
            return status_;
    }
    // Block until the process has ended without reaping it, so that only a locked section ever
    // reaps and a killed-and-reaped pid can never be waited for twice.
    await_end(-1);
    std::lock_guard lock(mu_);
    if (filled_) {
        reaped(reap_blocking(pid_));
        if (own_group_)
            ::kill(-pid_, SIGKILL);
    }
    return status_;
}

ExitStatus Child::wait(const Limits &limits) {
    if (!limits.any())
        return wait();
    Watch watch(limits);
    for (;;) {
        if (auto st = try_wait())
            return *st;
        watch.check(*this);
        await_end(watch.timeout_ms());
    }
}

std::vector<int> Child::send_kill() const {
    // The children are listed while the process still holds them: once it has ended they are
    // handed to another parent. Those in a session of their own are out of the group's reach
    // (a confining launcher's namespace, whose processes would otherwise end only moments after
    // the launcher, by their parent-death signal).
    std::vector<int> children;
    if (own_group_)
        children = children_of(pid_);
    // The pid is still ours (not yet reaped), so the signal cannot reach another process.
    if (own_group_)
        ::kill(-pid_, SIGKILL);
    ::kill(pid_, SIGKILL);
    for (int fd : children)
        ::syscall(SYS_pidfd_send_signal, fd, SIGKILL, nullptr, 0);
    return children;
}

void Child::kill() {
    std::lock_guard lock(mu_);
    if (!filled_)
        return;
    for (int fd : send_kill())
        ::close(fd);
}

void Child::kill_and_reap() {
    std::lock_guard lock(mu_);
    if (!filled_)
        return;
    auto children = send_kill();
    reaped(reap_blocking(pid_));
    // When this answers, nothing the program started is left running: a namespace's first
    // process ends only once every other process in it has. The bound is for a process the
    // kernel holds in an uninterruptible wait.
    await_all_and_close(children, kChildrenEndBound);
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

Output collect(Child &child, const Limits &limits) {
    Watch watch(limits);
    Output result;
    // Both pipes are read together, so a program filling one while we wait on the other never
    // stalls.
    pollfd fds[2] = {{child.stdout_fd(), POLLIN, 0}, {child.stderr_fd(), POLLIN, 0}};
    std::string *sinks[2] = {&result.stdout_text, &result.stderr_text};
    int open_count = (fds[0].fd >= 0) + (fds[1].fd >= 0);
    char buf[65536];
    while (open_count > 0) {
        watch.check(child);
        int ready = ::poll(fds, 2, watch.timeout_ms());
        if (ready < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        for (int i = 0; i < 2 && ready > 0; ++i) {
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
    result.status = child.wait(watch.remaining());
    return result;
}

Output capture(const std::string &program, const std::vector<std::string> &args,
               const Limits &limits) {
    auto child =
        Child::spawn(program, args, {.in = Stdio::null, .out = Stdio::pipe, .err = Stdio::pipe});
    return collect(*child, limits);
}

ExitStatus stream_stdout(const std::string &program, const std::vector<std::string> &args,
                         const std::function<void(const std::uint8_t *, std::size_t)> &on_output,
                         const Limits &limits) {
    auto child =
        Child::spawn(program, args, {.in = Stdio::null, .out = Stdio::pipe, .err = Stdio::null});
    Watch watch(limits);
    const int fd = child->stdout_fd();
    // A larger pipe lets the program run further ahead of the reader (best effort).
    ::fcntl(fd, F_SETPIPE_SZ, 1 << 20);
    // When on_output throws, the child's owner kills and reaps it on the way out.
    std::vector<std::uint8_t> buf(1 << 18);
    for (;;) {
        if (watch.any()) {
            // Without limits the read below blocks alone; with them, no longer than a tick.
            watch.check(*child);
            pollfd p{fd, POLLIN, 0};
            int ready = ::poll(&p, 1, watch.timeout_ms());
            if (ready == 0 || (ready < 0 && errno == EINTR))
                continue;
        }
        ssize_t n = ::read(fd, buf.data(), buf.size());
        if (n > 0) {
            on_output(buf.data(), static_cast<std::size_t>(n));
            // A program writing in small pieces (the converter writes a few kilobytes at a time)
            // would wake the reader for each: a short pause lets the pipe fill first.
            if (static_cast<std::size_t>(n) < buf.size() / 2)
                std::this_thread::sleep_for(kStreamPause);
        } else if (n == 0 || errno != EINTR) {
            break;
        }
    }
    child->close_stdout();
    return child->wait(watch.remaining());
}

void spawn_detached(const std::string &program, const std::vector<std::string> &args) {
    std::shared_ptr<Child> child = Child::spawn(program, args, {.die_with_parent = false});
    std::thread([child] { child->wait(); }).detach();
}

void kill_all_children() { g_live.get().kill_all(); }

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

std::optional<std::filesystem::path> find_on_path(std::string_view name) {
    const char *path = std::getenv("PATH");
    if (!path || name.empty())
        return std::nullopt;
    std::string_view rest(path);
    while (true) {
        const auto colon = rest.find(':');
        const auto dir = rest.substr(0, colon);
        if (!dir.empty()) {
            const std::filesystem::path candidate =
                std::filesystem::path(std::string(dir)) / std::string(name);
            std::error_code ec;
            if (std::filesystem::is_regular_file(candidate, ec) &&
                ::access(candidate.c_str(), X_OK) == 0)
                return candidate;
        }
        if (colon == std::string_view::npos)
            return std::nullopt;
        rest.remove_prefix(colon + 1);
    }
}

} // namespace lumora::process
