/*
 * Keeps the reward ledger in the table reward_events: it draws random rewards, picks the day's
 * challenges, measures their progress and awards what is due. reconcile_with drives most of this
 * in two phases, a check that only reads and an award that decides everything again inside a write
 * transaction. Its outcome goes on to rewards_block_at, which adds the freeze balance, the best
 * score and the latest ledger rows. roll_lucky_in_tx is a separate way into the ledger, for a
 * caller that already has a transaction open. Time and chance come from now_ms and uniform01,
 * which a live ScopedSources can replace for the whole process.
 */
#include "progress/rewards.hpp"

#include <atomic>
#include <charconv>
#include <cmath>
#include <random>

#include <date/date.h>
#include <date/tz.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/error.hpp"
#include "base/fnv1a.hpp"
#include "db/day_range.hpp"
#include "db/record_json.hpp"
#include "db/strict_row.hpp"
#include "progress/progress_common.hpp"
#include "progress/streak.hpp"

namespace lumora::db::rewards {

std::string malformed_local_day(std::string_view day) {
    return fmt::format("malformed local day {}", day);
}

std::string meta_json() { return "{}"; }

// The bounds are cumulative and must ascend, and tiers must not be empty. With bounds of 0.5 and
// 0.9, a draw of 0.5 is not below the first and takes the second tier; a draw beyond the last
// bound gets the last value.
std::int64_t drawn_value(std::span<const DrawTier> tiers, double draw) {
    for (const auto &tier : tiers)
        if (draw < tier.below)
            return tier.value;
    return tiers.back().value;
}

// Builds an object with a single member, such as {"mult":3}. Key and text go through the JSON
// library for quoting and escaping.
std::string meta_json(std::string_view key, const MetaValue &value) {
    std::string out = "{";
    out += nlohmann::json(std::string(key)).dump();
    out += ':';
    if (const auto *i = std::get_if<std::int64_t>(&value)) {
        out += std::to_string(*i);
    } else if (const auto *d = std::get_if<double>(&value)) {
        // JSON has no form for NaN or infinity.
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
// One pointer for all threads; null means the real clock and generator. The release stores pair
// with the acquire loads, so a thread that sees the pointer also sees the finished Sources behind
// it.
std::atomic<const Sources *> g_sources{nullptr};
} // namespace

// Publishes the address of its own member, so the object must outlive every call that may use it.
// Scopes must not be nested: the destructor stores null and does not bring an outer scope back.
ScopedSources::ScopedSources(Sources sources) : sources_(std::move(sources)) {
    g_sources.store(&sources_, std::memory_order_release);
}

ScopedSources::~ScopedSources() { g_sources.store(nullptr, std::memory_order_release); }

std::int64_t now_ms() {
    const Sources *s = g_sources.load(std::memory_order_acquire);
    // Each function in Sources may be left empty, and then the real source is used for that one
    // alone.
    if (s && s->now_ms)
        return s->now_ms();
    return chrono_now_ms();
}

// Keeps the top 53 bits, as many as a double holds exactly, and scales them by 2^-53. The result
// is at least 0 and always below 1; with only the highest bit set it is 2^52 / 2^53 = 0.5.
double unit_interval(std::uint64_t bits) { return static_cast<double>(bits >> 11) * 0x1.0p-53; }

double uniform01() {
    const Sources *s = g_sources.load(std::memory_order_acquire);
    if (s && s->uniform01)
        return s->uniform01();
    // Each thread seeds a generator of its own on first use, so draws need no lock.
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

// Rounds down for negative values too, so an instant before 1970 counts towards its own day and
// not the one after.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
    std::int64_t q = a / b;
    return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

// Years beyond four digits carry a sign, as the day parsers read them back.
std::string format_day(date::year_month_day ymd) {
    int y = static_cast<int>(ymd.year());
    unsigned m = static_cast<unsigned>(ymd.month());
    unsigned d = static_cast<unsigned>(ymd.day());
    // Year -44 is written as -0044 and year 10000 as +10000.
    if (y < 0)
        return fmt::format("-{:04}-{:02}-{:02}", -y, m, d);
    if (y > 9999)
        return fmt::format("+{}-{:02}-{:02}", y, m, d);
    return fmt::format("{:04}-{:02}-{:02}", y, m, d);
}

std::optional<std::string> local_day_in_range(std::int64_t ms) {
    // The range is tested before any calendar arithmetic, which would not hold for years outside
    // the calendar.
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
    // The offset is added before the cut to whole days. At five hours behind UTC, 02:00 UTC on 10
    // March is 21:00 on 9 March, and the day is the 9th.
    return format_day(date::year_month_day{floor<date::days>(instant + offset)});
}

} // namespace

// Always gives some day: an instant out of range falls back to today, and if the clock itself is
// out of range, to 1970-01-01.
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
    // The narrowing to int loses nothing, because the range was tested just above.
    return format_day(date::year_month_day{date::sys_days{date::days{static_cast<int>(days)}}});
}

// ---- ledger primitives -------------------------------------------------------------------

bool award_exists(Connection &conn, std::string_view day, std::string_view kind,
                  std::string_view ref) {
    return conn.query_int("SELECT COUNT(*) FROM reward_events WHERE day = ?1 AND kind = ?2 AND "
                          "ref = ?3",
                          day, kind, ref) > 0;
}

// Gives true only when a row went in. A row that breaks a uniqueness constraint is skipped without
// an error and gives false, so a repeated award is not reported as a failure.
bool insert_reward(Connection &conn, std::int64_t ts, std::string_view day, std::string_view kind,
                   std::string_view ref, std::int64_t xp_delta, std::string_view meta) {
    return conn.execute("INSERT OR IGNORE INTO reward_events (ts, day, kind, ref, xp_delta, meta) "
                        "VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
                        ts, day, kind, ref, xp_delta, meta) > 0;
}

void roll_lucky_in_tx(Connection &conn, std::string_view activity, std::int64_t id,
                      std::int64_t base_xp) {
    // The count against the daily cap and the insert below must belong to one transaction, or two
    // rolls could both see room for the last reward.
    if (!conn.in_transaction())
        throw Error("lucky roll outside a transaction");
    // Both numbers are drawn before any test, so each roll uses up two draws whatever its outcome.
    const double u1 = uniform01();
    const double u2 = uniform01();
    // The clock is read once, so the row's instant and its day cannot fall on different sides of
    // midnight.
    const std::int64_t now = now_ms();
    const std::string day = local_day_of(now);
    const std::int64_t given = conn.query_int(
        "SELECT COUNT(*) FROM reward_events WHERE day = ?1 AND kind = ?2", day, kKindLucky);
    if (u1 >= kLuckyChance || given >= kLuckyDailyCap)
        return;
    // Only the extra XP is recorded, since the activity itself already brings the base: a base of
    // 10 with a multiplier of 3 adds 20.
    const std::int64_t mult = drawn_value(kLuckyMultipliers, u2);
    insert_reward(conn, now, day, kKindLucky, fmt::format("{}:{}", activity, id),
                  base_xp * (mult - 1), meta_json("mult", mult));
}

// Counts activity alone. Rewards live in reward_events, which is not read here, so a bonus can
// neither complete the XP challenge nor set a daily record. Watch time is cut to whole minutes per
// day, after the day's chunks are summed.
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
        if (d == day)
            out.today_xp = xp;
        else if (d < day && xp > out.best_before)
            out.best_before = xp;
    }
    return out;
}

