/*
 * Collects figures about the database file and its settings, and renders them as a plain text
 * report with a list of likely problems. db_stats reads file sizes and then runs its queries on
 * one borrowed connection; format_diagnostics needs no database, only that result and the query
 * and transaction figures its caller passes in. The pool counters are the exception: they are read
 * from the perf globals while formatting, so they can be newer than the rest.
 */
#include "db/diag.hpp"

#include <filesystem>

#include <fmt/format.h>

#include "db/database.hpp"

namespace lumora::db::diag {
namespace {

std::uint64_t file_size_or_zero(const std::string &path) {
    // The error_code overload reports a missing file instead of throwing. That is normal for the
    // WAL, which SQLite removes when the last connection closes cleanly.
    std::error_code ec;
    auto n = std::filesystem::file_size(path, ec);
    return ec ? 0 : static_cast<std::uint64_t>(n);
}

// Divides by 1024 x 1024, so 1,572,864 bytes show as 1.5.
double mb(std::uint64_t bytes) { return static_cast<double>(bytes) / 1048576.0; }
double ms(std::uint64_t us) { return static_cast<double>(us) / 1000.0; }

// The first `max` characters (UTF-8 scalars) and "…" when the text is longer.
std::string cut_chars(const std::string &s, std::size_t max) {
    std::size_t chars = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
        // UTF-8 continuation bytes look like 10xxxxxx. Skipping them counts characters rather than
        // bytes and keeps a cut from splitting one.
        if ((static_cast<unsigned char>(s[i]) & 0xC0) == 0x80)
            continue;
        // Tested before counting, so a text of exactly `max` characters comes back whole. With
        // `max` 3, "abcd" stops at "d" and gives "abc…".
        if (chars == max)
            return s.substr(0, i) + "…";
        ++chars;
    }
    return s;
}

} // namespace

DbStats db_stats(const Database &db, const std::string &path) {
    DbStats s;
    // `path` must name the file behind `db`: the sizes come from the path, the other figures from
    // the connection. SQLite keeps the log beside the file under the "-wal" suffix.
    s.file_size = file_size_or_zero(path);
    s.wal_size = file_size_or_zero(path + "-wal");
    // Synchronous, busy timeout, cache size and foreign keys belong to a connection, not to the
    // file, so these are the values of the one borrowed here.
    db.with_conn([&](Connection &conn) {
        auto num = [&](const char *sql) { return conn.query_int(sql); };
        s.page_size = num("PRAGMA page_size");
        s.page_count = num("PRAGMA page_count");
        s.free_pages = num("PRAGMA freelist_count");
        {
            // The journal mode is a text such as "wal", so the integer helper cannot read it.
            auto st = conn.prepare("PRAGMA journal_mode");
            if (!st.step())
                throw no_rows_error();
            s.journal_mode = st.get_text(0);
        }
        s.synchronous = num("PRAGMA synchronous");
        s.busy_timeout_ms = num("PRAGMA busy_timeout");
        s.cache_size = num("PRAGMA cache_size");
        s.foreign_keys = num("PRAGMA foreign_keys") == 1;
        s.wal_autocheckpoint = num("PRAGMA wal_autocheckpoint");
        s.user_version = static_cast<std::int32_t>(num("PRAGMA user_version"));
        // ANALYZE creates sqlite_stat1, so the table's presence stands for having run; it does not
        // tell how fresh the statistics are.
        s.stats_present = num("SELECT COUNT(*) FROM sqlite_master WHERE name = 'sqlite_stat1'") > 0;
    });
    return s;
}

