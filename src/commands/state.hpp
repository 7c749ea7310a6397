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

#include <sys/types.h>

#include "base/keyed_locks.hpp"
#include "db/database.hpp"
#include "vocabulary/example_batch.hpp"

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

// One converter process started for a command. The slot is filled while the process exists and
// has not been reaped; it is emptied by its waiter or by the release of the state.
//
// Waiting never holds the slot's lock (the wait happens on a process descriptor), so starting,
// collecting or releasing other children never queue behind a running conversion.
class TrackedChild {
  public:
    TrackedChild(pid_t pid, int pidfd, int stderr_fd)
        : pid_(pid), pidfd_(pidfd), stderr_fd_(stderr_fd) {}
    ~TrackedChild();
    TrackedChild(const TrackedChild &) = delete;
    TrackedChild &operator=(const TrackedChild &) = delete;

    pid_t pid() const { return pid_; }
    // Read end of the child's standard error; stays open until the last reference is dropped.
    int stderr_fd() const { return stderr_fd_; }
    // Whether the slot still holds the process.
    bool has_process() const;
    // Waits for the process to end, reaps it (unless the release did) and empties the slot.
    // Answers the wait status (as waitpid gives it).
    int wait();
    // SIGKILL and reap when the slot still holds the process; failures are ignored.
    void kill_and_reap();

  private:
    mutable std::mutex mu_;
    pid_t pid_;
    int pidfd_;
    int stderr_fd_;
    bool filled_ = true;
    int status_ = 0;
};

class AppState {
  public:
    explicit AppState(db::Database database);
    // Kills and reaps every tracked process still in its slot, then releases the fields in order.
    ~AppState();
    AppState(const AppState &) = delete;
    AppState &operator=(const AppState &) = delete;

    // Starts the converter with `args` (one argument each, no shell): standard output discarded,
    // standard error a pipe for the caller, standard input inherited. Throws
    // Error("ffmpeg failed to start: {reason}").
    std::shared_ptr<TrackedChild> spawn_ffmpeg(const std::string &program,
                                               const std::vector<std::string> &args);
    // Drops every tracked entry whose slot is empty.
    void gc_children();
    std::size_t tracked_children() const;

    db::Database db;
    LockedMap<std::string, double> loudness_cache;

  private:
    mutable std::mutex children_mu_;
    std::vector<std::shared_ptr<TrackedChild>> children_;

  public:
    std::shared_ptr<std::atomic<bool>> cancel_flag = std::make_shared<std::atomic<bool>>(false);
    LockedMap<std::int64_t, vocabulary::example_batch::BatchProgress> batch_progress;
    // Per-video exclusion.
    KeyedLocks<std::int64_t> video_locks;
};

} // namespace lumora::commands
