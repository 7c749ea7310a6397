#pragma once
// Local calendar days as spans of instants: a day runs from its local midnight to the next day's,
// 23 or 25 hours long across a clock change. Zones come from the system's zone database.
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

#include <date/date.h>

namespace date {
class time_zone;
}

namespace lumora::db::day_range {

// The local zone: $TZ when it names a zone of the database, else the system's setting.
const date::time_zone *local_zone();

// Unix ms of the first instant of `day` in `zone`: the earlier of two midnights when the clock was
// turned back across it, the first whole minute that exists when midnight was skipped.
std::optional<std::int64_t> midnight_in(date::year_month_day day, const date::time_zone *zone);
std::optional<std::int64_t> midnight_in(date::year_month_day day);

// [start, end) of a "YYYY-MM-DD" day in the local zone (or `zone`), or none for a text that is not
// exactly a valid date.
std::optional<std::pair<std::int64_t, std::int64_t>> bounds(std::string_view day);
std::optional<std::pair<std::int64_t, std::int64_t>> bounds(std::string_view day,
                                                            const date::time_zone *zone);

// "%Y-%m-%d" over the whole text.
std::optional<date::year_month_day> parse_day(std::string_view text);

} // namespace lumora::db::day_range
