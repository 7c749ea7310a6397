#pragma once
// The tray's menu as data, drawn by the desktop host: its three items in order and what each does
// when chosen. "Review now" is the only sender of the "navigate" event.
#include <array>
#include <string_view>

#include "base/app.hpp"

namespace lumora::reminders {

inline constexpr std::string_view kTrayId = "main-tray";
inline constexpr std::string_view kNavigateEvent = "navigate";
inline constexpr std::string_view kDashboardView = "dashboard";

struct TrayItem {
    std::string_view id;
    std::string_view text;
};
inline constexpr std::array<TrayItem, 3> kTrayMenu{{
    {"open", "Open lumora"},
    {"review", "Review now"},
    {"quit", "Quit"},
}};

// Shows and focuses the main window; with `dashboard`, emits "navigate" "dashboard" whether or
// not the window could be shown. Errors of either step are ignored.
void show_main_window(App &app, bool dashboard);

// The action of the item `id`; any other id is ignored. "quit" sets the quitting flag before it
// asks the application to exit with code 0, so the window-close handler lets the window close.
void on_tray_item(App &app, std::string_view id);

} // namespace lumora::reminders
