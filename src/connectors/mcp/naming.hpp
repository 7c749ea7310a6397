#pragma once
// The names under which the coach sees connector tools, and the connector ids they are built
// from. A connector tool is offered and called only as "mcp__{id}__{tool}", at most 64
// characters (the longest function name the model vendors accept) and unique within its
// connector; the server's own name is used only inside the call to the server.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace lumora::mcp::naming {

inline constexpr std::size_t kMaxExposedName = 64;
inline constexpr std::size_t kMaxConnectorId = 24;

// Every character (Unicode scalar value) that is not an ASCII letter, digit, "_" or "-" becomes
// one "_"; nothing is trimmed, merged or cut.
std::string sanitize_tool_part(std::string_view tool_name);

// The exposed names of one listing, same length and order: "mcp__", the id, "__", the sanitised
// tool name, cut to 64 characters; a name already given to an earlier tool gets the first
// suffix "_1", "_2" ... not yet taken, the base cut so the whole stays within 64 characters.
std::vector<std::string> assign_exposed_names(std::string_view connector_id,
                                              const std::vector<std::string> &tool_names);

// The skill-name rule, cut to 24 characters, then every "-" and "_" at the end removed. May be
// empty: the callers decide what that means.
std::string sanitize_connector_id(std::string_view raw_id);

} // namespace lumora::mcp::naming
