#pragma once
// Compact JSON text of a reply, byte for byte what nlohmann's dump gives with invalid UTF-8
// replaced, but several times faster on the large replies (thousands of cues) the interface
// asks for: plain runs of a string are copied whole instead of byte by byte.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace lumora::json_text {

void append(std::string &out, const nlohmann::ordered_json &value);
std::string dump(const nlohmann::ordered_json &value);

// A value whose JSON text is already written: lists of thousands of records go straight from the
// records to text instead of through a value tree. It travels as a binary value of its own
// subtype, which append() and dump() copy as it is.
nlohmann::ordered_json written(std::vector<std::uint8_t> &&text);
// The text of a written value; none for any other value.
std::optional<std::string_view> written_text(const nlohmann::ordered_json &value);
// A reply of raw bytes: a binary value that is not written text.
bool is_bytes(const nlohmann::ordered_json &value);

// The writers of written values, each byte for byte what dump() gives for the same value. They
// write into room the caller has made and answer the end of what they wrote: a string takes at
// most string_room() bytes (invalid UTF-8 replaced), a real kRealRoom (null when not finite), an
// integer kIntegerRoom.
inline constexpr std::size_t string_room(std::string_view s) { return 6 * s.size() + 2; }
inline constexpr std::size_t kRealRoom = 64;
inline constexpr std::size_t kIntegerRoom = 20;
char *write_string(char *out, std::string_view s);
char *write_real(char *out, double v);
char *write_integer(char *out, std::int64_t v);

// A 32-bit real as a JSON number carries it: the double nearest the float's shortest decimal text,
// which prints as that text and reads back as the same float (0.3f as 0.3, not as the widened
// 0.30000001192092896). JSON values hold doubles, so every float put into one, in a reply or in a
// request, goes through here. A value that is not finite stays as it is.
double float_value(float v);

} // namespace lumora::json_text
