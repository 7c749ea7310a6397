/*
 * Keeps one process-wide set of scheduler callbacks behind a mutex; registering swaps the whole
 * set and reading copies it, so callers invoke them unlocked.
 */
#include "coach/scheduler_slot.hpp"

#include <mutex>

namespace lumora::llm {
namespace {

struct Slot {
    std::mutex mutex;
    SchedulerTools tools;
};

Slot &slot() {
    static Slot s;
    return s;
}

} // namespace

void register_scheduler_tools(SchedulerTools tools) {
    std::lock_guard lock(slot().mutex);
    slot().tools = std::move(tools);
}

SchedulerTools scheduler_tools() {
    std::lock_guard lock(slot().mutex);
    return slot().tools;
}

} // namespace lumora::llm
