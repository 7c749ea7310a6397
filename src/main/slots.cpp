/*
 * Runs the four registrations once per process, however often and from whichever thread it is
 * called; concurrent callers wait for the first to finish.
 */
#include "main/slots.hpp"

#include <mutex>

#include "providers/llm/local_server.hpp"
#include "scheduler/coach_tools.hpp"
#include "voice/kokoro/kokoro.hpp"
#include "words/cue_joins.hpp"

namespace lumora::main {

void register_slots() {
    static std::once_flag once;
    std::call_once(once, [] {
        scheduler::register_coach_tools();
        llm::register_engine_probe();
        kokoro::register_engine_probe();
        vocabulary::cue_joins::register_ruling();
    });
}

} // namespace lumora::main
