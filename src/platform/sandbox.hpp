#pragma once
// Confinement by the kernel for programs that run code the learner did not write, or did not
// read: the coach's shell commands and the tool servers that plugins bring. Each runs inside
// bubblewrap (`bwrap`, found on PATH) in mount and process namespaces of its own:
//
// - the system read-only, a private /tmp and /dev, a /proc of its own process namespace (so no
//   other process's environment or memory is readable);
// - by what is allowed, for what runs unattended (Home::MediaAndTools: the coach's shell at
//   always-allow, a remembered call, a scheduled run; Home::Tools: plugins' servers): an empty
//   folder in place of the home, in which only the folders of secret_places::seen_unattended are
//   shown, read-only (the user tool folders and the version managers' roots behind them; for the
//   shell also the media folders and this program's exports folder), writable only the policy's
//   folders, and no Unix socket can be made (a seccomp filter refusing socket(AF_UNIX) with
//   EACCES and io_uring with ENOSYS), so that no socket of the home, whatever its name, is
//   reached. For a command the learner approved by hand (Home::Writable) the home is writable
//   with its start-up and configuration files that exist read-only (shell start files, session
//   and desktop autostart, user services, launchers, `~/bin`, package managers' settings).
//   Either way the folders and files holding secrets, the system's among them, are not there (an
//   empty folder stands in for a folder; for a file the null device, which cannot be opened on a
//   mount without devices). The number of mounts is bounded by the lists of places, never by what
//   the home holds;
// - no session bus, no runtime folder ($XDG_RUNTIME_DIR, /run/user), no keyring or agent socket;
// - a network namespace of its own and no name server (Network::None: no network, no loopback
//   service, no abstract socket, a lookup fails at once), the network without abstract Unix
//   sockets (Network::NoAbstract: Landlock's scope where the kernel offers it, and the seccomp
//   filter above), or the network as it is (Network::Shared);
// - of this process's environment only a short list (the search path, home, locale, terminal,
//   time zone, user, shell), no display, and nothing whose name looks like a credential; the
//   caller's own variables (a connector's declared keys) still pass. No descriptor above the
//   standard streams but bwrap's own;
// - no capabilities; a session of its own (no way to the terminal).
//
// The confined program runs under bwrap's first process of the namespace, which bwrap started
// in a session of its own and which dies with its parent. A Child with a group of its own kills
// that process along with bwrap and waits for it, which ends the whole process namespace,
// helpers that left the group included, before the kill returns.
//
// Blocking: `availability` may run bwrap once (a few milliseconds) per program path.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/process.hpp"

namespace lumora::sandbox {

// How much of the home a confined program sees and may change.
enum class Home {
    Tools,         // only the user tool folders, read-only: every plugin's server
    MediaAndTools, // also the media folders and the exports folder, read-only: what runs unattended
    Writable,      // all but the secret places, the start-up files read-only: approved by hand
};

// What a confined program reaches of the network.
enum class Network {
    None,       // a namespace of its own: no network, no loopback service, no abstract socket
    NoAbstract, // the network, but no abstract Unix socket (a display's, a bus's)
    Shared,     // the network as it is
};

// What a confined program may reach beyond what every confined program gets.
struct Policy {
    // Folders bound writable at their own paths (the shell's folder, a plugin's data folder).
    std::vector<std::filesystem::path> writable{};
    // Files or folders bound read-only at their own paths (a script in a private folder).
    std::vector<std::filesystem::path> readable{};
    // Where the program starts; none keeps the caller's folder.
    std::optional<std::filesystem::path> cwd{};
    Home home = Home::Tools;
    Network network = Network::None;
    // A home of the program's own, bound writable: HOME, XDG_CACHE_HOME and npm's cache point
    // into it (so launchers such as npx start), and the version managers' roots at their real,
    // read-only places, so their shims still find their tools.
    std::optional<std::filesystem::path> own_home{};
    // Whether bwrap reports the program's start on a pipe the Launch reads (start_failure): for
    // a program the caller waits for. A long-lived server's Launch goes before bwrap's last word,
    // which would then find the pipe closed.
    bool report_start = true;
};

// Whether programs can be confined here: the bwrap to use, or why not.
struct Availability {
    std::optional<std::filesystem::path> program;
    std::string problem; // when not usable: "bwrap: No permissions to create a new namespace..."
    bool usable() const { return program.has_value(); }
};

// Finds bwrap on PATH and tries it (the namespaces it needs, a trivial program run inside). A
// success is kept for that path for the life of the process; a failure is tried again next time.
Availability availability();

// A descriptor owned: closed when it goes.
class OwnedFd {
  public:
    explicit OwnedFd(int fd = -1) : fd_(fd) {}
    ~OwnedFd() { reset(); }
    OwnedFd(OwnedFd &&o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
    OwnedFd &operator=(OwnedFd &&o) noexcept;
    OwnedFd(const OwnedFd &) = delete;
    OwnedFd &operator=(const OwnedFd &) = delete;
    int get() const { return fd_; }
    void reset();

  private:
    int fd_;
};

struct Launch {
    std::string program;
    std::vector<std::string> args;
    // What bwrap is handed (its seccomp filter, the writing end of its status pipe), in the
    // options' pass_fds already; closed here by `spawn` once the child holds them.
    std::vector<OwnedFd> handed{};
    // The reading end of bwrap's status pipe, where it reports the confined program's start.
    OwnedFd status{};
};

// The start of `program` with `args` under `options`, confined by the usable bwrap `bwrap`:
// answers what to start (with `spawn`) and adjusts `options` (the environment cut to its short
// list, TMPDIR the private /tmp, the descriptors bwrap is handed, a Landlock scope). Reads the
// guarded places now, so each start sees them as they are. Throws std::system_error when the
// seccomp filter cannot be made.
Launch confine(const std::filesystem::path &bwrap, const Policy &policy, const std::string &program,
               const std::vector<std::string> &args, process::Options &options);

// Starts a confined launch (process::Child::spawn), then lets go of what bwrap was handed.
std::unique_ptr<process::Child> spawn(Launch &launch, const process::Options &options);

// Once bwrap has ended: none when the program ran (whatever its exit), else why it could not
// start (bwrap's own words from its standard error `err`, "bwrap: Exceeded maximum number of
// arguments"...).
std::optional<std::string> start_failure(const Launch &launch, std::string_view err);

// The text the model and the learner read for such a failure.
inline constexpr std::string_view kCouldNotStart =
    "the command could not be started in its sandbox: ";

// Whether a variable of this process's environment passes into a confined program.
bool passes_in(std::string_view name);

// Tests: take the path of kernels without Landlock's abstract-socket scope (the seccomp filter
// alone) even where the kernel offers the scope.
void use_seccomp_for_tests(bool on);

} // namespace lumora::sandbox
