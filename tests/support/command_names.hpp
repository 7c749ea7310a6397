#pragma once
// Command names that the table does not bind yet because their areas are being finished on other
// branches; the tests of the whole list skip them while they are here. Empty it as they land.
#include <set>
#include <string>

namespace lumora::test {

inline const std::set<std::string> kStillBuiltOnOtherBranches = {
    "plugins_install",       "plugins_preview",         "plugins_uninstall",
    "plugins_update",        "reminders_get_autostart", "reminders_set_autostart",
    "sched_create_job",      "sched_delete_job",        "sched_list_artifacts",
    "sched_list_jobs",       "sched_list_runs",         "sched_mark_artifact_read",
    "sched_set_job_enabled", "sched_trigger_now",
};

} // namespace lumora::test
