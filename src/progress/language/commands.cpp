/*
 * Maps the metric names a trend may ask for to fixed column names, and adds a trailing mean to the
 * rows of a trend. Neither step reads the database; the rows come from the caller.
 */
#include "progress/language/commands.hpp"

#include <array>

#include <fmt/format.h>

#include "base/error.hpp"
#include "db/database.hpp"

namespace lumora::language::commands {

std::int64_t now_ms() { return db::chrono_now_ms(); }

repo::MetricColumn validate_metric_col(std::string_view metric) {
    struct Entry {
        std::string_view name;
        repo::MetricColumn column;
    };
    // Only literals from this table are returned, so the caller's text never becomes a column
    // name.
    static constexpr std::array<Entry, 8> kMetrics{{
        {"ttr", {"ttr", "ttr"}},
        {"mattr", {"mattr", "mattr"}},
        {"mtld", {"mtld", "mtld"}},
        {"vocd_d", {"vocd_d", "vocd_d"}},
        {"avg_word_length", {"avg_word_length", "avg_word_length"}},
        {"avg_sentence_length", {"avg_sentence_length", "avg_sentence_length"}},
        {"tokens", {"tokens", "total_tokens"}},
        {"total_tokens", {"tokens", "total_tokens"}},
    }};
    for (const auto &e : kMetrics)
        if (e.name == metric)
            return e.column;
    throw Error(fmt::format("unknown metric: {}", metric));
}

std::vector<mod_types::TrendPoint>
trend_points(std::vector<std::pair<std::string, std::optional<double>>> rows,
             std::optional<std::int64_t> window) {
    const std::int64_t w = window.value_or(0);
    std::vector<mod_types::TrendPoint> out;
    out.reserve(rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
        std::optional<double> avg;
        // Testing w first keeps a negative window out of the unsigned casts, and the second test
        // keeps the start index below from wrapping. With a window of 3, rows 0 and 1 get no mean
        // and row 2 averages rows 0 to 2.
        if (w >= 2 && static_cast<std::uint64_t>(i) + 1 >= static_cast<std::uint64_t>(w)) {
            double sum = 0;
            std::size_t present = 0;
            for (std::size_t k = i + 1 - static_cast<std::size_t>(w); k <= i; ++k)
                if (rows[k].second) {
                    sum += *rows[k].second;
                    ++present;
                }
            // Gaps do not count as zero: 1, absent, 3 gives 2. A window of gaps alone has no mean.
            if (present > 0)
                avg = sum / static_cast<double>(present);
        }
        // Only the label is moved out; the value must stay, as later windows read it again.
        out.push_back({std::move(rows[i].first), rows[i].second, avg});
    }
    return out;
}

} // namespace lumora::language::commands