// The balance is not stored but worked out from the ledger: three grants and one use leave 2. Each
// grant or use must therefore be a row of its own.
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
        // A day that does not parse is left out, and the set merges repeated days.
        if (auto ymd = day_range::parse_day(st.get_text(0)))
            out.insert(date::sys_days(*ymd).time_since_epoch().count());
    }
    return out;
}

// ---- daily challenges ----------------------------------------------------------------------

std::array<std::size_t, 3> challenge_indices_for_day(std::string_view day) {
    // The first three entries of a shuffled list of indices, so the three challenges always
    // differ. The result depends on the day's text alone, which lets the check and the award phase
    // of reconcile_with agree without storing the choice. Each index from 0 to 6 must exist in
    // CHALLENGE_TEMPLATES.
    std::array<std::size_t, 7> v = {0, 1, 2, 3, 4, 5, 6};
    // The shifts below would keep a state of zero at zero for ever; setting the lowest bit rules
    // that out.
    std::uint64_t x = fnv1a::hash64(day) | 1;
    // A Fisher–Yates shuffle from the back: at i = 6 the partner is one of 0 to 6, at i = 1 one of
    // 0 and 1. Changing the shifts or the order of the steps would give days other challenges,
    // including a day already under way.
    for (std::size_t i = 6; i >= 1; --i) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        std::swap(v[i], v[x % (i + 1)]);
    }
    return {v[0], v[1], v[2]};
}

