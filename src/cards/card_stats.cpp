#include "cards/card_stats.hpp"

#include <algorithm>
#include <functional>
#include <map>
#include <string_view>
#include <unordered_set>
#include <vector>

#include <fmt/format.h>

#include "base/saturating.hpp"
#include "cards/due_conditions.hpp"
#include "db/strict_row.hpp"

namespace lumora::db {
namespace {

constexpr std::int64_t kMsPerDay = 86'400'000;
constexpr std::int64_t kHeatmapMs = 84 * kMsPerDay;
constexpr std::int64_t kRecentCards = 20;

// The local calendar day of a millisecond stamp column.
std::string local_day(std::string_view column) {
    return fmt::format("date(datetime({}/1000,'unixepoch','localtime'))", column);
}

// Rows per local day of a stamp column, ascending. The rows are first counted per quarter hour
// of UTC, and only those buckets are given their local day: every time zone's offset is a whole
// number of quarter hours, so all of a bucket falls on one local day, and a year of logs costs a
// few thousand date computations instead of one per row.
std::string per_local_day(std::string_view from, std::string_view column, std::string_view where) {
    return fmt::format(
        "SELECT {0} AS d, SUM(n) FROM (SELECT {1} - (({1} % 900000) + 900000) % 900000 AS b, "
        "COUNT(*) AS n FROM {2} WHERE {3} GROUP BY b) GROUP BY d ORDER BY d",
        local_day("b"), column, from, where);
}

// The lower edge in days of the bucket a stability falls in.
constexpr const char *kStabilityBucket =
    "CASE WHEN stability < 1 THEN 0 WHEN stability < 3 THEN 1 WHEN stability < 7 THEN 3 "
    "WHEN stability < 14 THEN 7 WHEN stability < 21 THEN 14 WHEN stability < 30 THEN 21 "
    "WHEN stability < 60 THEN 30 WHEN stability < 90 THEN 60 WHEN stability < 180 THEN 90 "
    "ELSE 180 END";

struct Instants {
    std::int64_t now = 0;
    std::int64_t range_start = 0;
    std::int64_t heatmap_start = 0;
};

Instants instants(std::int64_t range_days) {
    Instants t;
    t.now = chrono_now_ms();
    t.range_start = range_days >= 1 ? saturating::sub(t.now, range_days > INT64_MAX / kMsPerDay
                                                                 ? INT64_MAX
                                                                 : range_days * kMsPerDay)
                                    : 0;
    t.heatmap_start = t.now - kHeatmapMs;
    return t;
}

template <typename... Args>
std::vector<models::DayStat> day_series(Connection &conn, const std::string &sql, Args &&...args) {
    auto st = conn.prepare(sql);
    st.bind_all(std::forward<Args>(args)...);
    std::vector<models::DayStat> out;
    while (st.step())
        out.push_back({strict::text_at(st, 0), strict::int_at(st, 1)});
    return out;
}

template <typename... Args>
std::vector<models::HistBin> histogram(Connection &conn, const std::string &sql, Args &&...args) {
    auto st = conn.prepare(sql);
    st.bind_all(std::forward<Args>(args)...);
    std::vector<models::HistBin> out;
    while (st.step())
        out.push_back({static_cast<double>(strict::int_at(st, 0)), strict::int_at(st, 1)});
    return out;
}

// Today's local day covers at most 25 hours around now; the window lets the index on created_at
// narrow the rows before the day of each is computed.
constexpr std::int64_t kTodayWindowMs = 2 * kMsPerDay;

template <typename Record>
void read_state_counts(Connection &conn, const std::string &sql, Record &r,
                       std::optional<std::int64_t> *suspended, auto &&...args) {
    auto st = conn.prepare(sql);
    st.bind_all(args...);
    if (!st.step())
        return;
    r.total = strict::int_at(st, 0);
    r.new_count = strict::int_at(st, 1);
    r.learning_count = strict::int_at(st, 2);
    r.relearning_count = strict::int_at(st, 3);
    r.young_count = strict::int_at(st, 4);
    r.mature_count = strict::int_at(st, 5);
    if (suspended)
        *suspended = strict::int_at(st, 6);
}

constexpr const char *kStateCountColumns =
    "COUNT(*), COALESCE(SUM(learning_state = 'New'), 0), "
    "COALESCE(SUM(learning_state = 'Learning'), 0), "
    "COALESCE(SUM(learning_state = 'Relearning'), 0), "
    "COALESCE(SUM(learning_state = 'Review' AND interval_days < 21), 0), "
    "COALESCE(SUM(learning_state = 'Review' AND interval_days >= 21), 0)";

// Runs a count that must not fail the statistics.
template <typename F> std::int64_t or_zero(F &&f) {
    try {
        return f();
    } catch (const std::exception &) {
        return 0;
    }
}

} // namespace

models::VocaStatData vocab_stat_data(const Database &db, std::int64_t range_days) {
    const auto t = instants(range_days);
    auto conn = db.locked_conn();
    models::VocaStatData r;

    read_state_counts(*conn, fmt::format("SELECT {} FROM vocab_cards", kStateCountColumns), r,
                      nullptr);
    r.due_now = conn->query_int(
        fmt::format("SELECT COUNT(*) FROM vocab_cards vc WHERE {}", vocabulary::kVocabDueCondition),
        t.now);
    r.today_reviewed = or_zero([&] {
        return conn->query_int(
            fmt::format("SELECT COUNT(DISTINCT card_id) FROM review_logs WHERE created_at >= ?1 "
                        "AND created_at < ?2 AND {} = date('now','localtime')",
                        local_day("created_at")),
            saturating::sub(t.now, kTodayWindowMs), saturating::add(t.now, kTodayWindowMs));
    });

    const std::string reviews = per_local_day("review_logs", "created_at", "created_at >= ?1");
    r.daily_reviews = day_series(*conn, reviews, t.range_start);
    r.daily_added = day_series(*conn,
                               fmt::format("SELECT {0} AS d, COUNT(*) FROM vocab_cards WHERE "
                                           "created_at >= ?1 GROUP BY d ORDER BY d",
                                           local_day("created_at")),
                               t.range_start);
    r.heatmap = day_series(*conn, reviews, t.heatmap_start);

    r.interval_histogram = histogram(
        *conn, "SELECT interval_days, COUNT(*) FROM vocab_cards WHERE learning_state = 'Review' "
               "AND interval_days > 0 GROUP BY interval_days ORDER BY interval_days");
    r.difficulty_histogram =
        histogram(*conn, "SELECT CAST(ROUND(difficulty * 10) AS INTEGER) AS b, COUNT(*) FROM "
                         "vocab_cards WHERE difficulty IS NOT NULL GROUP BY b ORDER BY b");
    r.stability_histogram =
        histogram(*conn, fmt::format("SELECT {} AS b, COUNT(*) FROM vocab_cards WHERE stability "
                                     "IS NOT NULL GROUP BY b ORDER BY b",
                                     kStabilityBucket));

    auto st = conn->prepare(
        "SELECT vc.card_id, vc.target_word, COALESCE(NULLIF(v.title, ''), vc.source_title, ''), "
        "COALESCE(vc.learning_state, 'New'), vc.interval_days, vc.difficulty, vc.stability, "
        "vc.due_at_ms, vc.created_at FROM vocab_cards vc LEFT JOIN videos v ON v.id = vc.media_id "
        "ORDER BY vc.created_at DESC, vc.card_id LIMIT ?1");
    st.bind_all(kRecentCards);
    while (st.step()) {
        models::StatRecentCard c;
        c.card_id = strict::text_at(st, 0);
        c.target_word = strict::text_at(st, 1);
        c.media_title = strict::text_at(st, 2);
        c.learning_state = strict::text_at(st, 3);
        c.interval_days = strict::int_at(st, 4);
        c.difficulty = strict::optional_real_at(st, 5);
        c.stability = strict::optional_real_at(st, 6);
        c.due_at_ms = strict::optional_int_at(st, 7);
        c.created_at = strict::int_at(st, 8);
        r.recent_cards.push_back(std::move(c));
    }
    return r;
}

namespace {

// The ids of a kind's sentence cards, looked up by the log entries' views of their texts.
struct IdHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};
using IdSet = std::unordered_set<std::string, IdHash, std::equal_to<>>;

// A recent-card candidate: newer first, then the smaller id, as the list is ordered.
struct Candidate {
    std::int64_t created_at = 0;
    std::string card_id;
};
bool comes_before(const Candidate &a, const Candidate &b) {
    return a.created_at != b.created_at ? a.created_at > b.created_at : a.card_id < b.card_id;
}

std::vector<models::HistBin> bins_of(const std::map<std::int64_t, std::int64_t> &counts) {
    std::vector<models::HistBin> out;
    out.reserve(counts.size());
    for (const auto &[x, n] : counts)
        out.push_back({static_cast<double>(x), n});
    return out;
}

std::vector<models::DayStat> days_of(const std::map<std::string, std::int64_t> &counts) {
    std::vector<models::DayStat> out;
    out.reserve(counts.size());
    for (const auto &[day, n] : counts)
        out.push_back({day, n});
    return out;
}

} // namespace

