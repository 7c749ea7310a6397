/*
 * Turns finished SQL statements into timing figures grouped by the shape of their text, and
 * measures the transactions around them. SQLite calls trace_callback when a statement ends, which
 * hands text and run time to profile_hook; that records the statement, then reads its leading
 * keyword to open, count into or close the calling thread's transaction marker. The statement map
 * and the transaction figures have a mutex each, and the snapshot functions copy the figures out
 * under them. The checkout functions at the end are separate: they use atomics and work whether or
 * not the profiler is on.
 */
#include "db/perf.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <mutex>
#include <unordered_map>
#include <utility>

#include <sqlite3.h>

namespace lumora::db::perf {
namespace {

// Relaxed access is enough because the flag publishes no other data; the figures are guarded by
// their own mutexes.
std::atomic<bool> g_enabled{false};

// An unsigned sum that wraps is smaller than either operand, so r < a detects overflow and the
// total stays at the maximum instead of starting again near zero.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
    std::uint64_t r = a + b;
    return r < a ? std::numeric_limits<std::uint64_t>::max() : r;
}

// Rounds down but never below 1: 2,999 ns gives 2, while 400 ns, zero and negative times give 1,
// which keeps the logarithm in Agg::add defined.
std::uint64_t to_us(std::chrono::nanoseconds d) {
    auto ns = d.count();
    if (ns <= 0)
        return 1;
    auto us = static_cast<std::uint64_t>(ns) / 1000;
    return us == 0 ? 1 : us;
}

struct StatementMap {
    std::mutex mu;
    std::unordered_map<std::string, Agg> by_sql;
};
StatementMap &statements() {
    static StatementMap m;
    return m;
}

struct TxnAgg {
    std::uint64_t committed = 0;
    std::uint64_t rolled_back = 0;
    std::uint64_t begun_immediate = 0;
    std::uint64_t statements = 0;
    std::uint64_t max_statements = 0;
    Agg duration;
    Agg commit;
};
struct TxnState {
    std::mutex mu;
    TxnAgg agg;
};
TxnState &txns() {
    static TxnState t;
    return t;
}

// A transaction is begun, run and ended on one thread (one pooled connection per call), so its
// marker lives per thread without locking.
struct OpenTxn {
    std::chrono::steady_clock::time_point started;
    std::uint64_t statements = 0;
};
// Engaged from a profiled BEGIN until the COMMIT, END or ROLLBACK that follows on this thread.
// While it is empty, statements count towards no transaction.
thread_local std::optional<OpenTxn> t_open_txn;

// Decodes one UTF-8 scalar at `i`; an invalid byte stands for itself with length 1.
char32_t decode_at(std::string_view s, std::size_t i, std::size_t &len) {
    auto b = static_cast<unsigned char>(s[i]);
    len = 1;
    if (b < 0x80)
        return b;
    int extra = b >= 0xF0 && b < 0xF8 ? 3 : b >= 0xE0 ? 2 : b >= 0xC0 ? 1 : -1;
    if (extra < 0 || i + static_cast<std::size_t>(extra) >= s.size())
        return 0xFFFD;
    char32_t cp = b & (0x3F >> extra);
    for (int k = 1; k <= extra; ++k) {
        auto c = static_cast<unsigned char>(s[i + k]);
        if ((c & 0xC0) != 0x80)
            return 0xFFFD;
        cp = (cp << 6) | (c & 0x3F);
    }
    len = static_cast<std::size_t>(extra) + 1;
    return cp;
}

bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

std::string_view trim_leading_white_space(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        std::size_t len;
        if (!is_white_space(decode_at(s, i, len)))
            break;
        i += len;
    }
    return s.substr(i);
}

