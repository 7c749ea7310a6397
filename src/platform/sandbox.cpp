#include "platform/sandbox.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <mutex>
#include <set>
#include <string_view>
#include <system_error>
#include <utility>

#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "base/paths.hpp"
#include "base/utf8.hpp"
#include "platform/secret_places.hpp"

extern char **environ;

namespace lumora::sandbox {

namespace fs = std::filesystem;

namespace {

enum class Guard {
    Hide,     // not there: an empty folder, or a file that cannot be opened, in its place
    ReadOnly, // there, unchanged
};

struct Guarded {
    fs::path path;   // where it is guarded
    fs::path source; // what is there outside (the same place, or where a seen folder leads)
    Guard guard;
};

// The path as the kernel will see it: links of its existing part resolved (a link to a guarded
// place guards the place itself, even one not made yet).
fs::path resolved(const fs::path &p) {
    std::error_code ec;
    fs::path out = fs::weakly_canonical(p, ec);
    return ec ? p.lexically_normal() : out;
}

// `p` lies inside `dir` (not `dir` itself).
bool inside(const fs::path &p, const fs::path &dir) {
    auto a = dir.begin();
    auto b = p.begin();
    for (; a != dir.end(); ++a, ++b)
        if (b == p.end() || *a != *b)
            return false;
    return b != p.end();
}

bool at_or_inside(const fs::path &p, const fs::path &dir) { return p == dir || inside(p, dir); }

// The secret places and the system's secrets hidden, the start-up places read-only.
std::vector<Guarded> guarded_places() {
    std::vector<Guarded> out;
    for (auto &p : secret_places::places()) {
        const Guard guard = p.kind == secret_places::Kind::Secret ? Guard::Hide : Guard::ReadOnly;
        out.push_back({p.path, p.path, guard});
    }
    for (auto &p : secret_places::system_secrets())
        out.push_back({p, p, Guard::Hide});
    return out;
}

std::size_t depth(const fs::path &p) {
    return static_cast<std::size_t>(std::distance(p.begin(), p.end()));
}

struct Mount {
    enum Kind { RoBind, Bind, Tmpfs, EmptyFile, Dev, Proc } kind;
    fs::path dest;
    fs::path src{}; // for a bind, when it is not `dest`
};

class Plan {
  public:
    std::vector<Mount> mounts;

    void add(Mount::Kind kind, const fs::path &dest, const fs::path &src = {}) {
        mounts.push_back({kind, dest, src});
    }

    // The guard of a place that exists (a link to nothing is left alone: its target is guarded
    // by its own path).
    void apply(const Guarded &g) {
        struct stat st {};
        if (::stat(g.source.c_str(), &st) != 0)
            return;
        if (g.guard == Guard::ReadOnly)
            add(Mount::RoBind, g.path, g.source);
        else
            add(S_ISDIR(st.st_mode) ? Mount::Tmpfs : Mount::EmptyFile, g.path);
    }

