#pragma once
// The connector commands of the interface. The listing and the two switches answer on the
// delivering thread (small files); saving, deleting and refreshing reach servers and run as
// tasks.
#include <vector>

#include "base/json_decode.hpp"
#include "connectors/mcp/commands.hpp"

namespace lumora::commands {

// {"name", "transport", "secrets"?}: the transport in its stored shape, the secrets an object of
// texts; other keys are ignored.
template <> struct Decode<mcp::commands::ConnectorInput> {
    static constexpr bool optional = false;
    static mcp::commands::ConnectorInput from(const nlohmann::json &v);
};

struct CommandSpec;
std::vector<CommandSpec> connectors_commands();

} // namespace lumora::commands