// Literals and free-standing numbers out, runs of white space to one space.
std::string collapse_literals(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    bool pending_space = false;
    std::size_t i = 0;
    while (i < s.size()) {
        std::size_t len;
        char32_t cp = decode_at(s, i, len);
        if (is_white_space(cp)) {
            pending_space = true;
            i += len;
            continue;
        }
        if (pending_space && !out.empty())
            out.push_back(' ');
        pending_space = false;
        char c = s[i];
        if (c == '\'') {
            std::size_t j = i + 1;
            std::size_t end = s.size();
            while (j < s.size()) {
                if (s[j] == '\'') {
                    // A doubled quote is an escaped quote inside the literal, so 'it''s' is one
                    // literal. Without a closing quote, end stays at s.size() and the rest of the
                    // text is swallowed.
                    if (j + 1 < s.size() && s[j + 1] == '\'') {
                        j += 2;
                        continue;
                    }
                    end = j + 1;
                    break;
                }
                ++j;
            }
            out += "'?'";
            i = end;
        } else if (is_ascii_digit(c)) {
            std::size_t j = i;
            while (j < s.size() && is_ascii_digit(s[j]))
                ++j;
            // Digits that continue a name or a numbered parameter are kept, so t1 and ?12 survive,
            // while 1.5 becomes N.N because a dot does not count as part of a name.
            char last = out.empty() ? '\0' : out.back();
            if (!out.empty() &&
                (is_ascii_alpha(last) || is_ascii_digit(last) || last == '?' || last == '_'))
                out.append(s.substr(i, j - i));
            else
                out.push_back('N');
            i = j;
        } else {
            out.append(s.substr(i, len));
            i += len;
        }
    }
    return out;
}

// End of a parameter ("?" and digits) starting at i.
std::size_t parameter_end(std::string_view s, std::size_t i) {
    std::size_t j = i + 1;
    while (j < s.size() && is_ascii_digit(s[j]))
        ++j;
    return j;
}

// Start of the next parameter of a list after a parameter ending at `end`, or npos.
std::size_t next_in_list(std::string_view s, std::size_t end) {
    std::size_t j = end;
    while (j < s.size() && s[j] == ' ')
        ++j;
    if (j >= s.size() || s[j] != ',')
        return std::string_view::npos;
    ++j;
    while (j < s.size() && s[j] == ' ')
        ++j;
    if (j >= s.size() || s[j] != '?')
        return std::string_view::npos;
    return j;
}

// Folds lists of two or more parameters so that IN (?1, ?2) and IN (?1, ?2, ?3) share the shape IN
// (?+), while a lone ?1 is kept as written. Runs after collapse_literals, whose '?' marks are not
// folded: the closing quote stands between the question mark and the comma.
std::string collapse_parameter_lists(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    std::size_t i = 0;
    while (i < s.size()) {
        if (s[i] != '?') {
            out.push_back(s[i++]);
            continue;
        }
        std::size_t end = parameter_end(s, i);
        std::size_t members = 1;
        // Each round moves end past one more member. In "a = ?1, b = ?2" the comma is followed by
        // b, so the list stops at one member and nothing is folded.
        for (std::size_t next; (next = next_in_list(s, end)) != std::string_view::npos;) {
            end = parameter_end(s, next);
            ++members;
        }
        if (members >= 2)
            out += "?+";
        else
            out.append(s.substr(i, end - i));
        i = end;
    }
    return out;
}

// A rollback adds to its count and to the statement figures only; duration and commit time
// describe committed transactions, so commit_us is ignored for it.
void add_txn_end(bool committed, const OpenTxn &txn, std::uint64_t commit_us) {
    auto &t = txns();
    std::lock_guard lock(t.mu);
    if (committed)
        ++t.agg.committed;
    else
        ++t.agg.rolled_back;
    t.agg.statements = saturating_add(t.agg.statements, txn.statements);
    t.agg.max_statements = std::max(t.agg.max_statements, txn.statements);
    if (committed) {
        t.agg.duration.add(to_us(std::chrono::steady_clock::now() - txn.started));
        t.agg.commit.add(commit_us);
    }
}

int trace_callback(unsigned type, void *, void *p, void *x) {
    if (type != SQLITE_TRACE_PROFILE || !g_enabled.load(std::memory_order_relaxed))
        return 0;
    // This is the text as prepared, with placeholders rather than bound values. For this event p
    // is the statement and x points to its run time in nanoseconds, so the type check must come
    // first.
    const char *sql = sqlite3_sql(static_cast<sqlite3_stmt *>(p));
    auto ns = *static_cast<sqlite3_int64 *>(x);
    profile_hook(sql ? std::string_view(sql) : std::string_view(), std::chrono::nanoseconds(ns));
    return 0;
}

} // namespace

