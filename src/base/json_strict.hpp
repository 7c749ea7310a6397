#pragma once
// JSON parsing that refuses an object naming the same key twice. The plain parser keeps one of
// two equal keys silently, which would let a malformed reply pass as a different record.
#include <stdexcept>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace lumora::json_strict {

// Thrown for a repeated key ("duplicate field `{}`"); malformed text throws nlohmann's own error.
class DuplicateKey : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

nlohmann::json parse(std::string_view text);

} // namespace lumora::json_strict
