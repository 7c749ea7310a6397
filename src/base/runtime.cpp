#include "base/runtime.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

namespace lumora::runtime {

namespace {

unsigned cores() { return std::max(2u, std::thread::hardware_concurrency()); }

inline void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#else
    std::this_thread::yield();
#endif
}

class TaskPool {
  public:
    explicit TaskPool(unsigned threads) {
        for (unsigned i = 0; i < threads; ++i)
            workers_.emplace_back([this] { work(); });
    }
    ~TaskPool() { join(); }

    void post(std::function<void()> task) {
        {
            std::lock_guard lock(mu_);
            queue_.push_back(std::move(task));
            pending_.fetch_add(1);
        }
        // A spinning worker will take it; otherwise wake a sleeping one.
        if (spinners_.load() == 0 && sleepers_.load() > 0)
            cv_.notify_one();
    }

    // Runs what is queued, then stops the workers.
    void join() {
        {
            std::lock_guard lock(mu_);
            if (stopping_)
                return;
            stopping_ = true;
        }
        cv_.notify_all();
        for (auto &t : workers_)
            if (t.joinable())
                t.join();
    }

  private:
    static constexpr auto kSpin = std::chrono::microseconds(100);

    bool try_run() {
        std::unique_lock lock(mu_);
        if (queue_.empty())
            return false;
        auto task = std::move(queue_.front());
        queue_.pop_front();
        pending_.fetch_sub(1);
        // More work and nobody looking for it: pass the wake-up on.
        if (!queue_.empty() && spinners_.load() == 0 && sleepers_.load() > 0)
            cv_.notify_one();
        lock.unlock();
        task();
        return true;
    }

    void work() {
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
            sleepers_.fetch_add(1);
            cv_.wait(lock, [this] { return !queue_.empty() || stopping_; });
            sleepers_.fetch_sub(1);
        }
    }

    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<std::function<void()>> queue_;
    std::atomic<std::size_t> pending_{0};
    std::atomic<int> sleepers_{0};
    std::atomic<int> spinners_{0};
    bool stopping_ = false;
    std::vector<std::thread> workers_;
};

TaskPool &async_pool() {
    static TaskPool pool(cores());
    return pool;
}

} // namespace

void spawn_task(std::function<void()> task) { async_pool().post(std::move(task)); }

boost::asio::thread_pool &blocking_pool() {
    // Blocking work waits on processes and disks more than on the CPU.
    static boost::asio::thread_pool pool(std::max(8u, cores() * 2));
    return pool;
}

void shutdown() {
    async_pool().join();
    blocking_pool().join();
}

} // namespace lumora::runtime
