#pragma once
// SQL profiler: per statement shape (normalised text) a count, total, maximum and a power-of-two
// histogram of run times; transaction counts, lengths and commit times. Off at start; while off a
// statement costs one relaxed load. Also holds the pool checkout counters, which are always kept.
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct sqlite3;

namespace lumora::db::perf {

// Durations are whole microseconds, at least 1; bucket k holds floor(log2 d) == k, the last one
// also everything longer.
struct Agg {
    static constexpr std::size_t kBuckets = 40;
    std::uint64_t count = 0;
    std::uint64_t total_us = 0;
    std::uint64_t max_us = 0;
    std::array<std::uint32_t, kBuckets> buckets{};

    void add(std::uint64_t us);
    // The upper bound of the bucket where the q-th fraction is reached (not capped by max_us).
    std::uint64_t percentile_us(double q) const;
    // percentile_us capped by the maximum, as every report shows it.
    std::uint64_t capped_percentile_us(double q) const;
};

struct QueryStat {
    std::string sql;
    std::uint64_t count = 0;
    std::uint64_t total_us = 0;
    std::uint64_t max_us = 0;
    std::uint64_t p50_us = 0;
    std::uint64_t p95_us = 0;
    std::uint64_t p99_us = 0;
};

struct TxnStats {
    std::uint64_t committed = 0;
    std::uint64_t rolled_back = 0;
    std::uint64_t begun_immediate = 0;
    std::uint64_t statements = 0;
    std::uint64_t max_statements = 0;
    std::uint64_t duration_p50_us = 0;
    std::uint64_t duration_p95_us = 0;
    std::uint64_t duration_max_us = 0;
    std::uint64_t commit_p50_us = 0;
    std::uint64_t commit_max_us = 0;
};

bool is_enabled();
void set_enabled(bool on);

// The statement-finished callback of every pooled connection: text as prepared, run time.
void profile_hook(std::string_view sql, std::chrono::nanoseconds elapsed);
// Installs profile_hook on one connection as its statement-profile callback; call it before the
// connection's opening pragmas so that those are profiled too.
void install(sqlite3 *conn);

// Adds one run time to the statement map under the normalised text.
void record(std::string_view sql, std::chrono::nanoseconds elapsed);

std::string normalize_sql(std::string_view sql);
// The rest of `text` after a leading keyword (ASCII case-insensitive, whole word), or none.
std::optional<std::string_view> strip_keyword(std::string_view text, std::string_view keyword);

// Rows of the statement map, largest total first.
std::vector<QueryStat> snapshot();
TxnStats txn_snapshot();
// Empties the statement map and zeroes the transaction figures; leaves the switch, the per-thread
// open-transaction markers and the checkout counters alone.
void reset();

// Pool checkout counters, process-wide, relaxed, never reset. Only the pool's checkout moves them
// (through record_checkout); the diagnostics report reads them.
inline constexpr std::uint64_t kSlowCheckoutMs = 100;
inline std::atomic<std::uint64_t> CO_TOTAL{0};
inline std::atomic<std::uint64_t> CO_SLOW{0};
inline std::atomic<std::uint64_t> CO_FAILED{0};
inline std::atomic<std::uint64_t> CO_WAIT_TOTAL_US{0};
inline std::atomic<std::uint64_t> CO_WAIT_MAX_US{0};

// One checkout attempt that waited `waited`: counts it, its wait and, for waits of 100 ms or
// more, a slow one; `got_connection` false also counts a failure. Answers whether it was slow.
bool record_checkout(std::chrono::nanoseconds waited, bool got_connection);
// Rate limiter of the slow-checkout warning: true at most once per 10 seconds across threads.
bool should_log_slow_checkout(std::chrono::steady_clock::time_point ended);

} // namespace lumora::db::perf
