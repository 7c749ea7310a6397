/*
 * Writes log records as lines of text to a file and a console stream, and reports a crash before
 * the process ends. Loggers from logger() feed one shared dist sink, so init and shutdown only
 * swap the sinks behind it and loggers obtained earlier follow along. Both sinks get their text
 * from line_of and format_line. A crash takes one of two ways: on_terminate uses a logger, while
 * on_fatal_signal builds its line in a stack buffer and writes it to the descriptor that
 * LimitedFileSink publishes in g_file_fd.
 */
#include "base/logging.hpp"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <exception>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>
#include <unordered_map>

#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/dist_sink.h>

#include "base/error.hpp"
#include "base/paths.hpp"

namespace lumora::logging {
namespace fs = std::filesystem;

namespace {

const char *level_text(spdlog::level::level_enum l) {
    switch (l) {
    case spdlog::level::critical:
    case spdlog::level::err:
        return "ERROR";
    case spdlog::level::warn:
        return "WARN";
    case spdlog::level::info:
        return "INFO";
    case spdlog::level::debug:
        return "DEBUG";
    default:
        return "TRACE";
    }
}

// Civil date from days since 1970-01-01 (no locale, no allocation: usable in a signal handler).
void civil(std::int64_t days, int &y, unsigned &m, unsigned &d) {
    // The shift makes years start on 1 March, so that a leap day comes last and the months follow
    // one formula. Day 0 becomes 719468: era 4, yoe 369, doy 306 and mp 10, which give day 1,
    // month 1 and, with the step for January and February, the year 1970.
    days += 719468;
    const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(days - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    d = doy - (153 * mp + 2) / 5 + 1;
    m = mp < 10 ? mp + 3 : mp - 9;
    y = static_cast<int>(yoe + era * 400) + (m <= 2);
}

// Writes "[YYYY-MM-DD][HH:MM:SS][" into buf (23 chars); signal-safe.
std::size_t stamp(std::int64_t secs, char *buf) {
    // Rounds down for times before 1970: -1 gives day -1 and a remainder of 86399, that is
    // 23:59:59, where plain division would leave a negative remainder.
    std::int64_t days = secs >= 0 ? secs / 86400 : (secs - 86399) / 86400;
    std::int64_t rem = secs - days * 86400;
    int y;
    unsigned m, d;
    civil(days, y, m, d);
    unsigned hh = static_cast<unsigned>(rem / 3600), mm = static_cast<unsigned>(rem / 60 % 60),
             ss = static_cast<unsigned>(rem % 60);
    auto two = [](char *p, unsigned v) {
        p[0] = static_cast<char>('0' + v / 10);
        p[1] = static_cast<char>('0' + v % 10);
    };
    char *p = buf;
    *p++ = '[';
    unsigned yy = static_cast<unsigned>(y);
    p[0] = static_cast<char>('0' + yy / 1000 % 10);
    p[1] = static_cast<char>('0' + yy / 100 % 10);
    p[2] = static_cast<char>('0' + yy / 10 % 10);
    p[3] = static_cast<char>('0' + yy % 10);
    p += 4;
    *p++ = '-';
    two(p, m);
    p += 2;
    *p++ = '-';
    two(p, d);
    p += 2;
    *p++ = ']';
    *p++ = '[';
    two(p, hh);
    p += 2;
    *p++ = ':';
    two(p, mm);
    p += 2;
    *p++ = ':';
    two(p, ss);
    p += 2;
    *p++ = ']';
    // The text ends with the bracket after the seconds, 22 bytes without a terminator; the callers
    // add the next bracket themselves.
    return static_cast<std::size_t>(p - buf);
}

// The file descriptor of the log file, for the fatal-signal path.
std::atomic<int> g_file_fd{-1};

// Calls only write(), so the signal path can use it too. A short write continues where it stopped,
// an interrupted one is retried, and any other error silently drops the rest.
void write_all(int fd, const char *data, std::size_t len) {
    while (len > 0) {
        ssize_t n = ::write(fd, data, len);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        data += n;
        len -= static_cast<std::size_t>(n);
    }
}

// One record as a line of the log: the same text in the file and on the console.
std::string line_of(const spdlog::details::log_msg &msg) {
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(msg.time.time_since_epoch());
    return format_line(secs.count(), {msg.logger_name.data(), msg.logger_name.size()}, msg.level,
                       {msg.payload.data(), msg.payload.size()});
}

// One file that is deleted and started anew when the next record would pass the limit.
class LimitedFileSink final : public spdlog::sinks::base_sink<std::mutex> {
  public:
    LimitedFileSink(fs::path path, std::size_t limit) : path_(std::move(path)), limit_(limit) {
        struct stat st {};
        if (::stat(path_.c_str(), &st) == 0 && static_cast<std::size_t>(st.st_size) >= limit_) {
            ::unlink(path_.c_str());
        }
        // Opened now so that a fatal signal before the first record still has a file to write.
        open_file();
    }
    ~LimitedFileSink() override { close_file(); }

  protected:
    void sink_it_(const spdlog::details::log_msg &msg) override {
        std::string line = line_of(msg);
        if (fd_ < 0 && !open_file())
            return;
        // With a limit of 100 and 90 bytes in the file, a line of 10 still fits and one of 11
        // starts a new file. The test for an empty file avoids a pointless delete when a single
        // record exceeds the limit.
        if (size_ > 0 && size_ + line.size() > limit_) {
            close_file();
            ::unlink(path_.c_str());
            if (!open_file())
                return;
        }
        write_all(fd_, line.data(), line.size());
        size_ += line.size();
    }
    void flush_() override {}

  private:
    bool open_file() {
        if (refused_)
            return false;
        // Without waiting: a FIFO at the log's name would hold every start until a reader came.
        fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NONBLOCK, 0644);
        struct stat st {};
        // A FIFO without a reader gives ENXIO and a folder EISDIR; both go on to the lasting
        // refusal below. Other errors may pass, so they leave refused_ unset and the next record
        // tries again.
        if (fd_ < 0 && errno != ENXIO && errno != EISDIR)
            return false;
        if (fd_ < 0 || ::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode)) {
            // Said once, on the standard error: there is no log to say it in.
            if (fd_ >= 0)
                ::close(fd_);
            fd_ = -1;
            refused_ = true;
            const std::string line = "[logging] " + path_.string() +
                                     " is not a regular file: records go to no log file\n";
            write_all(STDERR_FILENO, line.data(), line.size());
            return false;
        }
        ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) & ~O_NONBLOCK);
        size_ = static_cast<std::size_t>(st.st_size);
        g_file_fd.store(fd_);
        return true;
    }
    void close_file() {
        if (fd_ >= 0) {
            // Withdrawn before the close, so that a signal handler starting later does not load a
            // number the system may have given to another file.
            g_file_fd.store(-1);
            ::close(fd_);
            fd_ = -1;
        }
    }
    fs::path path_;
    std::size_t limit_;
    int fd_ = -1;
    std::size_t size_ = 0;
    bool refused_ = false; // something other than a regular file lies at the name
};