void Agg::add(std::uint64_t us) {
    if (us == 0)
        us = 1;
    ++count;
    total_us = saturating_add(total_us, us);
    max_us = std::max(max_us, us);
    // The position of the highest set bit is floor(log2 us): 5 has 61 leading zeros, giving bucket
    // 2, which holds 4 to 7. A zero would give -1, turn into a huge index and land in the last
    // bucket, hence the guard above.
    auto k = static_cast<std::size_t>(63 - std::countl_zero(us));
    ++buckets[std::min(k, kBuckets - 1)];
}

// Walks the buckets until the running sum reaches the target rank. With times 1, 5, 5 and 100, q =
// 0.5 gives target 2, reached in bucket 2, so the answer is 7; q = 0.95 gives target 4, reached in
// bucket 6, so it is 127, which the capped form lowers to 100.
std::uint64_t Agg::percentile_us(double q) const {
    if (count == 0)
        return 0;
    double target = std::ceil(q * static_cast<double>(count));
    std::uint64_t sum = 0;
    for (std::size_t k = 0; k < kBuckets; ++k) {
        sum += buckets[k];
        if (static_cast<double>(sum) >= target)
            return (std::uint64_t{1} << (k + 1)) - 1;
    }
    return max_us;
}

std::uint64_t Agg::capped_percentile_us(double q) const {
    return std::min(percentile_us(q), max_us);
}

bool is_enabled() { return g_enabled.load(std::memory_order_relaxed); }
void set_enabled(bool on) { g_enabled.store(on, std::memory_order_relaxed); }

void record(std::string_view sql, std::chrono::nanoseconds elapsed) {
    // The text is normalised before the lock is taken, so threads do not wait for each other's
    // string work.
    std::string key = normalize_sql(sql);
    auto us = to_us(elapsed);
    auto &m = statements();
    std::lock_guard lock(m.mu);
    m.by_sql[std::move(key)].add(us);
}

void profile_hook(std::string_view sql, std::chrono::nanoseconds elapsed) {
    if (!is_enabled())
        return;
    record(sql, elapsed);
    if (auto rest = strip_keyword(sql, "BEGIN")) {
        if (strip_keyword(*rest, "IMMEDIATE") || strip_keyword(*rest, "EXCLUSIVE")) {
            auto &t = txns();
            std::lock_guard lock(t.mu);
            ++t.agg.begun_immediate;
        }
        // The hook runs after BEGIN has finished, so the measured length leaves out the time BEGIN
        // itself took, such as waiting for a lock, but includes the commit.
        t_open_txn = OpenTxn{std::chrono::steady_clock::now(), 0};
    } else if (strip_keyword(sql, "COMMIT") || strip_keyword(sql, "END")) {
        // Takes the marker and empties it in one step. If the profiler was switched on in the
        // middle of a transaction there is no marker, and this end changes no transaction figure.
        auto txn = std::exchange(t_open_txn, std::nullopt);
        if (txn)
            add_txn_end(true, *txn, to_us(elapsed));
    } else if (strip_keyword(sql, "ROLLBACK")) {
        auto txn = std::exchange(t_open_txn, std::nullopt);
        if (txn)
            add_txn_end(false, *txn, 0);
    } else if (t_open_txn) {
        ++t_open_txn->statements;
    }
}

void install(sqlite3 *conn) {
    sqlite3_trace_v2(conn, SQLITE_TRACE_PROFILE, &trace_callback, nullptr);
}

std::string normalize_sql(std::string_view sql) {
    return collapse_parameter_lists(collapse_literals(sql));
}

// The result is a view into text and lives only as long as it does. A bare "COMMIT" yields an
// engaged but empty view, so test the optional, not its length; "ENDING" does not match END.
std::optional<std::string_view> strip_keyword(std::string_view text, std::string_view keyword) {
    text = trim_leading_white_space(text);
    if (text.size() < keyword.size())
        return std::nullopt;
    for (std::size_t i = 0; i < keyword.size(); ++i) {
        char a = text[i];
        char b = keyword[i];
        // Setting bit 0x20 lowers an ASCII letter. It is applied only when both characters are
        // letters, since it would make some other characters equal.
        bool same = is_ascii_alpha(a) && is_ascii_alpha(b) ? (a | 0x20) == (b | 0x20) : a == b;
        if (!same)
            return std::nullopt;
    }
    auto rest = text.substr(keyword.size());
    if (!rest.empty() && (is_ascii_alpha(rest[0]) || is_ascii_digit(rest[0])))
        return std::nullopt;
    return rest;
}

