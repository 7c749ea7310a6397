#pragma once
// A keychain kept in memory, installed as platform::keychain() for the life of the object, so
// tests of code that stores secrets need no secret service. It can be told to fail like a broken
// service, to show that a failure is never taken for a missing item.
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "platform/keychain.hpp"

namespace lumora::test {

class MemoryKeychain final : public platform::Keychain {
  public:
    MemoryKeychain() : previous_(platform::replace_keychain(this)) {}
    ~MemoryKeychain() override { platform::replace_keychain(previous_); }
    MemoryKeychain(const MemoryKeychain &) = delete;
    MemoryKeychain &operator=(const MemoryKeychain &) = delete;

    std::optional<std::string> get(const platform::SecretKey &key) override {
        std::lock_guard lock(mu_);
        check();
        auto it = items_.find({key.ns, key.account});
        if (it == items_.end())
            return std::nullopt;
        return it->second;
    }
    void set(const platform::SecretKey &key, std::string_view secret) override {
        std::lock_guard lock(mu_);
        check();
        items_[{key.ns, key.account}] = std::string(secret);
    }
    bool remove(const platform::SecretKey &key) override {
        std::lock_guard lock(mu_);
        check();
        return items_.erase({key.ns, key.account}) > 0;
    }

    // Every operation from now on fails with `text` (nullopt: works again).
    void fail_with(std::optional<std::string> text) {
        std::lock_guard lock(mu_);
        failure_ = std::move(text);
    }
    std::size_t size() {
        std::lock_guard lock(mu_);
        return items_.size();
    }

  private:
    void check() const {
        if (failure_)
            throw platform::KeychainError(*failure_);
    }
    platform::Keychain *previous_;
    std::mutex mu_;
    std::map<std::pair<std::string, std::string>, std::string> items_;
    std::optional<std::string> failure_;
};

} // namespace lumora::test
