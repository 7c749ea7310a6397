#pragma once
// The one place that starts child processes: from an argument vector (never a shell), with each
// standard stream inherited, sent to /dev/null or piped, and always reaped by its owner.
//
//   // Run to the end, both outputs collected:
//   process::Output out = process::capture("ffprobe", {"-v", "quiet", "file:/a.mp4"});
//   if (out.success()) use(out.stdout_text);
//
//   // Own a running program: the unique_ptr's end kills and reaps whatever still runs.
//   auto child = process::Child::spawn(ffmpeg, args, {.out = process::Stdio::null,
//                                                     .err = process::Stdio::pipe});
//   std::string log = process::read_to_end(child->stderr_fd());
//   process::ExitStatus st = child->wait();
//
// A program named with a slash is started as given; a bare name is searched on PATH. Starting
// throws std::system_error carrying the reason (ENOENT, EACCES, ...): callers put it into their own
// message. The child gets the environment and, as posix_spawn gives them, the signal mask and the
// ignored signals of this process (SIGPIPE is not reset). Pipes are opened close-on-exec, so no
// other child inherits them.
//
// Thread safety: the free functions may run on any thread at once. A Child's pid(), has_process(),
// try_wait(), wait() and kill_and_reap() may be called from different threads at once: one lock
// guards reaping, and wait() blocks on a process descriptor without holding it, so a kill from
// another thread is never queued behind a wait. Each pipe end is read or written by one thread at a
// time. ChildSet is thread-safe.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

namespace lumora::process {

// Where one standard stream of the child goes.
enum class Stdio {
    inherit, // this process's own stream
    null,    // /dev/null
    pipe,    // a pipe whose other end the Child holds
};

struct Options {
    Stdio in = Stdio::inherit;
    Stdio out = Stdio::inherit;
    Stdio err = Stdio::inherit;
    // A process group of its own, led by the child, so a kill also reaches whatever it started.
    bool own_group = false;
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
    // SIGKILL (to the group first, when it has one) and reap, when the process is still ours;
    // failures are ignored.
    void kill_and_reap();

  private:
    Child(pid_t pid, int pidfd, bool own_group, int in, int out, int err)
        : pid_(pid), pidfd_(pidfd), own_group_(own_group), stdin_fd_(in), stdout_fd_(out),
          stderr_fd_(err) {}
    void reaped(int raw);

    mutable std::mutex mu_;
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
// std::system_error when it cannot be started.
Output capture(const std::string &program, const std::vector<std::string> &args);

// Runs the program with standard input empty and standard error discarded, handing its standard
// output to `on_output` piece by piece as it arrives, so a long decode is never held whole. Throws
// std::system_error when it cannot be started; when `on_output` throws, the process is killed and
// reaped and the exception passes up.
ExitStatus stream_stdout(const std::string &program, const std::vector<std::string> &args,
                         const std::function<void(const std::uint8_t *, std::size_t)> &on_output);

// Starts the program with all three streams inherited and does not wait; a thread of its own reaps
// it. Throws std::system_error when it cannot be started.
void spawn_detached(const std::string &program, const std::vector<std::string> &args);

// Everything left to read on `fd` (a pipe end), up to its end or a read error.
std::string read_to_end(int fd);

} // namespace lumora::process
