/*
 * Tests a cue's start and end against an ordered list of rules; the first broken one gives the
 * reason, which check turns into an exception.
 */
#include "subtitles/cue_times.hpp"

#include <cmath>

#include <fmt/format.h>

#include "base/error.hpp"

namespace lumora::cue_times {

std::optional<std::string> problem(double start, double end) {
    // First, because NaN makes every comparison below false and would pass.
    if (!std::isfinite(start) || !std::isfinite(end))
        return "times must be finite numbers of seconds";
    if (start < 0 || end < 0)
        return "times must not be negative";
    if (start > kMaxSecs || end > kMaxSecs)
        return "times must not pass 48 hours";
    if (start > end)
        return "the start is after the end";
    return std::nullopt;
}

void check(double start, double end) {
    if (auto why = problem(start, end))
        throw Error(fmt::format("invalid cue times {} --> {}: {}", start, end, *why));
}

} // namespace lumora::cue_times
