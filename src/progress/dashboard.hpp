#pragma once
// The dashboard snapshot: the streak, today's events and watch time, all-time counts and score
// averages, day-by-day activity for the heat map (the last 364 days) and for a chosen period, score
// trends and the days bridged by freezes. Also read by the coach's statistics tool and the
// scheduled reports with periods of their own.
#include <cstdint>

#include "db/database.hpp"
#include "progress/records.hpp"

namespace lumora::db::dashboard {

// The heat map covers this much before now, whatever the period.
inline constexpr std::int64_t kHeatmapSpanMs = 364LL * 86'400'000;

} // namespace lumora::db::dashboard

namespace lumora::db {

// The snapshot now over a period of `days` days (rolling, ending now); 0 or less: everything.
// Its streak step writes as the streak status does; the rest only reads.
models::DashboardData dashboard_data(const Database &db, std::int64_t days);

} // namespace lumora::db
