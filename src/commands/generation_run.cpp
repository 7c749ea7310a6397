// The whisper-cli run: start, drain, watch the SRT output, wait or cancel.
#include <cerrno>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <fstream>
#include <mutex>
#include <system_error>
#include <thread>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include "base/app.hpp"
#include "commands/generation.hpp"
#include "commands/whisper_events.hpp"
#include "base/error.hpp"
#include "base/runtime.hpp"
#include "base/utf8.hpp"

extern char **environ;

namespace lumora::commands::generation {
namespace fs = std::filesystem;

namespace {

// The pause between two looks at the program, and so roughly the longest delay before a cancel is
// noticed.
constexpr auto kPollInterval = std::chrono::milliseconds(100);
constexpr auto kWatchInterval = std::chrono::milliseconds(150);
constexpr auto kFinalGrace = std::chrono::milliseconds(300);

// Guards `g_dock`, which the watcher thread writes while other threads may read it.
std::mutex g_dock_mu;
// Whole percent from 0 to 100, or empty when no progress is shown.
std::optional<int> g_dock;

// Splits the raw `waitpid` status: a normal exit fills `code`, a death by signal fills `signal`.
ExitStatus status_of(int raw) {
    ExitStatus s;
    if (WIFEXITED(raw))
        s.code = WEXITSTATUS(raw);
    else if (WIFSIGNALED(raw))
        s.signal = WTERMSIG(raw);
    return s;
}

// Reads a pipe to its end and throws the bytes away, so the program never blocks on a full pipe.
void drain(int fd) {
    char buf[8192];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n > 0)
            continue;
        // A read interrupted by a signal is tried again; the end of the pipe and other errors end
        // the loop.
        if (n < 0 && errno == EINTR)
            continue;
        break;
    }
    ::close(fd);
}

// The watcher of the growing SRT file. Stopping wakes it at once for its last pass.
class SrtWatcher {
  public:
    SrtWatcher(App &app, fs::path srt, std::optional<double> duration)
        : app_(app), srt_(std::move(srt)), duration_(duration) {
        // Started in the constructor body, when `mu_`, `cv_` and `stop_` already exist, since
        // `run` uses them at once.
        thread_ = std::thread([this] { run(); });
    }
    ~SrtWatcher() { stop(); }
    // May be called repeatedly, because a joined thread is no longer joinable. The flag is set
    // under the lock so that the wake-up cannot slip in between the watcher's test and its sleep.
    void stop() {
        {
            std::lock_guard lock(mu_);
            stop_ = true;
        }
        cv_.notify_all();
        if (thread_.joinable())
            thread_.join();
    }

  private:
    void run() {
        std::uint64_t offset = 0;
        for (;;) {
            // The flag is read before the pass, so a stop that arrives during a pass still leads
            // to one more. Reading it afterwards could miss lines written in the meantime.
            bool last_pass;
            {
                std::lock_guard lock(mu_);
                last_pass = stop_;
            }
            pass(offset);
            if (last_pass)
                return;
            std::unique_lock lock(mu_);
            cv_.wait_for(lock, kWatchInterval, [&] { return stop_; });
        }
    }

    // Reads what was added since `offset`, sends the text lines as events and skips cue counters
    // and timings. For a cue "1", a timing that ends at 5 s and "Hello", with a duration of 20 s,
    // it sends "Hello" behind the prefix and sets the dock to 25.
    void pass(std::uint64_t &offset) {
        std::ifstream in(srt_, std::ios::binary);
        // The program may not have created the file yet; the offset stays as it is for the next
        // pass.
        if (!in)
            return;
        in.seekg(static_cast<std::streamoff>(offset));
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // Bytes that end inside a character are left for the next pass.
        if (text.empty() || !utf8::is_valid(text))
            return;
        offset += text.size();
        std::optional<double> last_timing;
        std::size_t pos = 0;
        while (pos < text.size()) {
            std::size_t nl = text.find('\n', pos);
            std::string_view line(text.data() + pos,
                                  (nl == std::string::npos ? text.size() : nl) - pos);
            pos = nl == std::string::npos ? text.size() : nl + 1;
            if (!line.empty() && line.back() == '\r')
                line.remove_suffix(1);
            std::string_view t = utf8::trim(line);
            if (auto end = parse_srt_end_secs(t)) {
                last_timing = end;
                continue;
            }
            if (t.empty() || is_cue_counter(t))
                continue;
            try {
                nlohmann::ordered_json payload = WhisperLine{kLinePrefix + std::string(t)};
                app_.events().emit(kWhisperLineEvent, payload);
            } catch (const std::exception &) {
            }
        }
        // Only the last timing of a pass counts, so the dock moves at most once per pass. Without
        // a positive duration there is no fraction to show.
        if (last_timing && duration_ && *duration_ > 0)
            set_dock_progress(app_, true, *last_timing / *duration_);
    }

