#include "db/sqlite.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include "base/regular_file.hpp"
#include "base/store_files.hpp"

namespace lumora::db {

namespace {
// SQLite has no result code for "no row"; this private value marks the failure so that callers
// can test for it without comparing texts.
constexpr int kNoRowsCode = -1;

// SQLite's own text for a refused commit says only "constraint failed".
std::string text_of(int ext, std::string text) {
    return ext == SQLITE_CONSTRAINT_COMMITHOOK ? kRestartRequired : std::move(text);
}

[[noreturn]] void throw_rc(sqlite3 *db, int rc) {
    int ext = db ? sqlite3_extended_errcode(db) : rc;
    if ((ext & 0xff) != (rc & 0xff))
        ext = rc; // the handle's code may be stale
    const char *msg = db ? sqlite3_errmsg(db) : nullptr;
    std::string text = (msg && *msg) ? msg : sqlite3_errstr(rc);
    throw SqliteError(ext, text_of(ext, std::move(text)));
}
} // namespace

bool SqliteError::is_no_rows() const { return code_ == kNoRowsCode; }

SqliteError no_rows_error() { return SqliteError(kNoRowsCode, kQueryReturnedNoRows); }

int Connection::default_flags() {
    return SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
}

Connection::Connection(const std::string &path, int flags) {
    // SQLite opens its file without O_NONBLOCK and reads it to the end of its pages: a FIFO at the
    // name would hang the open (or the first read), a device would never end. Only a regular file
    // (or nothing, for a new database) is handed to it; in-memory and URI names are its own.
    if (!path.empty() && path != ":memory:" && !path.starts_with("file:")) {
        try {
            regular_file::refuse_other_kinds(path);
        } catch (const regular_file::NotRegular &e) {
            throw SqliteError(SQLITE_CANTOPEN, e.what());
        }
        // SQLite would make a new, empty database at a link's missing target (a library on a
        // disk that is not mounted) and every write would go there.
        if (const auto target = store_files::missing_link_target(path))
            throw SqliteError(SQLITE_CANTOPEN, store_files::missing_target_text(path, *target));
        // SQLite would create the file readable by every account, and its journals take the
        // file's mode: a new database starts as an empty file of the owner's alone.
        if (flags & SQLITE_OPEN_CREATE)
            if (int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
                fd >= 0)
                ::close(fd);
    }
    sqlite3 *db = nullptr;
    int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
    if (rc != SQLITE_OK) {
        std::string text = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
        int ext = db ? sqlite3_extended_errcode(db) : rc;
        sqlite3_close(db);
        throw SqliteError(ext, std::move(text));
    }
    sqlite3_extended_result_codes(db, 1);
    // Every connection waits for another process's lock rather than failing at once, from its
    // first statement on (the pool's settings repeat it).
    sqlite3_busy_timeout(db, 5000);
    db_ = db;
}

Connection::~Connection() { close(); }

Connection &Connection::operator=(Connection &&other) noexcept {
    if (this != &other) {
        close();
        db_ = std::exchange(other.db_, nullptr);
    }
    return *this;
}

void Connection::close() {
    if (db_) {
        sqlite3_close_v2(db_);
        db_ = nullptr;
    }
}

void Connection::fail(int rc) const { throw_rc(db_, rc); }

void Connection::execute_batch(const std::string &sql) {
    char *err = nullptr;
    int rc = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err);
    if (rc != SQLITE_OK) {
        std::string text = err ? err : sqlite3_errstr(rc);
        sqlite3_free(err);
        int ext = sqlite3_extended_errcode(db_);
        throw SqliteError(ext, text_of(ext, std::move(text)));
    }
}

Statement Connection::prepare(std::string_view sql) {
    sqlite3_stmt *st = nullptr;
    int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &st, nullptr);
    if (rc != SQLITE_OK)
        throw_rc(db_, rc);
    return Statement(db_, st);
}

std::int64_t Connection::last_insert_rowid() const { return sqlite3_last_insert_rowid(db_); }
int Connection::changes() const { return sqlite3_changes(db_); }
bool Connection::in_transaction() const { return db_ && sqlite3_get_autocommit(db_) == 0; }

Statement::~Statement() {
    if (stmt_)
        sqlite3_finalize(stmt_);
}

Statement &Statement::operator=(Statement &&o) noexcept {
    if (this != &o) {
        if (stmt_)
            sqlite3_finalize(stmt_);
        db_ = std::exchange(o.db_, nullptr);
        stmt_ = std::exchange(o.stmt_, nullptr);
    }
    return *this;
}

