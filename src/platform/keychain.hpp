#pragma once
// The system keychain: secrets of the program under the service "com.lumora", each in a namespace
// of its owner (sign-in session, provider keys, connector secrets ...) so that no owner can reach
// another's items whatever account names it is given. There is no plain-file fallback: when the
// secret service is unavailable, the operations fail.
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace lumora::platform {

inline constexpr std::string_view kKeychainService = "com.lumora";

// One item: the owner's namespace and the account name within it.
struct SecretKey {
    std::string ns;
    std::string account;
};

// A failure of the secret service itself (not a missing item); the text is the service's.
class KeychainError : public Error {
  public:
    using Error::Error;
};

class Keychain {
  public:
    virtual ~Keychain() = default;
    // nullopt when there is no such item.
    virtual std::optional<std::string> get(const SecretKey &key) = 0;
    // Creates or replaces the item.
    virtual void set(const SecretKey &key, std::string_view secret) = 0;
    // True when an item was removed; a missing item is not an error.
    virtual bool remove(const SecretKey &key) = 0;
};

// The libsecret keychain (Secret Service over the session bus), one per process, unless a
// replacement is installed.
Keychain &keychain();

// Makes keychain() answer `replacement` (nullptr: the secret service again) and answers the one
// installed before. Tests keep their secrets in memory this way, away from any session keyring.
Keychain *replace_keychain(Keychain *replacement);

} // namespace lumora::platform
