/*
 * Turns launch at login on and off by writing or removing one desktop entry. There is no separate
 * setting: is_enabled looks for the same path that enable writes and disable removes, so a change
 * made outside the program counts too. File failures in enable and disable become an Error that
 * starts with "autostart: ".
 */
#include "scheduler/reminders/autostart.hpp"

#include <system_error>

#include "base/atomic_file.hpp"
#include "base/error.hpp"
#include "base/paths.hpp"

namespace lumora::reminders::autostart {

namespace fs = std::filesystem;

namespace {

// Exec arguments go in double quotes with '"', '`', '$' and '\' escaped; the escaping backslash
// is itself escaped once more for the string value the key holds.
std::string quote_exec_arg(const std::string &arg) {
    // A '$' becomes two backslashes and '$', and a backslash becomes four. The hidden argument is
    // added outside these quotes, so it stays an argument of its own.
    std::string out = "\"";
    for (char c : arg) {
        if (c == '"' || c == '`' || c == '$')
            out += "\\\\";
        else if (c == '\\')
            out += "\\\\\\";
        out += c;
    }
    out += '"';
    return out;
}

} // namespace

fs::path entry_path() { return paths::autostart_dir() / kEntryName; }

fs::path program_path() { return paths::executable_dir() / "lumora"; }

std::string entry_text(const fs::path &program) {
    return "[Desktop Entry]\n"
           "Type=Application\n"
           "Name=Lumora\n"
           "Exec=" +
           quote_exec_arg(program.string()) + " " + kHiddenArg +
           "\n"
           "Terminal=false\n"
           "X-GNOME-Autostart-enabled=true\n";
}

bool is_enabled() {
    // A path that cannot be examined counts as disabled, since the error code is not looked at.
    std::error_code ec;
    return fs::is_regular_file(entry_path(), ec);
}

void enable(const fs::path &program) {
    const fs::path path = entry_path();
    std::error_code ec;
    // A folder that already exists is not an error here.
    fs::create_directories(path.parent_path(), ec);
    if (ec)
        throw Error("autostart: " + ec.message());
    try {
        atomic_file::write_file(path, entry_text(program));
    } catch (const std::exception &e) {
        throw Error(std::string("autostart: ") + e.what());
    }
}

void disable() {
    std::error_code ec;
    // Removing an absent file leaves the error code clear, so a second call succeeds.
    fs::remove(entry_path(), ec);
    if (ec)
        throw Error("autostart: " + ec.message());
}

} // namespace lumora::reminders::autostart
