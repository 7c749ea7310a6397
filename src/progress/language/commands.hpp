#pragma once
// What the lexical-diversity commands share below the command layer: the clock, the metric names
// of the trend and the trend's moving average. The command bodies are in
// commands/progress/language.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "progress/language/mod_types.hpp"
#include "progress/language/repo.hpp"

namespace lumora::language::commands {

// Unix ms now; 0 for a clock set before 1970.
std::int64_t now_ms();

// The columns of a metric name (exact, case-sensitive); "unknown metric: {}" otherwise.
repo::MetricColumn validate_metric_col(std::string_view metric);

// One point per row; with a window of 2 or more, the mean of the present values among the window
// of rows ending at each point from the window's last row on.
std::vector<mod_types::TrendPoint>
trend_points(std::vector<std::pair<std::string, std::optional<double>>> rows,
             std::optional<std::int64_t> window);

} // namespace lumora::language::commands
