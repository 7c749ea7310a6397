#pragma once
// Compact JSON text of a reply, byte for byte what nlohmann's dump gives with invalid UTF-8
// replaced, but several times faster on the large replies (thousands of cues) the interface
// asks for: plain runs of a string are copied whole instead of byte by byte.
#include <string>

#include <nlohmann/json.hpp>

namespace lumora::json_text {

void append(std::string &out, const nlohmann::ordered_json &value);
std::string dump(const nlohmann::ordered_json &value);

} // namespace lumora::json_text
