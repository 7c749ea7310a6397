#pragma once
// The vector stores ("memory_lancedb", "learner_lancedb", "saved_lancedb"): one SQLite file per
// store folder, made on the first write, in WAL mode with a busy time-out and commits that skip
// the log's sync. The process keeps one idle connection to each of the last few files it used,
// so closing a call's connection never copies the whole log back into the file. A metadata table
// records each table's columns, vector width and the generation of its last change; every write
// transaction takes a new generation, a random stamp written in the same transaction, so no state
// repeats one: not a table dropped and made again, nor a store that lost its last commits or was
// put back from a copy. A table holds scalar columns (with indexes on the filtered ones) and its
// vectors as BLOBs of width x 4 little-endian float32 bytes; a table may keep an FTS5
// external-content index on one text column, changed in the same transaction as its rows.
//
// Nearest-neighbour queries scan exactly. A searched table's vectors, row ids and filter columns
// are held for the process, tagged with the table generation they are. A table read whole from
// the file is also written beside it as a flat copy ("{table}.flat"), which every later process
// maps instead of reading the table, so that its pages are in memory once for all of them; a
// copy is used only while it names this store and its pieces lead to the table's current
// generation and row count, and its blocks are checked against their sums as the scans first read
// them. Every write, of any process, appends its change to the copy as a piece of its own (never
// rewriting what is there), and the writes of this process change its held rows too; a write of
// another process makes the next search here map the copy again, at the cost of the pieces. A
// copy cut short under a mapping is caught and the table read from the store. A search whose
// filter holds for few rows by one indexed column (one video's) reads just those rows through the
// index, at a cost that does not grow with the table. A full-text query without a filter scores
// exactly only the rows that can still place among the best asked for, with bm25's own values.
// Filters are structured (a column and the values it may hold) and bound as parameters; no filter
// or query text is ever spliced into SQL, and a full-text query reaches MATCH only as
// double-quoted tokens.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace lumora::db {
class Connection;
}

namespace lumora::vector_db {

// The file of a store inside its folder.
inline constexpr const char *kStoreFileName = "vectors.sqlite3";
// The nearest-neighbour distance column of query results.
inline constexpr const char *kDistanceColumn = "_distance";

enum class ColumnType { Text, Int64, Float64, Float32, Vector };

struct Field {
    std::string name;
    ColumnType type = ColumnType::Text;
    std::size_t width = 0; // Vector only
};

struct Schema {
    std::vector<Field> fields;
    const Field *find(std::string_view name) const;
};

// A list of vectors of one width, concatenated.
struct Vectors {
    std::size_t width = 0;
    std::vector<float> values;
    std::size_t rows() const { return width == 0 ? 0 : values.size() / width; }
    // Appends the embedding of record `index`. Each must have this column's width: a shorter
    // vector beside a longer one could still fill whole rows, every later vector shifted.
    void append(std::span<const float> embedding, std::size_t index);
    // Fails unless the column holds exactly one vector per record.
    void check_rows(std::size_t records) const;
};

using ColumnData = std::variant<std::vector<std::string>, std::vector<std::int64_t>,
                                std::vector<double>, std::vector<float>, Vectors>;

// Columns of equal length under a schema.
class Batch {
  public:
    // Fails when a column's type differs from its field's or the lengths differ.
    static Batch make(Schema schema, std::vector<ColumnData> columns);
    const Schema &schema() const { return schema_; }
    std::size_t num_rows() const { return rows_; }
    // The column of that exact name, or none.
    const ColumnData *column(std::string_view name) const;
    const std::vector<ColumnData> &columns() const { return columns_; }

