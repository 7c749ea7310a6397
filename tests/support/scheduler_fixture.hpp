#pragma once
// Scheduled jobs for tests: a job record stored as the program stores it, the run gate's permit
// held by the test, and a wait for the gate to fall idle.
#include <chrono>
#include <cstdint>
#include <future>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "scheduler/actions.hpp"
#include "scheduler/execution.hpp"
#include "scheduler/records.hpp"
#include "scheduler/schedule.hpp"

namespace lumora::test {

inline db::scheduler::ScheduledJob sched_job(
    std::string id, std::string kind = "action",
    std::string spec = scheduler::actions::to_json_text(scheduler::actions::ReviewDueReport{}),
    std::string schedule = scheduler::schedule::to_json_text(scheduler::schedule::Daily{9, 0}),
    std::optional<std::int64_t> next_run_at = std::nullopt) {
    db::scheduler::ScheduledJob j;
    j.id = id;
    j.name = "Job " + id;
    j.kind = std::move(kind);
    j.spec = std::move(spec);
    j.schedule = std::move(schedule);
    j.capabilities = "[]";
    j.deliver = "[\"local\"]";
    j.max_tokens = 500;
    j.enabled = true;
    j.state = "active";
    j.next_run_at = next_run_at;
    j.created_at = 1;
    j.updated_at = 1;
    return j;
}

// Holds the run gate's single permit from construction until release() (or destruction).
class PermitHold {
  public:
    PermitHold() {
        auto started = std::make_shared<std::promise<void>>();
        auto done = started->get_future();
        scheduler::run_permits().submit([started, go = go_.get_future().share()] {
            started->set_value();
            go.wait();
        });
        done.wait();
    }
    ~PermitHold() { release(); }
    void release() {
        if (!released_) {
            released_ = true;
            go_.set_value();
        }
    }

  private:
    std::promise<void> go_;
    bool released_ = false;
};

// True once nothing holds or waits for the permit.
inline bool wait_gate_idle(std::chrono::seconds limit = std::chrono::seconds(20)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (!scheduler::run_permits().held() && scheduler::run_permits().waiting() == 0)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

} // namespace lumora::test