namespace {

std::optional<double> optional_real_query(Connection &conn, std::string_view sql, std::int64_t a,
                                          std::optional<std::int64_t> b) {
    auto st = conn.prepare(sql);
    st.bind(1, a);
    // The second parameter is bound only for queries that have a ?2.
    if (b)
        st.bind(2, *b);
    if (!st.step())
        return std::nullopt;
    return strict::optional_real_at(st, 0);
}

// The interval includes start and excludes end, so an event at midnight belongs to one day only.
// table and extra become part of the SQL text and must be fixed strings from the code; only the
// two instants are bound.
std::int64_t count_created_in(Connection &conn, std::string_view table, std::int64_t start,
                              std::int64_t end, std::string_view extra = {}) {
    return conn.query_int(fmt::format("SELECT COUNT(*) FROM {} WHERE created_at >= ?1 AND "
                                      "created_at < ?2{}",
                                      table, extra),
                          start, end);
}

} // namespace

// The composite score counts where there is one, otherwise the pronunciation score. With no scored
// attempt MAX gives NULL, and the result is empty.
std::optional<double> shadow_best_in(Connection &conn, std::int64_t start, std::int64_t end) {
    return optional_real_query(conn,
                               "SELECT MAX(COALESCE(composite_score, pron_score)) FROM "
                               "pronunciation_attempts WHERE created_at >= ?1 AND created_at < ?2",
                               start, end);
}

std::optional<double> shadow_best_before(Connection &conn, std::int64_t start) {
    return optional_real_query(conn,
                               "SELECT MAX(COALESCE(composite_score, pron_score)) FROM "
                               "pronunciation_attempts WHERE created_at < ?1",
                               start, std::nullopt);
}

// A record needs an earlier score to beat: the first day of practice sets none, and an equal score
// is not enough.
bool shadow_pr_due(Connection &conn, std::int64_t start, std::int64_t end) {
    const auto best = shadow_best_in(conn, start, end);
    const auto prior = shadow_best_before(conn, start);
    return best && prior && *best > *prior;
}

// Gives the raw figure, which may go past the target; day_challenges caps it for display. Most
// challenges count by the instants from start to end, while new_video and earn_xp go by the stored
// day.
std::int64_t challenge_progress(Connection &conn, std::string_view id, std::string_view day,
                                std::int64_t start, std::int64_t end,
                                std::optional<std::int64_t> today_xp) {
    if (id == "shadow_lines")
        return count_created_in(conn, "pronunciation_attempts", start, end);
    // An attempt with neither score compares as NULL in SQL and is not counted.
    if (id == "pron_score")
        return count_created_in(conn, "pronunciation_attempts", start, end,
                                fmt::format(" AND COALESCE(composite_score, pron_score) >= {}",
                                            kPronScoreChallengeMin));
    if (id == "review_cards")
        return count_created_in(conn, "review_logs", start, end) +
               count_created_in(conn, "sentence_review_logs", start, end);
    if (id == "dictation")
        return count_created_in(conn, "dictation_attempts", start, end);
    if (id == "new_video") {
        // Videos first practised on the day: by the rows' stored local day, the day every other
        // figure of the learner's progress is filed under.
        return conn.query_int(
            "SELECT COUNT(DISTINCT video_id) FROM ("
            "SELECT video_id FROM pronunciation_attempts WHERE day = ?1 UNION ALL "
            "SELECT video_id FROM dictation_attempts WHERE day = ?1) AS t "
            "WHERE NOT EXISTS (SELECT 1 FROM pronunciation_attempts p "
            "WHERE p.video_id = t.video_id AND p.day < ?1) "
            "AND NOT EXISTS (SELECT 1 FROM dictation_attempts d "
            "WHERE d.video_id = t.video_id AND d.day < ?1)",
            day);
    }
    // The caller may pass the figure if it already has it; the award phase passes none, so the XP
    // is read again under the write lock.
    if (id == "earn_xp")
        return today_xp ? *today_xp : daily_activity_xp(conn, day).today_xp;
    if (id == "watch_minutes")
        return streak::watched_ms_in(conn, start, end) / 60'000;
    // An id in CHALLENGE_TEMPLATES without a branch above ends here, so a new template needs its
    // own branch.
    throw Error(fmt::format("unknown challenge {}", id));
}

void to_json(nlohmann::ordered_json &j, const ChallengeStatus &v) {
    j = nlohmann::ordered_json::object();
    j["id"] = v.id;
    j["progress"] = v.progress;
    j["target"] = v.target;
    j["baseXp"] = v.base_xp;
    j["completed"] = v.completed;
    j["awarded"] = v.awarded;
}

