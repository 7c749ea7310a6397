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
//   plugin:process|exit {code?}            plugin:process|restart
//   plugin:app|version -> text             plugin:app|commands -> [{name, kind}]
// The dialog operations also accept their fields wrapped in "options".
#include <string_view>

#include "commands/registry.hpp"

namespace lumora::host::gtk {

class MainWindow;

inline constexpr std::string_view kPluginPrefix = "plugin:";

bool is_plugin_call(std::string_view name);

// Main thread. Answers through call.reply (possibly later, for dialogs).
void serve_plugin(MainWindow &window, commands::Call &&call);

} // namespace lumora::host::gtk
