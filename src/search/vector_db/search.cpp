#include <algorithm>
#include <cmath>
#include <future>
#include <limits>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <thread>

#include <sqlite3.h>

#include "search/vector_db/scan_cache.hpp"
#include "search/vector_db/store_parts.hpp"

namespace lumora::vector_db {

namespace {

// A filter condition whose rows are fewer than this is answered from the file through its
// column's index, without the table's rows held in memory (one video's rows are a few hundred).
constexpr std::int64_t kSelectiveRows = 16'384;

// Copies the statement's vector cell to `out` (SQLite's bytes need not be aligned for floats).
void read_vector(const db::Statement &st, int col, std::size_t width, float *out) {
    const auto n = static_cast<std::size_t>(sqlite3_column_bytes(st.handle(), col));
    if (n != width * sizeof(float))
        throw Error("stored vector has " + std::to_string(n) + " bytes, expected " +
                    std::to_string(width * sizeof(float)));
    if (n)
        std::memcpy(out, sqlite3_column_blob(st.handle(), col), n);
}

// A search's candidates: distance and row id.
using Scored = std::pair<float, std::int64_t>;

// Closer first; equal distances (and not-a-number ones, counted as farthest) by row id.
bool before(const Scored &a, const Scored &b) {
    auto key_of = [](const Scored &p) {
        return std::make_pair(
            std::isnan(p.first) ? std::numeric_limits<float>::infinity() : p.first, p.second);
    };
    return key_of(a) < key_of(b);
}

// The `limit` best, in order.
void keep_best(std::vector<Scored> &scored, std::size_t limit) {
    const std::size_t keep = std::min(limit, scored.size());
    std::partial_sort(scored.begin(), scored.begin() + static_cast<std::ptrdiff_t>(keep),
                      scored.end(), before);
    scored.resize(keep);
}

// The filter's wanted values of one column, as integers or dictionary codes: a value of the
// other kind (text for an integer column) matches nothing.
std::vector<std::int64_t> wanted_values(const FilterColumn &col, const Condition &c) {
    std::vector<std::int64_t> out;
    for (const auto &v : c.any_of) {
        if (col.text) {
            const auto *s = std::get_if<std::string>(&v);
            const auto found = s ? col.dict.find(*s) : col.dict.end();
            if (found != col.dict.end())
                out.push_back(found->second);
        } else if (const auto *i = std::get_if<std::int64_t>(&v)) {
            out.push_back(*i);
        }
    }
    return out;
}

// A large table is read at the speed of memory, and one core cannot draw all of it: the rows are
// split among a few threads, each keeping its own best, and the best of those is kept. The order
// (distance, then row id) makes the answer the same however the rows are split. Eight threads
// still left a million rows short of what the memory gives (42 ms against 30 ms with twelve on a
// 15-core machine); past twelve the gain is small and the keyword half of a hybrid search, which
// runs beside the scan, loses its cores.
constexpr std::size_t kScanThreads = 12;
constexpr std::size_t kRowsPerScanThread = 32'768;

// The best `limit` rows that pass the filter; none when the rows cannot answer (a page of their
// mapping vanished, or a block failed its check), after which they are marked unusable.
std::optional<std::vector<Scored>> scan(ScanData &data, const Filter &filter,
                                        std::span<const float> query, std::size_t limit,
                                        const std::string &table) {
    struct Wanted {
        const FilterColumn *col;
        std::vector<std::int64_t> values;
    };
    std::vector<Wanted> wanted;
    for (const auto &c : filter) {
        const FilterColumn *col = data.filter(c.column);
        if (!col)
            throw Error("column '" + c.column + "' of " + table + " cannot be filtered");
        wanted.push_back({col, wanted_values(*col, c)});
    }
    if (limit == 0 || data.unusable)
        return data.unusable ? std::nullopt : std::optional<std::vector<Scored>>(std::in_place);
    const std::size_t width = data.width;
    const std::size_t base = data.base_rows, total = base + data.extra_rowids.size();
    auto passes = [&](std::size_t r) {
        for (const auto &w : wanted) {
            const std::int64_t v = r < base ? w.col->base_at(r) : w.col->extra[r - base];
            if (std::find(w.values.begin(), w.values.end(), v) == w.values.end())
                return false;
        }
        return true;
    };
    // Rows [from, to) of the base and then the added rows, into `best` (a heap, the worst on
    // top, within the room reserved for it). False when a block failed its check.
    auto part = [&](std::size_t from, std::size_t to, std::vector<Scored> &best) {
        auto offer = [&](float d, std::int64_t id) {
            const Scored s{d, id};
            if (best.size() < limit) {
                best.push_back(s);
                std::push_heap(best.begin(), best.end(), before);
            } else if (before(s, best.front())) {
                std::pop_heap(best.begin(), best.end(), before);
                best.back() = s;
                std::push_heap(best.begin(), best.end(), before);
            }
        };
        for (std::size_t r = from; r < std::min(to, base);) {
            std::size_t end = std::min(to, base);
            if (data.checked) {
                const std::size_t b = r / data.block_rows;
                end = std::min(end, (b + 1) * data.block_rows);
                if (!data.checked[b].load(std::memory_order_acquire)) {
                    if (!data.block_good(b))
                        return false;
                    data.checked[b].store(1, std::memory_order_release);
                }
            }
            for (; r < end; ++r)
                if ((data.removed.empty() || !data.removed[r]) && passes(r))
                    offer(squared_l2(data.base_vectors + r * width, query.data(), width),
                          data.base_rowids[r]);
        }
        for (std::size_t r = std::max(from, base); r < to; ++r)
            if (passes(r))
                offer(
                    squared_l2(data.extra_vectors.data() + (r - base) * width, query.data(), width),
                    data.extra_rowids[r - base]);
        return true;
    };
    auto guarded = [&](std::size_t from, std::size_t to) -> std::optional<std::vector<Scored>> {
        std::vector<Scored> best;
        best.reserve(std::min(limit, to - from) + 1);
        bool good = false;
        if (!mapped::read([&] { good = part(from, to, best); }) || !good)
            return std::nullopt;
        return best;
    };
    const std::size_t parts =
        std::min<std::size_t>({kScanThreads, std::max(1u, std::thread::hardware_concurrency()),
                               total / kRowsPerScanThread});
    std::vector<std::optional<std::vector<Scored>>> found;
    if (parts <= 1) {
        found.push_back(guarded(0, total));
    } else {
        std::vector<std::future<std::optional<std::vector<Scored>>>> others;
        const std::size_t step = total / parts;
        for (std::size_t i = 1; i < parts; ++i)
            others.push_back(std::async(std::launch::async, guarded, i * step,
                                        i + 1 == parts ? total : (i + 1) * step));
        found.push_back(guarded(0, step));
        for (auto &f : others)
            found.push_back(f.get());
    }
    std::vector<Scored> scored;
    for (auto &f : found) {
        if (!f) {
            data.unusable = true;
            return std::nullopt;
        }
        scored.insert(scored.end(), f->begin(), f->end());
    }
    keep_best(scored, limit);
    return scored;
}

// The filter's rows scored straight from the file when one of its conditions holds for few
// rows: that column's index finds them (the others are tested on each row found), and nothing
// else of the table is read or held. None when every condition holds for many rows, or a
// condition is on a column of another kind than text or integer.
std::optional<std::vector<Scored>> scan_selective(db::Connection &conn, const ScanTable &t,
                                                  const Filter &filter,
                                                  std::span<const float> query, std::size_t limit) {
    // Each condition's values of its column's kind; a value of the other kind matches nothing,
    // as in the held rows.
    std::vector<std::vector<Value>> values;
    for (const auto &c : filter) {
        const auto f = std::find_if(t.filter_fields.begin(), t.filter_fields.end(),
                                    [&](const Field &x) { return x.name == c.column; });
        if (f->type != ColumnType::Text && f->type != ColumnType::Int64)
            return std::nullopt;
        auto &kept = values.emplace_back();
        for (const auto &v : c.any_of)
            if (std::holds_alternative<std::string>(v) == (f->type == ColumnType::Text))
                kept.push_back(v);
        if (kept.empty())
            return std::vector<Scored>{};
    }
    auto in_list = [&](std::size_t i, bool indexed) {
        std::string sql = (indexed ? "" : "+") + qident(filter[i].column) + " IN (";
        for (std::size_t k = 0; k < values[i].size(); ++k)
            sql += k ? ", ?" : "?";
        return sql + ")";
    };
    auto bind_list = [&](db::Statement &st, int &p, std::size_t i) {
        for (const auto &v : values[i])
            bind_value(st, p++, v);
    };
    std::optional<std::size_t> chosen;
    std::int64_t fewest = kSelectiveRows + 1;
    for (std::size_t i = 0; i < filter.size(); ++i) {
        auto probe = conn.prepare("SELECT count(*) FROM (SELECT 1 FROM " + qident(t.name) +
                                  " WHERE " + in_list(i, true) + " LIMIT ?)");
        int p = 1;
        bind_list(probe, p, i);
        probe.bind(p, kSelectiveRows + 1);
        probe.step();
        if (const auto n = probe.get_int(0); n < fewest) {
            fewest = n;
            chosen = i;
        }
    }
    if (!chosen)
        return std::nullopt;
    std::string where = in_list(*chosen, true);
    for (std::size_t i = 0; i < filter.size(); ++i)
        if (i != *chosen)
            where += " AND " + in_list(i, false);
    auto st = conn.prepare("SELECT _row, " + qident(t.vector_column) + " FROM " + qident(t.name) +
                           " WHERE " + where);
    int p = 1;
    bind_list(st, p, *chosen);
    for (std::size_t i = 0; i < filter.size(); ++i)
        if (i != *chosen)
            bind_list(st, p, i);
    std::vector<Scored> scored;
    scored.reserve(static_cast<std::size_t>(fewest));
    std::vector<float> row(t.width);
    while (st.step()) {
        read_vector(st, 1, t.width, row.data());
        scored.emplace_back(squared_l2(row.data(), query.data(), t.width), st.get_int(0));
    }
    keep_best(scored, limit);
    return scored;
}

} // namespace

std::int64_t Table::search_generation(std::span<const float> vector, const Filter &filter) {
    const Meta &m = *meta_;
    auto &conn = store_->conn;
    // The generation as committed now: the cache is good only for exactly that state.
    auto gen_st = conn.prepare("SELECT generation, width FROM _tables WHERE name = ?");
    gen_st.bind(1, m.name);
    if (!gen_st.step())
        throw Error("vector store has no table '" + m.name + "'");
    const std::int64_t generation = gen_st.get_int(0);
    if (static_cast<std::size_t>(gen_st.get_int(1)) != m.width)
        throw Error("table '" + m.name + "' changed while it was open");
    if (vector.size() != m.width)
        throw Error("query vector has " + std::to_string(vector.size()) +
                    " values, the table's vectors have " + std::to_string(m.width));
    const std::vector<Field> filter_fields = m.filter_fields();
    for (const auto &c : filter)
        if (std::none_of(filter_fields.begin(), filter_fields.end(),
                         [&](const Field &f) { return f.name == c.column; }))
            throw Error("column '" + c.column + "' of " + m.name + " cannot be filtered");
    return generation;
}

std::vector<Batch> Table::nearest(std::span<const float> vector,
                                  const std::vector<std::string> &columns, const Filter &filter,
                                  std::size_t limit) {
    ReadScope read(store_->conn);
    const std::int64_t generation = search_generation(vector, filter);
    return nearest_at(generation, std::nullopt, vector, columns, filter, limit);
}

Table::Hybrid Table::hybrid(std::span<const float> vector, std::string_view text,
                            const std::vector<std::string> &columns, const Filter &filter,
                            std::size_t vector_limit, std::size_t text_limit) {
    const Meta &m = *meta_;
    ReadScope read(store_->conn);
    const std::int64_t generation = search_generation(vector, filter);
    // Held rows of this state are scanned on threads of their own while the ranking reads the
    // store on this one: the vector half is memory-bound and the ranking is not, so together
    // they take about as long as the longer of them. The scan takes no connection.
    std::future<std::optional<std::vector<Scored>>> scanning;
    if (auto held = find_cached(store_->store_id + '\n' + m.name))
        scanning =
            std::async(std::launch::async, [held, generation, &filter, vector, vector_limit, &m] {
                std::shared_lock lock(held->mutex);
                if (held->generation != generation)
                    return std::optional<std::vector<Scored>>();
                return scan(*held, filter, vector, vector_limit, m.name);
            });
    Hybrid out;
    try {
        out.text = full_text(text, columns, filter, text_limit);
    } catch (const std::exception &e) {
        out.text_error = e.what();
    }
    std::optional<std::vector<Scored>> scored;
    if (scanning.valid())
        scored = scanning.get();
    out.nearest = nearest_at(generation, std::move(scored), vector, columns, filter, vector_limit);
    return out;
}

std::vector<Batch>
Table::nearest_at(std::int64_t generation,
                  std::optional<std::vector<std::pair<float, std::int64_t>>> scored,
                  std::span<const float> vector, const std::vector<std::string> &columns,
                  const Filter &filter, std::size_t limit) {
    const Meta &m = *meta_;
    auto &conn = store_->conn;
    const ScanTable shape{m.name, m.vector_column, m.width, m.filter_fields()};

    const std::string key = store_->store_id + '\n' + m.name;
    if (const auto held = scored ? nullptr : find_cached(key)) {
        std::shared_lock lock(held->mutex);
        if (held->generation == generation)
            scored = scan(*held, filter, vector, limit, m.name);
    }
    // With nothing current held, one video's rows are read through the filter column's index,
    // at a cost that does not grow with the table, and nothing is held.
    if (!scored && !filter.empty())
        scored = scan_selective(conn, shape, filter, vector, limit);
    if (!scored) {
        // Let go of what was held first, rather than hold both while the table is read.
        forget(key);
        const auto rows = conn.query_int("SELECT count(*) FROM " + qident(m.name));
        auto fresh = read_flat(store_->folder, store_->store_id, shape, generation, rows);
        // Scanned before it is shared: once held, a writer may move it past this snapshot.
        if (fresh)
            scored = scan(*fresh, filter, vector, limit, m.name);
        if (!scored) {
            // No copy of this state, or one found damaged or cut while it was read: the store's
            // rows answer, and are written as the copy, which is mapped in their place.
            fresh = load_scan(conn, shape, generation, rows);
            scored = scan(*fresh, filter, vector, limit, m.name);
            if (write_flat(store_->folder, store_->store_id, m.name, *fresh))
                if (auto mapped =
                        read_flat(store_->folder, store_->store_id, shape, generation, rows))
                    fresh = std::move(mapped);
        }
        if (!scored)
            throw Error("the rows of " + m.name + " could not be read");
        remember(key, std::move(fresh));
    }

    auto fields = m.selected(columns);
    std::vector<ColumnData> cols;
    for (const auto &f : fields)
        cols.push_back(empty_column(f));
    auto st = conn.prepare("SELECT " + m.select_list(fields, "") + " FROM " + qident(m.name) +
                           " WHERE _row = ?");
    std::vector<float> distances;
    for (const auto &[d, rowid] : *scored) {
        st.reset();
        st.bind(1, rowid);
        if (!st.step())
            throw Error("row " + std::to_string(rowid) + " of " + m.name +
                        " vanished during a search");
        for (std::size_t i = 0; i < fields.size(); ++i)
            read_cell(st, static_cast<int>(i), fields[i], cols[i]);
        distances.push_back(d);
    }
    fields.push_back(Field{kDistanceColumn, ColumnType::Float32, 0});
    cols.emplace_back(std::move(distances));
    std::vector<Batch> out;
    out.push_back(Batch::make(Schema{std::move(fields)}, std::move(cols)));
    return out;
}

} // namespace lumora::vector_db