class ConsoleSink final : public spdlog::sinks::base_sink<std::mutex> {
  public:
    explicit ConsoleSink(std::FILE *out) : out_(out) {}

  protected:
    void sink_it_(const spdlog::details::log_msg &msg) override {
        std::string line = line_of(msg);
        std::fwrite(line.data(), 1, line.size(), out_);
        std::fflush(out_);
    }
    void flush_() override { std::fflush(out_); }

  private:
    // Borrowed: the sink flushes it but does not close it, so the stream must stay open while the
    // sink is in use.
    std::FILE *out_;
};

struct Facade {
    std::mutex mu;
    std::shared_ptr<spdlog::sinks::dist_sink_mt> dist =
        std::make_shared<spdlog::sinks::dist_sink_mt>();
    std::unordered_map<std::string, std::shared_ptr<spdlog::logger>> loggers;
};

Facade &facade() {
    static auto *f = new Facade(); // never destroyed: records may come from threads at exit
    return *f;
}

} // namespace

std::string format_line(std::int64_t unix_seconds, std::string_view target,
                        spdlog::level::level_enum level, std::string_view message) {
    char buf[32];
    std::size_t n = stamp(unix_seconds, buf);
    std::string line;
    line.reserve(n + target.size() + message.size() + 12);
    line.append(buf, n);
    line += '[';
    line += target;
    line += "][";
    line += level_text(level);
    line += "] ";
    line += message;
    line += '\n';
    return line;
}

void init(const Options &options) {
    auto &f = facade();
    std::vector<spdlog::sink_ptr> sinks;
    if (options.console)
        sinks.push_back(std::make_shared<ConsoleSink>(options.console));
    if (!options.log_dir.empty()) {
        std::error_code ec;
        fs::create_directories(options.log_dir, ec);
        sinks.push_back(
            std::make_shared<LimitedFileSink>(options.log_dir / kLogFileName, options.file_limit));
    }
    f.dist->set_sinks(std::move(sinks));
}

// Dropping the sinks closes the log file. Loggers stay valid, but their records go nowhere until
// another init.
void shutdown() {
    auto &f = facade();
    f.dist->set_sinks({});
}

