#pragma once
// The one place that starts child processes: from an argument vector (never a shell), with each
// standard stream inherited, sent to /dev/null or piped, and always reaped by its owner. Standard
// input is /dev/null unless a pipe is asked for: a converter that reads this program's input
// would take a stray "q" there as its order to stop early and still exit 0.
//
//   // Run to the end, both outputs collected:
//   process::Output out = process::capture("ffprobe", {"-v", "quiet", "file:/a.mp4"});
//   if (out.success()) use(out.stdout_text);
//
//   // The same, stopped after a minute or as soon as the user cancels:
//   process::capture("ffprobe", args, {.time_limit = process::fixed(60s),
//                                      .stop = [&] { return cancelled.load(); }});
//
//   // Own a running program: the unique_ptr's end kills and reaps whatever still runs.
//   auto child = process::Child::spawn(ffmpeg, args, {.out = process::Stdio::null,
//                                                     .err = process::Stdio::pipe});
//   std::string log = process::read_to_end(child->stderr_fd());
//   process::ExitStatus st = child->wait();
//
// A program named with a slash is started as given; a bare name is searched on PATH. Starting
// throws std::system_error carrying the reason (ENOENT, EACCES, ...): callers put it into their own
// message. The child gets the environment, an empty signal mask, and the ignored signals of this
// process (SIGPIPE is not reset). Pipes are opened close-on-exec, so no other child inherits them.
//
// Children die with this process: unless asked otherwise, a child is started with SIGKILL as its
// parent-death signal, so a host killed by any signal (SIGKILL included) leaves none running. The
// kernel ties that signal to the thread that forked the child, so every child is forked by one
// thread of the module's own that lives as long as the process. A program's own helpers in its
// group are not reached that way: the exit work kills the groups (kill_all_children).
//
// Thread safety: the free functions may run on any thread at once. A Child's pid(), has_process(),
// try_wait(), wait(), kill() and kill_and_reap() may be called from different threads at once: one
// lock guards reaping, and wait() blocks on a process descriptor without holding it, so a kill from
// another thread is never queued behind a wait. Each pipe end is read or written by one thread at a
// time. ChildSet is thread-safe.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <sys/types.h>

namespace lumora::process {

// Where one standard stream of the child goes.
enum class Stdio {
    inherit, // this process's own stream
    null,    // /dev/null
    pipe,    // a pipe whose other end the Child holds
    fd,      // standard error only: the caller's open descriptor `Options::err_fd` (a log file)
};

struct Options {
    Stdio in = Stdio::null; // a child never reads what was meant for this program
    Stdio out = Stdio::inherit;
    Stdio err = Stdio::inherit;
    // With err = Stdio::fd: where standard error goes; the caller keeps and closes it.
    int err_fd = -1;
    // A process group of its own, led by the child, so a kill also reaches whatever it started.
    bool own_group = false;
    // Killed by the kernel when this process ends, however it ends. Off only for programs meant
    // to outlive it (the desktop opener's).
    bool die_with_parent = true;
    // Killed by the exit work with the program's other children (kill_all_children). Off for a
    // process whose owner ends it and which other parts of the process still use after an exit
    // work has run: the session bus a test program runs its tests on.
    bool killed_at_exit = true;
    // Variables set (or replaced) in the child's environment only; the rest is this process's.
    std::vector<std::pair<std::string, std::string>> set_env{};
    // Variables removed from the child's environment (those in `set_env` are set all the same):
    // this process's own credentials kept from programs that run outside code.
    std::vector<std::string> unset_env{};
    // The child's current folder; none keeps this process's. A folder that cannot be entered
    // fails the start with the system's reason.
    std::optional<std::filesystem::path> cwd{};
    // Descriptors the child keeps at their own numbers (3 and up): every other one above the
    // standard streams is closed at the exec, whether or not its opener asked for that.
    std::vector<int> pass_fds{};
    // Landlock scopes (LANDLOCK_SCOPE_*) the child and all it starts are held to, applied just
    // before the exec with no new privileges; 0 for none. The caller checks that the kernel
    // offers them: a refusal fails the start.
    std::uint64_t landlock_scopes = 0;
};

// How long a run may take and what ends it early. When a limit is met the program is killed
// (with its group) and reaped, and the run throws TimedOut or Stopped.
struct Limits {
    // The time the run may take from its start, none for no limit. Asked again every few
    // milliseconds while the program runs, so a limit learnt meanwhile (the length of the media it
    // works on, probed beside it) applies as soon as it is known.
    std::function<std::optional<std::chrono::milliseconds>()> time_limit;
    // Asked every few milliseconds while the program runs; true ends it.
    std::function<bool()> stop;
    bool any() const { return time_limit || stop; }
};

// A time limit known from the start.
std::function<std::optional<std::chrono::milliseconds>()> fixed(std::chrono::milliseconds limit);

// Thrown by a run that reached its time limit: "{program} ran longer than its time limit of
// {N} s and was stopped", the program named by its file name.
class TimedOut : public std::runtime_error {
  public:
    TimedOut(const std::string &program, std::chrono::milliseconds limit);
    std::chrono::milliseconds limit() const { return limit_; }

