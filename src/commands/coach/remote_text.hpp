#pragma once
// The interface's fetch of the text behind a web address, under the coach's URL guard: the body
// as text (its declared character set), at most 5,000,000 characters; failures answer their text.
#include <string>
#include <vector>

#include "commands/registry.hpp"

namespace lumora::commands::remote_text {

std::string fetch_remote_text(const std::string &url);

} // namespace lumora::commands::remote_text

namespace lumora::commands {
std::vector<CommandSpec> remote_text_commands();
}
