#include "progress/language/speech_date.hpp"

#include <cmath>
#include <cstdint>
#include <optional>

#include <date/date.h>

#include "db/database.hpp"
#include "progress/rewards.hpp"

namespace lumora::language::speech_date {

namespace {

// Unix ms of exactly "YYYY-MM-DD HH:MM:SS" read as UTC; none for any other text (fractional
// seconds and other layouts included).
std::optional<std::int64_t> parse_utc(std::string_view text) {
    if (text.size() != 19 || text[4] != '-' || text[7] != '-' || text[10] != ' ' ||
        text[13] != ':' || text[16] != ':')
        return std::nullopt;
    auto num = [&](std::size_t at, std::size_t len) -> std::optional<int> {
        int v = 0;
        for (std::size_t i = at; i < at + len; ++i) {
            if (text[i] < '0' || text[i] > '9')
                return std::nullopt;
            v = v * 10 + (text[i] - '0');
        }
        return v;
    };
    auto y = num(0, 4), mo = num(5, 2), d = num(8, 2), h = num(11, 2), mi = num(14, 2),
         s = num(17, 2);
    if (!y || !mo || !d || !h || !mi || !s || *h > 23 || *mi > 59 || *s > 59)
        return std::nullopt;
    const date::year_month_day ymd{date::year{*y}, date::month{static_cast<unsigned>(*mo)},
                                   date::day{static_cast<unsigned>(*d)}};
    if (!ymd.ok())
        return std::nullopt;
    const auto days = date::sys_days{ymd}.time_since_epoch().count();
    return ((static_cast<std::int64_t>(days) * 24 + *h) * 60 + *mi) * 60'000LL +
           static_cast<std::int64_t>(*s) * 1000;
}

// The offset as whole milliseconds toward zero; a value beyond a century (or not a number) adds
// nothing rather than overflowing.
std::int64_t offset_ms(double secs) {
    constexpr double kLimit = 100.0 * 366 * 86400;
    if (!std::isfinite(secs) || std::fabs(secs) > kLimit)
        return 0;
    return static_cast<std::int64_t>(std::trunc(secs * 1000.0));
}

} // namespace

std::string compute_speech_date(std::string_view created_at, double offset_secs) {
    const std::int64_t base = parse_utc(created_at).value_or(db::chrono_now_ms());
    return db::rewards::local_day_of(base + offset_ms(offset_secs));
}

} // namespace lumora::language::speech_date
