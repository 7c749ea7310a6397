#pragma once
// Launch at login: an XDG autostart entry that starts the desktop program with "--hidden", so a
// start at login keeps the window hidden. Enabled means the entry exists.
#include <filesystem>
#include <string>

namespace lumora::reminders::autostart {

inline constexpr const char *kEntryName = "com.lumora.desktop";
inline constexpr const char *kHiddenArg = "--hidden";

// The entry's path under the autostart folder.
std::filesystem::path entry_path();
// The desktop program: "lumora" beside the running executable.
std::filesystem::path program_path();
// The entry's text for `program`, its path quoted as the desktop-entry format asks.
std::string entry_text(const std::filesystem::path &program);

bool is_enabled();
// Writes the entry through a temporary file renamed over it, or removes it (an absent entry is
// not an error). Throws lumora::Error "autostart: {}".
void enable(const std::filesystem::path &program = program_path());
void disable();

} // namespace lumora::reminders::autostart
