#pragma once
// Every folder the program uses, derived from HOME and the XDG variables at each call so that a
// test can point the whole program at a temporary home.
#include <filesystem>
#include <string>

namespace lumora::paths {

inline constexpr const char *kAppIdentifier = "com.lumora";

// HOME, or when it is unset or empty the password database's home folder.
std::filesystem::path home_dir();
// HOME exactly as the environment has it, "" when unset: for the model and program lookups that
// have always taken it as it is, with no fallback.
std::string home_env();
// $XDG_DATA_HOME/com.lumora (default ~/.local/share/com.lumora)
std::filesystem::path app_data_dir();
// The folder of what the learner exports without a save dialog: app_data_dir()/exports.
std::filesystem::path exports_dir();
// $XDG_CACHE_HOME/com.lumora
std::filesystem::path cache_dir();
// $XDG_STATE_HOME/com.lumora/logs
std::filesystem::path log_dir();
// $XDG_CONFIG_HOME/autostart (default ~/.config/autostart): the desktop's launch-at-login entries.
std::filesystem::path autostart_dir();
// ~/.config/lumora and ~/.cache/lumora keep their names whatever XDG says.
std::filesystem::path user_config_dir();
std::filesystem::path user_cache_dir();
// The learner's own folders. `dir` and its missing parents are created with mode 0700 (an existing
// one is left as it is); throws std::system_error.
void create_private_dirs(const std::filesystem::path &dir);
// The data, config and cache folders (app_data_dir, cache_dir, user_config_dir, user_cache_dir)
// created 0700, or, made by an earlier version, tightened to 0700 (their parents, which other
// programs share, are left alone). Once, at start-up, before anything writes in them; throws
// std::system_error.
void prepare_private_dirs();
// Takes the group and other bits off a file that exists; nothing when it is absent. Throws
// std::system_error.
void make_file_private(const std::filesystem::path &file);
// The folder holding the running executable (companion programs live beside it).
std::filesystem::path executable_dir();

} // namespace lumora::paths
