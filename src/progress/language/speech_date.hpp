#pragma once
// The day of speech of a media item: the local date on which it entered the library, moved on by
// the time into it at which the speaker first talks.
#include <string>
#include <string_view>

namespace lumora::language::speech_date {

// `created_at` is the library's UTC text "%Y-%m-%d %H:%M:%S" (anything else reads as now); the
// offset in seconds is added as whole milliseconds and the instant turned into the local date
// "%Y-%m-%d" in the zone in force now. Never fails.
std::string compute_speech_date(std::string_view created_at, double offset_secs);

} // namespace lumora::language::speech_date
