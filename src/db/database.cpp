#include "db/database.hpp"

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <optional>
#include <vector>

#include <sqlite3.h>

#include <fmt/format.h>

#include "base/logging.hpp"
#include "base/store_lock.hpp"
#include "db/migrate.hpp"
#include "db/perf.hpp"
#include "db/schema.hpp"

namespace lumora::db {

namespace {

std::atomic<bool> g_writes_closed{false};

// Borrowed connections that committed a change their borrower has not yet been answered for: a
// restore must not answer before they go back, or a write acknowledged after its answer would
// lie in the file it moved aside.
std::mutex g_unanswered_mu;
std::condition_variable g_unanswered_cv;
std::size_t g_unanswered = 0;

// Runs with the write lock held, just before a change is committed; non-zero turns the commit
// into a rollback.
int refuse_when_closed(void *) { return g_writes_closed.load() ? 1 : 0; }

// The pooled connections' hook: the gate, and a note that the borrower now has a change to be
// answered for. Counted under the write lock, so a restore that takes the lock after this sees it.
int refuse_or_note(void *committed) {
    if (g_writes_closed.load())
        return 1;
    if (!static_cast<std::atomic<bool> *>(committed)->exchange(true)) {
        std::lock_guard lock(g_unanswered_mu);
        ++g_unanswered;
    }
    return 0;
}

void clear_note(std::atomic<bool> &committed) {
    if (!committed.exchange(false))
        return;
    {
        std::lock_guard lock(g_unanswered_mu);
        --g_unanswered;
    }
    g_unanswered_cv.notify_all();
}

} // namespace

struct Pool {
    std::string path;
    mutable std::mutex mu;
    std::condition_variable cv;
    std::vector<std::unique_ptr<Connection>> all;
    // Beside each of `all`: whether its current borrower committed a change.
    std::vector<std::unique_ptr<std::atomic<bool>>> committed;
    std::vector<Connection *> idle;
    std::chrono::milliseconds timeout = kCheckoutTimeout;

    void give_back(Connection *c) {
        for (std::size_t i = 0; i < all.size(); ++i)
            if (all[i].get() == c)
                clear_note(*committed[i]);
        {
            std::lock_guard lock(mu);
            idle.push_back(c);
        }
        cv.notify_one();
    }
    PoolStatus status() const {
        std::lock_guard lock(mu);
        return {all.size(), idle.size()};
    }
};

PooledConn::~PooledConn() {
    if (conn_ && pool_)
        pool_->give_back(conn_);
}

void init_conn(Connection &conn) {
    perf::install(conn.handle());
    sqlite3_commit_hook(conn.handle(), &refuse_when_closed, nullptr);
    // The busy timeout first: switching to WAL takes a lock, and without a timeout a second
    // process opening the file at the same moment fails at once with "database is locked".
    // Foreign keys last: Debian's SQLite leaves them off, and the schema's cascades rely on them.
    conn.execute_batch("PRAGMA busy_timeout=5000;\n"
                       "PRAGMA journal_mode=WAL;\n"
                       "PRAGMA synchronous=NORMAL;\n"
                       "PRAGMA mmap_size=134217728;\n"
                       "PRAGMA foreign_keys=ON;");
}

namespace {

auto log() { return logging::logger("lumora_lib::db"); }

bool is_damage(const SqliteError &e) {
    return e.primary_code() == SQLITE_CORRUPT || e.primary_code() == SQLITE_NOTADB;
}

std::shared_ptr<Pool> build_pool(const std::string &path, std::chrono::milliseconds timeout) {
    auto pool = std::make_shared<Pool>();
    pool->path = path;
    pool->timeout = timeout;
    for (std::size_t i = 0; i < kPoolSize; ++i) {
        auto conn = std::make_unique<Connection>(path);
        init_conn(*conn);
        auto committed = std::make_unique<std::atomic<bool>>(false);
        sqlite3_commit_hook(conn->handle(), &refuse_or_note, committed.get());
        pool->idle.push_back(conn.get());
        pool->all.push_back(std::move(conn));
        pool->committed.push_back(std::move(committed));
    }
    return pool;
}

// Held while this process opens, and perhaps migrates, the file: two processes starting at once
// would otherwise both migrate, and one could put its pre-migration copy back over the other's
// work. A lock file of its own, since closing any descriptor of the database file itself would
// drop SQLite's locks on it.
class OpenLock {
  public:
    explicit OpenLock(const std::string &db_path) {
        try {
            held_.emplace(db_path + ".lock");
        } catch (const Error &) {
            // An unwritable folder fails below with SQLite's own text.
        }
    }