  private:
    Schema schema_;
    std::vector<ColumnData> columns_;
    std::size_t rows_ = 0;
};

// A condition on one indexed column: it holds one of `any_of`. A filter holds when all its
// conditions do; an empty filter holds for every row.
using Value = std::variant<std::int64_t, std::string>;
struct Condition {
    std::string column;
    std::vector<Value> any_of;
};
using Filter = std::vector<Condition>;

// What a new table holds: its columns (exactly one of type Vector), the columns to index (the
// only ones a filter may name) and the text column with a full-text index, if any.
struct TableSpec {
    std::string name;
    Schema schema;
    std::vector<std::string> indexed;
    std::optional<std::string> full_text;
};

// The MATCH expression of a full-text query: its tokens (runs of letters and digits; every ASCII
// character that is neither separates them), each double-quoted, joined with OR. Empty when the
// text has no token.
std::string match_expression(std::string_view text);

struct Connected;

class Table {
  public:
    const std::string &name() const;
    // The columns as recorded when the table was made.
    const Schema &schema() const;
    std::size_t width() const;

    // Appends every row in one transaction, full-text rows included. A batch whose vector width
    // differs from the table's, or that lacks a recorded column, fails and changes nothing.
    void append(const Batch &batch);
    std::int64_t count(const Filter &filter = {});
    // The named columns (those the table has; others are left out) of up to `limit` rows that
    // pass the filter, in insertion order.
    std::vector<Batch> query(const std::vector<std::string> &columns, const Filter &filter,
                             std::size_t limit);
    // The `limit` rows nearest to `vector` by squared Euclidean distance, closest first (ties in
    // insertion order), with their distance as the Float32 column "_distance". A vector of
    // another width fails.
    std::vector<Batch> nearest(std::span<const float> vector,
                               const std::vector<std::string> &columns, const Filter &filter,
                               std::size_t limit);
    // Up to `limit` rows whose full-text column matches any token of `text`, best (bm25) first.
    // No token gives no rows; a table without a full-text index fails.
    std::vector<Batch> full_text(std::string_view text, const std::vector<std::string> &columns,
                                 const Filter &filter, std::size_t limit);
    // Both halves of a hybrid search, read from one committed state: what nearest() and
    // full_text() answer, the second as `text_error` (and no rows) when it fails. Faster than the
    // two calls one after the other.
    struct Hybrid {
        std::vector<Batch> nearest, text;
        std::optional<std::string> text_error;
    };
    Hybrid hybrid(std::span<const float> vector, std::string_view text,
                  const std::vector<std::string> &columns, const Filter &filter,
                  std::size_t vector_limit, std::size_t text_limit);
    // One write whose rows come in parts: the transaction (and the store's write lock) is taken
    // at construction, where the rows `remove` selects are deleted (none when null); add()
    // appends rows as replace_rows does; nothing is seen by other connections before commit(),
    // and a writer destroyed uncommitted changes nothing.
    class Writer {
      public:
        Writer(Table &table, const Filter *remove);
        ~Writer();
        Writer(const Writer &) = delete;
        Writer &operator=(const Writer &) = delete;
        void add(const Batch &batch);
        void commit();

      private:
        struct State;
        Table &table_;
        std::unique_ptr<State> state_;
    };
    // Deletes the matching rows and their full-text entries in one transaction.
    void delete_rows(const Filter &filter);
    // Deletes the matching rows and appends the batch's in one transaction: a failure of either
    // leaves the table as it was.
    void replace_rows(const Filter &filter, const Batch &batch);

    // Up to `limit` rows that come after position `after` in insertion order, with the named
    // columns; `last` is the position to continue from (unchanged when no row came). Reading a
    // whole table page by page keeps memory bounded by the page.
    struct Page {
        Batch batch;
        std::int64_t last = 0;
    };
    Page page(const std::vector<std::string> &columns, std::int64_t after, std::size_t limit);

    // A read transaction: queries made while it lives see one committed state.
    class Snapshot {
      public:
        explicit Snapshot(Table &table);
        ~Snapshot();
        Snapshot(const Snapshot &) = delete;
        Snapshot &operator=(const Snapshot &) = delete;

      private:
        Table &table_;
    };

    Table(std::shared_ptr<Connected> store, std::string name);

