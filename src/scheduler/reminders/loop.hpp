#pragma once
// The reminder loop: one pass at once, then one a minute after each pass ends (not on a minute
// grid), each firing the reminders that are due and handing the due jobs to job execution. The
// loop is a shared state on a thread of its own, since a pass waits on the mail and bot channels;
// it stops when the application exits, and a run still waiting for the permit is dropped then.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <thread>

#include "base/app.hpp"
#include "scheduler/reminders/reminders.hpp"
#include "scheduler/run.hpp"

namespace lumora::reminders {

inline constexpr std::chrono::seconds kPassInterval{60};

class ReminderLoop {
  public:
    using Pass = std::function<void()>;
    explicit ReminderLoop(Pass pass, std::chrono::milliseconds interval = kPassInterval);
    ~ReminderLoop();
    ReminderLoop(const ReminderLoop &) = delete;
    ReminderLoop &operator=(const ReminderLoop &) = delete;

    void start();
    // No pass starts after this; one in progress goes on.
    void request_stop();
    // Waits for a pass in progress to end; no pass starts afterwards.
    void stop();
    // As stop(), waiting at most until `deadline`; false when a pass is still under way then
    // (the destructor joins it).
    bool stop_by(std::chrono::steady_clock::time_point deadline);
    std::size_t passes() const;

  private:
    Pass pass_;
    std::chrono::milliseconds interval_;
    mutable std::mutex mu_;
    std::condition_variable cv_;
    bool stop_ = false;
    bool in_pass_ = false;
    std::size_t passes_ = 0;
    std::thread thread_;
};

// One pass: the review reminder, the streak nudge, then the due jobs. Never throws.
void tick(const scheduler::run::JobContext &ctx, const ReminderEnv &env = {});

// Registers the loop with the application, starts it and stops it at exit: asked with the rest of
// the running work (a send under way ends at once), joined in the wait within its deadline, and
// the runs still waiting for the permit dropped then.
void spawn_scheduler(App &app, scheduler::run::JobContext ctx, ReminderEnv env = {});

} // namespace lumora::reminders