#define LUMORA_CHECK_BIND(call)                                                                    \
    do {                                                                                           \
        int rc_ = (call);                                                                          \
        if (rc_ != SQLITE_OK)                                                                      \
            throw_rc(db_, rc_);                                                                    \
    } while (0)

Statement &Statement::bind(int index, std::int64_t v) {
    LUMORA_CHECK_BIND(sqlite3_bind_int64(stmt_, index, v));
    return *this;
}
Statement &Statement::bind(int index, double v) {
    LUMORA_CHECK_BIND(sqlite3_bind_double(stmt_, index, v));
    return *this;
}
Statement &Statement::bind(int index, std::string_view v) {
    LUMORA_CHECK_BIND(
        sqlite3_bind_text64(stmt_, index, v.data(), v.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
    return *this;
}
Statement &Statement::bind_unowned(int index, std::string_view v) {
    LUMORA_CHECK_BIND(
        sqlite3_bind_text64(stmt_, index, v.data(), v.size(), SQLITE_STATIC, SQLITE_UTF8));
    return *this;
}
Statement &Statement::bind(int index, Null) {
    LUMORA_CHECK_BIND(sqlite3_bind_null(stmt_, index));
    return *this;
}
Statement &Statement::bind(int index, Blob v) {
    LUMORA_CHECK_BIND(
        sqlite3_bind_blob64(stmt_, index, v.bytes.data(), v.bytes.size(), SQLITE_TRANSIENT));
    return *this;
}
#undef LUMORA_CHECK_BIND

int Statement::parameter_count() const { return sqlite3_bind_parameter_count(stmt_); }

bool Statement::step() {
    int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW)
        return true;
    if (rc == SQLITE_DONE)
        return false;
    throw_rc(db_, rc);
}

void Statement::run() {
    while (step()) {
    }
}

void Statement::reset() {
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
}

int Statement::column_count() const { return sqlite3_column_count(stmt_); }
bool Statement::is_null(int col) const { return sqlite3_column_type(stmt_, col) == SQLITE_NULL; }
std::int64_t Statement::get_int(int col) const { return sqlite3_column_int64(stmt_, col); }
double Statement::get_double(int col) const { return sqlite3_column_double(stmt_, col); }

std::string Statement::get_text(int col) const {
    auto *p = reinterpret_cast<const char *>(sqlite3_column_text(stmt_, col));
    int n = sqlite3_column_bytes(stmt_, col);
    return p ? std::string(p, static_cast<std::size_t>(n)) : std::string();
}

std::optional<std::string> Statement::get_optional_text(int col) const {
    if (is_null(col))
        return std::nullopt;
    return get_text(col);
}

std::string_view Statement::text_view(int col) const {
    auto *p = reinterpret_cast<const char *>(sqlite3_column_text(stmt_, col));
    const int n = sqlite3_column_bytes(stmt_, col);
    return p ? std::string_view(p, static_cast<std::size_t>(n)) : std::string_view();
}

std::optional<std::string_view> Statement::optional_text_view(int col) const {
    // SQLite answers no text for NULL (and when out of memory); an empty text is still a text.
    auto *p = reinterpret_cast<const char *>(sqlite3_column_text(stmt_, col));
    if (!p)
        return is_null(col) ? std::nullopt : std::optional<std::string_view>(std::string_view());
    return std::string_view(p, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, col)));
}

std::optional<std::int64_t> Statement::get_optional_int(int col) const {
    if (is_null(col))
        return std::nullopt;
    return get_int(col);
}

std::vector<std::uint8_t> Statement::get_blob(int col) const {
    auto *p = static_cast<const std::uint8_t *>(sqlite3_column_blob(stmt_, col));
    int n = sqlite3_column_bytes(stmt_, col);
    return p ? std::vector<std::uint8_t>(p, p + n) : std::vector<std::uint8_t>();
}

Transaction::Transaction(Connection &conn, const char *begin) : conn_(conn) {
    conn_.execute_batch(begin);
}

Transaction::~Transaction() { rollback(); }

void Transaction::commit() {
    conn_.execute_batch("COMMIT");
    open_ = false;
}

void Transaction::rollback() noexcept {
    if (!open_)
        return;
    open_ = false;
    if (!conn_.in_transaction())
        return;
    try {
        conn_.execute_batch("ROLLBACK");
    } catch (...) {
    }
}

} // namespace lumora::db
