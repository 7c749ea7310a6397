/*
 * Writes and reads reward_events, a ledger of XP changes whose rows carry a time, a local day, a
 * kind, a ref and a small JSON text. The freeze balance and the XP sums are worked out from the
 * rows when asked for, with no running counter kept here. Time and random draws go through now_ms
 * and uniform01, which prefer the process-wide sources of a live ScopedSources. roll_lucky_in_tx
 * joins these parts: it draws, turns the clock into a local day, checks that day's count and
 * inserts the award.
 */
#include "db/rewards.hpp"

#include <atomic>
#include <charconv>
#include <cmath>
#include <random>

#include <date/date.h>
#include <date/tz.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/error.hpp"
#include "db/day_range.hpp"

namespace lumora::db::rewards {

std::string malformed_local_day(std::string_view day) {
    return fmt::format("malformed local day {}", day);
}

std::string meta_json() { return "{}"; }

// Builds the object by hand; dump() quotes and escapes the key and any text value. The key "mult"
// with the integer 3 gives {"mult":3}.
std::string meta_json(std::string_view key, const MetaValue &value) {
    std::string out = "{";
    out += nlohmann::json(std::string(key)).dump();
    out += ':';
    if (const auto *i = std::get_if<std::int64_t>(&value)) {
        out += std::to_string(*i);
    } else if (const auto *d = std::get_if<double>(&value)) {
        // to_chars would write inf or nan, which is not valid JSON.
        if (!std::isfinite(*d)) {
            out += "null";
        } else {
            // Shortest text that reads back exactly; a whole number has no fraction.
            char buf[64];
            auto res = std::to_chars(buf, buf + sizeof buf, *d);
            out.append(buf, res.ptr);
        }
    } else {
        out += nlohmann::json(std::get<std::string>(value)).dump();
    }
    out += '}';
    return out;
}

// ---- clock and random source -------------------------------------------------------------

namespace {
std::atomic<const Sources *> g_sources{nullptr};
} // namespace

// Publishes a pointer to this object's own member, so the object must stay in place while other
// code may read the clock or draw. The release store pairs with the acquire loads, so a reader
// that sees the pointer also sees the filled sources.
ScopedSources::ScopedSources(Sources sources) : sources_(std::move(sources)) {
    g_sources.store(&sources_, std::memory_order_release);
}

// Goes back to the built-in clock and generator, not to sources set earlier, so use one such
// object at a time.
ScopedSources::~ScopedSources() { g_sources.store(nullptr, std::memory_order_release); }

std::int64_t now_ms() {
    const Sources *s = g_sources.load(std::memory_order_acquire);
    if (s && s->now_ms)
        return s->now_ms();
    return chrono_now_ms();
}

// Keeps the top 53 bits, as many as a double holds exactly, and scales them into [0, 1). For bits
// = 2^63 the shift gives 2^52 and the result is 0.5; 1.0 is never reached.
double unit_interval(std::uint64_t bits) { return static_cast<double>(bits >> 11) * 0x1.0p-53; }

double uniform01() {
    const Sources *s = g_sources.load(std::memory_order_acquire);
    if (s && s->uniform01)
        return s->uniform01();
    // Each thread seeds its own engine on first use, so draws need no lock.
    thread_local std::mt19937_64 gen = [] {
        std::random_device os;
        std::seed_seq seed{os(), os(), os(), os(), os(), os(), os(), os()};
        return std::mt19937_64(seed);
    }();
    return unit_interval(gen());
}

// ---- days --------------------------------------------------------------------------------

namespace {

// Dates this far from 1970 stay well inside the calendar's years (±32,767), zone offsets
// included.
constexpr std::int64_t kMaxAbsDays = 11'000'000;
constexpr std::int64_t kMsPerDay = 86'400'000;

// Plain division rounds towards zero and would put -1 ms on day 0; this gives day -1, which is
// 1969-12-31.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
    std::int64_t q = a / b;
    return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

// Years beyond four digits carry a sign, as the day parsers read them back.
std::string format_day(date::year_month_day ymd) {
    int y = static_cast<int>(ymd.year());
    unsigned m = static_cast<unsigned>(ymd.month());
    unsigned d = static_cast<unsigned>(ymd.day());
    if (y < 0)
        return fmt::format("-{:04}-{:02}-{:02}", -y, m, d);
    if (y > 9999)
        return fmt::format("+{}-{:02}-{:02}", y, m, d);
    return fmt::format("{:04}-{:02}-{:02}", y, m, d);
}

std::optional<std::string> local_day_in_range(std::int64_t ms) {
    // Checked before any calendar conversion, because a day count beyond the limit may not fit the
    // calendar's year type.
    if (std::abs(floor_div(ms, kMsPerDay)) > kMaxAbsDays)
        return std::nullopt;
    using namespace std::chrono;
    const sys_time<milliseconds> instant{milliseconds{ms}};
    seconds offset{0};
    if (const auto *zone = day_range::local_zone()) {
        try {
            offset = zone->get_info(floor<seconds>(instant)).offset;
        } catch (const std::exception &) {
            // No rule for the instant: UTC.
        }
    }
    // The offset is added before rounding down to days: 23:00 UTC on 1970-01-01 with an offset of
    // two hours becomes 1970-01-02.
    return format_day(date::year_month_day{floor<date::days>(instant + offset)});
}

} // namespace

// An instant outside the range falls back to today, and to a fixed day if the clock is out of
// range as well, so callers get a well-formed day in either case.
std::string local_day_of(std::int64_t ms) {
    if (auto day = local_day_in_range(ms))
        return *day;
    if (auto today = local_day_in_range(now_ms()))
        return *today;
    return "1970-01-01";
}

std::string epoch_days_to_date_str(std::int64_t days) {
    if (days > kMaxAbsDays || days < -kMaxAbsDays)
        return "1970-01-01";
    return format_day(date::year_month_day{date::sys_days{date::days{static_cast<int>(days)}}});
}

// ---- ledger primitives -------------------------------------------------------------------

bool award_exists(Connection &conn, std::string_view day, std::string_view kind,
                  std::string_view ref) {
    return conn.query_int("SELECT COUNT(*) FROM reward_events WHERE day = ?1 AND kind = ?2 AND "
                          "ref = ?3",
                          day, kind, ref) > 0;
}

// OR IGNORE skips a row that would break a uniqueness rule instead of raising an error; the result
// then tells the caller that nothing was added.
bool insert_reward(Connection &conn, std::int64_t ts, std::string_view day, std::string_view kind,
                   std::string_view ref, std::int64_t xp_delta, std::string_view meta) {
    return conn.execute("INSERT OR IGNORE INTO reward_events (ts, day, kind, ref, xp_delta, meta) "
                        "VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
                        ts, day, kind, ref, xp_delta, meta) > 0;
}

void roll_lucky_in_tx(Connection &conn, std::string_view activity, std::int64_t id,
                      std::int64_t base_xp) {
    // The count below and the insert must belong to one transaction, or two rolls could both see
    // room under the daily cap.
    if (!conn.in_transaction())
        throw Error("lucky roll outside a transaction");
    // Both numbers are drawn before any check, so a roll uses two draws whatever its outcome, and
    // a scripted source stays in step.
    const double u1 = uniform01();
    const double u2 = uniform01();
    const std::int64_t now = now_ms();
    const std::string day = local_day_of(now);
    const std::int64_t given = conn.query_int(
        "SELECT COUNT(*) FROM reward_events WHERE day = ?1 AND kind = ?2", day, kKindLucky);
    if (u1 >= kLuckyChance || given >= kLuckyDailyCap)
        return;
    // Of the winning rolls about 70% double, 25% triple and 5% give five times the base.
    const std::int64_t mult = u2 < 0.7 ? 2 : u2 < 0.95 ? 3 : 5;
    // Only the part above the base is booked: a base of 10 with multiplier 3 adds a row of 20 XP.
    insert_reward(conn, now, day, kKindLucky, fmt::format("{}:{}", activity, id),
                  base_xp * (mult - 1), meta_json("mult", mult));
}

// UNION ALL matters: a plain UNION would merge two activities that earned equal XP on the same
// day. Watch time is summed over the day before the whole-minute division, so chunks of 45 and 90
// seconds count as 2 minutes, not 1.
ActivityXp daily_activity_xp(Connection &conn, std::string_view day) {
    // Each table is read whole through its covering day index: bounding it by the day would cost a
    // comparison per row, and later days are simply not looked at below.
    static const std::string sql = fmt::format(
        "SELECT day, SUM(xp) FROM ("
        "SELECT day, COUNT(*) * {0} AS xp FROM pronunciation_attempts GROUP BY day"
        " UNION ALL "
        "SELECT day, COUNT(*) * {1} FROM dictation_attempts GROUP BY day"
        " UNION ALL "
        "SELECT day, COUNT(*) * {2} FROM review_logs GROUP BY day"
        " UNION ALL "
        "SELECT day, COUNT(*) * {3} FROM sentence_review_logs GROUP BY day"
        " UNION ALL "
        "SELECT day, COUNT(DISTINCT subtitle_id) * {4} FROM instant_shadow_attempts "
        "GROUP BY day"
        " UNION ALL "
        "SELECT day, (SUM(active_ms) / 60000) * {5} FROM watch_chunks GROUP BY day"
        ") GROUP BY day",
        kXpPron, kXpDict, kXpReview, kXpSentenceReview, kXpInstantShadowCue, kXpWatchMinute);
    auto st = conn.prepare(sql);
    ActivityXp out;
    while (st.step()) {
        const std::string d = st.get_text(0);
        const std::int64_t xp = st.get_int(1);
        // Days compare as text, which matches date order for four-digit years. A later day passes
        // neither test and is skipped.
        if (d == day)
            out.today_xp = xp;
        else if (d < day && xp > out.best_before)
            out.best_before = xp;
    }
    return out;
}

std::int64_t freeze_balance(Connection &conn) {
    return conn.query_int("SELECT (SELECT COUNT(*) FROM reward_events WHERE kind = ?1) - "
                          "(SELECT COUNT(*) FROM reward_events WHERE kind = ?2)",
                          kKindFreezeGrant, kKindFreezeConsume);
}

std::set<std::int64_t> frozen_epoch_days(Connection &conn) {
    auto st = conn.prepare("SELECT day FROM reward_events WHERE kind = ?1");
    st.bind_all(kKindFreezeConsume);
    std::set<std::int64_t> out;
    while (st.step()) {
        // A day that cannot be parsed is left out, and repeated days merge in the set.
        if (auto ymd = day_range::parse_day(st.get_text(0)))
            out.insert(date::sys_days(*ymd).time_since_epoch().count());
    }
    return out;
}

} // namespace lumora::db::rewards

namespace lumora::db {

// Reads both sums in one pass. A CASE without ELSE yields NULL for rows before since, which SUM
// skips, and COALESCE turns the NULL of an empty sum into 0. A row exactly at since is included.
RewardXpSums reward_xp_sums(const Database &db, std::int64_t since) {
    auto conn = db.locked_conn();
    auto st = conn->prepare("SELECT COALESCE(SUM(xp_delta), 0), "
                            "COALESCE(SUM(CASE WHEN ts >= ?1 THEN xp_delta END), 0) "
                            "FROM reward_events");
    st.bind_all(since);
    // An aggregate without GROUP BY yields one row even for an empty table, so the columns can be
    // read after a single step.
    st.step();
    return {st.get_int(0), st.get_int(1)};
}

} // namespace lumora::db