std::string format_diagnostics(const DbStats &s, const std::vector<perf::QueryStat> &queries,
                               const perf::TxnStats &t, bool profiling_on) {
    std::string out;
    auto line = [&out](std::string_view text) {
        out.append(text);
        out.push_back('\n');
    };
    line("SQLite Diagnostics");
    std::string rule;
    // The rule character takes several bytes in UTF-8, so it is appended as a string; the fill
    // constructor of std::string repeats a single char.
    for (int i = 0; i < 36; ++i)
        rule += "─";
    line(rule);
    line("");
    line("Database:");
    line(fmt::format("  Size:        {:.1f} MB ({} pages x {} B)", mb(s.file_size), s.page_count,
                     s.page_size));
    line(fmt::format("  Freelist:    {} pages", s.free_pages));
    line(fmt::format("  WAL size:    {:.1f} MB", mb(s.wal_size)));
    line(fmt::format("  Schema:      user_version {}", s.user_version));
    line("");
    line("Configuration:");
    line(fmt::format("  Journal mode:       {}", s.journal_mode));
    line(fmt::format("  Synchronous:        {}", s.synchronous));
    line(fmt::format("  Foreign keys:       {}", s.foreign_keys ? "on" : "off"));
    line(fmt::format("  Busy timeout:       {} ms", s.busy_timeout_ms));
    line(fmt::format("  Cache size:         {}", s.cache_size));
    line(fmt::format("  WAL autocheckpoint: {} pages", s.wal_autocheckpoint));
    line(fmt::format("  ANALYZE stats:      {}", s.stats_present ? "present" : "absent"));
    line("");
    // With profiling off, both the query and transaction sections give way to a hint, whatever
    // figures were passed in.
    if (profiling_on) {
        line("Top queries (by total time since enable/reset):");
        if (queries.empty())
            line("  (none recorded yet)");
        // Takes the first entries in the order given without sorting, so the caller must pass the
        // costliest queries first.
        for (std::size_t i = 0; i < queries.size() && i < kTopQueries; ++i) {
            const auto &q = queries[i];
            line(fmt::format("  {:>7}x {:>9.2f} ms total  p50 {:>7.3f}  p95 {:>7.3f}  {}", q.count,
                             ms(q.total_us), ms(q.p50_us), ms(q.p95_us),
                             cut_chars(q.sql, kMaxShownSqlChars)));
        }
        line("");
        line("Transactions:");
        line(fmt::format("  committed {} ({} IMMEDIATE), rolled back {}", t.committed,
                         t.begun_immediate, t.rolled_back));
        line(fmt::format(
            "  duration p50/p95/max: {:.2f}/{:.2f}/{:.2f} ms   commit p50/max: {:.2f}/{:.2f} ms",
            ms(t.duration_p50_us), ms(t.duration_p95_us), ms(t.duration_max_us),
            ms(t.commit_p50_us), ms(t.commit_max_us)));
        line(fmt::format("  max statements in one txn: {}", t.max_statements));
    } else {
        line("Query stats: collection disabled — call sqlite_perf_enable(true) first.");
    }
    line("");
    line("Pool checkouts:");
    // Separate relaxed loads: each counter is whole, but a checkout finishing in between can make
    // them disagree slightly.
    auto total = perf::CO_TOTAL.load(std::memory_order_relaxed);
    auto slow = perf::CO_SLOW.load(std::memory_order_relaxed);
    auto failed = perf::CO_FAILED.load(std::memory_order_relaxed);
    auto wait_total = perf::CO_WAIT_TOTAL_US.load(std::memory_order_relaxed);
    auto wait_max = perf::CO_WAIT_MAX_US.load(std::memory_order_relaxed);
    line(fmt::format("  {} total, {} slow (>= {} ms), {} failed", total, slow,
                     perf::kSlowCheckoutMs, failed));
    // Avoids dividing by zero before the first checkout. The division is in whole microseconds:
    // 10,000 over 3 checkouts gives 3,333, shown as 3.333 ms.
    double mean_ms = total == 0 ? 0.0 : ms(wait_total / total);
    line(fmt::format("  wait max {:.2f} ms, mean {:.3f} ms", ms(wait_max), mean_ms));

    // Gathered first, so that the heading appears only when there is something to list.
    std::vector<std::string> issues;
    // Guards the division below; 250 free pages of 1,000 make 25 percent, and only a share above
    // the limit is reported.
    if (s.page_count > 0) {
        double pct = static_cast<double>(s.free_pages) / static_cast<double>(s.page_count) * 100.0;
        if (pct > kFreelistIssuePercent)
            issues.push_back(fmt::format("freelist is {:.0f}% of the file ({} of {} pages) — dead "
                                         "space is never reclaimed; consider VACUUM during "
                                         "maintenance",
                                         pct, s.free_pages, s.page_count));
    }
    if (!s.stats_present)
        issues.emplace_back(
            "ANALYZE has never run — the query planner has no statistics for any index");
    if (s.wal_size > kWalIssueBytes)
        issues.push_back(fmt::format("WAL has grown to {:.1f} MB — checkpoints are falling behind",
                                     mb(s.wal_size)));
    if (!issues.empty()) {
        line("");
        line("Potential issues:");
        for (const auto &issue : issues)
            line("  - " + issue);
    }
    return out;
}

} // namespace lumora::db::diag
