/*
 * Checks the text report that format_diagnostics builds from database figures, query rows,
 * transaction figures and a flag for whether profiling is on. Each test starts from the same
 * trouble-free figures, changes what it is about and compares the resulting text. The pool
 * checkout lines are not among the arguments, so they are matched by shape and not by value.
 * Advice appears under a closing heading that is left out when there is nothing to report.
 */
#include <regex>

#include <gtest/gtest.h>

#include "db/diag.hpp"

namespace lumora::db::diag {
namespace {

// Figures that give rise to no advice, so any issue in a test comes from what that test changed.
// The size is pages times page size: 25 x 4096 is 102'400 bytes, printed as 0.1 MB.
DbStats healthy() {
    DbStats s;
    s.journal_mode = "wal";
    s.file_size = 4096 * 25;
    s.page_size = 4096;
    s.page_count = 25;
    s.synchronous = 1;
    s.busy_timeout_ms = 5000;
    s.cache_size = -2000;
    s.wal_autocheckpoint = 1000;
    s.user_version = 47;
    s.foreign_keys = true;
    s.stats_present = true;
    return s;
}

// Splits at line feeds and drops them. Text after the last line feed would not be returned, so the
// check at the end fails if there is any.
std::vector<std::string> lines_of(const std::string &text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    for (std::size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
        out.push_back(text.substr(start, nl - start));
    EXPECT_EQ(start, text.size()) << "every line ends with a line feed";
    return out;
}

TEST(Diagnostics, FreshDatabaseProfilingOff) {
    auto s = healthy();
    // The one departure from the healthy figures, and so the source of the single issue expected
    // at the end.
    s.stats_present = false;
    auto lines = lines_of(format_diagnostics(s, {}, {}, false));
    const std::vector<std::string> head = {
        "SQLite Diagnostics",
        "────────────────────────────────────",
        "",
        "Database:",
        "  Size:        0.1 MB (25 pages x 4096 B)",
        "  Freelist:    0 pages",
        "  WAL size:    0.0 MB",
        "  Schema:      user_version 47",
        "",
        "Configuration:",
        "  Journal mode:       wal",
        "  Synchronous:        1",
        "  Foreign keys:       on",
        "  Busy timeout:       5000 ms",
        "  Cache size:         -2000",
        "  WAL autocheckpoint: 1000 pages",
        "  ANALYZE stats:      absent",
        "",
        "Query stats: collection disabled — call sqlite_perf_enable(true) first.",
        "",
        "Pool checkouts:",
    };
    // The five extra lines are two of checkout figures, a blank, the issues heading and one issue.
    // It is an ASSERT because the fixed indexes below would otherwise run past the end.
    ASSERT_EQ(lines.size(), head.size() + 5);
    for (std::size_t i = 0; i < head.size(); ++i)
        EXPECT_EQ(lines[i], head[i]) << i;
    // Checkout figures depend on what has run in the process before, so only the form of the line
    // can be fixed.
    EXPECT_TRUE(std::regex_match(lines[21],
                                 std::regex(R"(  \d+ total, \d+ slow \(>= 100 ms\), \d+ failed)")))
        << lines[21];
    EXPECT_TRUE(
        std::regex_match(lines[22], std::regex(R"(  wait max \d+\.\d\d ms, mean \d+\.\d\d\d ms)")))
        << lines[22];
    EXPECT_EQ(lines[23], "");
    EXPECT_EQ(lines[24], "Potential issues:");
    EXPECT_EQ(lines[25],
              "  - ANALYZE has never run — the query planner has no statistics for any index");
}

TEST(Diagnostics, IssueThresholds) {
    struct Case {
        std::int64_t free_pages, page_count;
        std::uint64_t wal;
        std::vector<std::string> issues;
    };
    // Both limits are exclusive. 30 of 100 pages is exactly 30% and passes; 304 of 1000 is 30.4%
    // and is reported, though it prints as 30%. Likewise a WAL of 16 x 1024 x 1024 bytes passes
    // and one byte more is reported, still shown as 16.0 MB.
    const Case cases[] = {
        {30, 100, 0, {}},
        {304,
         1000,
         0,
         {"freelist is 30% of the file (304 of 1000 pages) — dead space is never reclaimed; "
          "consider VACUUM during maintenance"}},
        {5, 0, 0, {}}, // no pages: no percentage
        {0, 100, 16777216, {}},
        {0, 100, 16777217, {"WAL has grown to 16.0 MB — checkpoints are falling behind"}},
        {80,
         100,
         50u << 20,
         {"freelist is 80% of the file (80 of 100 pages) — dead space is never reclaimed; "
          "consider VACUUM during maintenance",
          "WAL has grown to 50.0 MB — checkpoints are falling behind"}},
    };
    for (const auto &c : cases) {
        auto s = healthy();
        s.free_pages = c.free_pages;
        s.page_count = c.page_count;
        s.wal_size = c.wal;
        auto text = format_diagnostics(s, {}, {}, false);
        auto pos = text.find("\nPotential issues:\n");
        std::vector<std::string> got;
        // Without the heading the list stays empty, which is what the quiet cases expect.
        // Otherwise 19 skips the heading with its two line feeds, and 4 strips the "  - " before
        // each issue.
        if (pos != std::string::npos)
            for (auto &l : lines_of(text.substr(pos + 19)))
                got.push_back(l.substr(4));
        EXPECT_EQ(got, c.issues) << c.free_pages << "/" << c.page_count << " wal " << c.wal;
    }
}

TEST(Diagnostics, TopQueriesAndTransactions) {
    // Thirteen rows, one more than the report shows, with totals falling from 13'000 to 1'000
    // microseconds. Row 11 has 1000 x 2, printed as 2.00 ms.
    std::vector<perf::QueryStat> rows;
    for (int i = 0; i < 13; ++i)
        rows.push_back({"Q" + std::to_string(i), 3, 1000u * (13 - i), 900, 250, 875, 900});
    // The é takes two bytes, so this text is 91 bytes long but 90 characters. It must come through
    // whole, which shows that the limit counts characters; the next row is one character over and
    // ends in an ellipsis.
    rows[0].sql = std::string(89, 'a') + "é"; // exactly 90 characters
    rows[1].sql = std::string(90, 'b') + "c"; // 91 characters
    rows[0].count = 1234567;
    perf::TxnStats t{4, 1, 2, 9, 5, 1500, 2500, 3000, 120, 130};
    auto text = format_diagnostics(healthy(), rows, t, true);
    auto lines = lines_of(text);
    auto at =
        std::find(lines.begin(), lines.end(), "Top queries (by total time since enable/reset):");
    // Stops the test if the heading is absent, since everything below is reached by offsets from
    // it.
    ASSERT_NE(at, lines.end());
    std::vector<std::string> top(at + 1, at + 13);
    EXPECT_EQ(top[0], "  1234567x     13.00 ms total  p50   0.250  p95   0.875  " +
                          std::string(89, 'a') + "é");
    EXPECT_EQ(top[1], "        3x     12.00 ms total  p50   0.250  p95   0.875  " +
                          std::string(90, 'b') + "…");
    EXPECT_EQ(top[11], "        3x      2.00 ms total  p50   0.250  p95   0.875  Q11");
    EXPECT_EQ(*(at + 13), ""); // the thirteenth is cut
    EXPECT_EQ(text.find("Q12"), std::string::npos);
    EXPECT_EQ(*(at + 14), "Transactions:");
    EXPECT_EQ(*(at + 15), "  committed 4 (2 IMMEDIATE), rolled back 1");
    EXPECT_EQ(*(at + 16),
              "  duration p50/p95/max: 1.50/2.50/3.00 ms   commit p50/max: 0.12/0.13 ms");
    EXPECT_EQ(*(at + 17), "  max statements in one txn: 5");
    EXPECT_EQ(text.find("Potential issues"), std::string::npos);

    // Profiling on with nothing recorded: the sections stay, with a placeholder for the queries
    // and zeros for the transactions.
    auto empty = format_diagnostics(healthy(), {}, {}, true);
    EXPECT_NE(
        empty.find("Top queries (by total time since enable/reset):\n  (none recorded yet)\n\n"
                   "Transactions:\n  committed 0 (0 IMMEDIATE), rolled back 0\n"
                   "  duration p50/p95/max: 0.00/0.00/0.00 ms   commit p50/max: 0.00/0.00 ms\n"
                   "  max statements in one txn: 0\n"),
        std::string::npos)
        << empty;
}

} // namespace
} // namespace lumora::db::diag
