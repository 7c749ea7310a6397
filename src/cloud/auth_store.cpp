/*
 * Reads, stores and removes the interface's secrets in the platform keychain, one command at a
 * time under a single mutex. Each command first turns its key into a checked item through entry,
 * then reports a keychain failure under a prefix naming the operation. Storing or clearing also
 * empties both token caches, so the next token has to be requested from the proxy again.
 */
#include "cloud/auth_store.hpp"

#include <mutex>

#include "base/error.hpp"
#include "cloud/access_token_client.hpp"
#include "cloud/azure_token_client.hpp"
#include "platform/keychain.hpp"

namespace lumora::auth_store {

namespace {

std::mutex g_lock; // serialises the three commands across the whole keychain operation

platform::SecretKey entry(const std::string &key) {
    if (key.empty())
        throw Error("keyring entry: the key is empty");
    if (key.size() > kMaxKeyLength)
        throw Error("keyring entry: the key is too long");
    // The unsigned type matters: where char is signed, UTF-8 bytes from 0x80 up would be negative
    // and be refused as control characters.
    for (unsigned char c : key)
        if (c < 0x20 || c == 0x7F)
            throw Error("keyring entry: the key contains control characters");
    return {std::string(kNamespace), key};
}

void drop_service_tokens() {
    access_token_client::clear();
    azure_token_client::clear();
}

} // namespace

std::optional<std::string> get(const std::string &key) {
    std::lock_guard lock(g_lock);
    // Stays outside the try block so that a bad key keeps its own "keyring entry" text.
    auto item = entry(key);
    try {
        return platform::keychain().get(item);
    } catch (const std::exception &e) {
        throw Error(std::string("keyring get: ") + e.what());
    }
}

void set(const std::string &key, const std::string &value) {
    std::lock_guard lock(g_lock);
    auto item = entry(key);
    try {
        platform::keychain().remove(item);
    } catch (const std::exception &) {
        // The store below reports what matters.
    }
    try {
        platform::keychain().set(item, value);
    } catch (const std::exception &e) {
        throw Error(std::string("keyring set: ") + e.what());
    }
    drop_service_tokens();
}

void clear(const std::string &key) {
    std::lock_guard lock(g_lock);
    auto item = entry(key);
    // Signing out must not leave tokens issued for the old session usable, even if the
    // keychain fails below.
    drop_service_tokens();
    try {
        platform::keychain().remove(item);
    } catch (const std::exception &e) {
        throw Error(std::string("keyring clear: ") + e.what());
    }
}

} // namespace lumora::auth_store
