#pragma once
// Random identifiers from the system's cryptographic generator: never derived from the clock, so
// two ids made in the same instant (or on two machines) do not collide.
#include <cstddef>
#include <string>

namespace lumora::random_id {

// `bytes` random bytes as lower-case hex (two digits per byte).
std::string hex(std::size_t bytes);

// A random version-4 UUID in canonical lower-case hyphenated form (36 characters).
std::string uuid_v4();

} // namespace lumora::random_id
