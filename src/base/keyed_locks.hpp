#pragma once
// A lock per key, so work on one item excludes itself while different items proceed in parallel.
#include <map>
#include <memory>
#include <mutex>

namespace lumora {

// The map's own lock is held only to find or create an entry; the caller takes the entry's lock
// outside it. Entries live as long as the set, one per key ever asked for. Thread-safe.
template <typename Key> class KeyedLocks {
  public:
    std::shared_ptr<std::mutex> entry(const Key &key) {
        std::lock_guard lock(mu_);
        auto &e = map_[key];
        if (!e)
            e = std::make_shared<std::mutex>();
        return e;
    }

  private:
    std::mutex mu_;
    std::map<Key, std::shared_ptr<std::mutex>> map_;
};

} // namespace lumora
