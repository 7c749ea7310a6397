#pragma once
// The one database of the application ("vuverodiv.db" in the application-data folder): a cheaply
// cloneable handle over a pool of at most eight SQLite connections, the opening sequence with its
// damage test, schema migration and pre-migration copy, and the settings table.
//
//   db::Database db = db::Database::open(path);   // created when missing, migrated, pooled
//   db.with_conn([&](db::Connection &c) {         // one borrowed connection for one job
//       c.execute("UPDATE videos SET title = ?1 WHERE id = ?2", title, id);
//   });
//   auto conn = db.locked_conn();                 // or hold one across several statements
//   auto st = conn->prepare("SELECT title FROM videos WHERE id = ?1");
//   st.bind(1, id);
//   while (st.step()) use(st.get_text(0));
//
// A Database is a cheap handle: copies share one pool and may be used from any thread at once; a
// borrowed connection belongs to one thread until it goes back. Parameters are always bound.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.hpp"
#include "db/sqlite.hpp"

namespace lumora::db {

inline constexpr const char *kDatabaseFileName = "vuverodiv.db";
inline constexpr std::size_t kPoolSize = 8;
inline constexpr std::chrono::milliseconds kCheckoutTimeout{30'000};

// The file is damaged or is not a database: SQLite said SQLITE_CORRUPT or SQLITE_NOTADB while
// opening it. The setup step tests an opening failure for this type.
class DatabaseCorrupt : public Error {
  public:
    explicit DatabaseCorrupt(std::string detail)
        : Error("database file is damaged: " + detail), detail_(std::move(detail)) {}
    const std::string &detail() const { return detail_; }

  private:
    std::string detail_;
};

// The settings every pooled connection gets (and the opening probe).
void init_conn(Connection &conn);

struct Pool;

// A borrowed connection; goes back to the pool when dropped.
class PooledConn {
  public:
    PooledConn(std::shared_ptr<Pool> pool, Connection *conn)
        : pool_(std::move(pool)), conn_(conn) {}
    ~PooledConn();
    PooledConn(PooledConn &&o) noexcept
        : pool_(std::move(o.pool_)), conn_(std::exchange(o.conn_, nullptr)) {}
    PooledConn &operator=(PooledConn &&) = delete;
    PooledConn(const PooledConn &) = delete;
    PooledConn &operator=(const PooledConn &) = delete;

    Connection &operator*() const { return *conn_; }
    Connection *operator->() const { return conn_; }

  private:
    std::shared_ptr<Pool> pool_;
    Connection *conn_;
};

struct PoolStatus {
    std::size_t connections = 0;
    std::size_t idle = 0;
};

struct OpenOptions {
    std::chrono::milliseconds checkout_timeout = kCheckoutTimeout;
};

class Database {
  public:
    // Opens (creating when missing), migrates to the current version and builds the pool.
    // Throws DatabaseCorrupt for a damaged file, lumora::Error otherwise.
    static Database open(const std::string &path, const OpenOptions &options = {});

    // A connection of the pool, waiting up to the checkout limit for one to come back.
    PooledConn locked_conn() const;

    // Runs `op` on a borrowed connection; SQLite failures pass as general errors with their text.
    template <typename F>
    auto with_conn(F &&op) const -> decltype(op(std::declval<Connection &>())) {
        auto conn = locked_conn();
        return std::forward<F>(op)(*conn);
    }

    PoolStatus pool_status() const;
    const std::string &path() const;
    // Tests shorten the wait for a connection.
    void set_checkout_timeout(std::chrono::milliseconds limit) const;

    // Schema version: whether the file at `path` still needs the migration.
    static bool migration_pending(const std::string &path);
    // The migration script, on one pooled connection; idempotent.
    void migrate() const;
    // Copies a file that holds tables before it is migrated; none for a new or empty file.
    static std::optional<std::filesystem::path> backup_before_migrate(const std::string &path);

    // Settings table.
    std::optional<std::string> setting_get(std::string_view key) const;
    void setting_set(std::string_view key, std::string_view value) const;
    // The waveform view mode of one video; a missing video fails with "Query returned no rows".
    std::optional<std::string> get_waveform_view_mode(std::int64_t video_id) const;
    void set_waveform_view_mode(std::int64_t video_id, std::string_view mode) const;
    void clear_note_embeddings() const;

  private:
    explicit Database(std::shared_ptr<Pool> pool) : pool_(std::move(pool)) {}
    std::shared_ptr<Pool> pool_;
};

// ---- the write gate of a restore --------------------------------------------------------
// A restore moves the database file aside under this process's open connections: a write after
// it would report success and land in the moved-aside copy. Once the gate is closed every
// connection set up by init_conn refuses to commit a change (kRestartRequired) until the process
// ends. Reads go on: they answer what the learner saw before the restore, and the interface is
// waiting for the restart anyway.

// Closes the gate while holding the write lock of the file at `path`, so that no write of this
// process is half done when it returns; waits for a writer like any write does. A missing or
// damaged file has no writer to wait for. Then waits, up to `answer_wait`, until every pooled
// connection that committed a change has gone back to its pool, so that no write is acknowledged
// after the caller answers. Throws Error, with the gate as it was, when another writer keeps the
// lock or a borrower keeps its connection.
void close_writes_for_restore(const std::string &path,
                              std::chrono::milliseconds answer_wait = kCheckoutTimeout);
// Opens it again: a restore that failed before moving anything (and tests, each of which stands
// for a new process).
void reopen_writes();
bool writes_closed();

// Unix milliseconds now; 0 for a clock set before 1970.
std::int64_t chrono_now_ms();
// Days after 1970-01-01 of a "Y-M-D" text (no range check on month or day), or none.
std::optional<std::int64_t> date_str_to_epoch_days(std::string_view text);

} // namespace lumora::db