    App &app_;
    fs::path srt_;
    std::optional<double> duration_;
    std::mutex mu_;
    std::condition_variable cv_;
    bool stop_ = false;
    std::thread thread_;
};

} // namespace

// Signal 9 gives "signal: 9 (SIGKILL)", a signal without an abbreviation gives its number alone,
// and code 1 gives "exit status: 1".
std::string ExitStatus::display() const {
    if (signal != 0) {
        const char *abbrev = sigabbrev_np(signal);
        return abbrev ? fmt::format("signal: {} (SIG{})", signal, abbrev)
                      : fmt::format("signal: {}", signal);
    }
    return fmt::format("exit status: {}", code);
}

// Accepts an unsigned 32-bit number with one optional leading plus: "12" and "+12" pass, while
// "+", "12a" and "4294967296" do not.
bool is_cue_counter(std::string_view line) {
    if (!line.empty() && line.front() == '+')
        line.remove_prefix(1);
    if (line.empty())
        return false;
    std::uint32_t v = 0;
    auto [end, ec] = std::from_chars(line.data(), line.data() + line.size(), v);
    return ec == std::errc() && end == line.data() + line.size();
}

std::vector<std::string> build_whisper_args(const std::string &model, const std::string &wav,
                                            const std::string &output_base,
                                            std::optional<std::uint64_t> offset_ms,
                                            const std::string &language) {
    std::vector<std::string> a{"-m",
                               model,
                               "-f",
                               wav,
                               "-t",
                               "8",
                               "--beam-size",
                               "2",
                               "--best-of",
                               "2",
                               "--language",
                               language,
                               "--suppress-nst"};
    // No offset leaves `-ot` out altogether, while an offset of 0 is still passed.
    if (offset_ms) {
        a.push_back("-ot");
        a.push_back(std::to_string(*offset_ms));
    }
    a.push_back("-osrt");
    a.push_back("-of");
    a.push_back(output_base);
    return a;
}

// Starts the program with its output and error streams on pipes, each emptied by a detached
// thread, and returns the owner of the process.
std::unique_ptr<Child> Child::spawn(const std::string &program,
                                    const std::vector<std::string> &args) {
    int out_pipe[2], err_pipe[2];
    // Close-on-exec keeps the pipe ends out of other programs started meanwhile, whose copies
    // would delay the end of the stream. The duplicates made for descriptors 1 and 2 do not carry
    // the flag.
    if (::pipe2(out_pipe, O_CLOEXEC) != 0)
        throw Error("whisper failed to start: " + std::string(std::strerror(errno)));
    if (::pipe2(err_pipe, O_CLOEXEC) != 0) {
        // Saved first, because `close` may change `errno`.
        int e = errno;
        ::close(out_pipe[0]);
        ::close(out_pipe[1]);
        throw Error("whisper failed to start: " + std::string(std::strerror(e)));
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // A group of its own: cancelling kills the program and anything it started.
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    // Group 0 means a new group numbered like the child's own pid, which is why `kill(-pid_, ...)`
    // reaches it.
    posix_spawnattr_setpgroup(&attr, 0);
    std::vector<char *> argv;
    argv.push_back(const_cast<char *>(program.c_str()));
    for (const auto &a : args)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    // A bare name is searched for in PATH; a name with a slash is run as that path.
    int rc = program.find('/') == std::string::npos
                 ? ::posix_spawnp(&pid, program.c_str(), &actions, &attr, argv.data(), environ)
                 : ::posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), environ);
    // The child holds its own copies by now. The parent gives up its write ends next, for while
    // one stays open the drain threads never see the end of the pipe.
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    ::close(out_pipe[1]);
    ::close(err_pipe[1]);
    // The spawn functions return the error number, so the text comes from `rc` and not from
    // `errno`.
    if (rc != 0) {
        ::close(out_pipe[0]);
        ::close(err_pipe[0]);
        throw Error("whisper failed to start: " + std::string(std::strerror(rc)));
    }
    // The owner exists before the threads are started, so a failure there still kills and reaps
    // the program.
    std::unique_ptr<Child> child(new Child(pid));
    try {
        std::thread([fd = out_pipe[0]] { drain(fd); }).detach();
        std::thread([fd = err_pipe[0]] { drain(fd); }).detach();
    } catch (const std::system_error &e) {
        child->kill_and_reap();
        throw Error(std::string("whisper failed to start: ") + e.what());
    }
    return child;
}

