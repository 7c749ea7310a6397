#pragma once
#include <filesystem>
#include <string>

namespace lumora::env_files {

// The development environment file, relative to the working folder.
inline constexpr const char *kDevEnvFile = "config/dev.env";
// The settings file looked for in the working folder and its parents.
inline constexpr const char *kEnvFile = ".env";

// Loads the development file, then the first ".env" found in `cwd` or one of its parents. A
// variable already set is never overwritten, so the environment wins over both files and the
// development file over ".env". Missing files and lines that do not parse are ignored.
void load(const std::filesystem::path &cwd);

// Sets the variables of one file that are not set yet; false when the file cannot be read.
bool load_file(const std::filesystem::path &file);

} // namespace lumora::env_files
