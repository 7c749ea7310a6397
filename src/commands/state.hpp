#pragma once
// The shared state of the command layer: the database handle and the small pieces of state that
// several commands must see together. Built once by the setup step and registered first.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/keyed_locks.hpp"
#include "db/database.hpp"
#include "platform/process.hpp"
#include "words/example_batch.hpp"

namespace lumora::commands {

// A map behind its own lock, held only for one lookup or insertion.
template <typename K, typename V, typename Map = std::unordered_map<K, V>> class LockedMap {
  public:
    std::optional<V> get(const K &key) const {
        std::lock_guard lock(mu_);
        auto it = map_.find(key);
        if (it == map_.end())
            return std::nullopt;
        return it->second;
    }
    void insert(K key, V value) {
        std::lock_guard lock(mu_);
        map_.insert_or_assign(std::move(key), std::move(value));
    }
    std::size_t size() const {
        std::lock_guard lock(mu_);
        return map_.size();
    }
    void clear() {
        std::lock_guard lock(mu_);
        map_.clear();
    }

  private:
    mutable std::mutex mu_;
    Map map_;
};

class AppState {
  public:
    explicit AppState(db::Database database);
    // Kills and reaps every tracked process still in its slot, then releases the fields in order.
    ~AppState();
    AppState(const AppState &) = delete;
    AppState &operator=(const AppState &) = delete;

    // Starts the converter with `args` (one argument each, no shell): standard output discarded,
    // standard error a pipe for the caller, standard input inherited. The state keeps it until it
    // is reaped. Throws Error("ffmpeg failed to start: {reason}").
    std::shared_ptr<process::Child> spawn_ffmpeg(const std::string &program,
                                                 const std::vector<std::string> &args);
    // Drops every tracked child already reaped.
    void gc_children();
    std::size_t tracked_children() const;

    db::Database db;
    LockedMap<std::string, double> loudness_cache;

  private:
    process::ChildSet children_;

  public:
    std::shared_ptr<std::atomic<bool>> cancel_flag = std::make_shared<std::atomic<bool>>(false);
    // Example-batch progress by media id, with the one lock its claims and drains share.
    vocabulary::example_batch::Registry batch_progress;
    // Per-video exclusion.
    KeyedLocks<std::int64_t> video_locks;
};

} // namespace lumora::commands