Child::~Child() {
    kill_and_reap();
}

// Empty while the program runs, then its status once. Later calls give a default `ExitStatus`, so
// the caller must keep the first result.
std::optional<ExitStatus> Child::try_wait() {
    if (reaped_)
        return ExitStatus{};
    int raw = 0;
    pid_t r;
    do {
        r = ::waitpid(pid_, &raw, WNOHANG);
    } while (r < 0 && errno == EINTR);
    if (r < 0)
        throw std::system_error(errno, std::system_category());
    if (r == 0)
        return std::nullopt;
    // After a successful `waitpid` the pid may be reused, so the destructor must neither signal
    // nor wait for it again.
    reaped_ = true;
    // Helpers the program left behind in its group go with it.
    ::kill(-pid_, SIGKILL);
    return status_of(raw);
}

void Child::kill_and_reap() {
    // After the first reaping this does nothing. Otherwise it kills the group and the program
    // itself, then blocks until the program is collected, so no zombie remains.
    if (reaped_)
        return;
    ::kill(-pid_, SIGKILL);
    ::kill(pid_, SIGKILL);
    int raw = 0;
    while (::waitpid(pid_, &raw, 0) < 0 && errno == EINTR) {
    }
    reaped_ = true;
}

// Gives the exit status, or nothing after a cancel. The flag is looked at before the program, so a
// cancel wins over an exit found in the same round; a null flag means the run cannot be cancelled.
std::optional<ExitStatus> wait_or_cancel(Child &child, const CancelFlag &cancel) {
    for (;;) {
        if (cancel && cancel->load(std::memory_order_acquire)) {
            child.kill_and_reap();
            return std::nullopt;
        }
        try {
            if (auto st = child.try_wait())
                return st;
        } catch (const std::system_error &e) {
            // A program we can no longer watch is not left running.
            child.kill_and_reap();
            throw Error("whisper wait error: " + e.code().message());
        }
        std::this_thread::sleep_for(kPollInterval);
    }
}

// A non-zero exit is returned like any other status; a cancel is thrown as an `Error` with the
// text `kCancelled`.
ExitStatus run_whisper_once(std::optional<double> duration, App &app, const std::string &program,
                            const std::vector<std::string> &args, const fs::path &srt_path,
                            const CancelFlag &cancel) {
    auto task = [&]() -> ExitStatus {
        auto child = Child::spawn(program, args);
        std::optional<ExitStatus> status;
        {
            // Lives only in this block: its destructor stops and joins the thread, so the last
            // lines are sent before the status is returned. A cancelled run skips the grace period
            // but still gets the final pass.
            SrtWatcher watcher(app, srt_path, duration);
            status = wait_or_cancel(*child, cancel);
            if (status) {
                // Room for the watcher's last pass over the finished file.
                std::this_thread::sleep_for(kFinalGrace);
            }
        }
        if (!status)
            throw Error(kCancelled);
        return *status;
    };
    try {
        return runtime::run_blocking(task);
    } catch (const Error &) {
        throw;
    } catch (const std::future_error &e) {
        throw Error(std::string("Task join error: ") + e.what());
    }
}

void set_dock_progress(App &, bool active, double fraction) {
    std::lock_guard lock(g_dock_mu);
    if (!active) {
        g_dock.reset();
        return;
    }
    // The negated test also catches NaN, which fails every ordered comparison and so becomes 0.
    if (!(fraction >= 0.0))
        fraction = 0.0;
    if (fraction > 1.0)
        fraction = 1.0;
    // Cuts off the fraction: 0.999 is shown as 99.
    g_dock = static_cast<int>(fraction * 100.0);
}

std::optional<int> dock_progress() {
    std::lock_guard lock(g_dock_mu);
    return g_dock;
}

} // namespace lumora::commands::generation
