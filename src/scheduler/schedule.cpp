/*
 * Works out when a schedule next fires, and converts schedules to and from JSON text. An interval
 * is plain addition. Daily and weekly times share one search that walks local dates, turns each
 * wall-clock time into an instant by the zone's rules and takes the first one later than now; if
 * none fits, the answer is now plus kFallback. When parsing, one table of tags and field names
 * serves both accepted forms, an object and a tagged array.
 */
#include "scheduler/schedule.hpp"

#include <algorithm>
#include <array>

#include <date/tz.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/error.hpp"
#include "base/json_decode.hpp"
#include "base/saturating.hpp"
#include "db/day_range.hpp"
#include "scheduler/json_read.hpp"

namespace lumora::scheduler::schedule {

using namespace std::chrono;

namespace {

// Instants a clock can show, with room for the 15 days of the search: years 1 to 9999.
constexpr std::int64_t kEarliest = -62'135'596'800;
constexpr std::int64_t kLatest = 253'402'300'799 - 16 * 86'400;

sys_seconds plus(sys_seconds now, std::int64_t secs) {
    // Saturates instead of overflowing when now is close to the end of the 64-bit range.
    return sys_seconds{seconds{saturating::add(now.time_since_epoch().count(), secs)}};
}

// The instant a wall-clock time denotes: the later of two when the clocks went back (the smaller
// offset), none when the clocks skipped it.
std::optional<sys_seconds> resolve(const date::time_zone *zone, date::local_seconds t) {
    // Without a zone the wall clock is taken to be UTC.
    if (!zone)
        return sys_seconds{t.time_since_epoch()};
    const auto info = zone->get_info(t);
    switch (info.result) {
    case date::local_info::unique:
        return sys_seconds{t.time_since_epoch() - info.first.offset};
    case date::local_info::ambiguous:
        // With clocks going back from 03:00 to 02:00, offset +2 h to +1 h, 02:30 occurs at 00:30
        // and at 01:30 UTC. The smaller offset gives 01:30.
        return sys_seconds{t.time_since_epoch() - std::min(info.first.offset, info.second.offset)};
    default:
        return std::nullopt;
    }
}

// A skipped time moves to the first whole minute after it that exists once.
std::optional<sys_seconds> candidate(const date::time_zone *zone, date::local_seconds t) {
    if (zone && zone->get_info(t).result == date::local_info::nonexistent) {
        // With clocks jumping from 02:00 to 03:00, a time of 02:30 is tried minute by minute until
        // k = 30 reaches 03:00. A gap longer than kGapMinutes yields none, and search goes on to
        // the next date.
        for (int k = 1; k <= kGapMinutes; ++k) {
            const date::local_seconds moved = t + minutes{k};
            if (zone->get_info(moved).result == date::local_info::unique)
                return resolve(zone, moved);
        }
        return std::nullopt;
    }
    return resolve(zone, t);
}

// The date must be the zone's own: at 23:30 UTC a zone at +2 h is already on the next day, and the
// search counts its days from there.
date::local_days local_date(sys_seconds now, const date::time_zone *zone) {
    if (!zone)
        return date::local_days{floor<days>(now).time_since_epoch()};
    return floor<days>(zone->to_local(now));
}

} // namespace

sys_seconds Schedule::search(sys_seconds now, std::uint32_t hour, std::uint32_t minute,
                             std::optional<std::uint32_t> weekday, const date::time_zone *zone) {
    const auto fallback = plus(now, kFallback.count());
    const std::int64_t n = now.time_since_epoch().count();
    // build passes on the numbers as they were read, so an hour such as 24 is caught here.
    if (hour > 23 || minute > 59 || n < kEarliest || n > kLatest)
        return fallback;
    try {
        const date::local_days today = local_date(now, zone);
        // Today comes first because its time may still lie ahead. The range has to go beyond a
        // week: a weekly time already past today comes round again at i = 7.
        for (int i = 0; i < kSearchDays; ++i) {
            const date::local_days day = today + days{i};
            // c_encoding runs from 0 for Sunday to 6 for Saturday. A stored weekday of 7 or more
            // matches no date, and the search ends in the fallback.
            if (weekday && date::weekday{day}.c_encoding() != *weekday)
                continue;
            const auto at = candidate(zone, day + hours{hour} + minutes{minute});
            // Strictly later: asked at exactly 09:00:00, a daily 09:00 schedule gives tomorrow,
            // not the same instant again.
            if (at && *at > now)
                return *at;
        }
    } catch (const std::exception &) {
        // The zone's rules cannot place the date: fall back as for an unusable time.
    }
    return fallback;
}

sys_seconds Schedule::next_after(sys_seconds now, const date::time_zone *zone) const {
    return std::visit(
        [&](const auto &s) -> sys_seconds {
            using T = std::decay_t<decltype(s)>;
            if constexpr (std::is_same_v<T, Every>) {
                // 64-bit: 4294967295 minutes in seconds does not fit 32 bits.
                const std::int64_t m = std::max(s.minutes, kMinEveryMinutes);
                // Counted from now, not aligned to the clock: 90 minutes asked at 10:07 gives
                // 11:37.
                return plus(now, m * 60);
            } else if constexpr (std::is_same_v<T, Daily>) {
                return search(now, s.hour, s.minute, std::nullopt, zone);
            } else {
                return search(now, s.hour, s.minute, s.weekday, zone);
            }
        },
        v_);
}

std::int64_t Schedule::next_after_local(std::int64_t now_secs) const {
    return next_after(sys_seconds{seconds{now_secs}}, db::day_range::local_zone())
        .time_since_epoch()
        .count();
}

// ---- JSON -----------------------------------------------------------------------------------

namespace {

struct Kind {
    const char *tag;
    std::array<const char *, 3> fields;
    // How many entries of fields are in use. The rest are null pointers, so loops must stop at
    // this count.
    std::size_t count;
};
constexpr std::array<Kind, 3> kKinds{{{"every", {"minutes"}, 1},
                                      {"daily", {"hour", "minute"}, 2},
                                      {"weekly", {"weekday", "hour", "minute"}, 3}}};

const Kind &kind_of(const nlohmann::json &tag) {
    const auto name = commands::Decode<std::string>::from(tag);
    for (const auto &k : kKinds)
        if (name == k.tag)
            return k;
    throw commands::DecodeError("unknown variant `" + name +
                                "`, expected one of `every`, `daily`, `weekly`");
}

Schedule build(const Kind &kind, const std::array<std::uint32_t, 3> &f) {
    // The kind is told by its field count alone, and f follows the order of the names in kKinds. A
    // new kind with one, two or three fields would be mistaken for an existing one.
    if (kind.count == 1)
        return Every{f[0]};
    if (kind.count == 2)
        return Daily{f[0], f[1]};
    return Weekly{f[0], f[1], f[2]};
}

// ["daily", 9, 30] and {"kind":"daily","hour":9,"minute":30} give the same schedule. The array
// must have exactly the right length, whereas extra keys of an object are not looked at here.
Schedule from_value(const nlohmann::json &v) {
    std::array<std::uint32_t, 3> f{};
    if (v.is_array()) {
        if (v.empty())
            throw commands::DecodeError("invalid length 0, expected a tag and its fields");
        const Kind &kind = kind_of(v[0]);
        // The tag takes one place: ["daily", 9] has size 2 where 3 is needed, and the message
        // reports length 1.
        if (v.size() != kind.count + 1)
            throw commands::DecodeError(fmt::format("invalid length {}, expected {} fields after "
                                                    "the tag `{}`",
                                                    v.size() - 1, kind.count, kind.tag));
        for (std::size_t i = 0; i < kind.count; ++i)
            f[i] = commands::Decode<std::uint32_t>::from(v[i + 1]);
        return build(kind, f);
    }
    if (!v.is_object())
        commands::mismatch(v, "a schedule object");
    auto tag = v.find("kind");
    if (tag == v.end())
        throw commands::DecodeError("missing field `kind`");
    const Kind &kind = kind_of(*tag);
    for (std::size_t i = 0; i < kind.count; ++i) {
        auto it = v.find(kind.fields[i]);
        if (it == v.end())
            throw commands::DecodeError(std::string("missing field `") + kind.fields[i] + "`");
        f[i] = commands::Decode<std::uint32_t>::from(*it);
    }
    return build(kind, f);
}

} // namespace

// The keys and tags are written out by hand and must match kKinds, or parse_schedule could not
// read the text back. Doubled braces are fmt's escape for a literal one.
std::string to_json_text(const Schedule &s) {
    return std::visit(
        [](const auto &v) {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, Every>)
                return fmt::format(R"({{"kind":"every","minutes":{}}})", v.minutes);
            else if constexpr (std::is_same_v<T, Daily>)
                return fmt::format(R"({{"kind":"daily","hour":{},"minute":{}}})", v.hour, v.minute);
            else
                return fmt::format(R"({{"kind":"weekly","weekday":{},"hour":{},"minute":{}}})",
                                   v.weekday, v.hour, v.minute);
        },
        s.variant());
}

Schedule parse_schedule(std::string_view text) { return read_strict(text, from_value); }

} // namespace lumora::scheduler::schedule
