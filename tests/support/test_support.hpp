#pragma once
// Shared test helpers: a temporary home that the whole program follows, and running a program
// with its output captured.
#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace lumora::test {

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

} // namespace lumora::test
