#pragma once
// An application's progress where Linux desktops show it: on its launcher (GNOME's docks, KDE's
// task manager and others), which listen on the session bus for the "Update" signal of
// com.canonical.Unity.LauncherEntry naming the application's desktop entry, with "progress" (0 to
// 1) and "progress-visible". The desktop host keeps one as a shared state; without it the
// progress is only kept for the host to ask.
//
//   app.states().manage(std::make_shared<launcher_entry::LauncherEntry>());
//   entry.show(42);           // the bar at 42 %
//   entry.show(std::nullopt); // the bar gone
//
// Thread safety: show() may be called from any thread; the signal is queued, never waited for.
#include <mutex>
#include <optional>
#include <string>

#include "platform/dbus.hpp"

namespace lumora::launcher_entry {

inline constexpr const char *kInterface = "com.canonical.Unity.LauncherEntry";
inline constexpr const char *kSignal = "Update";
inline constexpr const char *kObjectPath = "/com/lumora/LauncherEntry";
// The launcher is found through the desktop entry's name.
inline constexpr const char *kAppUri = "application://com.lumora.desktop";

class LauncherEntry {
  public:
    // Throws lumora::Error("no D-Bus session bus: ...") when there is none.
    explicit LauncherEntry(std::string app_uri = kAppUri);

    // A whole percentage (clamped to 0..100) shows the bar; none hides it. A value equal to the
    // last one sent sends nothing.
    void show(std::optional<int> percent);

  private:
    platform::SessionBus bus_;
    std::string app_uri_;
    std::mutex mu_;
    bool sent_ = false;
    std::optional<int> last_;
};

} // namespace lumora::launcher_entry