std::vector<QueryStat> snapshot() {
    std::vector<QueryStat> rows;
    {
        auto &m = statements();
        std::lock_guard lock(m.mu);
        rows.reserve(m.by_sql.size());
        for (const auto &[sql, agg] : m.by_sql) {
            rows.push_back({sql, agg.count, agg.total_us, agg.max_us, agg.capped_percentile_us(0.5),
                            agg.capped_percentile_us(0.95), agg.capped_percentile_us(0.99)});
        }
    }
    // Sorting works on the copied rows after the lock is released, so recording threads are not
    // held up by it.
    std::stable_sort(rows.begin(), rows.end(), [](const QueryStat &a, const QueryStat &b) {
        return a.total_us > b.total_us;
    });
    return rows;
}

TxnStats txn_snapshot() {
    auto &t = txns();
    std::lock_guard lock(t.mu);
    const auto &a = t.agg;
    // The values are matched to TxnStats by position and all share one type, so a changed field
    // order there would still compile but mix up the figures.
    return {a.committed,
            a.rolled_back,
            a.begun_immediate,
            a.statements,
            a.max_statements,
            a.duration.capped_percentile_us(0.5),
            a.duration.capped_percentile_us(0.95),
            a.duration.max_us,
            a.commit.capped_percentile_us(0.5),
            a.commit.max_us};
}

void reset() {
    {
        auto &m = statements();
        std::lock_guard lock(m.mu);
        m.by_sql.clear();
    }
    // The first lock is already released here, so the two mutexes are never held together and
    // cannot deadlock, but the two sets of figures are not cleared at one instant.
    auto &t = txns();
    std::lock_guard lock(t.mu);
    t.agg = TxnAgg{};
}

// Unlike to_us, a wait under one microsecond counts as 0 here, so immediate checkouts do not add
// to the total.
bool record_checkout(std::chrono::nanoseconds waited, bool got_connection) {
    auto us =
        waited.count() <= 0 ? std::uint64_t{0} : static_cast<std::uint64_t>(waited.count()) / 1000;
    CO_TOTAL.fetch_add(1, std::memory_order_relaxed);
    CO_WAIT_TOTAL_US.fetch_add(us, std::memory_order_relaxed);
    auto prev = CO_WAIT_MAX_US.load(std::memory_order_relaxed);
    // A failed exchange reloads prev, so the loop ends once this wait is stored or another thread
    // has stored one at least as long.
    while (us > prev &&
           !CO_WAIT_MAX_US.compare_exchange_weak(prev, us, std::memory_order_relaxed)) {
    }
    bool slow = waited >= std::chrono::milliseconds(kSlowCheckoutMs);
    if (slow)
        CO_SLOW.fetch_add(1, std::memory_order_relaxed);
    if (!got_connection)
        CO_FAILED.fetch_add(1, std::memory_order_relaxed);
    return slow;
}

bool should_log_slow_checkout(std::chrono::steady_clock::time_point ended) {
    // Times are counted from the first call, whose now is therefore 0. As 0 in last_ms means no
    // warning yet, it is stored as 1; a call at 5,000 ms is then refused and one at 10,001 ms
    // accepted.
    static const auto epoch = ended;
    static std::atomic<std::uint64_t> last_ms{0};
    auto diff = std::chrono::duration_cast<std::chrono::milliseconds>(ended - epoch).count();
    std::uint64_t now = diff < 0 ? 0 : static_cast<std::uint64_t>(diff);
    std::uint64_t last = last_ms.load(std::memory_order_relaxed);
    if (last == 0) {
        std::uint64_t expected = 0;
        return last_ms.compare_exchange_strong(expected, now == 0 ? 1 : now);
    }
    // Threads may arrive out of time order, so an earlier now counts as no time passed rather than
    // wrapping to a huge unsigned value.
    std::uint64_t since = now > last ? now - last : 0;
    if (since < 10'000)
        return false;
    // Of several threads that read the same last value, only one exchange succeeds, so one of them
    // gets true.
    return last_ms.compare_exchange_strong(last, now);
}

} // namespace lumora::db::perf
