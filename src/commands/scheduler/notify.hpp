#pragma once
// The notification settings screen's commands: the status of the three channels (never a
// secret), storing and removing the bot token and the mail password, and a test message.
#include <string>
#include <vector>

#include "commands/registry.hpp"
#include "commands/state.hpp"

namespace lumora::commands::notify {

Value notify_status(AppState &state);
void notify_set_secret(const std::string &channel, const std::string &value);
void notify_clear_secret(const std::string &channel);
Value notify_send_test(AppState &state, const std::string &title, const std::string &body);

} // namespace lumora::commands::notify

namespace lumora::commands {

std::vector<CommandSpec> notify_commands();

} // namespace lumora::commands