models::SentenceStatData sentence_stat_data(const Database &db, std::int64_t range_days,
                                            const std::optional<std::string> &kind) {
    const auto t = instants(range_days);
    auto conn = db.locked_conn();
    models::SentenceStatData r;

    // One pass over the cards of the kind, every status: the ready ones make the card figures,
    // and the ids of all of them say which log entries count. Separate aggregates scan the table
    // once each and sort for every GROUP BY (one GROUP BY over all the keys sorts every row), and
    // both cost more than counting the rows here. What is counted is still SQLite's own
    // expressions (the due rule, the bins, the local day), so every figure is as it always was.
    IdSet ids;
    std::map<std::int64_t, std::int64_t> intervals, difficulties, stabilities;
    std::map<std::string, std::int64_t> added;
    std::vector<Candidate> newest; // a heap whose top is the candidate that goes next
    {
        auto st = conn->prepare(fmt::format(
            "SELECT sc.card_id, sc.status = 'ready', CASE sc.learning_state WHEN 'New' THEN 1 "
            "WHEN 'Learning' THEN 2 WHEN 'Relearning' THEN 3 WHEN 'Review' THEN CASE WHEN "
            "sc.interval_days < 21 THEN 4 WHEN sc.interval_days >= 21 THEN 5 END END, CASE WHEN "
            "{} THEN 1 ELSE 0 END, sc.suspended_at IS NOT NULL, CASE WHEN sc.learning_state = "
            "'Review' AND sc.interval_days > 0 THEN sc.interval_days END, CAST(ROUND(difficulty * "
            "10) AS INTEGER), CASE WHEN stability IS NOT NULL THEN {} END, CASE WHEN "
            "sc.created_at >= ?3 THEN {} END, sc.created_at FROM sentence_cards sc WHERE (?2 IS "
            "NULL OR sc.card_kind = ?2)",
            vocabulary::kSentenceDueCondition, kStabilityBucket, local_day("sc.created_at")));
        st.bind_all(t.now, kind, t.range_start);
        while (st.step()) {
            const auto id = st.text_view(0);
            ids.emplace(id);
            if (st.get_int(1) != 1)
                continue;
            ++r.total;
            switch (st.is_null(2) ? 0 : st.get_int(2)) {
            case 1:
                ++r.new_count;
                break;
            case 2:
                ++r.learning_count;
                break;
            case 3:
                ++r.relearning_count;
                break;
            case 4:
                ++r.young_count;
                break;
            case 5:
                ++r.mature_count;
                break;
            default:
                break;
            }
            r.due_now += st.get_int(3);
            r.suspended_count += st.get_int(4);
            if (!st.is_null(5))
                ++intervals[strict::int_at(st, 5)];
            if (!st.is_null(6))
                ++difficulties[strict::int_at(st, 6)];
            if (!st.is_null(7))
                ++stabilities[strict::int_at(st, 7)];
            const std::int64_t created_at = strict::int_at(st, 9);
            if (created_at >= t.range_start)
                ++added[strict::text_at(st, 8)];
            if (newest.size() == static_cast<std::size_t>(kRecentCards)) {
                const auto &last = newest.front();
                if (created_at != last.created_at ? created_at < last.created_at
                                                  : id >= std::string_view(last.card_id))
                    continue;
            }
            newest.push_back({created_at, std::string(id)});
            std::push_heap(newest.begin(), newest.end(), comes_before);
            if (newest.size() > static_cast<std::size_t>(kRecentCards)) {
                std::pop_heap(newest.begin(), newest.end(), comes_before);
                newest.pop_back();
            }
        }
    }
    r.interval_histogram = bins_of(intervals);
    r.difficulty_histogram = bins_of(difficulties);
    r.stability_histogram = bins_of(stabilities);
    r.daily_added = days_of(added);

    r.today_reviewed = or_zero([&] {
        return conn->query_int(
            fmt::format("SELECT COUNT(DISTINCT l.card_id) FROM sentence_review_logs l CROSS JOIN "
                        "sentence_cards sc ON sc.card_id = l.card_id WHERE (?1 IS NULL OR "
                        "sc.card_kind = ?1) AND l.created_at >= ?2 AND l.created_at < ?3 AND {} = "
                        "date('now','localtime')",
                        local_day("l.created_at")),
            kind, saturating::sub(t.now, kTodayWindowMs), saturating::add(t.now, kTodayWindowMs));
    });

    // One pass over the log entries from the earlier of the range and the heat-map starts: each
    // counts per quarter hour of UTC (see per_local_day) for the series it falls in, and by its
    // rating when in the range. Entries of cards not in the kind's ids (deleted ones) are left out.
    struct Bucket {
        std::int64_t in_range = 0;
        std::int64_t in_heatmap = 0;
    };
    std::map<std::int64_t, Bucket> buckets;
    {
        auto st = conn->prepare(
            "SELECT l.card_id, l.rating, l.created_at >= ?2, l.created_at >= ?3, l.created_at - "
            "((l.created_at % 900000) + 900000) % 900000 FROM sentence_review_logs l WHERE "
            "l.created_at >= ?1");
        st.bind_all(std::min(t.range_start, t.heatmap_start), t.range_start, t.heatmap_start);
        auto last = buckets.end();
        while (st.step()) {
            if (!ids.contains(st.text_view(0)))
                continue;
            const bool in_range = st.get_int(2) == 1;
            if (in_range) {
                const auto rating = st.text_view(1);
                if (rating == "Again")
                    ++r.rating_counts.again;
                else if (rating == "Hard")
                    ++r.rating_counts.hard;
                else if (rating == "Good")
                    ++r.rating_counts.good;
                else if (rating == "Easy")
                    ++r.rating_counts.easy;
            }
            const std::int64_t b = st.get_int(4);
            if (last == buckets.end() || last->first != b)
                last = buckets.try_emplace(b).first;
            last->second.in_range += in_range ? 1 : 0;
            last->second.in_heatmap += st.get_int(3);
        }
    }
    {
        std::map<std::string, std::int64_t> reviews, heat;
        auto st = conn->prepare("SELECT " + local_day("?1"));
        for (const auto &[b, n] : buckets) {
            st.reset();
            st.bind_all(b);
            if (!st.step())
                throw no_rows_error();
            const auto day = strict::text_at(st, 0);
            if (n.in_range > 0)
                reviews[day] += n.in_range;
            if (n.in_heatmap > 0)
                heat[day] += n.in_heatmap;
        }
        r.daily_reviews = days_of(reviews);
        r.heatmap = days_of(heat);
    }

    if (newest.empty())
        return r;
    std::string marks;
    for (std::size_t i = 0; i < newest.size(); ++i)
        marks += i == 0 ? "?1" : fmt::format(", ?{}", i + 1);
    auto st = conn->prepare(fmt::format(
        "SELECT sc.card_id, sc.text, sc.card_kind, COALESCE(v.title, ''), sc.learning_state, "
        "sc.interval_days, sc.difficulty, sc.stability, sc.due_at_ms, sc.created_at, sc.video_id, "
        "sc.start_ms FROM sentence_cards sc LEFT JOIN videos v ON v.id = sc.video_id WHERE "
        "sc.card_id IN ({}) ORDER BY sc.created_at DESC, sc.card_id",
        marks));
    for (std::size_t i = 0; i < newest.size(); ++i)
        st.bind(static_cast<int>(i + 1), newest[i].card_id);
    while (st.step()) {
        models::SentenceStatCard c;
        c.card_id = strict::text_at(st, 0);
        c.text = strict::text_at(st, 1);
        c.card_kind = strict::text_at(st, 2);
        c.media_title = strict::text_at(st, 3);
        c.learning_state = strict::text_at(st, 4);
        c.interval_days = strict::int_at(st, 5);
        c.difficulty = strict::optional_real_at(st, 6);
        c.stability = strict::optional_real_at(st, 7);
        c.due_at_ms = strict::optional_int_at(st, 8);
        c.created_at = strict::int_at(st, 9);
        c.video_id = strict::optional_int_at(st, 10);
        c.start_ms = strict::int_at(st, 11);
        r.recent_cards.push_back(std::move(c));
    }
    return r;
}

} // namespace lumora::db
