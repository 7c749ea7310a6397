/*
 * Registers the `fetch_remote_text` command and forwards it to the coach's web tools; it is
 * asynchronous, so a slow server does not hold up the delivering thread.
 */
#include "commands/coach/remote_text.hpp"

#include "coach/web_tools.hpp"
#include "commands/table.hpp"

namespace lumora::commands::remote_text {

std::string fetch_remote_text(const std::string &url) { return llm::fetch_remote_text(url); }

} // namespace lumora::commands::remote_text

namespace lumora::commands {

std::vector<CommandSpec> remote_text_commands() {
    using namespace remote_text;
    return {
        {"fetch_remote_text", Async, FailureType::Text, handler(&fetch_remote_text, {"url"})},
    };
}

} // namespace lumora::commands
