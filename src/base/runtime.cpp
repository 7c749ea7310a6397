#include "base/runtime.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

namespace lumora::runtime {

namespace {

unsigned cores() { return std::max(2u, std::thread::hardware_concurrency()); }

// The threads a pool keeps: `fallback`, or the whole number in `variable` (at least 1), which
// tests set to run the program on a small machine's pool.
unsigned base_threads(const char *variable, unsigned fallback) {
    if (const char *v = std::getenv(variable)) {
        char *end = nullptr;
        const unsigned long n = std::strtoul(v, &end, 10);
        if (end != v && *end == '\0' && n >= 1 && n <= 1024)
            return static_cast<unsigned>(n);
    }
    return fallback;
}

inline void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#else
    std::this_thread::yield();
#endif
}

// A pool that keeps `base` workers and grows when a task arrives while every worker is busy, up
// to `cap`. A task that waits (an approval, a model call, a child process) therefore never keeps
// a later task waiting for a worker; the workers added for a burst leave again after a while of
// having nothing to do.
class TaskPool {
  public:
    TaskPool(unsigned base, unsigned cap) : base_(base), cap_(std::max(base, cap)) {
        std::lock_guard lock(mu_);
        for (unsigned i = 0; i < base_; ++i)
            start_worker();
    }
    ~TaskPool() { join(); }

    void post(std::function<void()> task) {
        {
            std::lock_guard lock(mu_);
            queue_.push_back(std::move(task));
            pending_.fetch_add(1);
            // Every worker busy: one more, so this task does not wait for a busy one to finish.
            if (idle_ < queue_.size() && workers_ < cap_ && !stopping_)
                start_worker();
            else if (spinners_.load() == 0)
                wake_latest_sleeper();
        }
    }

    // Runs what is queued, then stops the workers.
    void join() {
        std::vector<std::thread> threads;
        {
            std::unique_lock lock(mu_);
            if (stopping_)
                return;
            stopping_ = true;
            for (Sleeper *s : sleeping_)
                s->cv.notify_one();
        }
        {
            std::unique_lock lock(mu_);
            threads = std::move(threads_);
        }
        for (auto &t : threads)
            if (t.joinable())
                t.join();
        // Workers that left on their own are detached and touch nothing of the pool once gone;
        // wait until the last of them has let go of the lock.
        std::unique_lock lock(mu_);
        gone_.wait(lock, [this] { return leaving_ == 0; });
    }

    unsigned workers() const {
        std::lock_guard lock(mu_);
        return workers_;
    }

  private:
    // A worker asleep until a task is handed to it. Each has its own, so that a task goes to the
    // worker that went to sleep last: its core's caches and its allocator's memory are the
    // warmest, where a shared condition wakes whichever waited longest.
    struct Sleeper {
        std::condition_variable cv;
        bool woken = false; // with mu_
    };

    // With mu_ held. The sleeper is notified under the lock, since it leaves its wait (and its
    // Sleeper goes) as soon as it can take the lock.
    void wake_latest_sleeper() {
        if (sleeping_.empty())
            return;
        Sleeper *s = sleeping_.back();
        sleeping_.pop_back();
        s->woken = true;
        s->cv.notify_one();
    }

    static constexpr auto kSpin = std::chrono::microseconds(100);
    // How long a worker beyond the base waits for work before it leaves.
    static constexpr auto kIdleExit = std::chrono::seconds(30);

    // With mu_ held.
    void start_worker() {
        ++workers_;
        ++idle_;
        threads_.emplace_back([this] { work(); });
    }

    bool try_run() {
        std::unique_lock lock(mu_);
        if (queue_.empty())
            return false;
        auto task = std::move(queue_.front());
        queue_.pop_front();
        pending_.fetch_sub(1);
        --idle_;
        // More work and nobody looking for it: pass the wake-up on.
        if (!queue_.empty() && spinners_.load() == 0)
            wake_latest_sleeper();
        lock.unlock();
        task();
        lock.lock();
        ++idle_;
        return true;
    }

    void work() {
        bool idled_out = false;
        for (;;) {
            if (try_run())
                continue;
            // One worker at a time keeps looking for a while before sleeping.
            int expected = 0;
            if (spinners_.compare_exchange_strong(expected, 1)) {
                auto until = std::chrono::steady_clock::now() + kSpin;
                while (pending_.load() == 0 && std::chrono::steady_clock::now() < until)
                    cpu_relax();
                spinners_.store(0);
                if (pending_.load() > 0)
                    continue;
            }
            std::unique_lock lock(mu_);
            if (stopping_ && queue_.empty())
                return;
            if (!queue_.empty())
                continue;
            Sleeper me;
            // One that slept its whole while through goes back to sleep behind the others.
            sleeping_.insert(idled_out ? sleeping_.begin() : sleeping_.end(), &me);
            me.cv.wait_for(lock, kIdleExit, [&] { return me.woken || stopping_; });
            idled_out = !me.woken;
            if (idled_out)
                sleeping_.erase(std::find(sleeping_.begin(), sleeping_.end(), &me));
            if (idled_out && workers_ > base_ && !stopping_) {
                leave(lock);
                return;
            }
        }
    }

    // A worker beyond the base that found nothing to do: it takes its thread out of the list
    // and detaches it, so nobody joins a thread that has gone.
    void leave(std::unique_lock<std::mutex> &lock) {
        --workers_;
        --idle_;
        const auto me = std::this_thread::get_id();
        for (auto it = threads_.begin(); it != threads_.end(); ++it)
            if (it->get_id() == me) {
                it->detach();
                threads_.erase(it);
                break;
            }
        ++leaving_;
        lock.unlock();
        std::lock_guard again(mu_);
        --leaving_;
        gone_.notify_all();
    }

    const unsigned base_;
    const unsigned cap_;
    mutable std::mutex mu_;
    std::vector<Sleeper *> sleeping_; // with mu_, the latest to sleep last
    std::condition_variable gone_;
    std::deque<std::function<void()>> queue_;
    std::atomic<std::size_t> pending_{0};
    std::atomic<int> spinners_{0};
    unsigned workers_ = 0; // with mu_
    std::size_t idle_ = 0; // workers not running a task, with mu_
    unsigned leaving_ = 0; // with mu_
    bool stopping_ = false;
    std::vector<std::thread> threads_;
};

// Far above what a learner's session starts at once; a bound so that a fault that spawns tasks
// in a loop cannot exhaust the machine's threads.
constexpr unsigned kMaxThreads = 512;

TaskPool &async_pool() {
    static TaskPool pool(base_threads("LUMORA_ASYNC_THREADS", cores()), kMaxThreads);
    return pool;
}

TaskPool &blocking_pool_instance() {
    // Blocking work waits on processes and disks more than on the CPU.
    static TaskPool pool(base_threads("LUMORA_BLOCKING_THREADS", std::max(8u, cores() * 2)),
                         kMaxThreads);
    return pool;
}

} // namespace

void spawn_task(std::function<void()> task) { async_pool().post(std::move(task)); }

void spawn_blocking_task(std::function<void()> task) {
    blocking_pool_instance().post(std::move(task));
}

unsigned async_workers() { return async_pool().workers(); }

void shutdown() {
    async_pool().join();
    blocking_pool_instance().join();
}

} // namespace lumora::runtime
