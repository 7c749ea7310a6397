/*
 * Checks the SQL profiler in two layers. The pure helpers (text normalising, keyword matching,
 * percentile buckets) are called directly; the recording path is driven by feeding statements to
 * profile_hook and reading the figures back through snapshot and txn_snapshot. Those figures are
 * shared by all threads, while the marker of an open transaction belongs to one thread, so the
 * fixture resets and enables the profiler before each of its tests and undoes both afterwards. In
 * the transaction tests the order of the run calls matters: a COMMIT counts if a BEGIN came
 * earlier on the same thread.
 */
#include <thread>

#include <gtest/gtest.h>

#include "db/perf.hpp"

namespace lumora::db::perf {
namespace {

using std::chrono::microseconds;
using std::chrono::nanoseconds;

TEST(NormalizeSql, Examples) {
    struct Case {
        const char *in;
        const char *out;
    };
    // A bracketed list made up of parameters alone collapses to ?+, so calls that differ in list
    // length share one shape; ('?', ?) holds a literal and stays as it is. Digits inside a name
    // such as col_2 are kept, and a sign or decimal point is not part of the number: -5 gives -N
    // and 3.25 gives N.N.
    const Case cases[] = {
        {"SELECT a FROM t1 WHERE id = 42 AND name = 'O''Neil'",
         "SELECT a FROM t1 WHERE id = N AND name = '?'"},
        {"DELETE FROM t WHERE id IN (?, ?, ?)", "DELETE FROM t WHERE id IN (?+)"},
        {"INSERT INTO t (a, b) VALUES (?1, ?2)", "INSERT INTO t (a, b) VALUES (?+)"},
        {"UPDATE t SET a = ?1 WHERE id = ?2", "UPDATE t SET a = ?1 WHERE id = ?2"},
        {"", ""},
        {" \t\n ", ""},
        {"  SELECT  *\n FROM v   WHERE id = 77 ", "SELECT * FROM v WHERE id = N"},
        {"select * from v where id = 2", "select * from v where id = N"},
        {"SELECT 3.25, -5", "SELECT N.N, -N"},
        {"42", "N"},
        {"SELECT col_2, x1 FROM t", "SELECT col_2, x1 FROM t"},
        {"SELECT 'never closed", "SELECT '?'"},
        {"SELECT 'a''b', 'c'", "SELECT '?', '?'"},
        {"IN (?1 ,  ?2,?3) AND x = ?4", "IN (?+) AND x = ?4"},
        {"VALUES ('?', ?)", "VALUES ('?', ?)"},
        {"a = ?, b = ?", "a = ?, b = ?"},
        // Unicode white space counts; other text is copied as it is.
        {"SELECT\u00a0x\u3000FROM \"t 1\" -- 9", "SELECT x FROM \"t N\" -- N"},
        {"SELECT '日本' || 名前 FROM t", "SELECT '?' || 名前 FROM t"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(normalize_sql(c.in), c.out) << c.in;
}

TEST(StripKeyword, WholeWordsOnly) {
    // The result is the rest of the text after the keyword. An empty view therefore means the
    // keyword was the whole statement, which differs from nullopt, meaning no match.
    EXPECT_EQ(strip_keyword("BEGIN;", "BEGIN"), std::optional<std::string_view>(";"));
    EXPECT_EQ(strip_keyword("  begin transaction", "BEGIN"),
              std::optional<std::string_view>(" transaction"));
    EXPECT_EQ(strip_keyword("BEGIN", "BEGIN"), std::optional<std::string_view>(""));
    EXPECT_FALSE(strip_keyword("BEGINNING", "BEGIN"));
    EXPECT_FALSE(strip_keyword("BEGIN2", "BEGIN"));
    EXPECT_FALSE(strip_keyword("BEG", "BEGIN"));
    EXPECT_FALSE(strip_keyword("SELECT 1", "BEGIN"));
    // The two-byte letter makes this text five bytes long, the same as BEGIN, so the length alone
    // cannot rule it out.
    EXPECT_FALSE(strip_keyword("\xC3\xA9GIN", "BEGIN"));
}

TEST(AggPercentiles, Buckets) {
    auto agg_of = [](std::initializer_list<std::uint64_t> ds) {
        Agg a;
        for (auto d : ds)
            a.add(d);
        return a;
    };
    auto one = agg_of({300});
    // 300 falls in the bucket 256..511 and is reported as its upper bound, 511. The capped form
    // limits that to the largest duration seen, 300.
    EXPECT_EQ(one.percentile_us(0.5), 511u);
    EXPECT_EQ(one.capped_percentile_us(0.5), 300u);
    EXPECT_EQ(one.capped_percentile_us(0.99), 300u);

    auto three = agg_of({10, 20, 5000});
    // The median sample is 20, in bucket 16..31, and 31 is below the maximum, so the cap does
    // nothing. At 0.95 the bound is 8191, which the cap cuts to 5000.
    EXPECT_EQ(three.capped_percentile_us(0.5), 31u);
    EXPECT_EQ(three.capped_percentile_us(0.95), 5000u);
    EXPECT_EQ(three.total_us, 5030u);
    EXPECT_EQ(three.max_us, 5000u);

    auto zero = agg_of({0});
    EXPECT_EQ(zero.count, 1u);
    EXPECT_EQ(zero.total_us, 1u);
    EXPECT_EQ(zero.buckets[0], 1u);

    // Durations past the last bucket, 39, are counted in it. Its bound, 2^40 - 1, is lower than
    // the real 2^45, so the capped value understates such a duration.
    auto huge = agg_of({std::uint64_t{1} << 45});
    EXPECT_EQ(huge.buckets[39], 1u);
    EXPECT_EQ(huge.capped_percentile_us(0.5), (std::uint64_t{1} << 40) - 1);

    EXPECT_EQ(Agg{}.capped_percentile_us(0.5), 0u);
    // Bucket bounds: 1 -> 1, 2..3 -> 3, 4..7 -> 7.
    EXPECT_EQ(agg_of({1}).percentile_us(0.5), 1u);
    EXPECT_EQ(agg_of({2}).percentile_us(0.5), 3u);
    EXPECT_EQ(agg_of({7}).percentile_us(0.5), 7u);
    EXPECT_EQ(agg_of({8}).percentile_us(0.5), 15u);
}

class Profiler : public ::testing::Test {
  protected:
    void SetUp() override {
        reset();
        set_enabled(true);
    }
    void TearDown() override {
        set_enabled(false);
        reset();
    }
    static void run(const char *sql, std::uint64_t us = 10) { profile_hook(sql, microseconds(us)); }
};

TEST_F(Profiler, StatementsGroupByShapeLargestTotalFirst) {
    run("SELECT * FROM v WHERE id = 1", 5);
    run("SELECT  *  FROM v WHERE id = 77", 5);
    run("select * from v where id = 2", 100);
    profile_hook("SELECT 1", nanoseconds(999)); // under a microsecond counts as one
    auto rows = snapshot();
    ASSERT_EQ(rows.size(), 3u);
    // Totals are 100, 10 and 1. Letter case is part of the shape, so the lower-case select has its
    // own row.
    EXPECT_EQ(rows[0].sql, "select * from v where id = N");
    EXPECT_EQ(rows[1].sql, "SELECT * FROM v WHERE id = N");
    EXPECT_EQ(rows[1].count, 2u);
    EXPECT_EQ(rows[1].total_us, 10u);
    EXPECT_EQ(rows[2].total_us, 1u);

    // Off: nothing is recorded; on again (through reset) starts empty.
    set_enabled(false);
    run("SELECT 2");
    EXPECT_EQ(snapshot().size(), 3u);
    reset();
    set_enabled(true);
    EXPECT_TRUE(snapshot().empty());
}

TEST_F(Profiler, TransactionAccounting) {
    run("BEGIN IMMEDIATE");
    run("INSERT INTO t VALUES (?1)");
    run("INSERT INTO t VALUES (?1)");
    run("COMMIT", 40);
    auto t = txn_snapshot();
    EXPECT_EQ(t.committed, 1u);
    EXPECT_EQ(t.begun_immediate, 1u);
    EXPECT_EQ(t.statements, 2u);
    EXPECT_EQ(t.max_statements, 2u);
    EXPECT_GE(t.duration_max_us, 1u);
    EXPECT_EQ(t.commit_max_us, 40u);
    EXPECT_EQ(t.commit_p50_us, 40u);
    auto rows = snapshot();
    std::uint64_t recorded = 0;
    for (const auto &r : rows)
        recorded += r.count;
    // BEGIN and COMMIT are recorded as statements here, though the transaction's own count of 2
    // leaves them out.
    EXPECT_EQ(recorded, 4u);

    run("begin");
    run("UPDATE t SET a = ?1");
    run("ROLLBACK TO sp1");
    t = txn_snapshot();
    EXPECT_EQ(t.rolled_back, 1u);
    EXPECT_EQ(t.committed, 1u);
    EXPECT_EQ(t.begun_immediate, 1u);
    EXPECT_EQ(t.statements, 3u);
    EXPECT_EQ(t.commit_max_us, 40u); // rollbacks record no times

    // END with no BEGIN seen on this thread changes nothing.
    run("END");
    EXPECT_EQ(txn_snapshot().committed, 1u);

    // A reset while a transaction is open keeps the marker; its COMMIT counts in the new figures.
    run("BEGIN EXCLUSIVE");
    run("DELETE FROM t");
    reset();
    run("END");
    t = txn_snapshot();
    EXPECT_EQ(t.committed, 1u);
    EXPECT_EQ(t.begun_immediate, 0u);
    // The DELETE ran before the reset but is still counted, because the running count stays with
    // the open marker until END adds it.
    EXPECT_EQ(t.statements, 1u);
}

TEST_F(Profiler, TransactionMarkersArePerThread) {
    run("BEGIN");
    std::thread([] {
        run("INSERT INTO t VALUES (1)");
        run("COMMIT"); // no marker on this thread
    }).join();
    EXPECT_EQ(txn_snapshot().committed, 0u);
    run("COMMIT");
    auto t = txn_snapshot();
    EXPECT_EQ(t.committed, 1u);
    // The other thread's INSERT is not charged to the transaction open on this one.
    EXPECT_EQ(t.statements, 0u);
}

} // namespace
} // namespace lumora::db::perf
