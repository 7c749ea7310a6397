#pragma once
// Shared test helpers: a temporary home that the whole program follows, and running a program
// with its output captured.
#include <sys/resource.h>

#include <csignal>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/process.hpp"

namespace lumora::test {

// A session bus of the test's own: a dbus-daemon child (ended with the test process by its
// parent-death signal) that DBUS_SESSION_BUS_ADDRESS points at until destroyed. Every test process
// runs inside one, so a test run by hand never claims names on the developer's desktop bus.
class PrivateBus {
  public:
    PrivateBus();
    ~PrivateBus();
    PrivateBus(const PrivateBus &) = delete;
    PrivateBus &operator=(const PrivateBus &) = delete;
    const std::string &address() const { return address_; }

  private:
    std::filesystem::path dir_;
    std::string address_;
    std::unique_ptr<process::Child> daemon_;
    std::optional<std::string> saved_;
};

// Points HOME and the XDG variables at a new temporary folder; restores them when destroyed.
class TempHome {
  public:
    TempHome();
    ~TempHome();
    TempHome(const TempHome &) = delete;
    TempHome &operator=(const TempHome &) = delete;
    const std::filesystem::path &path() const { return root_; }

  private:
    std::filesystem::path root_;
    std::map<std::string, std::string> saved_;
    std::vector<std::string> unset_;
};

std::filesystem::path make_temp_dir(const std::string &prefix = "lumora-test");

// A new temporary folder, removed with its contents when destroyed (a failed assertion included).
class TempDir {
  public:
    explicit TempDir(const std::string &prefix = "lumora-test") : path_(make_temp_dir(prefix)) {}
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    const std::filesystem::path &path() const { return path_; }

  private:
    std::filesystem::path path_;
};

struct ProcessResult {
    int exit_code = -1; // -signal when killed by a signal
    std::string out;
    std::string err;
};

// Runs argv[0] (searched on PATH) with extra environment entries, waiting up to timeout_s.
ProcessResult run_process(const std::vector<std::string> &argv,
                          const std::map<std::string, std::string> &env = {}, double timeout_s = 60,
                          const std::string &stdin_text = {});

std::string read_file(const std::filesystem::path &p);
void write_file(const std::filesystem::path &p, const std::string &content);

// Whether `pid` names no process at all: ended and reaped (a zombie still counts as there).
bool process_reaped(int pid);
// Whether a process that may not be ours (a grandchild) has ended: whoever adopts it reaps it in
// its own time, so a zombie counts as ended.
bool process_ended(int pid);
// process_ended, waited for up to 3 s: a killed process ends a moment after the signal, later on
// a loaded machine.
bool process_ends(int pid);
// The processes anywhere on the machine whose command line (arguments joined by spaces) starts
// with `command`, found by what they run: a confined program's process ids are of its own
// namespace. A process that ends while it is looked at is left out.
std::vector<int> processes_running(std::string_view command);

// A listening TCP socket on 127.0.0.1 at a free port (written to `port`); -1 on failure.
int listen_on_loopback(int &port);

// The text of what `f` throws (for a command failure, its display text), or `none`.
inline std::string error_of(const std::function<void()> &f,
                            const std::string &none = "<no error>") {
    try {
        f();
    } catch (const std::exception &e) {
        return e.what();
    }
    return none;
}

// Whether a transfer error says a time limit ended it. libcurl words it by the phase it was in:
// "Operation timed out ..." or, still in the TLS handshake, "SSL connection timeout".
inline bool says_timed_out(std::string_view text) {
    return text.find("imed out") != std::string_view::npos ||
           text.find("timeout") != std::string_view::npos;
}

// True on a CI machine, where scripts/setup.sh has installed everything a test may need.
inline bool in_ci() {
    const char *ci = std::getenv("CI");
    return ci && *ci;
}

// How many times slower than a plain build this one runs: LUMORA_TEST_TIME_FACTOR (the sanitizer
// runs set it), 1 when unset or not a number of at least 1. Limits meant to catch a hang scale by
// it.
inline double time_factor() {
    const char *text = std::getenv("LUMORA_TEST_TIME_FACTOR");
    const double factor = text ? std::strtod(text, nullptr) : 1.0;
    return factor >= 1.0 ? factor : 1.0;
}

// Holds the process's file size limit at `bytes` (a write past it fails with EFBIG; the signal
// is ignored) until it goes out of scope, which puts back the limit and the signal's handler.
class FileSizeLimit {
  public:
    explicit FileSizeLimit(rlim_t bytes) {
        ok_ = ::getrlimit(RLIMIT_FSIZE, &saved_) == 0;
        handler_ = std::signal(SIGXFSZ, SIG_IGN);
        rlimit small = saved_;
        small.rlim_cur = bytes;
        ok_ = ok_ && ::setrlimit(RLIMIT_FSIZE, &small) == 0;
    }
    ~FileSizeLimit() {
        ::setrlimit(RLIMIT_FSIZE, &saved_);
        std::signal(SIGXFSZ, handler_);
    }
    FileSizeLimit(const FileSizeLimit &) = delete;
    FileSizeLimit &operator=(const FileSizeLimit &) = delete;
    // Whether the limit took.
    bool ok() const { return ok_; }

  private:
    rlimit saved_{};
    void (*handler_)(int) = SIG_DFL;
    bool ok_ = false;
};

} // namespace lumora::test

// For a test whose dependency is missing: skipped on a developer's machine, failed on CI, where
// a skip would hide a broken setup. Used like GTEST_SKIP(), with the reason streamed in.
#define SKIP_WITHOUT_DEPENDENCY()                                                                  \
    return ::testing::internal::AssertHelper(                                                      \
               ::lumora::test::in_ci() ? ::testing::TestPartResult::kFatalFailure                  \
                                       : ::testing::TestPartResult::kSkip,                         \
               __FILE__, __LINE__,                                                                 \
               ::lumora::test::in_ci() ? "missing on CI, where scripts/setup.sh "                  \
                                         "installs it"                                             \
                                       : "") = ::testing::Message()