  private:
    struct Meta;
    void load_meta();
    void write_rows(const Filter *remove, const Batch *add);
    // The generation a search reads, once the query's width and the filter's columns are checked.
    std::int64_t search_generation(std::span<const float> vector, const Filter &filter);
    // nearest() at that generation, given the held rows' answer when it was found already.
    std::vector<Batch> nearest_at(std::int64_t generation,
                                  std::optional<std::vector<std::pair<float, std::int64_t>>> scored,
                                  std::span<const float> vector,
                                  const std::vector<std::string> &columns, const Filter &filter,
                                  std::size_t limit);
    std::shared_ptr<Connected> store_;
    std::shared_ptr<Meta> meta_;
};

class Store {
  public:
    // The store in `folder`, creating the folder and its file when missing.
    static Store connect(const std::filesystem::path &folder);
    // The store in `folder` when its file exists; nothing is created.
    static std::optional<Store> open_existing(const std::filesystem::path &folder);
    // Both throw lumora::Error "Vector store {folder} cannot be read: {why}" when something else
    // lies where the folder or its file belongs (a FIFO, a device, a folder): an empty answer
    // would hide the learner's rows, and SQLite would wait on a FIFO for ever.

    std::vector<std::string> table_names();
    // Fails when there is no such table.
    Table open_table(const std::string &name);
    // Makes an empty table; fails when one of that name exists.
    Table create_table(const TableSpec &spec);
    // The table of that name, made empty from `spec` when missing; writers racing to make it all
    // get it.
    Table ensure_table(const TableSpec &spec);
    // Drops the table, its indexes and full-text index; no such table fails.
    void drop_table(const std::string &name);

  private:
    friend class TableRewrite;
    explicit Store(std::shared_ptr<Connected> c) : c_(std::move(c)) {}
    // `known_as`: the name the table will have, which its full-text index names as its content.
    Table make_table(const TableSpec &spec, bool existing_ok, const std::string &known_as);
    // Replaces table `spec.name` (when there is one) with the table `staging`, made for it by a
    // rewrite and renamed, in one transaction: until it commits every reader sees the old table
    // whole, and when it fails the old table stays.
    void replace_table(const std::string &staging, const TableSpec &spec);
    std::shared_ptr<Connected> c_;
};

// A new version of one table, written beside it under a staging name and swapped in at commit();
// dropped instead when destroyed uncommitted. A staging table left by an earlier attempt that
// did not finish is dropped first.
class TableRewrite {
  public:
    TableRewrite(const std::filesystem::path &folder, std::string name);
    ~TableRewrite();
    TableRewrite(const TableRewrite &) = delete;
    TableRewrite &operator=(const TableRewrite &) = delete;

    // Appends rows to the new version, made at the first call from `spec` (its name aside).
    void append(const TableSpec &spec, const Batch &batch);
    // Swaps the new version in; without any appended rows the old table is dropped.
    void commit();
    const std::string &staging_name() const { return staging_; }

  private:
    struct LogCopier;
    void restore_log_copying();
    Store store_;
    std::string name_, staging_;
    std::optional<TableSpec> spec_;
    std::optional<Table> table_;
    std::unique_ptr<LogCopier> copier_;
    bool done_ = false;
};

// Where a table's flat copy of its held rows lies inside its store folder.
std::filesystem::path flat_copy_path(const std::filesystem::path &folder, const std::string &table);

// Removes what killed writers of flat copies left: their hidden temporaries (as large as a
// table's vectors, hundreds of megabytes) in each store folder directly inside `parent` (a folder
// holding a store file), once an hour unchanged (see base/leftovers.hpp). A writer that is only
// slow loses nothing but that copy, which the next search writes again. Answers what went.
std::vector<std::filesystem::path> sweep_flat_leftovers(const std::filesystem::path &parent,
                                                        std::filesystem::file_time_type now);

// The bytes of the vectors, row ids and filter columns held for searched tables: this process's
// own memory and the mapped copies it reads.
std::size_t cached_bytes();
// Forgets every held table (benchmarks compare with a cold scan).
void clear_cache();
// Waits until no log copy that this process's commits started on the blocking pool is running (a
// rewrite's own copier ends with the rewrite). A process that forks without exec calls it first:
// a copy under way holds SQLite's locks, and the child would inherit them held and wait on them
// for ever.
void wait_for_log_copies();

} // namespace lumora::vector_db
