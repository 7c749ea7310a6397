#pragma once
// What the search area's vector tables share (the library memory's "media_search", the table
// "mistakes" of the learner's stores). A family is described once: its table, its scalar columns
// as members of its row type, the columns a filter may name and the full-text one, and the words
// its logs and errors use. These operations open or make its table, turn records into a batch and
// batches back into rows, write, embed, read back, delete and drop. Every call takes the store's
// folder; no connection is kept between calls. The writers (write_records, delete_rows,
// drop_table) pass the folder's write gate, so they wait while the table is being rewritten.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

#include "search/vector_db/chunked_embed.hpp"
#include "search/vector_db/store.hpp"
#include "search/vector_db/vector_db.hpp"

namespace lumora::vector_table {

// The part of a family that knows no row type.
struct Shape {
    std::string table;                    // also how its errors name it
    std::vector<std::string> indexed;     // the columns a filter may name
    std::optional<std::string> full_text; // the column with a full-text index, if any
    std::string log_target;               // the logger of embedding errors
    std::string embed_tag;                // what starts an embedding error line
    std::string write_error;              // what a failed append is reported as
    // True: an embedding of another width than the first's fails with its own error rather than
    // under "Failed to build RecordBatch for {table}".
    bool width_error_alone = false;
};

// A scalar column and the member of the row that holds it.
template <typename Row> struct Column {
    std::string name;
    std::variant<std::string Row::*, std::int64_t Row::*, double Row::*> member;
};

// A family of tables. `Row` is a stored row without its embedding, with the member `text` that is
// embedded; `Record` is a Row (its base) with its `embedding`, the vector column that follows the
// scalar ones in the table.
template <typename RowT, typename RecordT> struct Family : Shape {
    using Row = RowT;
    using Record = RecordT;
    std::vector<Column<Row>> columns; // in table order
};

namespace detail {
[[noreturn]] void missing_column(const std::string &table, const std::string &name);
[[noreturn]] void build_failed(const std::string &table, const std::exception &cause);
vector_db::Table ensure_table(const std::filesystem::path &folder,
                              const vector_db::TableSpec &spec);
void append(const Shape &shape, const std::filesystem::path &folder,
            const vector_db::TableSpec &spec, const vector_db::Batch &batch);
void replace(const Shape &shape, const std::filesystem::path &folder,
             const vector_db::TableSpec &spec, const vector_db::Filter &filter,
             const vector_db::Batch &batch);
// The named columns of every stored row; none without a table.
std::vector<vector_db::Batch> query_all(const Shape &shape, const std::filesystem::path &folder,
                                        const std::vector<std::string> &columns);

// The type a member pointer points at.
template <typename M> struct member_value;
template <typename T, typename C> struct member_value<T C::*> { using type = T; };
template <typename M> using member_value_t = typename member_value<M>::type;

template <typename Row> vector_db::ColumnType column_type(const Column<Row> &c) {
    return std::visit(
        [](auto member) {
            using T = member_value_t<decltype(member)>;
            if constexpr (std::is_same_v<T, std::string>)
                return vector_db::ColumnType::Text;
            else if constexpr (std::is_same_v<T, std::int64_t>)
                return vector_db::ColumnType::Int64;
            else
                return vector_db::ColumnType::Float64;
        },
        c.member);
}
} // namespace detail

// ---- layout -------------------------------------------------------------------------------

template <typename Row, typename Record>
std::vector<std::string> column_names(const Family<Row, Record> &family) {
    std::vector<std::string> out;
    out.reserve(family.columns.size());
    for (const auto &c : family.columns)
        out.push_back(c.name);
    return out;
}

// The scalar columns, then "embedding" of `width` (none below 0).
template <typename Row, typename Record>
vector_db::Schema schema(const Family<Row, Record> &family, std::int32_t width) {
    vector_db::Schema out;
    for (const auto &c : family.columns)
        out.fields.push_back({c.name, detail::column_type(c)});
    out.fields.push_back({"embedding", vector_db::ColumnType::Vector,
                          static_cast<std::size_t>(std::max<std::int32_t>(width, 0))});
    return out;
}

// The table as it is made: its layout, the filtered columns and the full-text index.
template <typename Row, typename Record>
vector_db::TableSpec table_spec(const Family<Row, Record> &family, std::int32_t width) {
    return {family.table, schema(family, width), family.indexed, family.full_text};
}

// ---- batches and rows ---------------------------------------------------------------------

// A column by its exact name and type, else "{table}: missing column '{name}'".
template <typename T>
const std::vector<T> &column(const Shape &shape, const vector_db::Batch &batch,
                             const std::string &name) {
    const auto *col = batch.column(name);
    const auto *values = col ? std::get_if<std::vector<T>>(col) : nullptr;
    if (!values)
        detail::missing_column(shape.table, name);
    return *values;
}

// One batch of every record, its width the first record's. A batch that cannot be formed fails
// with "Failed to build RecordBatch for {table}" over the cause.
template <typename Row, typename Record>
std::pair<vector_db::Schema, vector_db::Batch>
build_batch(const Family<Row, Record> &family,
            std::type_identity_t<std::span<const Record>> records) {
    const std::size_t width = records.empty() ? 0 : records.front().embedding.size();
    auto s = schema(family, static_cast<std::int32_t>(width));
    vector_db::Vectors embedding{width, {}};
    try {
        for (std::size_t i = 0; i < records.size(); ++i)
            embedding.append(records[i].embedding, i);
    } catch (const std::exception &e) {
        if (!family.width_error_alone)
            detail::build_failed(family.table, e);
        throw;
    }
    try {
        std::vector<vector_db::ColumnData> columns;
        columns.reserve(family.columns.size() + 1);
        for (const auto &c : family.columns)
            columns.push_back(std::visit(
                [&](auto member) -> vector_db::ColumnData {
                    std::vector<detail::member_value_t<decltype(member)>> values;
                    values.reserve(records.size());
                    for (const auto &r : records)
                        values.push_back(r.*member);
                    return values;
                },
                c.member));
        embedding.check_rows(records.size());
        columns.push_back(std::move(embedding));
        auto batch = vector_db::Batch::make(s, std::move(columns));
        return {std::move(s), std::move(batch)};
    } catch (const std::exception &e) {
        detail::build_failed(family.table, e);
    }
}

// The scalar columns of one batch, each looked up once, in table order: the first missing or
// mistyped one fails as column() does.
template <typename Row> class RowReader {
  public:
    template <typename Record>
    RowReader(const Family<Row, Record> &family, const vector_db::Batch &batch) {
        cells_.reserve(family.columns.size());
        for (const auto &c : family.columns)
            std::visit(
                [&](auto member) {
                    using T = detail::member_value_t<decltype(member)>;
                    cells_.push_back(Cell<T>{member, &column<T>(family, batch, c.name)});
                },
                c.member);
    }
    Row row(std::size_t r) const {
        Row out{};
        for (const auto &cell : cells_)
            std::visit([&](const auto &c) { out.*c.member = (*c.values)[r]; }, cell);
        return out;
    }

  private:
    template <typename T> struct Cell {
        T Row::*member;
        const std::vector<T> *values;
    };
    std::vector<std::variant<Cell<std::string>, Cell<std::int64_t>, Cell<double>>> cells_;
};

template <typename Row, typename Record>
void append_rows(const Family<Row, Record> &family, const vector_db::Batch &batch,
                 std::vector<Row> &out) {
    const RowReader<Row> reader(family, batch);
    out.reserve(out.size() + batch.num_rows());
    for (std::size_t r = 0; r < batch.num_rows(); ++r)
        out.push_back(reader.row(r));
}

// ---- the table ----------------------------------------------------------------------------

std::optional<vector_db::Table> open_if_exists(const Shape &shape,
                                               const std::filesystem::path &folder);

// The table, made when missing: "Cannot open vector store", "Cannot open {table} table" or
// "Cannot create {table} table" over the cause.
template <typename Row, typename Record>
vector_db::Table ensure_table(const Family<Row, Record> &family,
                              const std::filesystem::path &folder, std::int32_t width) {
    return detail::ensure_table(folder, table_spec(family, width));
}

// Appends every record in one batch, making the table with the first record's width; a failed
// append is reported as the family's write error. No records: nothing, not even the store.
template <typename Row, typename Record>
void write_records(const Family<Row, Record> &family, const std::filesystem::path &folder,
                   std::type_identity_t<std::span<const Record>> records) {
    if (records.empty())
        return;
    const auto batch = build_batch(family, records).second;
    const auto width = static_cast<std::int32_t>(records.front().embedding.size());
    detail::append(family, folder, table_spec(family, width), batch);
}

// "{table}: delete_by_filter failed" over the cause; no table: nothing.
void delete_rows(const Shape &shape, const std::filesystem::path &folder,
                 const vector_db::Filter &filter);

// Deletes the rows that pass `filter` and appends every record, in one transaction: when any of
// it fails nothing changes. The table is made (with the first record's width) only when there is
// a record to write; without one this is delete_rows. Errors as write_records' and delete_rows'.
template <typename Row, typename Record>
void replace_records(const Family<Row, Record> &family, const std::filesystem::path &folder,
                     const vector_db::Filter &filter,
                     std::type_identity_t<std::span<const Record>> records) {
    if (records.empty())
        return delete_rows(family, folder, filter);
    const auto batch = build_batch(family, records).second;
    const auto width = static_cast<std::int32_t>(records.front().embedding.size());
    detail::replace(family, folder, table_spec(family, width), filter, batch);
}

// Embeds the rows' texts as passages; never fails: the rows of failed chunks are counted.
template <typename Row, typename Record>
std::pair<std::vector<Record>, std::size_t> embed_records(const Family<Row, Record> &family,
                                                          std::vector<Row> rows,
                                                          vector_db::Embedder &embedder) {
    std::vector<std::string> texts;
    texts.reserve(rows.size());
    for (const auto &r : rows)
        texts.push_back(r.text);
    auto embedded =
        vector_db::embed_in_chunks(texts, embedder, family.log_target, family.embed_tag);
    std::vector<Record> out;
    for (auto &chunk : embedded.chunks)
        for (std::size_t i = 0; i < chunk.vectors.size(); ++i)
            out.push_back({std::move(rows[chunk.first + i]), std::move(chunk.vectors[i])});
    return {std::move(out), embedded.failed};
}

// Every stored row without its embedding; none without a table.
template <typename Row, typename Record>
std::vector<Row> read_all_rows(const Family<Row, Record> &family,
                               const std::filesystem::path &folder) {
    std::vector<Row> out;
    for (const auto &b : detail::query_all(family, folder, column_names(family)))
        append_rows(family, b, out);
    return out;
}

// Up to `limit` stored rows after position `after`, and the position to continue from.
template <typename Row, typename Record>
std::pair<std::vector<Row>, std::int64_t> read_rows_after(const Family<Row, Record> &family,
                                                          vector_db::Table &table,
                                                          std::int64_t after, std::size_t limit) {
    auto page = table.page(column_names(family), after, limit);
    std::vector<Row> out;
    append_rows(family, page.batch, out);
    return {std::move(out), page.last};
}

// The ids of every stored row; none without a table.
std::unordered_set<std::string> ids(const Shape &shape, const std::filesystem::path &folder);
// "drop {table} table" over the cause; no table: nothing.
void drop_table(const Shape &shape, const std::filesystem::path &folder);

} // namespace lumora::vector_table
