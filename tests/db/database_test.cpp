// The handle: opening (damaged files), the pool and its checkout statistics, durability after a
// killed writer, the settings table and the date helpers.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>
#include <vector>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include "cards/due_conditions.hpp"
#include "db/database.hpp"
#include "db/perf.hpp"
#include "db/sqlite.hpp"
#include "support/test_child.hpp"
#include "support/test_support.hpp"

namespace fs = std::filesystem;
using namespace lumora;
using namespace std::chrono_literals;

namespace {
// A scratch folder that lives as long as one test. Members are initialised in declaration order,
// so dir_tmp must stay ahead of the reference into it, and both ahead of the path built from them.
// The destructor body runs before dir_tmp is destroyed, and the error_code overload keeps a failed
// removal from throwing. Tests declare it before their database handle, so the handle is destroyed
// first.
struct TempDb {
    const test::TempDir dir_tmp{"lumora-db"};
    const std::filesystem::path &dir = dir_tmp.path();
    std::string path = (dir / "vuverodiv.db").string();
    ~TempDb() {
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
};
} // namespace

// The file is one run of 4096 'x' bytes, so it lacks the header that SQLite looks for. detail()
// carries SQLite's own wording, while what() puts the fixed damage text in front of it.
TEST(DatabaseOpen, FileThatIsNotADatabaseIsReportedDamaged) {
    TempDb t;
    test::write_file(t.path, std::string(4096, 'x'));
    try {
        db::Database::open(t.path);
        FAIL() << "expected DatabaseCorrupt";
    } catch (const db::DatabaseCorrupt &e) {
        EXPECT_EQ(e.detail(), "file is not a database");
        EXPECT_STREQ(e.what(), "database file is damaged: file is not a database");
    }
}

// The parent folder "missing" is never made, so SQLite cannot create the file either. Handlers are
// tried in order: the one for DatabaseCorrupt stands first so that a damage report fails the test
// before the general handler sees it.
TEST(DatabaseOpen, UnopenableFolderIsAnOrdinaryFailure) {
    TempDb t;
    auto path = (t.dir / "missing" / "vuverodiv.db").string();
    try {
        db::Database::open(path);
        FAIL() << "expected a failure";
    } catch (const db::DatabaseCorrupt &) {
        FAIL() << "not damage";
    } catch (const Error &e) {
        EXPECT_EQ(e.message(),
                  "open " + path + " to read schema version: unable to open database file");
    }
}

// SQLite would wait on the FIFO for ever; it is never handed one.
TEST(DatabaseOpen, SqliteIsHandedNoFifoOrDevice) {
    test::TempDir tmp;
    const auto fifo = tmp.path() / "dictionary.db";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    fs::create_symlink("/dev/zero", tmp.path() / "zero.db");
    // Both paths are tried read-only and with the default flags, four attempts in all. The symlink
    // to /dev/zero shows that the kind of the link's target decides, while the message still names
    // the path that was passed in.
    for (const auto &path : {fifo, tmp.path() / "zero.db"}) {
        for (const int flags : {SQLITE_OPEN_READONLY, db::Connection::default_flags()}) {
            try {
                db::Connection conn(path.string(), flags);
                // ADD_FAILURE records the failure and goes on, so the remaining combinations are
                // still tried. FAIL would return from the test here.
                ADD_FAILURE() << "opened " << path;
            } catch (const db::SqliteError &e) {
                EXPECT_EQ(e.primary_code(), SQLITE_CANTOPEN);
                EXPECT_EQ(std::string(e.what()), path.string() + " is not a regular file");
            }
        }
    }
    // A new database and one in memory still open.
    db::Connection fresh((tmp.path() / "new.db").string());
    db::Connection memory(":memory:");
}

// A library on a disk that is not mounted: SQLite would make a new, empty database at the link's
// target and every write would go there. It is refused, naming the target; through a link that
// leads somewhere the database opens as ever.
TEST(DatabaseOpen, ALinkToAMissingTargetIsRefusedAndNothingIsMadeThere) {
    test::TempDir tmp;
    const fs::path disk = tmp.path() / "disk";
    // Only the folder is made. The lumora.db inside it stays absent, which leaves the link below
    // dangling.
    fs::create_directories(disk);
    const fs::path link = tmp.path() / "lumora.db";
    fs::create_symlink(disk / "lumora.db", link);
    for (const int flags : {SQLITE_OPEN_READONLY, db::Connection::default_flags()}) {
        try {
            db::Connection conn(link.string(), flags);
            ADD_FAILURE() << "opened";
        } catch (const db::SqliteError &e) {
            EXPECT_EQ(e.primary_code(), SQLITE_CANTOPEN);
            EXPECT_EQ(std::string(e.what()), link.string() + " is a link to " +
                                                 (disk / "lumora.db").string() +
                                                 ", which is not there");
        }
    }
    EXPECT_THROW(db::Database::open(link.string()), Error);
    // This has to come before the next statement, which creates the database in that folder on
    // purpose. An empty folder here shows that none of the refused opens left a file behind.
    EXPECT_TRUE(fs::is_empty(disk));
    // The value is written through the real path by a temporary handle that is gone at the end of
    // the statement, then read by a second handle through the link. Finding "v" shows that both
    // paths lead to the same file.
    db::Database::open((disk / "lumora.db").string()).setting_set("k", "v");
    EXPECT_EQ(db::Database::open(link.string()).setting_get("k"), "v");
}

TEST(DatabasePool, NinthBorrowerWaitsThenFailsAndIsCounted) {
    TempDb t;
    auto db = db::Database::open(t.path, {.checkout_timeout = 300ms});
    std::vector<db::PooledConn> held;
    // Eight checkouts empty the pool. The connections stay borrowed for as long as their
    // PooledConn objects sit in the vector.
    for (int i = 0; i < 8; ++i)
        held.push_back(db.locked_conn());
    EXPECT_EQ(db.pool_status().idle, 0u);

    // The counters are global to the process and other tests add to them, so the checks compare
    // differences from these starting values and not absolute numbers.
    const auto total0 = db::perf::CO_TOTAL.load();
    const auto failed0 = db::perf::CO_FAILED.load();
    const auto slow0 = db::perf::CO_SLOW.load();
    const auto start = std::chrono::steady_clock::now();
    try {
        db.locked_conn();
        FAIL() << "a ninth borrower cannot get a connection";
    } catch (const Error &e) {
        // rfind with position 0 can match only at the start, so a result of 0 means the message
        // begins with this text. The measured wait that follows varies from run to run, so the
        // message is checked in two pieces around it.
        EXPECT_EQ(std::string(e.what()).rfind(
                      "failed to check out a database connection from the pool after ", 0),
                  0u)
            << e.what();
        EXPECT_NE(std::string(e.what()).find("ms (8 connections, 0 idle): "), std::string::npos)
            << e.what();
    }
    EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
    // One failed checkout raises all three counters by one: it counts towards the total, as
    // failed, and as slow because it waited the full 300 ms.
    EXPECT_EQ(db::perf::CO_TOTAL.load(), total0 + 1);
    EXPECT_EQ(db::perf::CO_FAILED.load(), failed0 + 1);
    EXPECT_EQ(db::perf::CO_SLOW.load(), slow0 + 1);
    // The maximum is kept in microseconds, so 300 ms is 300'000. Only a lower bound holds, since
    // the wait may overrun the limit and an earlier checkout may have waited longer.
    EXPECT_GE(db::perf::CO_WAIT_MAX_US.load(), 300'000u);

    // A borrower that waits gets the first connection given back.
    db.set_checkout_timeout(5s);
    // Written by the waiting thread and read by this one while both run, hence atomic.
    std::atomic<bool> got{false};
    std::thread waiter([&] {
        auto c = db.locked_conn();
        got = c->query_int("SELECT 1") == 1;
    });
    // Gives the waiter time to reach the empty pool. A slow start cannot upset the next check,
    // because no connection is free until pop_back; the limit raised to 5 s leaves ample room
    // after this pause.
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(got.load());
    // Destroying the last PooledConn returns its connection, which lets the waiter finish. The
    // join then makes sure its result is in before it is read.
    held.pop_back();
    waiter.join();
    EXPECT_TRUE(got.load());
    EXPECT_EQ(db::perf::CO_FAILED.load(), failed0 + 1);

    // Clones share the pool.
    auto clone = db;
    // Returns the seven connections still held. With the one the waiter gave back when its lambda
    // ended, that makes the eight idle ones which the clone reports.
    held.clear();
    EXPECT_EQ(clone.pool_status().idle, 8u);
}

namespace {
// The writer the test below kills: 50 rows committed to the database at args[0], then a
// transaction of many more left open, a byte on standard output once it is under way.
LUMORA_TEST_CHILD(database_writer_mid_transaction) {
    auto db = db::Database::open(args.at(0));
    auto c = db.locked_conn();
    // No transaction is open yet, so SQLite commits each insert by itself. These 50 rows are the
    // state that must survive the kill.
    for (int i = 0; i < 50; ++i)
        c->execute("INSERT INTO app_settings (key, value) VALUES (?1, 'committed')",
                   "k" + std::to_string(i));
    c->execute_batch("BEGIN IMMEDIATE");
    // The many inserts and the update of every row, the 50 committed ones included, change a large
    // number of pages, some of which SQLite may write out before any commit.
    for (int i = 0; i < 20000; ++i)
        c->execute("INSERT INTO app_settings (key, value) VALUES (?1, 'pending')",
                   "p" + std::to_string(i));
    c->execute_batch("UPDATE app_settings SET value = 'changed'");
    (void)!write(1, "x", 1);
    // Holds the transaction open until the parent's signal arrives. Returning instead would
    // destroy the connection and end the transaction in an orderly way.
    pause();
    return 1;
}
} // namespace

TEST(DatabaseDurability, WriterKilledMidTransactionLeavesLastCommitIntact) {
    TempDb t;
    { db::Database::open(t.path); }
    auto child = test::spawn_child("database_writer_mid_transaction", {t.path},
                                   {.out = process::Stdio::pipe});
    char b;
    // Blocks until the child reports that its transaction is under way, so the kill cannot land
    // too early. If the child dies first, read returns 0 and the test stops here.
    ASSERT_EQ(read(child->stdout_fd(), &b, 1), 1);
    child->kill();
    // Confirms that SIGKILL ended the child, which means no destructor or rollback ran in it.
    // Waiting also ensures it is gone before the database is opened again.
    ASSERT_EQ(child->wait().signal, SIGKILL);

    auto db = db::Database::open(t.path);
    auto c = db.locked_conn();
    // The result is a nested optional: the outer level says whether there was a row, the inner one
    // whether its value was NULL. integrity_check gives a row in any case, so the outer level is
    // dereferenced directly.
    EXPECT_EQ(*c->query_optional_text("PRAGMA integrity_check"), std::optional<std::string>("ok"));
    // A count of 50 proves two things: the committed rows are there, and the update that set them
    // to 'changed' was undone.
    EXPECT_EQ(c->query_int("SELECT COUNT(*) FROM app_settings WHERE value = 'committed'"), 50);
    EXPECT_EQ(c->query_int("SELECT COUNT(*) FROM app_settings WHERE key LIKE 'p%'"), 0);
}

TEST(DatabaseSettings, ReadWriteAndDueTotal) {
    TempDb t;
    auto db = db::Database::open(t.path);
    EXPECT_EQ(db.setting_get("daily_goal"), std::nullopt);
    // An empty string is a stored value and must read back as such, distinct from the nullopt of a
    // key that was never written.
    db.setting_set("daily_goal", "");
    EXPECT_EQ(db.setting_get("daily_goal"), std::optional<std::string>(""));
    db.setting_set("daily_goal", "20");
    db.setting_set("daily_goal", "30");
    EXPECT_EQ(db.setting_get("daily_goal"), std::optional<std::string>("30"));
    // The key was written three times, yet one row remains: a later write replaces the earlier
    // value.
    EXPECT_EQ(db.with_conn([](db::Connection &c) {
        return c.query_int("SELECT COUNT(*) FROM app_settings WHERE key = 'daily_goal'");
    }),
              1);

    // Waveform view mode: absent, set, and a missing video.
    db.with_conn(
        [](db::Connection &c) { c.execute_batch("INSERT INTO videos (path) VALUES ('/v')"); });
    EXPECT_EQ(db.get_waveform_view_mode(1), std::nullopt);
    db.set_waveform_view_mode(1, "bars");
    EXPECT_EQ(db.get_waveform_view_mode(1), std::optional<std::string>("bars"));
    // Writing a mode for a video that does not exist raises nothing and adds no video, as the read
    // below shows by finding no row. A video without a mode gives nullopt, a missing video an
    // exception.
    db.set_waveform_view_mode(99, "bars");
    try {
        db.get_waveform_view_mode(99);
        FAIL();
    } catch (const db::SqliteError &e) {
        EXPECT_TRUE(e.is_no_rows());
        EXPECT_STREQ(e.what(), db::kQueryReturnedNoRows);
        EXPECT_STREQ(e.what(), "Query returned no rows");
    }

    EXPECT_EQ(vocabulary::srs_due_total(db), 0u);
    // Read once, before the count looks at the cards. A due time of now - 1 has therefore passed
    // by then, while now + 1'000'000 lies more than 16 minutes ahead.
    const auto now = db::chrono_now_ms();
    db.with_conn([&](db::Connection &c) {
        // Adds one card whose id also serves as its subtitle_id and target_word, through the
        // repeated ?1. An empty optional is stored as NULL.
        auto vocab = [&](const char *id, const char *state, std::optional<std::int64_t> due,
                         std::optional<std::int64_t> suspended) {
            c.execute("INSERT INTO vocab_cards (card_id, media_id, subtitle_id, sentence, "
                      "target_word, surface_form, target_start, target_end, start_ms, end_ms, "
                      "created_at, learning_state, due_at_ms, suspended_at) VALUES "
                      "(?1, 1, ?1, 's', ?1, 'w', 0, 1, 0, 1, 0, ?2, ?3, ?4)",
                      id, state, due, suspended);
        };
        vocab("new", "New", now + 1'000'000, std::nullopt);        // counts
        vocab("learning", "Learning", std::nullopt, std::nullopt); // counts
        vocab("relearn", "Relearning", now + 5, std::nullopt);     // counts
        vocab("due", "Review", now - 1, std::nullopt);             // counts
        vocab("undated", "Review", std::nullopt, std::nullopt);    // counts
        vocab("later", "Review", now + 1'000'000, std::nullopt);   // not yet
        vocab("susp", "New", std::nullopt, 5);                     // suspended
        auto sentence = [&](const char *id, const char *status, const char *state) {
            c.execute("INSERT INTO sentence_cards (card_id, subtitle_id, text, start_ms, end_ms, "
                      "created_at, status, learning_state) VALUES (?1, 0, 't', 0, 1, 0, ?2, ?3)",
                      id, status, state);
        };
        sentence("s-ready", "ready", "New");     // counts
        sentence("s-pending", "pending", "New"); // not ready
    });
    // Five vocabulary cards and one sentence card. New, Learning and Relearning cards count
    // whatever their due time; a Review card counts once its time has passed or when it has none.
    EXPECT_EQ(vocabulary::srs_due_total(db), 6u);

    db.with_conn([](db::Connection &c) {
        c.execute_batch("INSERT INTO note_embeddings VALUES ('n', 't', 1, 1, 'v', 0, 'x', x'00')");
    });
    db.clear_note_embeddings();
    EXPECT_EQ(db.with_conn([](db::Connection &c) {
        return c.query_int("SELECT COUNT(*) FROM note_embeddings");
    }),
              0);
}

TEST(DateHelpers, EpochDays) {
    // The day is not checked against the length of the month: 2024-02-29 is day 19'782, so 02-30
    // runs on to 19'783, the same as 03-01. A plus before the year and text after a further dash
    // are accepted, but a letter within the day, a sign before the month or a year too large for
    // the integer gives nullopt.
    const std::pair<const char *, std::optional<std::int64_t>> cases[] = {
        {"1970-01-01", 0},           {"1970-01-02", 1},
        {"2000-03-01", 11'017},      {"+2024-01-02", 19'724},
        {"2024-01-02", 19'724},      {"2024-01-02-extra", 19'724},
        {"2024-02-30", 19'783},      {"2024-03-01", 19'783},
        {"1969-12-31", -1},          {"2024-1", std::nullopt},
        {"-5-01-01", std::nullopt},  {"2024--01", std::nullopt},
        {"2024-+-01", std::nullopt}, {"2024-01-0x", std::nullopt},
        {"", std::nullopt},          {"99999999999999999999-01-01", std::nullopt},
    };
    for (auto [text, want] : cases)
        EXPECT_EQ(db::date_str_to_epoch_days(text), want) << text;
    // The bound falls in November 2023 when counted in milliseconds. A clock that returned seconds
    // would be about a thousand times too small.
    EXPECT_GT(db::chrono_now_ms(), 1'700'000'000'000);
}
