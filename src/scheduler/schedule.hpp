#pragma once
// When a scheduled job runs: every N minutes, daily at a wall-clock time, or weekly on one weekday
// at a wall-clock time, evaluated in the machine's zone with defined behaviour across clock
// changes. The JSON text is what the schedule column stores and what the interface and the coach
// send.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace date {
class time_zone;
}

namespace lumora::scheduler::schedule {

// Intervals shorter than this count as this.
inline constexpr std::uint32_t kMinEveryMinutes = 5;
// What a schedule with no usable wall-clock time falls back to.
inline constexpr std::chrono::seconds kFallback{86'400};
// Dates examined by the calendar search, today included.
inline constexpr int kSearchDays = 15;
// Minutes tried past a wall-clock time the clocks skip.
inline constexpr int kGapMinutes = 180;

struct Every {
    std::uint32_t minutes = 0;
    bool operator==(const Every &) const = default;
};
struct Daily {
    std::uint32_t hour = 0;
    std::uint32_t minute = 0;
    bool operator==(const Daily &) const = default;
};
// weekday 0 = Sunday … 6 = Saturday.
struct Weekly {
    std::uint32_t weekday = 0;
    std::uint32_t hour = 0;
    std::uint32_t minute = 0;
    bool operator==(const Weekly &) const = default;
};

class Schedule {
  public:
    using Variant = std::variant<Every, Daily, Weekly>;
    // Each variant is a schedule.
    Schedule(Every v) : v_(v) {}
    Schedule(Daily v) : v_(v) {}
    Schedule(Weekly v) : v_(v) {}
    const Variant &variant() const { return v_; }
    bool operator==(const Schedule &) const = default;

    // The next instant strictly after `now` at which the schedule is due in `zone` (none: UTC).
    // Never fails: fields out of range and instants the calendar cannot place give now + one day.
    std::chrono::sys_seconds next_after(std::chrono::sys_seconds now,
                                        const date::time_zone *zone) const;
    // The same in the machine's zone, in Unix seconds as next_run_at stores it.
    std::int64_t next_after_local(std::int64_t now_secs) const;

    // The calendar search behind Daily (no weekday filter) and Weekly.
    static std::chrono::sys_seconds search(std::chrono::sys_seconds now, std::uint32_t hour,
                                           std::uint32_t minute,
                                           std::optional<std::uint32_t> weekday,
                                           const date::time_zone *zone);

  private:
    Variant v_;
};

// Compact, "kind" first, then the fields in declaration order.
std::string to_json_text(const Schedule &s);
// An object with "kind" anywhere (other keys ignored) or the positional array [kind, fields...];
// each field once, an integer from 0 to 4294967295, nothing but white space after the value.
// Throws lumora::Error with the reader's text.
Schedule parse_schedule(std::string_view text);

} // namespace lumora::scheduler::schedule
