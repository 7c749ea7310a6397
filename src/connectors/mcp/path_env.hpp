#pragma once
// The search path connectors' programs are found on. A program started from a desktop session
// gets a short PATH, while package launchers and version-managed tools usually sit in folders only
// the user's login shell adds; so the login shell's PATH, this process's, a few well-known tool
// folders and the user's own tool folders are united once per process.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lumora::mcp::path_env {

// The login shell is given this long to print its PATH; a start-up file that never finishes
// must not hold every caller of login_shell_path().
inline constexpr std::chrono::milliseconds kLoginShellLimit{5000};

// The united search path, computed on the first call ("$SHELL -ilc 'echo $PATH'", "/bin/sh"
// without SHELL) and kept for the life of the process; concurrent first callers wait for it.
std::string login_shell_path();

// The shell asked: "SHELL", or "/bin/sh" when it is unset or not valid UTF-8.
std::string login_shell_program();

// What the shell prints for "echo $PATH" as an interactive login shell, trimmed; empty when it
// cannot be started, fails or outlasts `limit` (it is then killed).
std::string query_shell_path(const std::string &shell,
                             std::chrono::milliseconds limit = kLoginShellLimit);

// The united path from its parts: the shell's entries, then this process's, then the fixed tool
// folders, then the user tool folders under `home` (none without a home).
std::string unite_paths(const std::string &shell_path, const std::string &process_path,
                        const std::optional<std::filesystem::path> &home);

// The entries of `path` (split at ":"), then `extra`, each trimmed, empty and repeated ones
// dropped (the first keeps its place), joined with ":".
std::string merge_path(std::string_view path, const std::vector<std::string> &extra);

// The first executable regular file for `command`: a command with "/" only as an absolute path,
// otherwise looked for in each non-empty entry of `search_path`.
std::optional<std::string> resolve_in_path(const std::string &command,
                                           std::string_view search_path);

// resolve_in_path on login_shell_path().
std::optional<std::string> resolve_command(const std::string &command);

// The user tool folders under `home` (".local/bin", ".cargo/bin" ...), existing or not.
std::vector<std::string> home_roots(const std::filesystem::path &home);

} // namespace lumora::mcp::path_env
