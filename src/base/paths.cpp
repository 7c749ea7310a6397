#include "base/paths.hpp"

#include <cstdlib>
#include <pwd.h>
#include <unistd.h>

#include "base/error.hpp"

namespace lumora::paths {
namespace fs = std::filesystem;

namespace {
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
fs::path cache_dir() { return xdg("XDG_CACHE_HOME", ".cache") / kAppIdentifier; }
fs::path autostart_dir() { return xdg("XDG_CONFIG_HOME", ".config") / "autostart"; }
fs::path log_dir() { return xdg("XDG_STATE_HOME", ".local/state") / kAppIdentifier / "logs"; }
fs::path user_config_dir() { return home_dir() / ".config" / "lumora"; }
fs::path user_cache_dir() { return home_dir() / ".cache" / "lumora"; }

fs::path executable_dir() {
    std::error_code ec;
    auto exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec)
        return fs::current_path();
    return exe.parent_path();
}

} // namespace lumora::paths
