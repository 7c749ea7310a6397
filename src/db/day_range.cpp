/*
 * Turns a calendar day into the two instants that bound it, as Unix milliseconds. The text is
 * parsed strictly, one calendar day is added, and each of the two midnights is looked up in the
 * zone on its own, so the length follows the zone's clock changes. A bad text, a missing zone or a
 * failed lookup ends as none.
 */
#include "db/day_range.hpp"

#include <cstdlib>
#include <string>

#include <date/tz.h>

namespace lumora::db::day_range {

using namespace std::chrono;

const date::time_zone *local_zone() {
    if (const char *tz = std::getenv("TZ"); tz && *tz) {
        // A leading colon is allowed in TZ: ":Europe/Paris" is looked up as "Europe/Paris".
        std::string name = tz[0] == ':' ? tz + 1 : tz;
        try {
            return date::locate_zone(name);
        } catch (const std::exception &) {
            // A POSIX rule string rather than a zone name: use the system's setting.
        }
    }
    // The fallbacks run from the system's zone to UTC to null, which midnight_in answers with
    // none.
    try {
        return date::current_zone();
    } catch (const std::exception &) {
        try {
            return date::locate_zone("UTC");
        } catch (const std::exception &) {
            return nullptr;
        }
    }
}

namespace {

// The one instant a local time denotes, or none when it denotes zero or two.
std::optional<sys_seconds> unique_instant(const date::time_zone *zone, date::local_seconds t) {
    auto info = zone->get_info(t);
    if (info.result != date::local_info::unique)
        return std::nullopt;
    // An offset is local time minus UTC, so it is subtracted: at +02:00, local 00:00 is 22:00 UTC
    // of the day before.
    return sys_seconds{t.time_since_epoch() - info.first.offset};
}

std::int64_t to_ms(sys_seconds s) {
    return duration_cast<milliseconds>(s.time_since_epoch()).count();
}

} // namespace

std::optional<std::int64_t> midnight_in(date::year_month_day day, const date::time_zone *zone) {
    if (!zone || !day.ok())
        return std::nullopt;
    const date::local_seconds midnight{date::local_days(day).time_since_epoch()};
    try {
        auto info = zone->get_info(midnight);
        switch (info.result) {
        case date::local_info::unique:
            return to_ms(sys_seconds{midnight.time_since_epoch() - info.first.offset});
        case date::local_info::ambiguous: {
            // When clocks go back from 01:00 to 00:00, midnight comes twice. With offsets of +1 h
            // and 0 the candidates are 23:00 and 00:00 UTC, and the earlier one keeps the repeated
            // hour inside the day.
            auto a = sys_seconds{midnight.time_since_epoch() - info.first.offset};
            auto b = sys_seconds{midnight.time_since_epoch() - info.second.offset};
            return to_ms(std::min(a, b));
        }
        case date::local_info::nonexistent:
            break;
        }
        // Midnight was skipped: try each later minute up to 179, then exactly three hours. A jump
        // from 00:00 to 01:00 is found at minute 60. A longer gap, such as a whole skipped day,
        // gives none.
        for (int minute = 1; minute <= 179; ++minute) {
            if (auto s = unique_instant(zone, midnight + minutes(minute)))
                return to_ms(*s);
        }
        if (auto s = unique_instant(zone, midnight + seconds(10'800)))
            return to_ms(*s);
    } catch (const std::exception &) {
    }
    return std::nullopt;
}

std::optional<std::int64_t> midnight_in(date::year_month_day day) {
    return midnight_in(day, local_zone());
}

std::optional<date::year_month_day> parse_day(std::string_view text) {
    // Year: optional sign and digits; month and day: one or two digits each.
    std::size_t i = 0;
    // Reads at most `max` digits and fails only when there are none. Surplus digits are caught by
    // the next check: in "2024-001-05" the month takes "00" and the following "0" is not a dash.
    auto digits = [&](std::size_t max, long long &out) {
        std::size_t start = i;
        out = 0;
        while (i < text.size() && i - start < max && text[i] >= '0' && text[i] <= '9')
            out = out * 10 + (text[i++] - '0');
        return i > start;
    };
    bool neg = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-'))
        neg = text[i++] == '-';
    long long y = 0, m = 0, d = 0;
    if (!digits(6, y))
        return std::nullopt;
    if (i >= text.size() || text[i++] != '-')
        return std::nullopt;
    if (!digits(2, m))
        return std::nullopt;
    if (i >= text.size() || text[i++] != '-')
        return std::nullopt;
    if (!digits(2, d))
        return std::nullopt;
    if (i != text.size())
        return std::nullopt;
    if (neg)
        y = -y;
    // Six digits cannot overflow `y`; this range is what date::year can hold.
    if (y < -32767 || y > 32767)
        return std::nullopt;
    date::year_month_day ymd{date::year{static_cast<int>(y)}, date::month{static_cast<unsigned>(m)},
                             date::day{static_cast<unsigned>(d)}};
    // Refuses days the calendar lacks, such as 2023-02-29.
    if (!ymd.ok())
        return std::nullopt;
    return ymd;
}

std::optional<std::pair<std::int64_t, std::int64_t>> bounds(std::string_view day,
                                                            const date::time_zone *zone) {
    auto ymd = parse_day(day);
    if (!ymd)
        return std::nullopt;
    // Going through sys_days carries over month and year ends: 2024-02-29 becomes 2024-03-01.
    auto next = date::year_month_day{date::sys_days(*ymd) + date::days{1}};
    auto start = midnight_in(*ymd, zone);
    auto end = midnight_in(next, zone);
    if (!start || !end)
        return std::nullopt;
    return std::pair{*start, *end};
}

std::optional<std::pair<std::int64_t, std::int64_t>> bounds(std::string_view day) {
    return bounds(day, local_zone());
}

} // namespace lumora::db::day_range
