#include "main/command_table.hpp"

#include "logging.hpp"

namespace lumora::main {

using commands::handler;
using commands::CommandKind;
using commands::FailureType;
constexpr auto Sync = CommandKind::Sync;
constexpr auto Async = CommandKind::Async;

std::vector<commands::CommandSpec> command_table() {
    (void)Async;
    return {
        // Application shell
        {"log_frontend_error", Sync, FailureType::None, handler(&logging::log_frontend_error, {"message"})},
        {"reveal_logs_dir", Sync, FailureType::Text, handler(&logging::reveal_logs_dir, {"app"})},
    };
}

} // namespace lumora::main