  private:
    std::optional<store_lock::Held> held_;
};

std::uint64_t whole_us(std::chrono::nanoseconds d) {
    if (d.count() <= 0)
        return 0;
    return static_cast<std::uint64_t>(d.count()) / 1000;
}

} // namespace

Database Database::open(const std::string &path, const OpenOptions &options) {
    OpenLock open_lock(path);
    // 1. Probe: only damage is reported here; any other failure shows again below.
    try {
        Connection probe(path);
        init_conn(probe);
    } catch (const SqliteError &e) {
        if (is_damage(e))
            throw DatabaseCorrupt(e.what());
    }

    // 2. Stored version.
    std::int32_t version = 0;
    {
        std::optional<Connection> conn;
        try {
            conn.emplace(path);
        } catch (const std::exception &e) {
            throw Error(fmt::format("open {} to read schema version: {}", path, e.what()));
        }
        version = migrate::read_user_version(*conn);
    }

    // 3. Copy a file with data before the script touches it.
    std::optional<std::filesystem::path> copy;
    if (version < schema::kSchemaVersion)
        copy = backup_before_migrate(path);

    // 4. The pool.
    std::shared_ptr<Pool> pool;
    try {
        pool = build_pool(path, options.checkout_timeout);
    } catch (const std::exception &e) {
        throw Error(fmt::format("db pool: {}", e.what()));
    }
    Database db(std::move(pool));

    // 5. Up to date (or written by a later version): nothing to run.
    if (version >= schema::kSchemaVersion)
        return db;

    // 6. Migrate, then record the version.
    std::optional<Error> failure;
    try {
        db.migrate();
        auto conn = db.locked_conn();
        conn->execute_batch(fmt::format("PRAGMA user_version = {};", schema::kSchemaVersion));
        return db;
    } catch (const std::exception &e) {
        failure = Error::with_context(
            "migration failed; database restored from the pre-migrate backup", e);
    }

    // 7. Close every connection before the file is put back.
    db.pool_.reset();
    if (copy) {
        try {
            migrate::restore_db(path, *copy);
        } catch (const std::exception &e) {
            throw Error::with_context("restoring DB after a failed migration", e);
        }
    }
    throw *failure;
}

PooledConn Database::locked_conn() const {
    const auto start = std::chrono::steady_clock::now();
    Connection *conn = nullptr;
    {
        std::unique_lock lock(pool_->mu);
        if (pool_->cv.wait_for(lock, pool_->timeout, [&] { return !pool_->idle.empty(); })) {
            conn = pool_->idle.back();
            pool_->idle.pop_back();
        }
    }
    const auto ended = std::chrono::steady_clock::now();
    const auto waited = ended - start;
    const bool slow = perf::record_checkout(waited, conn != nullptr);
    const auto waited_ms = whole_us(waited) / 1000;

    if (!conn) {
        auto st = pool_status();
        const char *reason = "timed out waiting for a connection";
        log()->error("db checkout failed after {} ms (pool: {} connections, {} idle): {}",
                     waited_ms, st.connections, st.idle, reason);
        throw Error(fmt::format("failed to check out a database connection from the pool after {} "
                                "ms ({} connections, {} idle): {}",
                                waited_ms, st.connections, st.idle, reason));
    }
    if (slow && perf::should_log_slow_checkout(ended)) {
        auto st = pool_status();
        log()->warn("db checkout queued for {} ms (pool: {} connections, {} idle; {} slow of {} "
                    "checkouts so far, worst {} ms)",
                    waited_ms, st.connections, st.idle,
                    perf::CO_SLOW.load(std::memory_order_relaxed),
                    perf::CO_TOTAL.load(std::memory_order_relaxed),
                    perf::CO_WAIT_MAX_US.load(std::memory_order_relaxed) / 1000);
    }
    return PooledConn(pool_, conn);
}

PoolStatus Database::pool_status() const { return pool_->status(); }

const std::string &Database::path() const { return pool_->path; }

void Database::set_checkout_timeout(std::chrono::milliseconds limit) const {
    std::lock_guard lock(pool_->mu);
    pool_->timeout = limit;
}

bool Database::migration_pending(const std::string &path) {
    std::optional<Connection> conn;
    try {
        conn.emplace(path);
    } catch (const std::exception &e) {
        throw Error(fmt::format("open {} to read schema version: {}", path, e.what()));
    }
    return migrate::read_user_version(*conn) < schema::kSchemaVersion;
}

std::optional<std::filesystem::path> Database::backup_before_migrate(const std::string &path) {
    std::int64_t tables = 0;
    {
        std::optional<Connection> conn;
        try {
            conn.emplace(path);
        } catch (const std::exception &e) {
            throw Error(fmt::format("open {} to check for data: {}", path, e.what()));
        }
        tables = conn->query_int(
            "SELECT count(*) FROM sqlite_master WHERE type='table' AND name NOT LIKE 'sqlite_%'");
    }
    if (tables == 0)
        return std::nullopt;
    return migrate::snapshot_db(path);
}

void close_writes_for_restore(const std::string &path, std::chrono::milliseconds answer_wait) {
    const bool closed_before = g_writes_closed.load();
    try {
        Connection conn(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX);
        conn.execute_batch("BEGIN IMMEDIATE");
        // Every write of this process that holds or awaits the lock commits after this, and so
        // sees the gate closed.
        g_writes_closed = true;
        conn.execute_batch("ROLLBACK");
    } catch (const SqliteError &e) {
        // Only a writer that keeps the lock stops the restore. A file that does not open (missing,
        // damaged) has no write of this process in progress.
        const bool busy = e.primary_code() == SQLITE_BUSY || e.primary_code() == SQLITE_LOCKED;
        if (busy && !g_writes_closed)
            throw Error(fmt::format("Cannot restore while the database is busy: {}", e.what()));
        g_writes_closed = true;
    }
    // A change committed before the gate closed is the replaced data's, as long as its borrower
    // hears of it before the restore answers.
    std::unique_lock lock(g_unanswered_mu);
    if (!g_unanswered_cv.wait_for(lock, answer_wait, [] { return g_unanswered == 0; })) {
        if (!closed_before)
            g_writes_closed = false;
        throw Error("Cannot restore while the database is busy: a change is still being saved");
    }
}

void reopen_writes() { g_writes_closed = false; }

bool writes_closed() { return g_writes_closed.load(); }

std::int64_t chrono_now_ms() {
    auto since = std::chrono::system_clock::now().time_since_epoch();
    if (since.count() < 0)
        return 0;
    return std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
}

namespace {
// Digits with one optional leading '+', fitting a signed 64-bit number.
std::optional<std::int64_t> parse_piece(std::string_view s) {
    if (!s.empty() && s.front() == '+')
        s.remove_prefix(1);
    if (s.empty())
        return std::nullopt;
    std::int64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9')
            return std::nullopt;
        int d = c - '0';
        if (v > (std::numeric_limits<std::int64_t>::max() - d) / 10)
            return std::nullopt;
        v = v * 10 + d;
    }
    return v;
}
} // namespace

