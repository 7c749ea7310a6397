#pragma once
// JSON parsing that refuses an object naming the same key twice, and JSON nested deeper than any
// record of the program. The plain parser keeps one of two equal keys silently, which would let a
// malformed reply pass as a different record; and while it parses without recursion, copying,
// comparing and writing out a value recurse, so a short text nested tens of thousands of levels
// deep would overflow the stack later.
#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace lumora::json_strict {

// Arrays and objects inside one another; far more than any record needs.
inline constexpr std::size_t kMaxDepth = 128;

// Thrown for a repeated key ("duplicate field `{}`"); malformed text throws nlohmann's own error.
class DuplicateKey : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// Thrown for nesting deeper than kMaxDepth ("JSON nested deeper than 128 levels").
class TooDeep : public std::runtime_error {
  public:
    TooDeep();
};

// Refuses repeated keys and nesting deeper than kMaxDepth.
nlohmann::json parse(std::string_view text);

// As parse, except in the one object reached from the top through the keys of `path`: a key
// repeated there is taken, the later value replacing the earlier one, as services that build that
// object as a map of names may write it.
nlohmann::json parse_with_repeats_at(std::string_view text,
                                     const std::vector<std::string_view> &path);

// Refuses only nesting deeper than kMaxDepth: for texts the program stored itself, whose repeated
// keys were always read as the plain parser reads them.
nlohmann::json parse_bounded(std::string_view text);

// For outside text read where a malformed text simply counts as absent (a model's tool-call
// arguments, a service's reply, a socket message): the plain parser's reading, or a discarded
// value when the text is malformed or nests deeper than kMaxDepth. Never throws.
nlohmann::json parse_or_discarded(std::string_view text);

// Throws TooDeep when the value nests deeper than kMaxDepth. Walks the value without recursion,
// so it is safe on any value the plain parser built.
void check_depth(const nlohmann::json &value);

} // namespace lumora::json_strict
