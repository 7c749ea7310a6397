#pragma once
// A plain-text health report of the database: file and free space, connection settings, the
// profiler's busiest statement shapes and transactions, pool checkouts, and likely problems.
#include <cstdint>
#include <string>
#include <vector>

#include "db/perf.hpp"

namespace lumora::db {
class Database;
}

namespace lumora::db::diag {

struct DbStats {
    std::string journal_mode;
    std::uint64_t file_size = 0;
    std::uint64_t wal_size = 0;
    std::int64_t page_size = 0;
    std::int64_t page_count = 0;
    std::int64_t free_pages = 0;
    std::int64_t synchronous = 0;
    std::int64_t busy_timeout_ms = 0;
    std::int64_t cache_size = 0;
    std::int64_t wal_autocheckpoint = 0;
    std::int32_t user_version = 0;
    bool foreign_keys = false;
    bool stats_present = false;
};

inline constexpr double kFreelistIssuePercent = 30.0;
inline constexpr std::uint64_t kWalIssueBytes = 16 * 1024 * 1024;
inline constexpr std::size_t kTopQueries = 12;
inline constexpr std::size_t kMaxShownSqlChars = 90;

// File sizes (an unreadable file counts as 0) and the settings in force on one pooled connection;
// the first failing statement fails the whole call.
DbStats db_stats(const Database &db, const std::string &path);

std::string format_diagnostics(const DbStats &stats, const std::vector<perf::QueryStat> &queries,
                               const perf::TxnStats &txns, bool profiling_on);

} // namespace lumora::db::diag
