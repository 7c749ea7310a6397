#include "search/vector_db/store.hpp"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <future>
#include <list>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <unordered_set>

#include <fmt/format.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include "base/error.hpp"
#include "base/leftovers.hpp"
#include "base/random_id.hpp"
#include "base/runtime.hpp"
#include "base/store_files.hpp"
#include "db/sqlite.hpp"
#include "search/vector_db/scan_cache.hpp"
#include "search/vector_db/store_parts.hpp"

namespace lumora::vector_db {

void Vectors::append(std::span<const float> embedding, std::size_t index) {
    if (embedding.size() != width)
        throw Error("embedding " + std::to_string(index) + " has " +
                    std::to_string(embedding.size()) + " values, the first has " +
                    std::to_string(width));
    values.insert(values.end(), embedding.begin(), embedding.end());
}

void Vectors::check_rows(std::size_t records) const {
    if (records != 0 && rows() != records)
        throw Error("the embedding column has " + std::to_string(rows()) + " rows for " +
                    std::to_string(records) + " records");
}

static_assert(std::endian::native == std::endian::little,
              "vectors are stored as little-endian float32 bytes");

namespace fs = std::filesystem;

// ---- schema and batches -------------------------------------------------------------------

const Field *Schema::find(std::string_view name) const {
    for (const auto &f : fields)
        if (f.name == name)
            return &f;
    return nullptr;
}

Batch Batch::make(Schema schema, std::vector<ColumnData> columns) {
    if (schema.fields.size() != columns.size())
        throw Error("batch has " + std::to_string(columns.size()) + " columns for " +
                    std::to_string(schema.fields.size()) + " fields");
    Batch b;
    for (std::size_t i = 0; i < columns.size(); ++i) {
        const Field &f = schema.fields[i];
        const std::size_t want = static_cast<std::size_t>(f.type);
        if (columns[i].index() != want)
            throw Error("column '" + f.name + "' is not of type " + type_name(f.type));
        if (const auto *v = std::get_if<Vectors>(&columns[i]); v && v->width != f.width)
            throw Error("column '" + f.name + "' has width " + std::to_string(v->width) +
                        ", its field " + std::to_string(f.width));
        const std::size_t rows = std::visit(
            [](const auto &c) -> std::size_t {
                if constexpr (std::is_same_v<std::decay_t<decltype(c)>, Vectors>)
                    return c.rows();
                else
                    return c.size();
            },
            columns[i]);
        if (i > 0 && rows != b.rows_)
            throw Error("column '" + f.name + "' has " + std::to_string(rows) +
                        " rows, the first column " + std::to_string(b.rows_));
        b.rows_ = rows;
    }
    b.schema_ = std::move(schema);
    b.columns_ = std::move(columns);
    return b;
}

const ColumnData *Batch::column(std::string_view name) const {
    for (std::size_t i = 0; i < schema_.fields.size(); ++i)
        if (schema_.fields[i].name == name)
            return &columns_[i];
    return nullptr;
}

std::string match_expression(std::string_view text) {
    std::string out, token;
    auto flush = [&] {
        if (token.empty())
            return;
        if (!out.empty())
            out += " OR ";
        out += '"' + token + '"';
        token.clear();
    };
    for (char c : text) {
        const auto u = static_cast<unsigned char>(c);
        const bool word =
            u >= 0x80 || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        if (word)
            token += c;
        else
            flush();
    }
    flush();
    return out;
}

// ---- tables -------------------------------------------------------------------------------

Table::Table(std::shared_ptr<Connected> store, std::string name)
    : store_(std::move(store)), meta_(std::make_shared<Meta>()) {
    meta_->name = std::move(name);
    load_meta();
}

void Table::load_meta() {
    auto st = store_->conn.prepare(
        "SELECT columns, width, indexed, full_text FROM _tables WHERE name = ?");
    st.bind(1, meta_->name);
    if (!st.step())
        throw Error("vector store has no table '" + meta_->name + "'");
    meta_->schema = decode_schema(st.get_text(0));
    meta_->width = static_cast<std::size_t>(st.get_int(1));
    meta_->indexed = split(st.get_text(2), ',');
    meta_->full_text = st.get_optional_text(3);
    for (const auto &f : meta_->schema.fields)
        if (f.type == ColumnType::Vector)
            meta_->vector_column = f.name;
}

const std::string &Table::name() const { return meta_->name; }
const Schema &Table::schema() const { return meta_->schema; }
std::size_t Table::width() const { return meta_->width; }

Table::Snapshot::Snapshot(Table &table) : table_(table) {
    table_.store_->conn.execute_batch("BEGIN");
}

Table::Snapshot::~Snapshot() {
    auto &conn = table_.store_->conn;
    if (conn.in_transaction()) {
        try {
            conn.execute_batch("ROLLBACK");
        } catch (...) {
        }
    }
}

void Table::append(const Batch &batch) { write_rows(nullptr, &batch); }

void Table::replace_rows(const Filter &filter, const Batch &batch) { write_rows(&filter, &batch); }

void Table::delete_rows(const Filter &filter) { write_rows(&filter, nullptr); }

namespace {

// FTS5 keeps a transaction's new postings in memory until they pass this size (its "hashsize",
// kept with the index), then writes them out as a segment. At its default of a megabyte a
// video's whole keyword index was written by the commit, after every row; at this size the
// postings are written as the rows come in, and a writer that streams its rows while they are
// made finds its commit short.
constexpr std::int64_t kPendingPostingBytes = 64 * 1024;

void pend_postings_briefly(db::Connection &conn, const std::string &fts) {
    auto st = conn.prepare("SELECT v FROM " + qident(fts + "_config") + " WHERE k = 'hashsize'");
    if (st.step() && st.get_int(0) == kPendingPostingBytes)
        return;
    st = db::Statement();
    conn.execute("INSERT INTO " + qident(fts) + " (" + qident(fts) +
                     ", rank) VALUES ('hashsize', ?)",
                 kPendingPostingBytes);
}

} // namespace

void Table::write_rows(const Filter *remove, const Batch *add) {
    Writer writer(*this, remove);
    if (add)
        writer.add(*add);
    writer.commit();
}

struct Table::Writer::State {
    explicit State(db::Connection &conn) : tx(conn) {}
    db::Transaction tx;
    RowChange delta;
    std::vector<Field> filter_fields;
    std::optional<db::Statement> insert, fts;
    std::size_t fts_col = 0;
};

Table::Writer::Writer(Table &table, const Filter *remove) : table_(table) {
    const Meta &m = *table_.meta_;
    std::vector<Value> binds;
    const std::string where = remove ? m.where(*remove, "", binds) : std::string();
    auto &conn = table_.store_->conn;
    state_ = std::make_unique<State>(conn);
    RowChange &delta = state_->delta;
    delta.before = conn.query_int("SELECT generation FROM _tables WHERE name = ?", m.name);
    state_->filter_fields = m.filter_fields();
    for (const auto &f : state_->filter_fields) {
        if (f.type == ColumnType::Text)
            delta.columns.emplace_back(std::vector<std::string>());
        else
            delta.columns.emplace_back(std::vector<std::int64_t>());
    }
    if (!remove)
        return;
    auto run = [&](const std::string &sql, std::vector<std::int64_t> *ids) {
        auto st = conn.prepare(sql);
        for (std::size_t i = 0; i < binds.size(); ++i)
            bind_value(st, static_cast<int>(i) + 1, binds[i]);
        while (st.step())
            if (ids)
                ids->push_back(st.get_int(0));
    };
    if (m.full_text) {
        const std::string fts = qident(m.name + "_fts");
        run("INSERT INTO " + fts + " (" + fts + ", rowid, " + qident(*m.full_text) +
                ") SELECT 'delete', _row, " + qident(*m.full_text) + " FROM " + qident(m.name) +
                " WHERE " + where,
            nullptr);
    }
    run("DELETE FROM " + qident(m.name) + " WHERE " + where + " RETURNING _row", &delta.deleted);
}

Table::Writer::~Writer() = default;

void Table::Writer::add(const Batch &batch) {
    const Meta &m = *table_.meta_;
    std::vector<const ColumnData *> cols;
    for (const auto &f : m.schema.fields) {
        const Field *bf = batch.schema().find(f.name);
        if (!bf || bf->type != f.type)
            throw Error("batch has no column '" + f.name + "' of type " + type_name(f.type));
        if (f.type == ColumnType::Vector && bf->width != m.width)
            throw Error("vector width " + std::to_string(bf->width) +
                        " does not match the table's width " + std::to_string(m.width));
        cols.push_back(batch.column(f.name));
    }
    auto &conn = table_.store_->conn;
    State &s = *state_;
    if (!s.insert) {
        std::string names, params;
        for (const auto &f : m.schema.fields) {
            names += (names.empty() ? "" : ", ") + qident(f.name);
            params += params.empty() ? "?" : ", ?";
        }
        s.insert = conn.prepare("INSERT INTO " + qident(m.name) + " (" + names + ") VALUES (" +
                                params + ")");
        if (m.full_text) {
            pend_postings_briefly(conn, m.name + "_fts");
            s.fts = conn.prepare("INSERT INTO " + qident(m.name + "_fts") + " (rowid, " +
                                 qident(*m.full_text) + ") VALUES (?, ?)");
            for (std::size_t i = 0; i < m.schema.fields.size(); ++i)
                if (m.schema.fields[i].name == *m.full_text)
                    s.fts_col = i;
        }
    }
    RowChange &delta = s.delta;
    const std::size_t first = delta.added.size();
    delta.added.reserve(first + batch.num_rows());
    for (std::size_t row = 0; row < batch.num_rows(); ++row) {
        s.insert->reset();
        for (std::size_t i = 0; i < cols.size(); ++i) {
            const int p = static_cast<int>(i) + 1;
            std::visit(
                [&](const auto &c) {
                    using C = std::decay_t<decltype(c)>;
                    if constexpr (std::is_same_v<C, Vectors>)
                        s.insert->bind(p, db::Blob{as_bytes(std::span<const float>(
                                              c.values.data() + row * c.width, c.width))});
                    else if constexpr (std::is_same_v<C, std::vector<float>>)
                        s.insert->bind(p, static_cast<double>(c[row]));
                    else
                        s.insert->bind(p, c[row]);
                },
                *cols[i]);
        }
        s.insert->run();
        const std::int64_t rowid = conn.last_insert_rowid();
        delta.added.push_back(rowid);
        if (s.fts) {
            s.fts->reset();
            s.fts->bind(1, rowid);
            s.fts->bind(2, std::get<std::vector<std::string>>(*cols[s.fts_col])[row]);
            s.fts->run();
        }
    }
    // The change as the held rows and the flat copy take it: the vectors and filter values of
    // the rows added.
    const std::size_t added = delta.added.size() - first;
    if (added == 0)
        return;
    const auto &vectors = std::get<Vectors>(*batch.column(m.vector_column));
    delta.vectors.insert(delta.vectors.end(), vectors.values.begin(),
                         vectors.values.begin() + static_cast<std::ptrdiff_t>(added * m.width));
    for (std::size_t k = 0; k < s.filter_fields.size(); ++k)
        std::visit(
            [&](const auto &values) {
                using C = std::decay_t<decltype(values)>;
                if constexpr (std::is_same_v<C, std::vector<std::string>>) {
                    auto &to = std::get<std::vector<std::string>>(delta.columns[k]);
                    to.insert(to.end(), values.begin(), values.end());
                } else if constexpr (std::is_same_v<C, Vectors>) {
                    auto &to = std::get<std::vector<std::int64_t>>(delta.columns[k]);
                    to.resize(to.size() + added);
                } else {
                    auto &to = std::get<std::vector<std::int64_t>>(delta.columns[k]);
                    for (const auto &v : values)
                        to.push_back(static_cast<std::int64_t>(v));
                }
            },
            *batch.column(s.filter_fields[k].name));
}

void Table::Writer::commit() {
    const Meta &m = *table_.meta_;
    auto &conn = table_.store_->conn;
    State &s = *state_;
    RowChange &delta = s.delta;
    s.insert.reset();
    s.fts.reset();
    delta.after = next_generation(conn);
    conn.execute("UPDATE _tables SET generation = ? WHERE name = ?", delta.after, m.name);

    // Appended to the flat copy before the commit, while this transaction holds the store's
    // write lock: every process's change reaches the copy, each piece costing what its change
    // does. A piece of a transaction that then fails leads to a generation that never becomes
    // current, and readers pass it by.
    const ScanTable shape{m.name, m.vector_column, m.width, s.filter_fields};
    append_piece(table_.store_->folder, table_.store_->store_id, shape, delta);

    // The held rows of this table take the change in place instead of being read again. The
    // lock is taken before the commit: the next writer can only commit after this one, so the
    // changes of this process's writers reach the held rows in commit order. Held rows of
    // another generation (a write of another process came between) are left for the next search
    // to read again.
    const auto held = find_cached(table_.store_->store_id + '\n' + m.name);
    std::unique_lock<std::shared_mutex> lock;
    if (held)
        lock = std::unique_lock(held->mutex);
    s.tx.commit();
    if (!held || held->generation != delta.before)
        return;
    bool taken = false;
    try {
        taken = apply(*held, delta);
    } catch (...) {
    }
    if (!taken)
        held->generation = -1;
}

std::int64_t Table::count(const Filter &filter) {
    std::vector<Value> binds;
    const std::string where = meta_->where(filter, "", binds);
    auto st =
        store_->conn.prepare("SELECT count(*) FROM " + qident(meta_->name) + " WHERE " + where);
    for (std::size_t i = 0; i < binds.size(); ++i)
        bind_value(st, static_cast<int>(i) + 1, binds[i]);
    st.step();
    return st.get_int(0);
}

std::vector<Batch> Table::query(const std::vector<std::string> &columns, const Filter &filter,
                                std::size_t limit) {
    const auto fields = meta_->selected(columns);
    std::vector<Value> binds;
    const std::string where = meta_->where(filter, "", binds);
    auto st =
        store_->conn.prepare("SELECT " + meta_->select_list(fields, "") + " FROM " +
                             qident(meta_->name) + " WHERE " + where + " ORDER BY _row LIMIT ?");
    int p = 1;
    for (const auto &v : binds)
        bind_value(st, p++, v);
    st.bind(p, as_limit(limit));
    std::vector<Batch> out;
    out.push_back(collect(st, fields));
    return out;
}

Table::Page Table::page(const std::vector<std::string> &columns, std::int64_t after,
                        std::size_t limit) {
    const auto fields = meta_->selected(columns);
    std::string list = "_row";
    for (const auto &f : fields)
        list += ", " + qident(f.name);
    auto st = store_->conn.prepare("SELECT " + list + " FROM " + qident(meta_->name) +
                                   " WHERE _row > ? ORDER BY _row LIMIT ?");
    st.bind(1, after);
    st.bind(2, as_limit(limit));
    std::vector<ColumnData> cols;
    for (const auto &f : fields)
        cols.push_back(empty_column(f));
    std::int64_t last = after;
    while (st.step()) {
        last = st.get_int(0);
        for (std::size_t i = 0; i < fields.size(); ++i)
            read_cell(st, static_cast<int>(i) + 1, fields[i], cols[i]);
    }
    return {Batch::make(Schema{fields}, std::move(cols)), last};
}

// ---- stores -------------------------------------------------------------------------------

namespace {

void read_store_id(Connected &c) {
    if (c.conn.query_int("SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = "
                         "'_store'") == 0)
        return;
    if (auto id = c.conn.query_optional_text("SELECT value FROM _store WHERE key = 'store_id'"))
        c.store_id = id->value_or("");
}

} // namespace

namespace {
// 5 s of 10 ms tries, as long as the connection's own busy wait.
constexpr int kWalSwitchAttempts = 500;
} // namespace

namespace {

// The log is copied into the file (a checkpoint, which syncs the file) once it holds this many
// pages, as SQLite itself would do it, but on a worker of the blocking pool: the copy and its
// sync cost a video's write about as much as the write itself, and the writer need not wait for
// them. A log that grows to ten times that anyway (the copies fall behind, or the pool is gone at
// the exit) is copied by the writer, as before.
constexpr int kCheckpointPages = 1000;
constexpr int kWriterCheckpointPages = 10 * kCheckpointPages;

std::mutex checkpoint_mutex;
std::condition_variable checkpoint_done;
std::unordered_set<std::string> checkpointing; // files with a copy queued or running

void checkpoint_apart(const std::string &file) {
    try {
        db::Connection conn(file, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX);
        // Until it reads, a new connection has not seen that the file is in WAL mode.
        conn.query_int("SELECT count(*) FROM sqlite_master");
        sqlite3_wal_checkpoint_v2(conn.handle(), nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr,
                                  nullptr);
    } catch (const std::exception &) {
        // Gone or unreadable: the next commit asks again.
    }
    {
        std::lock_guard lock(checkpoint_mutex);
        checkpointing.erase(file);
    }
    checkpoint_done.notify_all();
}

int after_commit(void *, sqlite3 *db, const char *schema, int pages) {
    if (pages >= kWriterCheckpointPages) {
        sqlite3_wal_checkpoint_v2(db, schema, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
        return SQLITE_OK;
    }
    if (pages < kCheckpointPages)
        return SQLITE_OK;
    try {
        std::string file = sqlite3_db_filename(db, schema);
        {
            std::lock_guard lock(checkpoint_mutex);
            if (!checkpointing.insert(file).second)
                return SQLITE_OK;
        }
        runtime::spawn_blocking([file = std::move(file)] { checkpoint_apart(file); });
    } catch (const std::exception &) {
        // No memory for the task: the log waits for a later commit.
    }
    return SQLITE_OK;
}

// A store holds what can be made again from the library (a video indexed anew), so its commits
// skip the log's sync: in WAL mode a power cut can cost the last commits, never the file's
// consistency, and a write is no longer mostly the wait for the disk. Its log is copied apart.
void tune(db::Connection &conn) {
    conn.execute_batch("PRAGMA synchronous=NORMAL");
    sqlite3_wal_hook(conn.handle(), after_commit, nullptr);
}

// One idle connection to each of the last few store files this process used. Every call opens a
// connection of its own, and the last connection of a file to close copies the whole log into
// the file and removes it: a connection kept open makes the others never the last, so the log is
// copied as it fills instead (its automatic checkpoints), not after every write. A file replaced
// under the same name (another inode) gets a new one.
struct Keeper {
    std::string file;
    dev_t device = 0;
    ino_t inode = 0;
    db::Connection conn;
};
constexpr std::size_t kKeptFiles = 4;
std::mutex keepers_mutex;
std::list<Keeper> keepers;

void keep_open(const fs::path &path) {
    const std::string file = path.string();
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0)
        return;
    std::lock_guard lock(keepers_mutex);
    for (auto it = keepers.begin(); it != keepers.end(); ++it)
        if (it->file == file) {
            if (it->device == st.st_dev && it->inode == st.st_ino) {
                keepers.splice(keepers.begin(), keepers, it);
                return;
            }
            keepers.erase(it);
            break;
        }
    try {
        db::Connection conn(file, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX);
        // A first read maps the log's index, which is what counts it among the file's users.
        conn.query_int("SELECT count(*) FROM sqlite_master");
        keepers.push_front({file, st.st_dev, st.st_ino, std::move(conn)});
    } catch (const std::exception &) {
        return; // only a cost: the calls' own connections work without it
    }
    while (keepers.size() > kKeptFiles)
        keepers.pop_back();
}

// False when nothing lies at the folder or at its store file; throws when something other than
// a folder or a regular file does.
bool store_file_present(const fs::path &folder) {
    auto refuse = [&](const std::string &why) {
        throw Error(fmt::format("Vector store {} cannot be read: {}", folder.string(), why));
    };
    // A link to a missing folder or file would have a new, empty store made at its target.
    for (const fs::path &at : {folder, folder / kStoreFileName})
        if (const auto target = store_files::missing_link_target(at))
            refuse(store_files::missing_target_text(at, *target));
    std::error_code ec;
    const auto dir = fs::status(folder, ec);
    if (dir.type() == fs::file_type::not_found)
        return false;
    if (ec)
        refuse(ec.message());
    if (dir.type() != fs::file_type::directory)
        refuse("it is not a folder");
    const fs::path file = folder / kStoreFileName;
    const auto st = fs::status(file, ec);
    if (st.type() == fs::file_type::not_found)
        return false;
    if (ec)
        refuse(ec.message());
    if (st.type() != fs::file_type::regular)
        refuse(file.filename().string() + " is not a regular file");
    return true;
}

} // namespace

void wait_for_log_copies() {
    std::unique_lock lock(checkpoint_mutex);
    checkpoint_done.wait(lock, [] { return checkpointing.empty(); });
}

Store Store::connect(const fs::path &folder) {
    store_file_present(folder);
    fs::create_directories(folder);
    auto c = std::make_shared<Connected>();
    c->folder = folder;
    c->conn = db::Connection((folder / kStoreFileName).string());
    // Turning a new file to WAL needs the whole file for a moment, and SQLite answers "database
    // is locked" at once (no busy wait, which could deadlock) to a connection that asks while
    // another holds it: several first writers of a fresh store meet exactly that, so the switch
    // is tried again for a while.
    for (int attempt = 0;; ++attempt) {
        try {
            c->conn.execute_batch("PRAGMA journal_mode=WAL");
            break;
        } catch (const db::SqliteError &e) {
            if (e.primary_code() != SQLITE_BUSY || attempt >= kWalSwitchAttempts)
                throw;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    tune(c->conn);
    c->top_rank = register_top_rank(c->conn);
    keep_open(folder / kStoreFileName);
    if (!has_meta(c->conn) ||
        c->conn.query_int("SELECT count(*) FROM _store WHERE key = 'store_id'") == 0) {
        db::Transaction tx(c->conn);
        c->conn.execute_batch(kMetaSql);
        c->conn.execute("INSERT OR IGNORE INTO _store (key, value) VALUES ('store_id', ?)",
                        random_id::uuid_v4());
        c->conn.execute("INSERT OR IGNORE INTO _store (key, value) VALUES ('generation', 0)");
        tx.commit();
    }
    read_store_id(*c);
    return Store(std::move(c));
}

std::optional<Store> Store::open_existing(const fs::path &folder) {
    const fs::path file = folder / kStoreFileName;
    if (!store_file_present(folder))
        return std::nullopt;
    auto c = std::make_shared<Connected>();
    c->folder = folder;
    c->conn = db::Connection(file.string(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX);
    tune(c->conn);
    c->top_rank = register_top_rank(c->conn);
    keep_open(file);
    read_store_id(*c);
    return Store(std::move(c));
}

std::vector<std::string> Store::table_names() {
    std::vector<std::string> out;
    if (!has_meta(c_->conn))
        return out;
    auto st = c_->conn.prepare("SELECT name FROM _tables ORDER BY name");
    while (st.step())
        out.push_back(st.get_text(0));
    return out;
}

Table Store::open_table(const std::string &name) { return Table(c_, name); }

Table Store::create_table(const TableSpec &spec) { return make_table(spec, false, spec.name); }

Table Store::ensure_table(const TableSpec &spec) { return make_table(spec, true, spec.name); }

namespace {

// The index of `column` on table `table`, which will be known as `known_as`: named after that
// name, unless the table it replaces still holds an index of that name, when it is named after
// `table` itself. A table's index names thus alternate between the two forms from one rewrite to
// the next; nothing looks an index up by its name.
std::string index_name(db::Connection &conn, const std::string &table, const std::string &known_as,
                       const std::string &column) {
    std::string name = known_as + "_" + column + "_idx";
    if (table != known_as &&
        conn.query_int("SELECT count(*) FROM sqlite_master WHERE type = 'index' AND name = ?",
                       name) > 0)
        name = table + "_" + column + "_idx";
    return name;
}

} // namespace

Table Store::make_table(const TableSpec &spec, bool existing_ok, const std::string &known_as) {
    std::size_t vectors = 0, width = 0;
    std::string columns;
    for (const auto &f : spec.schema.fields) {
        columns += ", " + qident(f.name) + " " + sql_type(f.type) + " NOT NULL";
        if (f.type == ColumnType::Vector) {
            ++vectors;
            width = f.width;
        }
    }
    if (vectors != 1)
        throw Error("a vector table needs exactly one vector column");
    auto is_text_column = [&](const std::string &name) {
        const Field *f = spec.schema.find(name);
        return f && f->type == ColumnType::Text;
    };
    if (spec.full_text && !is_text_column(*spec.full_text))
        throw Error("full-text column '" + *spec.full_text + "' is not a text column");
    std::string indexed;
    for (const auto &name : spec.indexed) {
        const Field *f = spec.schema.find(name);
        if (!f || f->type == ColumnType::Vector)
            throw Error("cannot index column '" + name + "'");
        indexed += (indexed.empty() ? "" : ",") + name;
    }
    auto &conn = c_->conn;
    db::Transaction tx(conn);
    // Asked inside the write transaction: of writers that all found no table, the first makes it
    // and the others, let in after its commit, find it here.
    if (existing_ok &&
        conn.query_int("SELECT count(*) FROM _tables WHERE name = ?", spec.name) > 0) {
        tx.commit();
        return Table(c_, spec.name);
    }
    conn.execute_batch("CREATE TABLE " + qident(spec.name) + " (_row INTEGER PRIMARY KEY" +
                       columns + ") STRICT");
    for (const auto &name : spec.indexed)
        conn.execute_batch("CREATE INDEX " + qident(index_name(conn, spec.name, known_as, name)) +
                           " ON " + qident(spec.name) + " (" + qident(name) + ")");
    // The index names its content table, and renaming that table does not change what it
    // names: a staging table's index names the table it will become, whose rows it is only ever
    // asked about once the staging table has taken that name.
    if (spec.full_text)
        conn.execute_batch("CREATE VIRTUAL TABLE " + qident(spec.name + "_fts") + " USING fts5(" +
                           qident(*spec.full_text) + ", content='" + checked_ident(known_as) +
                           "', content_rowid='_row', tokenize='unicode61 remove_diacritics 2')");
    conn.execute("INSERT INTO _tables (name, columns, width, indexed, full_text, generation) "
                 "VALUES (?, ?, ?, ?, ?, ?)",
                 spec.name, encode_schema(spec.schema), static_cast<std::int64_t>(width), indexed,
                 spec.full_text, next_generation(conn));
    tx.commit();
    return Table(c_, spec.name);
}

void Store::drop_table(const std::string &name) {
    auto &conn = c_->conn;
    db::Transaction tx(conn);
    auto st = conn.prepare("SELECT full_text FROM _tables WHERE name = ?");
    st.bind(1, name);
    if (!st.step())
        throw Error("vector store has no table '" + name + "'");
    const bool fts = !st.is_null(0);
    st = db::Statement();
    if (fts)
        conn.execute_batch("DROP TABLE " + qident(name + "_fts"));
    conn.execute_batch("DROP TABLE " + qident(name)); // its indexes go with it
    conn.execute("DELETE FROM _tables WHERE name = ?", name);
    next_generation(conn);
    tx.commit();
    forget(c_->store_id + '\n' + name);
    std::error_code ec;
    fs::remove(flat_copy_path(c_->folder, name), ec);
}

void Store::replace_table(const std::string &staging, const TableSpec &spec) {
    auto &conn = c_->conn;
    db::Transaction tx(conn);
    auto old = conn.prepare("SELECT full_text FROM _tables WHERE name = ?");
    old.bind(1, spec.name);
    if (old.step()) {
        const bool fts = !old.is_null(0);
        old = db::Statement();
        if (fts)
            conn.execute_batch("DROP TABLE " + qident(spec.name + "_fts"));
        conn.execute_batch("DROP TABLE " + qident(spec.name));
        conn.execute("DELETE FROM _tables WHERE name = ?", spec.name);
    }
    old = db::Statement();
    auto made = conn.prepare("SELECT full_text FROM _tables WHERE name = ?");
    made.bind(1, staging);
    if (!made.step())
        throw Error("vector store has no table '" + staging + "'");
    const bool fts = !made.is_null(0);
    made = db::Statement();
    // The indexes and the full-text index were kept with every page appended, so the swap is a
    // rename: nothing in it grows with the rows.
    conn.execute_batch("ALTER TABLE " + qident(staging) + " RENAME TO " + qident(spec.name));
    if (fts)
        conn.execute_batch("ALTER TABLE " + qident(staging + "_fts") + " RENAME TO " +
                           qident(spec.name + "_fts"));
    conn.execute("UPDATE _tables SET name = ?, generation = ? WHERE name = ?", spec.name,
                 next_generation(conn), staging);
    tx.commit();
    forget(c_->store_id + '\n' + spec.name);
    std::error_code ec;
    fs::remove(flat_copy_path(c_->folder, spec.name), ec);
}

// ---- rewrites -----------------------------------------------------------------------------

namespace {
// Pages after which the log is started over once the copy has reached the last commit (one page
// of a rewrite is a few megabytes of log), and after which the rewrite waits for the copy when
// the disk is slow.
constexpr std::size_t kPagesPerLogRestart = 4;
constexpr std::size_t kMostPagesInLog = 16;
} // namespace

// Copies the log of a rewrite's commits into the store file on a connection and thread of its
// own, while the rewrite goes on: on the rewriting connection each copy (and the waits for the
// disk that make it durable) came between two pages, and writing the pages fell behind the
// embedding. A commit made once the copy has reached the one before starts the log over; the
// rewrite waits for the copy only when the log has grown by kMostPagesInLog pages without that.
struct TableRewrite::LogCopier {
    explicit LogCopier(const fs::path &file)
        : conn(file.string(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX) {}
    ~LogCopier() { wait(); }

    // Before a page's transaction.
    void before_page() {
        if (!copying_now())
            catch_up();
        if (++pages < kPagesPerLogRestart)
            return;
        if (!copying_now() && reached_last_commit) {
            pages = 0; // this page's commit starts the log over
        } else if (pages >= kMostPagesInLog) {
            catch_up();
            wait();
            pages = 0;
        }
    }
    // After a page's commit.
    void after_page() {
        reached_last_commit = false;
        if (!copying_now())
            catch_up();
    }

    bool copying_now() const {
        return copying.valid() &&
               copying.wait_for(std::chrono::seconds(0)) != std::future_status::ready;
    }
    // Starts a copy up to the last commit unless the last one started after it; none runs.
    void catch_up() {
        wait();
        if (reached_last_commit)
            return;
        reached_last_commit = true;
        copying = std::async(std::launch::async, [this] {
            try {
                conn.execute_batch("PRAGMA wal_checkpoint(PASSIVE)");
            } catch (const std::exception &) {
                // Only a cost: the store's next commits copy the log as they always do.
            }
        });
    }
    void wait() {
        if (copying.valid())
            copying.get();
    }

    db::Connection conn;
    std::future<void> copying;
    // Whether the copy under way or done started after the last commit.
    bool reached_last_commit = true;
    std::size_t pages = 0;
};

TableRewrite::TableRewrite(const fs::path &folder, std::string name)
    : store_(Store::connect(folder)), name_(std::move(name)), staging_(name_ + "_rewrite") {
    // A rewrite writes the whole table again: its commits skip the log's sync (in WAL mode the
    // store stays consistent; a power cut can only cost the rewrite, which the next attempt
    // repeats), and a bounded page cache keeps the many page writes together. Pages a dropped
    // table leaves are not overwritten: the table dropped at the swap holds the rows of the one
    // that replaces it, a staging table left behind copies of the rows of the table beside it,
    // and zeroing them wrote the whole old table again inside the swap. The log is copied into
    // the file by the copier, not by the commits.
    auto &conn = store_.c_->conn;
    conn.execute_batch("PRAGMA synchronous=NORMAL; PRAGMA cache_size=-16384; "
                       "PRAGMA secure_delete=FAST; PRAGMA wal_autocheckpoint=0");
    const auto names = store_.table_names();
    if (std::find(names.begin(), names.end(), staging_) != names.end())
        store_.drop_table(staging_);
}

TableRewrite::~TableRewrite() {
    copier_.reset();
    if (done_ || !table_)
        return;
    try {
        table_.reset();
        store_.drop_table(staging_);
    } catch (...) {
        // Left for the next attempt, which drops it first.
    }
}

void TableRewrite::append(const TableSpec &spec, const Batch &batch) {
    if (!table_) {
        // With the indexes and the full-text index of the table it replaces, kept as every
        // page is appended (while the next pages are embedded) instead of built at the swap.
        TableSpec staging{staging_, spec.schema, spec.indexed, spec.full_text};
        table_ = store_.make_table(staging, false, name_);
        spec_ = spec;
        spec_->name = name_;
        try {
            copier_ = std::make_unique<LogCopier>(store_.c_->folder / kStoreFileName);
        } catch (const std::exception &) {
            // Only slower: the commits copy the log themselves again.
            restore_log_copying();
        }
    }
    if (copier_)
        copier_->before_page();
    table_->append(batch);
    if (copier_)
        copier_->after_page();
}

void TableRewrite::restore_log_copying() { tune(store_.c_->conn); }

void TableRewrite::commit() {
    copier_.reset();
    // The swap's own commit copies the log as every other commit does.
    restore_log_copying();
    if (!table_) {
        const auto names = store_.table_names();
        if (std::find(names.begin(), names.end(), name_) != names.end())
            store_.drop_table(name_);
    } else {
        table_.reset();
        store_.replace_table(staging_, *spec_);
    }
    done_ = true;
}

fs::path flat_copy_path(const fs::path &folder, const std::string &table) {
    return folder / (table + ".flat");
}

std::vector<fs::path> sweep_flat_leftovers(const fs::path &parent, fs::file_time_type now) {
    std::vector<fs::path> gone;
    std::error_code ec;
    fs::directory_iterator it(parent, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
        std::error_code e2;
        if (!it->is_directory(e2) || it->is_symlink(e2) ||
            !fs::is_regular_file(fs::symlink_status(it->path() / kStoreFileName, e2)))
            continue;
        // The temporary of "{table}.flat" that atomic_file makes: ".{table}.flat.tmp-{16 hex}".
        constexpr std::string_view kTail = ".flat.tmp-";
        auto named = [&](std::string_view name) {
            const auto at = name.rfind(kTail);
            return name.starts_with('.') && at != std::string_view::npos && at > 1 &&
                   leftovers::is_hex16_name(name.substr(at), kTail);
        };
        for (auto &p : leftovers::sweep_files(it->path(), named, now))
            gone.push_back(std::move(p));
    }
    return gone;
}

} // namespace lumora::vector_db
