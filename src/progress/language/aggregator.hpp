#pragma once
// The figures of calendar periods (ISO weeks, months, years), recomputed from the joined text of
// every processed source of the speaker dated inside the period.
#include <cstddef>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

#include "db/database.hpp"

namespace lumora::language::aggregator {

// (speaker id, day "%Y-%m-%d") pairs touched by a batch.
using AffectedSet = std::set<std::pair<std::string, std::string>>;
// (speaker id, period type, period key).
using PeriodSet = std::set<std::tuple<std::string, std::string, std::string>>;

struct PeriodKeys {
    std::string week;  // "2020-W53"
    std::string month; // "2021-01"
    std::string year;  // "2021"
};
// The keys of the periods holding a day; none for a text that is not a date.
std::optional<PeriodKeys> period_keys(std::string_view day);

struct PeriodBounds {
    std::string first;
    std::string last;
};
// The first and last day of a period; fails with "invalid week key: {}", "invalid ISO week: {}",
// "unknown period_type: {}" or the key's date that does not read.
PeriodBounds period_bounds(std::string_view period_type, std::string_view key);

PeriodSet periods_of(const AffectedSet &affected);

// Recomputes every period of the affected days that still holds a processed source; answers the
// number of periods derived. A failed read or write ends it with that error.
std::size_t recompute_affected(const db::Database &db, const AffectedSet &affected);

} // namespace lumora::language::aggregator
