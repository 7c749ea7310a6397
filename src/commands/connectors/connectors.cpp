/*
 * Decodes the interface's connector input and binds the connector commands to the functions that
 * do the work. A save goes through the decoder first, then to the connector code, and the
 * resulting row returns as JSON. Listing and saving have wrappers because their results are
 * converted with `to_json`; the other functions are registered directly.
 */
#include "commands/connectors/connectors.hpp"

#include "commands/table.hpp"
#include "connectors/mcp/state.hpp"

namespace lumora::commands {

mcp::commands::ConnectorInput Decode<mcp::commands::ConnectorInput>::from(const nlohmann::json &v) {
    if (!v.is_object())
        mismatch(v, "struct ConnectorInput");
    mcp::commands::ConnectorInput in;
    // `name` is checked before `transport`, so an input lacking both is reported as missing
    // `name`.
    auto name = v.find("name");
    if (name == v.end())
        throw DecodeError("missing field `name`");
    in.name = Decode<std::string>::from(*name);
    auto transport = v.find("transport");
    if (transport == v.end())
        throw DecodeError("missing field `transport`");
    // Whatever the transport parser throws is rewrapped, so that a bad transport counts as a
    // decode failure like any other bad field.
    try {
        in.transport = mcp::store::transport_from_json(*transport);
    } catch (const std::exception &e) {
        throw DecodeError(e.what());
    }
    // A missing or null `secrets` leaves the map empty, while an array or a plain text is refused.
    if (auto secrets = v.find("secrets"); secrets != v.end() && !secrets->is_null()) {
        if (!secrets->is_object())
            mismatch(*secrets, "a map");
        for (const auto &[key, value] : secrets->items())
            in.secrets[key] = Decode<std::string>::from(value);
    }
    return in;
}

namespace connectors_cmds {
using mcp::state::McpState;

Value connectors_list(McpState &state) {
    Value out = Value::array();
    for (const auto &row : mcp::commands::connectors_list(state))
        out.push_back(mcp::commands::to_json(row));
    return out;
}

Value connectors_save(McpState &state, const mcp::commands::ConnectorInput &input) {
    return mcp::commands::to_json(mcp::commands::connectors_save(state, input));
}

} // namespace connectors_cmds

std::vector<CommandSpec> connectors_commands() {
    using namespace connectors_cmds;
    return {
        {"connectors_list", Sync, FailureType::None, handler(&connectors_list, {"state"})},
        {"connectors_save", Async, FailureType::Text,
         handler(&connectors_save, {"state", "input"})},
        {"connectors_delete", Async, FailureType::Text,
         handler(&mcp::commands::connectors_delete, {"state", "id"})},
        {"connectors_refresh", Async, FailureType::Text,
         handler(&mcp::commands::connectors_refresh, {"state", "id"})},
        {"connectors_set_enabled", Sync, FailureType::Text,
         handler(&mcp::commands::connectors_set_enabled, {"state", "id", "enabled"})},
        {"connectors_set_tool_enabled", Sync, FailureType::Text,
         handler(&mcp::commands::connectors_set_tool_enabled,
                 {"state", "id", "toolName", "enabled"})},
    };
}

} // namespace lumora::commands