  private:
    std::chrono::milliseconds limit_;
};

// Thrown by a run that its stop condition ended.
class Stopped : public std::runtime_error {
  public:
    explicit Stopped(const std::string &program);
};

// How a process ended.
struct ExitStatus {
    int code = 0;   // the exit code when it exited
    int signal = 0; // the signal that ended it, 0 when it exited
    bool success() const { return signal == 0 && code == 0; }
    // "exit status: 1", "signal: 9 (SIGKILL)".
    std::string display() const;
    // Decodes a status as waitpid gives it.
    static ExitStatus from_wait_status(int raw);
};

// What a finished run left: how it ended and both outputs.
struct Output {
    ExitStatus status;
    std::string stdout_text;
    std::string stderr_text;
    bool success() const { return status.success(); }
};

// A started program, owned: destroying it kills (with its group, when it has one) and reaps it if
// it is still there, then closes the pipe ends.
class Child {
  public:
    // Throws std::system_error when the program cannot be started.
    static std::unique_ptr<Child> spawn(const std::string &program,
                                        const std::vector<std::string> &args,
                                        const Options &options = {});
    ~Child();
    Child(const Child &) = delete;
    Child &operator=(const Child &) = delete;

    pid_t pid() const { return pid_; }
    const std::string &program() const { return program_; }
    // The pipe ends, -1 for a stream that is not piped; they stay open until the Child goes.
    int stdin_fd() const { return stdin_fd_; }
    int stdout_fd() const { return stdout_fd_; }
    int stderr_fd() const { return stderr_fd_; }
    // Writes all of `data` to the standard input pipe. A child that has closed its end answers
    // std::system_error(EPIPE); this process never receives SIGPIPE for it.
    void write_stdin(std::string_view data);
    // Closes the standard input pipe, so the child reads its end.
    void close_stdin();
    // Closes the standard output pipe: a child still writing to it then gets SIGPIPE or EPIPE
    // rather than blocking on a pipe nobody reads.
    void close_stdout();

    // Whether the process is still ours: started and not yet reaped.
    bool has_process() const;
    // The status once it has ended (reaping it), without blocking; none while it runs. Throws
    // std::system_error when the query fails. With a group of its own, helpers the program left
    // behind in its group are killed once it has ended.
    std::optional<ExitStatus> try_wait();
    // Blocks until the process ends and reaps it (unless a kill from another thread did); the
    // status it ended with.
    ExitStatus wait();
    // The same within `limits`, counted from this call: throws TimedOut or Stopped once the
    // process has been killed and reaped.
    ExitStatus wait(const Limits &limits);
    // SIGKILL (to the group first and to the processes it started in sessions of their own,
    // when it has one), when the process is still ours; its owner reaps it.
    void kill();
    // SIGKILL (to the group first, when it has one) and reap, when the process is still ours;
    // failures are ignored. With a group of its own, the processes it started that left the
    // group (a session of their own) are killed too and have ended when this returns.
    void kill_and_reap();

  private:
    Child(std::string program, pid_t pid, int pidfd, bool own_group, int in, int out, int err);
    void reaped(int raw);
    // SIGKILL to the group, when it has one, to the process and then to its own children; mu_
    // held, not yet reaped. Answers the children's process descriptors, the caller's to close.
    std::vector<int> send_kill() const;
    // Blocks until the process may have ended or `timeout_ms` has passed (-1: no bound).
    void await_end(int timeout_ms) const;

    mutable std::mutex mu_;
    std::string program_;
    pid_t pid_;
    int pidfd_;
    bool own_group_;
    int stdin_fd_;
    int stdout_fd_;
    int stderr_fd_;
    bool filled_ = true;
    ExitStatus status_;
};

// The children an owner keeps for as long as they run; destroying the set (or kill_all) kills and
// reaps every one still there.
class ChildSet {
  public:
    ChildSet() = default;
    ~ChildSet() { kill_all(); }
    ChildSet(const ChildSet &) = delete;
    ChildSet &operator=(const ChildSet &) = delete;

    void add(std::shared_ptr<Child> child);
    // Drops every child already reaped.
    void collect();
    std::size_t size() const;
    // Kills and reaps every child still running and forgets them all.
    void kill_all();

  private:
    mutable std::mutex mu_;
    std::vector<std::shared_ptr<Child>> children_;
};

// Starts the program, waits for it and answers how it ended. Throws std::system_error when it
// cannot be started.
ExitStatus run(const std::string &program, const std::vector<std::string> &args,
               const Options &options = {});

// Runs the program to its end with standard input empty, collecting both outputs. Throws
// std::system_error when it cannot be started, TimedOut or Stopped when `limits` end it.
Output capture(const std::string &program, const std::vector<std::string> &args,
               const Limits &limits = {});

// Reads whichever of the child's output pipes are open to their ends and waits for it, within
// `limits` counted from this call; what a pipe did not carry stays empty.
Output collect(Child &child, const Limits &limits = {});

// Runs the program with standard input empty and standard error discarded, handing its standard
// output to `on_output` piece by piece as it arrives, so a long decode is never held whole. Throws
// std::system_error when it cannot be started, TimedOut or Stopped when `limits` end it; when
// `on_output` throws, the process is killed and reaped and the exception passes up.
ExitStatus stream_stdout(const std::string &program, const std::vector<std::string> &args,
                         const std::function<void(const std::uint8_t *, std::size_t)> &on_output,
                         const Limits &limits = {});

// Starts the program with its input from /dev/null, its outputs inherited, and does not wait; it
// may outlive this process, and a thread of its own reaps it while this process runs. Throws
// std::system_error when it cannot be started.
void spawn_detached(const std::string &program, const std::vector<std::string> &args);

// Sends SIGKILL to every child of this process still running that was started to die with it
// (unless `killed_at_exit` was off), and to its group: the exit work, so that helpers in a child's
// group go too and the owners' waits end at once. The owners reap them.
void kill_all_children();

// Everything left to read on `fd` (a pipe end), up to its end or a read error.
std::string read_to_end(int fd);

// The first executable regular file of that name in the folders of PATH, as a shell's lookup
// finds it; none without PATH or a match. The program is not run.
std::optional<std::filesystem::path> find_on_path(std::string_view name);

} // namespace lumora::process
