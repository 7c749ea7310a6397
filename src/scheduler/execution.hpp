#pragma once
// The three process-wide rules that keep scheduled runs apart: the catch-up rule (a job's next run
// is the first occurrence after the pass, however many were missed), the in-flight set (a job is
// never started twice), and the single-permit gate (one scheduled run works at a time, waiting
// runs served in the order they arrived). Runs started on demand use neither the set nor the gate.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "scheduler/records.hpp"
#include "scheduler/run.hpp"
#include "scheduler/schedule.hpp"

namespace lumora::scheduler {

// The schedule's next occurrence after `now` (Unix seconds) in the machine's zone; none when `now`
// lies outside the calendar's years 1 to 9999.
std::optional<std::int64_t> next_run_after_catch_up(const schedule::Schedule &schedule,
                                                    std::int64_t now);

// The ids of the jobs claimed by a pass whose run task has not finished. Never persisted.
struct InFlight {
    std::mutex mu;
    std::set<std::string, std::less<>> ids;
};
InFlight &in_flight();
// True when the id was absent and is now in the set.
bool claim(std::string_view job_id);
void release(std::string_view job_id);

// A counting gate with one permit that queues waiting work instead of blocking a thread on it:
// work submitted while the permit is held waits its turn in arrival order; the holder runs on the
// blocking pool, since a run waits on the provider, the network and transcriptions.
class RunGate {
  public:
    void submit(std::function<void()> work);
    // Work waiting for the permit, the holder not counted.
    std::size_t waiting() const;
    bool held() const;
    // At exit: the waiting work is dropped unrun (its claims stay; the process is ending).
    void drop_waiting();

  private:
    void dispatch(std::function<void()> work);
    void finished();

    mutable std::mutex mu_;
    bool held_ = false;
    std::deque<std::function<void()>> queue_;
};
RunGate &run_permits();

// The run task of a claimed job: waits for the permit, runs the job, releases the claim and then
// gives the permit back. Nobody waits for it.
void spawn_run_task(run::JobContext ctx, db::scheduler::ScheduledJob job);

// The due-job step of a reminder pass: each due job's schedule read (a bad one pauses the job),
// its next run advanced from this moment, then claimed and its run task spawned.
void sweep(const run::JobContext &ctx);

} // namespace lumora::scheduler
