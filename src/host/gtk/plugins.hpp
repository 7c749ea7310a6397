#pragma once
// Calls named "plugin:AREA|OPERATION" are served here by the host; they never reach the command
// registry. Arguments are a JSON object; failures answer one string like any command.
//
//   plugin:dialog|open      {title?, multiple?, directory?, filters?: [{name, extensions}],
//                            defaultPath?}           -> null | path | [paths] (multiple)
//   plugin:dialog|save      {title?, filters?, defaultPath?}           -> null | path
//   plugin:dialog|message   {message, title?, kind?: "info"|"warning"|"error", buttons?: [labels]}
//                                                    -> index of the button pressed, -1 dismissed
//   plugin:window|set_fullscreen {value}   plugin:window|is_fullscreen -> bool
//   plugin:window|set_title {value}        plugin:window|show, plugin:window|hide
//   plugin:deep-link|get_current -> null | the last "lumora:" link opened
//   plugin:webview|set_zoom {value}      plugin:webview|zoom -> number (1 is 100%)
//   plugin:process|exit {code?}            plugin:process|restart
//   plugin:app|version -> text             plugin:app|commands -> [{name, kind}]
//   plugin:updater|check -> null (up to date) | {version, currentVersion, notes, date,
//                            installable, message? (why not installable)}
//   plugin:updater|download_and_install -> {installed, version, folder, restartRequired}, with
//                            "updater:progress" events {downloaded, total|null} meanwhile
// The dialog operations also accept their fields wrapped in "options".
#include <string_view>

#include "commands/registry.hpp"

namespace lumora::host::gtk {

class MainWindow;

inline constexpr std::string_view kPluginPrefix = "plugin:";

// The page's zoom factor is kept within these bounds; WebKit would take any positive value, and a
// page zoomed to nothing cannot be zoomed back by the learner.
inline constexpr double kMinZoom = 0.25;
inline constexpr double kMaxZoom = 5.0;

bool is_plugin_call(std::string_view name);

// Main thread. Answers through call.reply (possibly later, for dialogs).
void serve_plugin(MainWindow &window, commands::Call &&call);

} // namespace lumora::host::gtk
