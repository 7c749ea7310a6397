#pragma once
// Running a built-in action. The subtitle pipeline belongs to the command layer above this one,
// so the caller hands it in as `transcribe`; everything else is reached from here.
#include <cstdint>
#include <functional>
#include <string>

#include "scheduler/actions.hpp"

namespace lumora {
class App;
}
namespace lumora::db {
class Database;
}

namespace lumora::scheduler::run {

// Generates and stores the subtitles of one video; throws with the failure's text.
using TranscribeVideo = std::function<void(std::int64_t video_id, const std::string &path)>;

// The action's report, or a thrown error whose text is the run's error. The transcriptions of a
// subtitle run go one after the other; one that fails is printed and left out of the report.
actions::ActionOutcome run_action(App &app, const db::Database &db,
                                  const actions::AppAction &action,
                                  const TranscribeVideo &transcribe);

} // namespace lumora::scheduler::run
