/*
 * Opens, writes, reads and drops one table, found by folder and table name, without knowing its
 * row type. Each operation connects anew and checks the store's name list first, so reads and
 * deletes treat a missing table as empty while append and replace create it. The operations that
 * change rows or drop the table take a write pass before they touch the store; reads take none.
 */
#include "search/vector_table.hpp"

#include <algorithm>

#include "base/error.hpp"
#include "search/vector_db/write_gate.hpp"

namespace lumora::vector_table {

namespace fs = std::filesystem;

namespace {

bool has_table(vector_db::Store &store, const std::string &table) {
    const auto names = store.table_names();
    return std::find(names.begin(), names.end(), table) != names.end();
}

} // namespace

namespace detail {

// Must throw on each path: column() dereferences its pointer right after this call.
void missing_column(const std::string &table, const std::string &name) {
    throw Error(table + ": missing column '" + name + "'");
}

void build_failed(const std::string &table, const std::exception &cause) {
    throw Error::with_context("Failed to build RecordBatch for " + table, cause);
}

// An existing table is opened as it stands: only spec.name is used then, and a differing width or
// index list is not compared here. The caller takes the write pass.
vector_db::Table ensure_table(const fs::path &folder, const vector_db::TableSpec &spec) {
    std::optional<vector_db::Store> store;
    try {
        store = vector_db::Store::connect(folder);
    } catch (const std::exception &e) {
        throw Error::with_context("Cannot open vector store", e);
    }
    if (has_table(*store, spec.name)) {
        try {
            return store->open_table(spec.name);
        } catch (const std::exception &e) {
            throw Error::with_context("Cannot open " + spec.name + " table", e);
        }
    }
    try {
        return store->ensure_table(spec);
    } catch (const std::exception &e) {
        throw Error::with_context("Cannot create " + spec.name + " table", e);
    }
}

void append(const Shape &shape, const fs::path &folder, const vector_db::TableSpec &spec,
            const vector_db::Batch &batch) {
    // Declared before the table so it is destroyed last: the gate opens to a rewrite only after
    // this table handle is gone.
    const vector_db::WriteGate::Pass pass(folder);
    auto table = ensure_table(folder, spec);
    try {
        table.append(batch);
    } catch (const std::exception &e) {
        throw Error::with_context(shape.write_error, e);
    }
}

void replace(const Shape &shape, const fs::path &folder, const vector_db::TableSpec &spec,
             const vector_db::Filter &filter, const vector_db::Batch &batch) {
    const vector_db::WriteGate::Pass pass(folder);
    auto table = ensure_table(folder, spec);
    try {
        table.replace_rows(filter, batch);
    } catch (const std::exception &e) {
        throw Error::with_context(shape.write_error, e);
    }
}

std::vector<vector_db::Batch> query_all(const Shape &shape, const fs::path &folder,
                                        const std::vector<std::string> &columns) {
    auto table = open_if_exists(shape, folder);
    if (!table)
        return {};
    const auto count = table->count();
    if (count == 0)
        return {};
    // The count read above sizes the request: with 3 rows stored it asks for 3.
    return table->query(columns, {}, static_cast<std::size_t>(count));
}

} // namespace detail

std::optional<vector_db::Table> open_if_exists(const Shape &shape, const fs::path &folder) {
    auto store = vector_db::Store::open_existing(folder);
    if (!store || !has_table(*store, shape.table))
        return std::nullopt;
    return store->open_table(shape.table);
}

std::unordered_set<std::string> ids(const Shape &shape, const fs::path &folder) {
    std::unordered_set<std::string> out;
    for (const auto &b : detail::query_all(shape, folder, {"id"})) {
        const auto *col = b.column("id");
        const auto *values = col ? std::get_if<std::vector<std::string>>(col) : nullptr;
        // A batch whose id column is absent or not text is skipped, where column() would throw.
        if (!values)
            continue;
        out.reserve(out.size() + values->size());
        out.insert(values->begin(), values->end());
    }
    return out;
}

void delete_rows(const Shape &shape, const fs::path &folder, const vector_db::Filter &filter) {
    const vector_db::WriteGate::Pass pass(folder);
    // Outside the try, so an opening error keeps its own text and only a failed delete gets the
    // prefix.
    auto table = open_if_exists(shape, folder);
    if (!table)
        return;
    try {
        table->delete_rows(filter);
    } catch (const std::exception &e) {
        throw Error::with_context(shape.table + ": delete_by_filter failed", e);
    }
}

void drop_table(const Shape &shape, const fs::path &folder) {
    const vector_db::WriteGate::Pass pass(folder);
    auto store = vector_db::Store::open_existing(folder);
    // A folder without a store or table counts as already dropped, so a repeated call does
    // nothing.
    if (!store || !has_table(*store, shape.table))
        return;
    try {
        store->drop_table(shape.table);
    } catch (const std::exception &e) {
        throw Error::with_context("drop " + shape.table + " table", e);
    }
}

} // namespace lumora::vector_table