    // The guards that exist, but none inside a hidden one: those are gone with it.
    void apply_all(std::vector<Guarded> guards) {
        std::stable_sort(guards.begin(), guards.end(), [](const Guarded &a, const Guarded &b) {
            return depth(a.path) < depth(b.path);
        });
        std::vector<fs::path> hidden;
        for (const auto &g : guards) {
            if (std::any_of(hidden.begin(), hidden.end(),
                            [&](const fs::path &h) { return at_or_inside(g.path, h); }))
                continue;
            apply(g);
            if (g.guard == Guard::Hide)
                hidden.push_back(g.path);
        }
    }
};

void push_mount(std::vector<std::string> &args, const Mount &m) {
    const std::string dest = m.dest.string();
    const std::string src = m.src.empty() ? dest : m.src.string();
    switch (m.kind) {
    case Mount::RoBind:
        args.insert(args.end(), {"--ro-bind", src, dest});
        break;
    case Mount::Bind:
        args.insert(args.end(), {"--bind", src, dest});
        break;
    case Mount::Tmpfs:
        args.insert(args.end(), {"--tmpfs", dest});
        break;
    case Mount::EmptyFile:
        args.insert(args.end(), {"--ro-bind", "/dev/null", dest});
        break;
    case Mount::Dev:
        args.insert(args.end(), {"--dev", dest});
        break;
    case Mount::Proc:
        args.insert(args.end(), {"--proc", dest});
        break;
    }
}

bool present(const fs::path &p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0;
}

// The mounts of a confined start, each after the ones it lies inside. Their number is bounded
// by the lists of places and the policy's folders, whatever the home holds.
std::vector<Mount> mounts_for(const Policy &policy) {
    Plan plan;
    plan.add(Mount::RoBind, "/");
    plan.add(Mount::Dev, "/dev");
    plan.add(Mount::Proc, "/proc");
    // A /tmp of its own: other programs' sockets (buses, agents, displays) live in the shared one.
    plan.add(Mount::Tmpfs, "/tmp");
    // No runtime folder (the session bus, the keyring's and agents' sockets, the display's): the
    // usual place here, the session's own among the guarded places.
    if (present("/run/user"))
        plan.add(Mount::Tmpfs, "/run/user");
    // Without a network, no name server either: a lookup fails at once instead of waiting on
    // servers that cannot answer (or on a resolver reached through a socket).
    if (policy.network == Network::None && present("/etc/resolv.conf"))
        plan.add(Mount::EmptyFile, resolved("/etc/resolv.conf"));
    const fs::path home = resolved(paths::home_dir());
    const bool has_home = home != "/" && fs::is_directory(home);
    const bool writable_home = policy.home == Home::Writable && has_home;
    // The home as one mount, either way (it may lie where the private /tmp would hide it): what
    // it holds never adds mounts. Unattended, an empty folder stands in for it, and only the
    // folders its work needs are shown in it, read-only.
    std::vector<secret_places::Seen> seen;
    if (writable_home) {
        plan.add(Mount::Bind, home);
    } else if (has_home) {
        plan.add(Mount::Tmpfs, home);
        seen = secret_places::seen_unattended(policy.home == Home::MediaAndTools
                                                  ? secret_places::Sight::MediaAndTools
                                                  : secret_places::Sight::Tools);
        for (const auto &s : seen)
            plan.add(Mount::RoBind, s.at, s.from);
    }
    // Secret places are hidden wherever they can be seen: outside the home, in the writable home,
    // and inside a folder shown (at the place it is shown). Start-up files need guarding only in a
    // home that is writable (elsewhere everything is read-only already). A start-up file that is
    // not there stays creatable in that home: the learner read the command.
    std::vector<Guarded> guards;
    for (auto &g : guarded_places()) {
        const bool in_home = has_home && at_or_inside(g.path, home);
        if (writable_home ? (g.guard == Guard::Hide || in_home)
                          : g.guard == Guard::Hide && !in_home)
            guards.push_back(g);
        if (g.guard == Guard::Hide)
            for (const auto &s : seen)
                if (at_or_inside(g.path, s.from))
                    guards.push_back({s.at / g.path.lexically_relative(s.from), g.path, g.guard});
    }
    plan.apply_all(std::move(guards));
    for (const auto &r : policy.readable)
        if (present(r))
            plan.add(Mount::RoBind, resolved(r));
    for (const auto &w : policy.writable)
        plan.add(Mount::Bind, resolved(w));
    if (policy.own_home)
        plan.add(Mount::Bind, resolved(*policy.own_home));
    // A mount covers what was mounted inside its place before it: outer places first. Ties keep
    // the planned order.
    std::stable_sort(plan.mounts.begin(), plan.mounts.end(),
                     [](const Mount &a, const Mount &b) { return depth(a.dest) < depth(b.dest); });
    return std::move(plan.mounts);
}

// The options every confined start has, before the program.
void push_isolation(std::vector<std::string> &args) {
    args.insert(args.end(), {"--unshare-pid", "--unshare-cgroup-try", "--die-with-parent",
                             "--new-session", "--cap-drop", "ALL"});
}

std::string first_line(std::string_view text) {
    text = utf8::trim(text);
    return std::string(text.substr(0, text.find('\n')));
}

// Landlock's scope of abstract Unix sockets (the kernel's interface, ABI 6 and later; Debian
// 12's headers predate it).
constexpr std::uint64_t kScopeAbstractUnixSocket = 1U << 0;
constexpr int kLandlockScopeAbi = 6;

std::atomic<bool> g_seccomp_for_tests{false};

int landlock_abi() {
    static const int abi = [] {
        constexpr unsigned kVersion = 1U << 0; // LANDLOCK_CREATE_RULESET_VERSION
        const long v = ::syscall(SYS_landlock_create_ruleset, nullptr, 0, kVersion);
        return v < 0 ? 0 : static_cast<int>(v);
    }();
    return abi;
}

// A seccomp program (classic BPF, as bwrap's --seccomp takes it) that refuses socket(AF_UNIX)
// with EACCES: without one no Unix socket can be reached, a path socket in a folder shown
// read-only (which a read-only mount does not stop) and an abstract one alike, while socketpair,
// which reaches nothing outside, stays (libuv's pipes to child processes are made with it). It
// also refuses io_uring's calls with ENOSYS, so that node and libuv fall back to plain calls,
// since io_uring makes sockets without the socket call. A call of another architecture's table is
// refused whole, since 32-bit programs reach sockets through calls this table does not name.
std::vector<sock_filter> unix_socket_filter() {
#if defined(__x86_64__)
    constexpr std::uint32_t arch = AUDIT_ARCH_X86_64;
    constexpr std::uint32_t x32_bit = 0x40000000U; // __X32_SYSCALL_BIT
#elif defined(__aarch64__)
    constexpr std::uint32_t arch = AUDIT_ARCH_AARCH64;
    constexpr std::uint32_t x32_bit = 0xFFFFFFFFU;
#else
#error "no seccomp filter for this architecture"
#endif
    // io_uring_setup, io_uring_enter and io_uring_register: the same numbers on both
    // architectures (the shared table of newer calls), one range.
    constexpr std::uint32_t io_uring_setup = 425, io_uring_register = 427;
    constexpr std::uint32_t refuse = SECCOMP_RET_ERRNO | (EACCES & SECCOMP_RET_DATA);
    constexpr std::uint32_t refuse_all = SECCOMP_RET_ERRNO | (ENOSYS & SECCOMP_RET_DATA);
    const auto stmt = [](std::uint16_t code, std::uint32_t k) {
        return sock_filter{code, 0, 0, k};
    };
    const auto jump = [](std::uint16_t code, std::uint32_t k, std::uint8_t jt, std::uint8_t jf) {
        return sock_filter{code, jt, jf, k};
    };
    return {
        stmt(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        jump(BPF_JMP | BPF_JEQ | BPF_K, arch, 1, 0),
        stmt(BPF_RET | BPF_K, refuse_all),
        stmt(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        jump(BPF_JMP | BPF_JGE | BPF_K, x32_bit, 0, 1),
        stmt(BPF_RET | BPF_K, refuse_all),
        jump(BPF_JMP | BPF_JGE | BPF_K, io_uring_setup, 0, 2),
        jump(BPF_JMP | BPF_JGT | BPF_K, io_uring_register, 1, 0),
        stmt(BPF_RET | BPF_K, refuse_all),
        jump(BPF_JMP | BPF_JEQ | BPF_K, SYS_socket, 0, 3),
        // The family, the low half of the first argument (little-endian).
        stmt(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args)),
        jump(BPF_JMP | BPF_JEQ | BPF_K, AF_UNIX, 0, 1),
        stmt(BPF_RET | BPF_K, refuse),
        stmt(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
}

// The filter as a descriptor bwrap reads from its start.
OwnedFd filter_fd() {
    const auto program = unix_socket_filter();
    OwnedFd fd(::memfd_create("lumora-seccomp", MFD_CLOEXEC));
    if (fd.get() < 0)
        throw std::system_error(errno, std::generic_category(), "seccomp filter");
    const auto bytes = program.size() * sizeof(sock_filter);
    if (::write(fd.get(), program.data(), bytes) != static_cast<ssize_t>(bytes) ||
        ::lseek(fd.get(), 0, SEEK_SET) != 0)
        throw std::system_error(errno, std::generic_category(), "seccomp filter");
    return fd;
}

// The version managers' roots: where their shims look for the tools they start.
constexpr std::pair<std::string_view, std::string_view> kToolRoots[] = {
    {"NVM_DIR", ".nvm"},        {"VOLTA_HOME", ".volta"},
    {"ASDF_DIR", ".asdf"},      {"ASDF_DATA_DIR", ".asdf"},
    {"RUSTUP_HOME", ".rustup"}, {"CARGO_HOME", ".cargo"},
    {"PYENV_ROOT", ".pyenv"},   {"RBENV_ROOT", ".rbenv"},
    {"NODENV_ROOT", ".nodenv"}, {"GOENV_ROOT", ".goenv"},
    {"SDKMAN_DIR", ".sdkman"},  {"FNM_DIR", ".local/share/fnm"},
    {"BUN_INSTALL", ".bun"},    {"DENO_INSTALL", ".deno"},
    {"GOPATH", "go"},           {"PNPM_HOME", ".local/share/pnpm"}};

bool looks_like_credential(std::string_view name) {
    std::string upper;
    for (const char c : name)
        upper.push_back(static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c));
    const auto ends = [&](std::string_view tail) {
        return upper.size() >= tail.size() &&
               upper.compare(upper.size() - tail.size(), tail.size(), tail) == 0;
    };
    return ends("_API_KEY") || ends("_TOKEN") || ends("_KEY") ||
           upper.find("SECRET") != std::string::npos ||
           upper.find("PASSWORD") != std::string::npos || upper.find("PASSWD") != std::string::npos;
}

} // namespace

Availability availability() {
    static std::mutex mu;
    static std::set<fs::path> working;
    const auto found = process::find_on_path("bwrap");
    if (!found)
        return {std::nullopt, "bubblewrap (bwrap) is not installed"};
    {
        std::lock_guard lock(mu);
        if (working.count(*found))
            return {*found, {}};
    }
    std::vector<std::string> args{"--ro-bind", "/", "/", "--dev", "/dev", "--proc", "/proc"};
    push_isolation(args);
    // The shell's own network namespace is part of every unattended start.
    args.insert(args.end(), {"--unshare-net", "--", "/bin/true"});
    try {
        const auto out =
            process::capture(found->string(), args,
                             {.time_limit = process::fixed(std::chrono::seconds(10)), .stop = {}});
        if (!out.success()) {
            std::string why = first_line(utf8::lossy(out.stderr_text));
            return {std::nullopt, why.empty() ? "bwrap ended with " + out.status.display() : why};
        }
    } catch (const std::system_error &e) {
        return {std::nullopt, "bwrap could not be started: " + e.code().message()};
    } catch (const std::exception &e) {
        return {std::nullopt, e.what()};
    }
    std::lock_guard lock(mu);
    working.insert(*found);
    return {*found, {}};
}

OwnedFd &OwnedFd::operator=(OwnedFd &&o) noexcept {
    if (this != &o) {
        reset();
        fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
}

void OwnedFd::reset() {
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = -1;
}

bool passes_in(std::string_view name) {
    static constexpr std::string_view kAllowed[] = {"PATH",  "HOME",      "LANG",  "LANGUAGE",
                                                    "TERM",  "TZ",        "USER",  "LOGNAME",
                                                    "SHELL", "COLORTERM", "LC_ALL"};
    const bool listed =
        std::find(std::begin(kAllowed), std::end(kAllowed), name) != std::end(kAllowed) ||
        name.substr(0, 3) == "LC_";
    return listed && !looks_like_credential(name);
}

void use_seccomp_for_tests(bool on) { g_seccomp_for_tests.store(on); }

Launch confine(const fs::path &bwrap, const Policy &policy, const std::string &program,
               const std::vector<std::string> &args, process::Options &options) {
    Launch out{bwrap.string(), {}, {}, OwnedFd()};
    for (const auto &m : mounts_for(policy))
        push_mount(out.args, m);
    push_isolation(out.args);
    if (policy.network == Network::None)
        out.args.push_back("--unshare-net");
    // What runs unattended makes no Unix socket at all (a socket of the home a list forgot is no
    // way out); where only abstract sockets must be out of reach, Landlock's scope does that too,
    // where the kernel offers it.
    if (policy.network == Network::NoAbstract && !g_seccomp_for_tests.load() &&
        landlock_abi() >= kLandlockScopeAbi)
        options.landlock_scopes |= kScopeAbstractUnixSocket;
    if (policy.home != Home::Writable || (policy.network == Network::NoAbstract &&
                                          !(options.landlock_scopes & kScopeAbstractUnixSocket))) {
        OwnedFd filter = filter_fd();
        out.args.insert(out.args.end(), {"--seccomp", std::to_string(filter.get())});
        options.pass_fds.push_back(filter.get());
        out.handed.push_back(std::move(filter));
    }
    // bwrap reports the program's end here; a start it could not make writes no exit code.
    if (policy.report_start) {
        int status[2];
        if (::pipe2(status, O_CLOEXEC) != 0)
            throw std::system_error(errno, std::generic_category(), "status pipe");
        out.status = OwnedFd(status[0]);
        out.handed.emplace_back(status[1]);
        out.args.insert(out.args.end(), {"--json-status-fd", std::to_string(status[1])});
        options.pass_fds.push_back(status[1]);
    }
    if (policy.cwd)
        out.args.insert(out.args.end(), {"--chdir", resolved(*policy.cwd).string()});
    out.args.push_back("--");
    out.args.push_back(program);
    out.args.insert(out.args.end(), args.begin(), args.end());

    // Of this process's environment only the short list; the caller's own variables (a
    // connector's declared keys, the shell's settings) are set all the same.
    const auto set_by_caller = [&](std::string_view name) {
        return std::any_of(options.set_env.begin(), options.set_env.end(),
                           [&](const auto &kv) { return kv.first == name; });
    };
    for (char **e = environ; e && *e; ++e) {
        const std::string_view entry(*e);
        const auto name = entry.substr(0, entry.find('='));
        if (!passes_in(name) && !set_by_caller(name))
            options.unset_env.emplace_back(name);
    }
    const auto set_once = [&](std::string name, std::string value) {
        if (!set_by_caller(name))
            options.set_env.emplace_back(std::move(name), std::move(value));
    };
    // A bus address that leads nowhere, so no library falls back to finding the session's.
    set_once("DBUS_SESSION_BUS_ADDRESS", "unix:path=/dev/null");
    set_once("TMPDIR", "/tmp");
    const fs::path home = paths::home_dir();
    for (const auto &[name, place] : kToolRoots) {
        const char *v = std::getenv(std::string(name).c_str());
        if (v && *v == '/')
            set_once(std::string(name), v);
        else if (policy.own_home && fs::is_directory(home / std::string(place)))
            set_once(std::string(name), (home / std::string(place)).string());
    }
    if (policy.own_home) {
        const fs::path own = *policy.own_home;
        std::error_code ignored;
        fs::create_directories(own / ".cache", ignored);
        fs::create_directories(own / ".npm", ignored);
        options.set_env.emplace_back("HOME", own.string());
        options.set_env.emplace_back("XDG_CACHE_HOME", (own / ".cache").string());
        options.set_env.emplace_back("npm_config_cache", (own / ".npm").string());
    }
    return out;
}

std::unique_ptr<process::Child> spawn(Launch &launch, const process::Options &options) {
    auto child = process::Child::spawn(launch.program, launch.args, options);
    launch.handed.clear();
    return child;
}

std::optional<std::string> start_failure(const Launch &launch, std::string_view err) {
    if (launch.status.get() < 0)
        return std::nullopt; // not asked for
    std::string said;
    {
        const int flags = ::fcntl(launch.status.get(), F_GETFL);
        ::fcntl(launch.status.get(), F_SETFL, flags | O_NONBLOCK);
        char buf[4096];
        for (;;) {
            const ssize_t n = ::read(launch.status.get(), buf, sizeof buf);
            if (n > 0)
                said.append(buf, static_cast<std::size_t>(n));
            else if (n < 0 && errno == EINTR)
                continue;
            else
                break;
        }
    }
    // bwrap names the child before setting up its mounts, and its exit code only when the
    // program itself ran and ended.
    if (said.find("\"exit-code\"") != std::string::npos)
        return std::nullopt;
    // bwrap's own line, the last of its kind (what came before may be the system's).
    std::string why;
    std::string_view rest = err;
    while (!rest.empty()) {
        const auto end = rest.find('\n');
        const std::string_view line = rest.substr(0, end);
        if (line.substr(0, 6) == "bwrap:")
            why = std::string(utf8::trim(line));
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    }
    if (why.empty())
        why = first_line(err);
    return why.empty() ? std::string("bwrap ended before starting it") : why;
}

} // namespace lumora::sandbox
