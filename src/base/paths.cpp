/*
 * Works out the program's folders from the environment and creates them closed to other users. The
 * folder functions build on home_dir and xdg and only compute paths; prepare_private_dirs makes
 * four of them with create_private_dirs and then tightens each one.
 */
#include "base/paths.hpp"

#include <cerrno>
#include <cstdlib>
#include <system_error>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/error.hpp"

namespace lumora::paths {
namespace fs = std::filesystem;

namespace {
// Unset, empty and relative values all give the fallback: XDG_CACHE_HOME="cache" still yields
// ~/.cache.
fs::path xdg(const char *var, const char *fallback_under_home) {
    const char *v = std::getenv(var);
    // XDG says relative values are invalid and must be ignored.
    if (v && *v && v[0] == '/')
        return fs::path(v);
    return home_dir() / fallback_under_home;
}
} // namespace

fs::path home_dir() {
    if (const char *h = std::getenv("HOME"); h && *h)
        return fs::path(h);
    if (const passwd *pw = getpwuid(getuid()); pw && pw->pw_dir)
        return fs::path(pw->pw_dir);
    throw Error("could not determine the home folder");
}

std::string home_env() {
    const char *h = std::getenv("HOME");
    return h ? h : "";
}

fs::path app_data_dir() { return xdg("XDG_DATA_HOME", ".local/share") / kAppIdentifier; }
fs::path exports_dir() { return app_data_dir() / "exports"; }
fs::path cache_dir() { return xdg("XDG_CACHE_HOME", ".cache") / kAppIdentifier; }
fs::path autostart_dir() { return xdg("XDG_CONFIG_HOME", ".config") / "autostart"; }
fs::path log_dir() { return xdg("XDG_STATE_HOME", ".local/state") / kAppIdentifier / "logs"; }
fs::path user_config_dir() { return home_dir() / ".config" / "lumora"; }
fs::path user_cache_dir() { return home_dir() / ".cache" / "lumora"; }

void create_private_dirs(const fs::path &dir) {
    if (dir.empty() || fs::is_directory(dir))
        return;
    // Parents first, up to the nearest existing folder, as mkdir makes one level only. With only
    // /h present, /h/.local/share takes two calls, /h/.local and then /h/.local/share.
    create_private_dirs(dir.parent_path());
    // EEXIST is accepted because another process may create the folder between the test above and
    // this call.
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
        throw std::system_error(errno, std::generic_category(), dir.string());
}

namespace {
// Group and other bits off whatever stands at `path` (a symbolic link is followed: the folder it
// names is the one written to).
void tighten(const fs::path &path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        if (errno == ENOENT)
            return;
        throw std::system_error(errno, std::generic_category(), path.string());
    }
    // Already private: no chmod is made.
    if ((st.st_mode & 077) == 0)
        return;
    // The owner's bits and the set-id and sticky bits stay: 0755 becomes 0700 and 0644 becomes
    // 0600.
    if (::chmod(path.c_str(), st.st_mode & 07700) != 0)
        throw std::system_error(errno, std::generic_category(), path.string());
}
} // namespace

void prepare_private_dirs() {
    for (const fs::path &dir : {app_data_dir(), cache_dir(), user_config_dir(), user_cache_dir()}) {
        create_private_dirs(dir);
        // Needed after the creation, which leaves the mode of an existing folder alone.
        tighten(dir);
    }
}

void make_file_private(const fs::path &file) { tighten(file); }

fs::path executable_dir() {
    std::error_code ec;
    auto exe = fs::read_symlink("/proc/self/exe", ec);
    // Without a readable /proc link the current folder stands in for the executable's.
    if (ec)
        return fs::current_path();
    return exe.parent_path();
}

} // namespace lumora::paths
