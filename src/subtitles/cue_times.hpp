#pragma once
// The one rule for a cue's times, applied wherever cues are written or read from outside: both
// are finite numbers of seconds, neither is negative nor past kMaxSecs, and the start is not after
// the end. A cue breaking it cannot be played, sorted or stored as a number (1e308 seconds would
// overflow every millisecond count made of it), so it is refused before any write.
#include <optional>
#include <string>

namespace lumora::cue_times {

// 48 hours: longer than any media a learner plays, and far inside what a 64-bit count of
// milliseconds (or microseconds) holds.
inline constexpr double kMaxSecs = 48.0 * 3600.0;

// Why a cue cannot have these times, or none when it can.
std::optional<std::string> problem(double start, double end);

// Throws lumora::Error "invalid cue times {start} --> {end}: {problem}".
void check(double start, double end);

} // namespace lumora::cue_times
