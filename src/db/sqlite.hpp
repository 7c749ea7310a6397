#pragma once
// A thin RAII layer over SQLite 3: a connection, prepared statements with bound parameters, a
// transaction guard and one error type that carries SQLite's text and result code. Everything
// that talks to SQLite goes through here.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace lumora::db {

// The text of a single-row query that found no row; later code compares failures against it.
inline constexpr const char *kQueryReturnedNoRows = "Query returned no rows";

// The text of a commit refused by a connection's commit hook. The one hook the program installs
// is the write gate closed by a restore (db/database.hpp).
inline constexpr const char *kRestartRequired =
    "Restart required: a backup was restored, so changes can no longer be saved; start the app "
    "again";

// An SQLite failure: SQLite's message (or the description of the result code when it gave none)
// and the extended result code. It is a general error whose text is SQLite's text.
class SqliteError : public Error {
  public:
    SqliteError(int extended_code, std::string text)
        : Error(std::move(text)), code_(extended_code) {}

    int extended_code() const { return code_; }
    // The low eight bits: SQLITE_CORRUPT, SQLITE_NOTADB, SQLITE_BUSY ...
    int primary_code() const { return code_ & 0xff; }
    bool is_no_rows() const;

  private:
    int code_;
};

// The failure of a single-row query that found none: text "Query returned no rows".
SqliteError no_rows_error();

class Statement;

class Connection {
  public:
    // Read-write, created when missing, URI names allowed, no per-connection mutex.
    static int default_flags();

    Connection() = default;
    // Throws SqliteError when the file cannot be opened; something other than a regular file at
    // `path` (a FIFO, a device, a folder) is refused with SQLITE_CANTOPEN, "{path} is not a
    // regular file", before SQLite sees it, and so is a link to a missing target
    // (store_files::missing_target_text), where SQLite would make a new file.
    explicit Connection(const std::string &path, int flags = default_flags());
    ~Connection();
    Connection(Connection &&other) noexcept : db_(std::exchange(other.db_, nullptr)) {}
    Connection &operator=(Connection &&other) noexcept;
    Connection(const Connection &) = delete;
    Connection &operator=(const Connection &) = delete;

    sqlite3 *handle() const { return db_; }
    explicit operator bool() const { return db_ != nullptr; }
    void close();

    // Runs one or more statements without parameters.
    void execute_batch(const std::string &sql);
    Statement prepare(std::string_view sql);

    // Runs a statement with parameters; answers the number of rows changed.
    template <typename... Args> int execute(std::string_view sql, Args &&...args);
    // The first column of the first row as an integer; no row is no_rows_error().
    template <typename... Args> std::int64_t query_int(std::string_view sql, Args &&...args);
    // The first column of the first row as text (none for NULL); no row answers none too.
    template <typename... Args>
    std::optional<std::optional<std::string>> query_optional_text(std::string_view sql,
                                                                  Args &&...args);

    std::int64_t last_insert_rowid() const;
    int changes() const;
    bool in_transaction() const;

    // SQLite's text for the last failure on this connection.
    [[noreturn]] void fail(int rc) const;

  private:
    sqlite3 *db_ = nullptr;
};

// Binds NULL.
struct Null {};
// Binds a BLOB.
struct Blob {
    std::span<const std::uint8_t> bytes;
};

class Statement {
  public:
    Statement() = default;
    Statement(sqlite3 *db, sqlite3_stmt *stmt) : db_(db), stmt_(stmt) {}
    ~Statement();
    Statement(Statement &&o) noexcept
        : db_(std::exchange(o.db_, nullptr)), stmt_(std::exchange(o.stmt_, nullptr)) {}
    Statement &operator=(Statement &&o) noexcept;
    Statement(const Statement &) = delete;
    Statement &operator=(const Statement &) = delete;

    // Parameters are numbered from 1.
    Statement &bind(int index, std::int64_t v);
    Statement &bind(int index, int v) { return bind(index, static_cast<std::int64_t>(v)); }
    Statement &bind(int index, unsigned v) { return bind(index, static_cast<std::int64_t>(v)); }
    Statement &bind(int index, double v);
    Statement &bind(int index, std::string_view v);
    Statement &bind(int index, const std::string &v) { return bind(index, std::string_view(v)); }
    Statement &bind(int index, const char *v) { return bind(index, std::string_view(v)); }
    Statement &bind(int index, Null);
    Statement &bind(int index, Blob v);
    // Binds the text without a copy: it must stay as it is until the statement is reset, bound
    // anew or finalized.
    Statement &bind_unowned(int index, std::string_view v);
    template <typename T> Statement &bind(int index, const std::optional<T> &v) {
        return v ? bind(index, *v) : bind(index, Null{});
    }
    template <typename... Args> Statement &bind_all(Args &&...args) {
        int i = 1;
        (bind(i++, std::forward<Args>(args)), ...);
        return *this;
    }
    int parameter_count() const;

    // Advances to the next row: true when a row is ready, false when done.
    bool step();
    // Runs to completion, ignoring rows.
    void run();
    void reset();

    int column_count() const;
    bool is_null(int col) const;
    std::int64_t get_int(int col) const;
    double get_double(int col) const;
    std::string get_text(int col) const;
    std::optional<std::string> get_optional_text(int col) const;
    std::optional<std::int64_t> get_optional_int(int col) const;
    // The text without a copy: valid until the next step or reset.
    std::string_view text_view(int col) const;
    std::optional<std::string_view> optional_text_view(int col) const;
    std::vector<std::uint8_t> get_blob(int col) const;

    sqlite3_stmt *handle() const { return stmt_; }

  private:
    sqlite3 *db_ = nullptr;
    sqlite3_stmt *stmt_ = nullptr;
};

// A transaction that rolls back unless committed. `begin` is the opening statement. Writers
// begin IMMEDIATE: a deferred transaction that reads first and then writes cannot wait for
// another writer (SQLite answers "database is locked" at once instead of calling the busy
// handler), while BEGIN IMMEDIATE takes the write lock up front and waits out the busy timeout.
class Transaction {
  public:
    explicit Transaction(Connection &conn, const char *begin = "BEGIN IMMEDIATE");
    ~Transaction();
    Transaction(const Transaction &) = delete;
    Transaction &operator=(const Transaction &) = delete;
    void commit();
    // Rolls back now; its own failure is ignored.
    void rollback() noexcept;

  private:
    Connection &conn_;
    bool open_ = true;
};

template <typename... Args> int Connection::execute(std::string_view sql, Args &&...args) {
    auto st = prepare(sql);
    st.bind_all(std::forward<Args>(args)...);
    st.run();
    return changes();
}

template <typename... Args>
std::int64_t Connection::query_int(std::string_view sql, Args &&...args) {
    auto st = prepare(sql);
    st.bind_all(std::forward<Args>(args)...);
    if (!st.step())
        throw no_rows_error();
    return st.get_int(0);
}

template <typename... Args>
std::optional<std::optional<std::string>> Connection::query_optional_text(std::string_view sql,
                                                                          Args &&...args) {
    auto st = prepare(sql);
    st.bind_all(std::forward<Args>(args)...);
    if (!st.step())
        return std::nullopt;
    return st.get_optional_text(0);
}

} // namespace lumora::db
