#pragma once
// Puts the scheduler's coach tools into the slot the coach declares (coach/scheduler_slot.hpp):
// the chat scheduling tools and the tools and grant check of unattended runs. Called once at
// start-up, before the first coach turn; calling it again changes nothing.
namespace lumora::scheduler {

void register_coach_tools();

} // namespace lumora::scheduler
