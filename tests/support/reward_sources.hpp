#pragma once
// The clock and the uniform draws of activity rows and rewards, chosen by the test: `now` is read
// by every insert, and draws are taken from a queue (0.99, a losing roll, once it is empty).
#include <atomic>
#include <cstdint>
#include <deque>
#include <initializer_list>
#include <mutex>

#include "progress/rewards.hpp"

namespace lumora::test {

class ChosenSources {
  public:
    explicit ChosenSources(std::int64_t now_ms) : now(now_ms) {}

    void draws(std::initializer_list<double> values) {
        std::lock_guard lock(mu_);
        queue_.insert(queue_.end(), values);
    }

    std::atomic<std::int64_t> now;

  private:
    double next() {
        std::lock_guard lock(mu_);
        if (queue_.empty())
            return 0.99;
        double v = queue_.front();
        queue_.pop_front();
        return v;
    }

    std::mutex mu_;
    std::deque<double> queue_;
    // Last: installed once everything it reads exists.
    db::rewards::ScopedSources installed_{
        {[this] { return now.load(); }, [this] { return next(); }}};
};

} // namespace lumora::test