// The field ref goes out under the key refKey.
void to_json(nlohmann::ordered_json &j, const RewardEventRow &v) {
    j = nlohmann::ordered_json::object();
    j["id"] = v.id;
    j["day"] = v.day;
    j["kind"] = v.kind;
    j["refKey"] = v.ref;
    j["xpDelta"] = v.xp_delta;
    j["meta"] = v.meta;
}

void to_json(nlohmann::ordered_json &j, const RewardsBlock &v) {
    j = nlohmann::ordered_json::object();
    j["challenges"] = v.challenges;
    j["freezeBalance"] = v.freeze_balance;
    j["bestShadowScore"] =
        v.best_shadow_score ? models::real(*v.best_shadow_score) : nlohmann::ordered_json(nullptr);
    j["bestDailyXp"] = v.best_daily_xp;
    j["recent"] = v.recent;
}

} // namespace lumora::db::rewards

namespace lumora::db {

// Sums the whole ledger and the part from since on in one pass. The CASE gives NULL for older
// rows, which SUM skips, and COALESCE turns a sum over nothing into 0.
RewardXpSums reward_xp_sums(const Database &db, std::int64_t since) {
    auto conn = db.locked_conn();
    auto st = conn->prepare("SELECT COALESCE(SUM(xp_delta), 0), "
                            "COALESCE(SUM(CASE WHEN ts >= ?1 THEN xp_delta END), 0) "
                            "FROM reward_events");
    st.bind_all(since);
    st.step();
    return {st.get_int(0), st.get_int(1)};
}

namespace {

using rewards::CHALLENGE_TEMPLATES;

// The day's three templates with their progress as of now.
std::vector<rewards::ChallengeStatus> day_challenges(Connection &conn, std::string_view day,
                                                     std::pair<std::int64_t, std::int64_t> span,
                                                     std::optional<std::int64_t> today_xp) {
    std::vector<rewards::ChallengeStatus> out;
    for (std::size_t index : rewards::challenge_indices_for_day(day)) {
        const auto &t = CHALLENGE_TEMPLATES[index];
        const std::int64_t progress =
            rewards::challenge_progress(conn, t.id, day, span.first, span.second, today_xp);
        // Progress is capped but completed is judged on the raw figure: 8 of a target of 5 shows
        // as 5 and completed. Awarded comes from the ledger and can still be false for a completed
        // challenge.
        out.push_back({std::string(t.id), std::min(progress, t.target), t.target, t.base_xp,
                       progress >= t.target,
                       rewards::award_exists(conn, day, rewards::kKindChallenge, t.id)});
    }
    return out;
}

// Ignores ref, for kinds that are given once a day; award_exists also tells refs apart.
bool day_has(Connection &conn, std::string_view day, std::string_view kind) {
    return conn.query_int("SELECT COUNT(*) FROM reward_events WHERE day = ?1 AND kind = ?2", day,
                          kind) > 0;
}

// A missing or unreadable list counts as empty, so no jackpot falls due.
bool completed_list_has(Connection &conn, std::string_view day) {
    const auto days = progress::completed_days_in(conn);
    return std::find(days.begin(), days.end(), day) != days.end();
}

} // namespace

rewards::ReconcileOutcome reconcile_with(const Database &db, std::string_view day,
                                         std::int64_t at) {
    using namespace rewards;
    const auto span = day_range::bounds(day);
    if (!span)
        throw Error(malformed_local_day(day));

    // Check phase: reads only, so a day whose rewards are all given takes no write lock.
    ReconcileOutcome out;
    bool due = false;
    {
        // The connection is given back at the end of this block, before the award phase asks for
        // it again.
        auto conn = db.locked_conn();
        const auto xp = daily_activity_xp(*conn, day);
        out.today_xp = xp.today_xp;
        out.best_before = xp.best_before;
        out.challenges = day_challenges(*conn, day, *span, xp.today_xp);
        bool all_done = true, challenge_due = false;
        for (const auto &c : out.challenges) {
            // A challenge already awarded stays done even if its figure has since dropped below
            // the target.
            all_done = all_done && (c.completed || c.awarded);
            challenge_due = challenge_due || (c.completed && !c.awarded);
        }
        const bool daily_due = all_done && !day_has(*conn, day, kKindDailyComplete);
        const bool jackpot_due =
            completed_list_has(*conn, day) && !day_has(*conn, day, kKindGoalJackpot);
        const bool shadow_due = !award_exists(*conn, day, kKindPr, kPrBestShadowScore) &&
                                shadow_pr_due(*conn, span->first, span->second);
        // The first day with any activity has nothing to beat and sets no record.
        const bool xp_due = !award_exists(*conn, day, kKindPr, kPrBestDailyXp) &&
                            xp.best_before > 0 && xp.today_xp > xp.best_before;
        due = daily_due || challenge_due || jackpot_due || shadow_due || xp_due;
    }
    if (!due)
        return out;

    // Award phase: everything is decided again under the write lock.
    auto conn = db.locked_conn();
    // Takes the write lock at once, so no other writer can add an award between the tests below
    // and the inserts.
    Transaction tx(*conn, "BEGIN IMMEDIATE");
    // All three are drawn up front: r1 sets the completion bonus, r2 decides on a freeze and r3
    // sets the jackpot. Each reward thus keeps its own draw, whichever others are due.
    const double r1 = uniform01();
    const double r2 = uniform01();
    const double r3 = uniform01();

    bool all_awarded = true;
    for (std::size_t index : challenge_indices_for_day(day)) {
        const auto &t = CHALLENGE_TEMPLATES[index];
        if (challenge_progress(*conn, t.id, day, span->first, span->second, std::nullopt) >=
            t.target)
            insert_reward(*conn, at, day, kKindChallenge, t.id, t.base_xp, meta_json());
        all_awarded = all_awarded && award_exists(*conn, day, kKindChallenge, t.id);
    }
    if (all_awarded && !day_has(*conn, day, kKindDailyComplete)) {
        const std::int64_t bonus = drawn_value(kDailyCompleteBonus, r1);
        std::string_view freeze = kFreezeNone;
        // A lucky draw with the maximum already held gives no freeze, but the completion row still
        // records that it was full.
        if (r2 < kFreezeGrantChance)
            freeze = freeze_balance(*conn) < kMaxFreezesHeld ? kFreezeGranted : kFreezeFull;
        insert_reward(*conn, at, day, kKindDailyComplete, "", bonus,
                      meta_json("freeze", std::string(freeze)));
        // The grant is a row of its own with no XP; it is what freeze_balance counts.
        if (freeze == kFreezeGranted)
            insert_reward(*conn, at, day, kKindFreezeGrant, "", 0, meta_json());
    }
    // No test for an earlier jackpot here: insert_reward is relied on to skip a repeat, as for the
    // challenges and the records.
    if (completed_list_has(*conn, day))
        insert_reward(*conn, at, day, kKindGoalJackpot, "", drawn_value(kGoalJackpot, r3),
                      meta_json());
    const auto best = shadow_best_in(*conn, span->first, span->second);
    const auto prior = shadow_best_before(*conn, span->first);
    if (best && prior && *best > *prior)
        insert_reward(*conn, at, day, kKindPr, kPrBestShadowScore, kPersonalRecordXp,
                      meta_json("value", *best));
    const auto xp = daily_activity_xp(*conn, day);
    if (xp.best_before > 0 && xp.best_before < xp.today_xp)
        insert_reward(*conn, at, day, kKindPr, kPrBestDailyXp, kPersonalRecordXp,
                      meta_json("value", xp.today_xp));
    // Only the awarded flags are refreshed. Progress and the XP figures in the outcome remain
    // those of the check phase.
    for (auto &c : out.challenges)
        c.awarded = award_exists(*conn, day, kKindChallenge, c.id);
    tx.commit();
    return out;
}

// Expects the outcome of reconcile_with for the same day and does not recompute the challenges or
// the XP figures.
rewards::RewardsBlock rewards_block_at(const Database &db,
                                       const rewards::ReconcileOutcome &outcome) {
    rewards::RewardsBlock out;
    out.challenges = outcome.challenges;
    out.best_daily_xp = std::max(outcome.today_xp, outcome.best_before);
    auto conn = db.locked_conn();
    out.freeze_balance = rewards::freeze_balance(*conn);
    {
        auto st = conn->prepare(
            "SELECT MAX(COALESCE(composite_score, pron_score)) FROM pronunciation_attempts");
        // MAX without GROUP BY gives one row even for an empty table; its value is then NULL and
        // the score stays empty.
        if (st.step())
            out.best_shadow_score = strict::optional_real_at(st, 0);
    }
    auto st = conn->prepare("SELECT id, day, kind, ref, xp_delta, meta FROM reward_events "
                            "ORDER BY id DESC LIMIT 20");
    while (st.step())
        out.recent.push_back({strict::int_at(st, 0), strict::text_at(st, 1), strict::text_at(st, 2),
                              strict::text_at(st, 3), strict::int_at(st, 4),
                              strict::text_at(st, 5)});
    // The query has to sort downwards to get the newest twenty; turning them round lists them
    // oldest first.
    std::reverse(out.recent.begin(), out.recent.end());
    return out;
}

} // namespace lumora::db
