#pragma once
// Named secrets of the interface (its sign-in session) in the system keychain. They live in a
// namespace of their own, so no key the interface passes can read or replace another secret of
// the program (provider keys, connector secrets) that shares the service "com.lumora".
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace lumora::auth_store {

inline constexpr std::string_view kNamespace = "interface-session";
inline constexpr std::size_t kMaxKeyLength = 256;

// Failures throw lumora::Error: "keyring entry: {}", "keyring get: {}", "keyring set: {}",
// "keyring clear: {}".
std::optional<std::string> get(const std::string &key);
// Storing or clearing an item also drops the cached service tokens: they were issued for the
// session that is being replaced or ended.
void set(const std::string &key, const std::string &value);
void clear(const std::string &key);

} // namespace lumora::auth_store