std::shared_ptr<spdlog::logger> logger(std::string_view target) {
    auto &f = facade();
    // Search and insert happen under one lock, so two threads asking for the same target get the
    // same logger.
    std::lock_guard lock(f.mu);
    auto it = f.loggers.find(std::string(target));
    if (it != f.loggers.end())
        return it->second;
    auto l = std::make_shared<spdlog::logger>(std::string(target), f.dist);
    // Debug and trace records stop at the logger and reach no sink.
    l->set_level(spdlog::level::info);
    l->flush_on(spdlog::level::info);
    f.loggers.emplace(std::string(target), l);
    return l;
}

// Backslashes are not escaped, so a line break and a literal backslash followed by n look alike in
// the result.
std::string escape_line_breaks(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        if (c == '\n')
            out += "\\n";
        else if (c == '\r')
            out += "\\r";
        else
            out += c;
    }
    return out;
}

namespace {

std::terminate_handler g_prev_terminate = nullptr;
std::atomic<bool> g_panicking{false};
constexpr int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};
struct sigaction g_prev_actions[sizeof(kFatalSignals) / sizeof(int)];

void on_terminate() {
    // Set before the report, so that on_fatal_signal does not report the SIGABRT of the abort that
    // follows as a second panic.
    g_panicking.store(true);
    std::string report = "terminate called";
    if (auto ep = std::current_exception()) {
        try {
            std::rethrow_exception(ep);
        } catch (const std::exception &e) {
            report = std::string("uncaught exception: ") + e.what();
        } catch (...) {
            report = "uncaught exception of unknown type";
        }
    }
    logger("lumora_lib::logging")->error("panic: {}", report);
    if (g_prev_terminate)
        g_prev_terminate();
    std::abort();
}

// Avoids the loggers, which take locks and allocate: the interrupted thread may hold one of those
// locks, and waiting for it here would hang the process.
void on_fatal_signal(int sig, siginfo_t *info, void *uctx) {
    std::size_t idx = 0;
    for (; idx < std::size(kFatalSignals); ++idx)
        if (kFatalSignals[idx] == sig)
            break;
    if (!g_panicking.exchange(true)) {
        int fd = g_file_fd.load();
        char line[160];
        std::size_t n = stamp(static_cast<std::int64_t>(::time(nullptr)), line);
        const char *mid = "[lumora_lib::logging][ERROR] panic: fatal signal ";
        std::size_t ml = std::strlen(mid);
        std::memcpy(line + n, mid, ml);
        n += ml;
        const char *name = sigabbrev_np(sig);
        std::size_t nl = name ? std::strlen(name) : 0;
        // The prefix and the line end need four bytes beyond the name. For SIGSEGV the name is
        // "SEGV" and n is 71, so the test is 80 < 160.
        if (nl > 0 && n + nl + 5 < sizeof(line)) {
            std::memcpy(line + n, "SIG", 3);
            n += 3;
            std::memcpy(line + n, name, nl);
            n += nl;
        }
        line[n++] = '\n';
        if (fd >= 0)
            write_all(fd, line, n);
        write_all(STDERR_FILENO, line, n);
    }
    // Hand the signal to whoever had it before us (by default: terminate with a core).
    if (idx < std::size(kFatalSignals)) {
        const struct sigaction &prev = g_prev_actions[idx];
        // The flag tells which of the two handler members is set. An earlier handler is called
        // directly and decides what happens next.
        if (prev.sa_flags & SA_SIGINFO) {
            if (prev.sa_sigaction) {
                prev.sa_sigaction(sig, info, uctx);
                return;
            }
        } else if (prev.sa_handler != SIG_DFL && prev.sa_handler != SIG_IGN) {
            prev.sa_handler(sig);
            return;
        }
        // With no handler to call, the earlier action is put back. The signal is blocked while its
        // handler runs, so the raise below leaves it pending until this function returns, and that
        // action then takes it.
        sigaction(sig, &prev, nullptr);
    } else {
        signal(sig, SIG_DFL);
    }
    raise(sig);
}

} // namespace

void install_panic_hook() {
    static std::once_flag once;
    // Installing twice would record these handlers as their own predecessors, and on_fatal_signal
    // would then call itself without end.
    std::call_once(once, [] {
        g_prev_terminate = std::set_terminate(on_terminate);
        for (std::size_t i = 0; i < std::size(kFatalSignals); ++i) {
            struct sigaction sa {};
            sa.sa_sigaction = on_fatal_signal;
            // SA_RESETHAND restores the default action on entry, so if an earlier handler returns
            // and the fault repeats, the process ends instead of looping.
            sa.sa_flags = SA_SIGINFO | SA_RESETHAND;
            sigemptyset(&sa.sa_mask);
            sigaction(kFatalSignals[i], &sa, &g_prev_actions[i]);
        }
    });
}

void log_webview_error(std::string_view message) {
    // The message is an argument, not the format, so braces in it stay plain text; escaping keeps
    // it to one line of the log.
    logger("webview")->error("{}", escape_line_breaks(message));
}

} // namespace lumora::logging
