#include "platform/sandbox.hpp"

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <set>
#include <string_view>
#include <system_error>

#include <sys/stat.h>

#include "base/paths.hpp"
#include "base/utf8.hpp"
#include "platform/secret_places.hpp"

namespace lumora::sandbox {

namespace fs = std::filesystem;

namespace {

enum class Guard {
    Hide,     // not there: an empty folder, or a file that cannot be opened, in its place
    ReadOnly, // there, unchanged
};

struct Guarded {
    fs::path path;
    Guard guard;
};

// The path as the kernel will see it: links of its existing part resolved (a link to a guarded
// place guards the place itself, even one not made yet).
fs::path resolved(const fs::path &p) {
    std::error_code ec;
    fs::path out = fs::weakly_canonical(p, ec);
    return ec ? p.lexically_normal() : out;
}

// The secret places hidden, the start-up places read-only.
std::vector<Guarded> guarded_places() {
    std::vector<Guarded> out;
    for (auto &p : secret_places::places())
        out.push_back({std::move(p.path),
                       p.kind == secret_places::Kind::Secret ? Guard::Hide : Guard::ReadOnly});
    return out;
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

std::size_t depth(const fs::path &p) {
    return static_cast<std::size_t>(std::distance(p.begin(), p.end()));
}

struct Mount {
    enum Kind { RoBind, Bind, Tmpfs, EmptyFile, Dev, Proc } kind;
    fs::path dest;
};

class Plan {
  public:
    std::vector<Mount> mounts;

    void add(Mount::Kind kind, const fs::path &dest) { mounts.push_back({kind, dest}); }

    // The guard of a place that exists (a link to nothing is left alone: its target is guarded
    // by its own path).
    void apply(const Guarded &g) {
        struct stat st {};
        if (::stat(g.path.c_str(), &st) != 0)
            return;
        if (g.guard == Guard::ReadOnly)
            add(Mount::RoBind, g.path);
        else
            add(S_ISDIR(st.st_mode) ? Mount::Tmpfs : Mount::EmptyFile, g.path);
    }

    // The guards inside a place already mounted as it should be, when they exist; those inside a
    // hidden one are gone with it.
    void apply_inside(std::vector<Guarded> guards) {
        std::sort(guards.begin(), guards.end(),
                  [](const Guarded &a, const Guarded &b) { return depth(a.path) < depth(b.path); });
        std::vector<fs::path> hidden;
        for (const auto &g : guards) {
            if (std::any_of(hidden.begin(), hidden.end(),
                            [&](const fs::path &h) { return inside(g.path, h); }))
                continue;
            apply(g);
            if (g.guard == Guard::Hide)
                hidden.push_back(g.path);
        }
    }

    // `dir` is mounted read-only; its entries become writable again but for the guarded ones and
    // those holding guards, which are planned the same way one level down. A guarded entry that
    // does not exist has nowhere to be created.
    void folder(const fs::path &dir, const std::vector<Guarded> &below) {
        std::error_code ec;
        for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
            const fs::path entry = it->path();
            std::error_code sec;
            const auto st = it->symlink_status(sec);
            // A link stays as it is; where it leads is writable or not by its own place.
            if (sec || fs::is_symlink(st))
                continue;
            std::vector<Guarded> inner;
            const Guarded *exact = nullptr;
            for (const auto &g : below) {
                if (g.path == entry)
                    exact = &g;
                else if (inside(g.path, entry))
                    inner.push_back(g);
            }
            if (exact) {
                apply(*exact);
                if (exact->guard == Guard::ReadOnly)
                    apply_inside(std::move(inner));
                continue;
            }
            // Sockets and other special files stay read-only.
            if (!fs::is_directory(st) && !fs::is_regular_file(st))
                continue;
            const bool all_there = std::all_of(inner.begin(), inner.end(), [](const Guarded &g) {
                struct stat gst {};
                return ::lstat(g.path.c_str(), &gst) == 0;
            });
            if (all_there) {
                add(Mount::Bind, entry);
                apply_inside(std::move(inner));
            } else {
                add(Mount::RoBind, entry);
                folder(entry, inner);
            }
        }
    }
};

void push_mount(std::vector<std::string> &args, const Mount &m) {
    const std::string dest = m.dest.string();
    switch (m.kind) {
    case Mount::RoBind:
        args.insert(args.end(), {"--ro-bind", dest, dest});
        break;
    case Mount::Bind:
        args.insert(args.end(), {"--bind", dest, dest});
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

// The mounts of a confined start, each after the ones it lies inside.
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
    const fs::path home = resolved(paths::home_dir());
    const auto guards = guarded_places();
    std::vector<Guarded> in_home, elsewhere;
    for (const auto &g : guards)
        (inside(g.path, home) ? in_home : elsewhere).push_back(g);
    if (home != "/" && fs::is_directory(home)) {
        plan.add(Mount::RoBind, home);
        plan.folder(home, in_home);
    }
    // Outside the home the system is read-only already: only what holds secrets needs hiding.
    for (const auto &g : elsewhere)
        if (g.guard == Guard::Hide)
            plan.apply(g);
    for (const auto &r : policy.readable)
        if (present(r))
            plan.add(Mount::RoBind, resolved(r));
    for (const auto &w : policy.writable)
        plan.add(Mount::Bind, resolved(w));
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
    args.insert(args.end(), {"--", "/bin/true"});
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

Launch confine(const fs::path &bwrap, const Policy &policy, const std::string &program,
               const std::vector<std::string> &args, process::Options &options) {
    Launch out{bwrap.string(), {}};
    for (const auto &m : mounts_for(policy))
        push_mount(out.args, m);
    push_isolation(out.args);
    if (policy.cwd)
        out.args.insert(out.args.end(), {"--chdir", resolved(*policy.cwd).string()});
    out.args.push_back("--");
    out.args.push_back(program);
    out.args.insert(out.args.end(), args.begin(), args.end());

    // What the hidden places would be reached through, gone from the environment too; a bus
    // address that leads nowhere, so no library falls back to finding the session's.
    for (const char *name : {"XDG_RUNTIME_DIR", "GNOME_KEYRING_CONTROL", "SSH_AUTH_SOCK",
                             "GPG_AGENT_INFO", "DBUS_SESSION_BUS_ADDRESS"})
        options.unset_env.emplace_back(name);
    const auto set_once = [&](const char *name, const char *value) {
        if (std::none_of(options.set_env.begin(), options.set_env.end(),
                         [&](const auto &kv) { return kv.first == name; }))
            options.set_env.emplace_back(name, value);
    };
    set_once("DBUS_SESSION_BUS_ADDRESS", "unix:path=/dev/null");
    set_once("TMPDIR", "/tmp");
    return out;
}

} // namespace lumora::sandbox
