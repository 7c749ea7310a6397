/*
 * Runs a pass on a thread of its own, waits out the interval and repeats until stopped. The mutex
 * guards the stop flag, the pass flag, the counter and the thread handle, and one condition
 * variable serves both the sleeping loop and a caller waiting for a pass to end. spawn_scheduler
 * ties such a loop to the application, with tick as its pass.
 */
#include "scheduler/reminders/loop.hpp"

#include <atomic>
#include <cstdio>
#include <exception>
#include <memory>
#include <utility>

#include <fmt/format.h>

#include "scheduler/execution.hpp"

namespace lumora::reminders {

ReminderLoop::ReminderLoop(Pass pass, std::chrono::milliseconds interval)
    : pass_(std::move(pass)), interval_(interval) {}

ReminderLoop::~ReminderLoop() { stop(); }

// Does nothing when already started. Nothing clears stop_, so a stopped loop cannot be started
// again.
void ReminderLoop::start() {
    std::lock_guard lock(mu_);
    if (thread_.joinable() || stop_)
        return;
    thread_ = std::thread([this] {
        std::unique_lock lock(mu_);
        while (!stop_) {
            in_pass_ = true;
            lock.unlock();
            // Runs without the lock, so that a stop request or passes() need not wait for it. An
            // exception leaving the pass would end the program, so the pass must catch its own.
            pass_();
            lock.lock();
            in_pass_ = false;
            ++passes_;
            cv_.notify_all();
            // The wait starts after the pass, and the predicate lets a stop end it early while a
            // stray wake-up does not.
            cv_.wait_for(lock, interval_, [this] { return stop_; });
        }
    });
}

void ReminderLoop::request_stop() {
    {
        std::lock_guard lock(mu_);
        stop_ = true;
    }
    cv_.notify_all();
}

// Must not be called from within a pass, as a thread cannot join itself.
void ReminderLoop::stop() {
    std::thread t;
    {
        std::lock_guard lock(mu_);
        stop_ = true;
        // Moved out under the lock, so only one caller joins. The join comes after the lock is
        // released, because the loop needs the lock to finish.
        t = std::move(thread_);
    }
    cv_.notify_all();
    if (t.joinable())
        t.join();
}

bool ReminderLoop::stop_by(std::chrono::steady_clock::time_point deadline) {
    {
        std::unique_lock lock(mu_);
        stop_ = true;
        cv_.notify_all();
        // The loop tests stop_ under this same lock, so once no pass is under way none can begin
        // and the join in stop() is short.
        if (!cv_.wait_until(lock, deadline, [this] { return !in_pass_; }))
            return false;
    }
    stop();
    return true;
}

std::size_t ReminderLoop::passes() const {
    std::lock_guard lock(mu_);
    return passes_;
}

void tick(const scheduler::run::JobContext &ctx, const ReminderEnv &env) {
    try {
        fire_reminders(ctx.db, env);
    } catch (const std::exception &e) {
        fmt::print(stderr, "[reminders] pass failed: {}\n", e.what());
    }
    // Guarded separately, so that failed reminders do not keep the due jobs from running.
    try {
        scheduler::sweep(ctx);
    } catch (const std::exception &e) {
        fmt::print(stderr, "[scheduler] sweep failed: {}\n", e.what());
    }
}

void spawn_scheduler(App &app, scheduler::run::JobContext ctx, ReminderEnv env) {
    // The exit's stop reaches a send under way, which otherwise waits out a silent relay.
    const auto stopping = std::make_shared<std::atomic<bool>>(false);
    // Wraps the caller's own check, where an unset one means go on. It must be in place before env
    // is moved into the loop below.
    env.keep_going = [stopping, own = std::move(env.keep_going)] {
        return !stopping->load() && (!own || own());
    };
    auto loop = std::make_shared<ReminderLoop>(
        [ctx = std::move(ctx), env = std::move(env)] { tick(ctx, env); });
    // The loop is registered before it starts, so its first pass already has a way to be stopped.
    app.states().manage(loop);
    app.work().add_standing(
        "the reminder loop",
        [loop, stopping] {
            stopping->store(true);
            loop->request_stop();
        },
        [loop](std::chrono::steady_clock::time_point deadline) {
            // A pass hands its due jobs over quickly; those it queued behind the permit never
            // start, and a run already working stops with the rest.
            const bool ended = loop->stop_by(deadline);
            scheduler::run_permits().drop_waiting();
            return ended;
        });
    loop->start();
}

} // namespace lumora::reminders
