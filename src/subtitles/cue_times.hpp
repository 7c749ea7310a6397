#pragma once
// The one rule for a cue's times, applied wherever cues are written or read from outside: both
// are finite numbers of seconds, neither is negative, and the start is not after the end. A cue
// breaking it cannot be played, sorted or stored as a number, so it is refused before any write.
#include <optional>
#include <string>

namespace lumora::cue_times {

// Why a cue cannot have these times, or none when it can.
std::optional<std::string> problem(double start, double end);

// Throws lumora::Error "invalid cue times {start} --> {end}: {problem}".
void check(double start, double end);

} // namespace lumora::cue_times