std::optional<std::int64_t> date_str_to_epoch_days(std::string_view text) {
    std::optional<std::int64_t> parts[3];
    std::size_t pos = 0;
    for (int i = 0; i < 3; ++i) {
        if (pos > text.size())
            return std::nullopt;
        auto dash = text.find('-', pos);
        auto piece =
            text.substr(pos, dash == std::string_view::npos ? text.size() - pos : dash - pos);
        parts[i] = parse_piece(piece);
        if (!parts[i])
            return std::nullopt;
        if (dash == std::string_view::npos) {
            if (i < 2)
                return std::nullopt;
            pos = text.size() + 1;
        } else {
            pos = dash + 1;
        }
    }
    // Julian day number minus that of 1970-01-01, in 128-bit so that huge years cannot overflow;
    // C++ division truncates toward zero and % keeps the dividend's sign, as the formula wants.
    using I = __int128;
    const I y = *parts[0], m = *parts[1], d = *parts[2];
    const I a = (14 - m) / 12;
    const I e = y - a + 4800;
    const I r =
        d + (1685 - 153 * ((14 - m) % 12)) / 5 + 365 * e + e / 4 - e / 100 + e / 400 - 2'472'633;
    if (r > std::numeric_limits<std::int64_t>::max() ||
        r < std::numeric_limits<std::int64_t>::min())
        return std::nullopt;
    return static_cast<std::int64_t>(r);
}

} // namespace lumora::db
