#include <algorithm>
#include <cmath>
#include <filesystem>
#include <future>
#include <list>
#include <memory>
#include <mutex>
#include <queue>
#include <thread>

#include <sqlite3.h>

#include "search/vector_db/store_parts.hpp"

namespace lumora::vector_db {

namespace fs = std::filesystem;

namespace {

// FTS5's bm25() reads each matching row's length from the index's size table, and that lookup is
// most of what ranking every match of a common word costs. "lumora_top_bm25(index, k, key)" answers
// a row's bm25() value exactly (the same formula and parameters, in the same order of operations,
// so the same doubles) where the row can still be among the k best; for any other row it answers
// NULL without the lookup. A row's score only falls as its length grows, and the row is at least
// as long as its last matched token's position plus one: that length gives an upper bound from
// the term counts alone. Once k exact scores are held, a row whose bound is below the lowest of
// them has k rows strictly better and cannot place (`key`, when not empty, names the committed
// state and the query, for the phrases' row counts below). Rows are taken in any order; a row asked
// twice (the statement may evaluate the call more than once) answers what it answered first.
constexpr const char *kTopRankFunction = "lumora_top_bm25";

struct TopRank {
    std::size_t limit = 0;
    double avgdl = 0;
    std::vector<double> idf;
    std::vector<double> freq;
    // The best scores seen, lowest on top; at most `limit` of them.
    std::priority_queue<double, std::vector<double>, std::greater<>> best;
    std::optional<std::int64_t> last_row;
    std::optional<double> last_answer;
};

int count_row(const Fts5ExtensionApi *, Fts5Context *, void *user) {
    ++*static_cast<sqlite3_int64 *>(user);
    return SQLITE_OK;
}

// How many rows hold each phrase is a walk over each phrase's whole list of rows. It depends only
// on the committed state and the query, so the last few are kept under a key naming the store,
// the table, its generation and the expression.
std::mutex phrase_rows_mutex;
std::list<std::pair<std::string, std::vector<sqlite3_int64>>> phrase_rows;
constexpr std::size_t kKeptPhraseRows = 16;

std::optional<std::vector<sqlite3_int64>> kept_phrase_rows(const std::string &key) {
    std::lock_guard lock(phrase_rows_mutex);
    for (auto it = phrase_rows.begin(); it != phrase_rows.end(); ++it)
        if (it->first == key) {
            phrase_rows.splice(phrase_rows.begin(), phrase_rows, it);
            return it->second;
        }
    return std::nullopt;
}

void keep_phrase_rows(const std::string &key, std::vector<sqlite3_int64> hits) {
    std::lock_guard lock(phrase_rows_mutex);
    phrase_rows.remove_if([&](const auto &e) { return e.first == key; });
    phrase_rows.emplace_front(key, std::move(hits));
    while (phrase_rows.size() > kKeptPhraseRows)
        phrase_rows.pop_back();
}

// The query's constants as bm25() derives them: rows, mean length and each phrase's IDF.
int make_top_rank(const Fts5ExtensionApi *api, Fts5Context *fts, std::size_t limit,
                  const std::string &key, TopRank &out) {
    out.limit = limit;
    sqlite3_int64 rows = 0, tokens = 0;
    int rc = api->xRowCount(fts, &rows);
    if (rc == SQLITE_OK)
        rc = api->xColumnTotalSize(fts, -1, &tokens);
    if (rc != SQLITE_OK)
        return rc;
    out.avgdl = static_cast<double>(tokens) / static_cast<double>(rows);
    const auto phrases = static_cast<std::size_t>(std::max(api->xPhraseCount(fts), 0));
    auto counted = key.empty() ? std::nullopt : kept_phrase_rows(key);
    if (!counted || counted->size() != phrases) {
        counted.emplace();
        for (std::size_t i = 0; i < phrases; ++i) {
            sqlite3_int64 hits = 0;
            if ((rc = api->xQueryPhrase(fts, static_cast<int>(i), &hits, count_row)) != SQLITE_OK)
                return rc;
            counted->push_back(hits);
        }
        if (!key.empty())
            keep_phrase_rows(key, *counted);
    }
    for (const sqlite3_int64 hits : *counted) {
        double idf = std::log((rows - hits + 0.5) / (hits + 0.5));
        if (idf <= 0.0)
            idf = 1e-6;
        out.idf.push_back(idf);
    }
    out.freq.resize(out.idf.size());
    return SQLITE_OK;
}

double bm25_sum(const TopRank &t, double length) {
    constexpr double k1 = 1.2, b = 0.75;
    double score = 0.0;
    for (std::size_t i = 0; i < t.idf.size(); ++i)
        score += t.idf[i] *
                 ((t.freq[i] * (k1 + 1.0)) / (t.freq[i] + k1 * (1 - b + b * length / t.avgdl)));
    return score;
}

void top_rank(const Fts5ExtensionApi *api, Fts5Context *fts, sqlite3_context *ctx, int argc,
              sqlite3_value **argv) {
    auto *t = static_cast<TopRank *>(api->xGetAuxdata(fts, 0));
    if (!t) {
        if (argc < 1 || argc > 2 || sqlite3_value_int64(argv[0]) < 0) {
            sqlite3_result_error(ctx, "lumora_top_bm25 takes the index, a limit and a key", -1);
            return;
        }
        std::string key;
        if (argc == 2 && sqlite3_value_type(argv[1]) == SQLITE_TEXT)
            key.assign(reinterpret_cast<const char *>(sqlite3_value_text(argv[1])),
                       static_cast<std::size_t>(sqlite3_value_bytes(argv[1])));
        auto fresh = std::make_unique<TopRank>();
        int rc = make_top_rank(api, fts, static_cast<std::size_t>(sqlite3_value_int64(argv[0])),
                               key, *fresh);
        if (rc == SQLITE_OK) {
            // Owned by the query from here on, even when this fails (it is deleted then).
            t = fresh.release();
            rc = api->xSetAuxdata(fts, t, [](void *p) { delete static_cast<TopRank *>(p); });
        }
        if (rc != SQLITE_OK) {
            sqlite3_result_error_code(ctx, rc);
            return;
        }
    }
    const std::int64_t row = api->xRowid(fts);
    if (t->last_row == row) {
        if (t->last_answer)
            sqlite3_result_double(ctx, *t->last_answer);
        else
            sqlite3_result_null(ctx);
        return;
    }
    t->last_row = row;
    t->last_answer.reset();
    std::fill(t->freq.begin(), t->freq.end(), 0.0);
    int instances = 0;
    int rc = api->xInstCount(fts, &instances);
    int reach = 0; // the last matched token's position plus one
    for (int i = 0; rc == SQLITE_OK && i < instances; ++i) {
        int phrase = 0, column = 0, offset = 0;
        rc = api->xInst(fts, i, &phrase, &column, &offset);
        if (rc == SQLITE_OK && phrase >= 0 && static_cast<std::size_t>(phrase) < t->freq.size()) {
            t->freq[static_cast<std::size_t>(phrase)] += 1.0;
            reach = std::max(reach, offset + 1);
        }
    }
    if (rc != SQLITE_OK) {
        sqlite3_result_error_code(ctx, rc);
        return;
    }
    const bool full = t->limit > 0 && t->best.size() >= t->limit;
    if (full && bm25_sum(*t, static_cast<double>(reach)) < t->best.top()) {
        sqlite3_result_null(ctx);
        return;
    }
    int tokens = 0;
    if ((rc = api->xColumnSize(fts, -1, &tokens)) != SQLITE_OK) {
        sqlite3_result_error_code(ctx, rc);
        return;
    }
    const double score = bm25_sum(*t, static_cast<double>(tokens));
    if (t->limit > 0) {
        if (!full)
            t->best.push(score);
        else if (score > t->best.top()) {
            t->best.pop();
            t->best.push(score);
        }
    }
    t->last_answer = -1.0 * score;
    sqlite3_result_double(ctx, *t->last_answer);
}

} // namespace

bool register_top_rank(db::Connection &conn) {
    fts5_api *api = nullptr;
    try {
        auto st = conn.prepare("SELECT fts5(?1)");
        sqlite3_bind_pointer(st.handle(), 1, static_cast<void *>(&api), "fts5_api_ptr", nullptr);
        st.step();
    } catch (const std::exception &) {
        return false;
    }
    if (!api || api->iVersion < 2)
        return false;
    return api->xCreateFunction(api, kTopRankFunction, nullptr, top_rank, nullptr) == SQLITE_OK;
}

namespace {

// A table whose row ids span more than this ranks a query without a filter in parts, on as many
// threads: a common word's matches are most of the table, and one core scores them at a speed
// that a million rows make several times too slow. One part per kRowsPerRankPart of the span, up
// to kRankParts: each part opens a connection of its own and competes with the vector scan's
// threads, so that 250,000 rows rank faster in 4 parts than in 8 and a million faster in 12.
constexpr std::int64_t kPartedRankRows = 200'000;
constexpr std::int64_t kRowsPerRankPart = 62'500;
constexpr std::size_t kRankParts = 12;

using Ranked = std::pair<double, std::int64_t>; // the rank (bm25, lower is better) and the row

// The best `limit` rows in [lo, hi] on `conn`, by the bounded ranking; none when `conn` reads
// another committed state than `generation`.
std::optional<std::vector<Ranked>> rank_part(db::Connection &conn, const std::string &name,
                                             std::int64_t generation, const std::string &key,
                                             const std::string &expression, std::int64_t lo,
                                             std::int64_t hi, std::size_t limit) {
    if (conn.query_int("SELECT generation FROM _tables WHERE name = ?", name) != generation)
        return std::nullopt;
    const std::string fts = qident(name + "_fts");
    auto st =
        conn.prepare("SELECT r, s FROM (SELECT " + fts + ".rowid AS r, " + kTopRankFunction + "(" +
                     fts + ", ?, ?) AS s FROM " + fts + " WHERE " + fts + " MATCH ? AND " + fts +
                     ".rowid BETWEEN ? AND ?) WHERE s IS NOT NULL ORDER BY s, r LIMIT ?");
    st.bind(1, as_limit(limit));
    st.bind(2, key);
    st.bind(3, expression);
    st.bind(4, lo);
    st.bind(5, hi);
    st.bind(6, as_limit(limit));
    std::vector<Ranked> out;
    while (st.step())
        out.emplace_back(st.get_double(1), st.get_int(0));
    return out;
}

} // namespace

std::vector<Batch> Table::full_text(std::string_view text, const std::vector<std::string> &columns,
                                    const Filter &filter, std::size_t limit) {
    const Meta &m = *meta_;
    if (!m.full_text)
        throw Error("table '" + m.name + "' has no full-text index");
    const auto fields = m.selected(columns);
    const std::string expression = match_expression(text);
    std::vector<Batch> out;
    if (expression.empty()) {
        std::vector<ColumnData> cols;
        for (const auto &f : fields)
            cols.push_back(empty_column(f));
        out.push_back(Batch::make(Schema{fields}, std::move(cols)));
        return out;
    }
    const std::string fts = qident(m.name + "_fts");
    const std::string table = qident(m.name);
    auto &conn = store_->conn;
    // The bounds and the ranking read one committed state.
    ReadScope read(conn);
    // The best `limit` rows by rank are cut in SQL over row ids and ranks alone; only they are
    // then read whole. Sorting every matching row with its columns cost a common word a read of
    // most of the table. The order (rank, then row) is the same on both levels. Without a filter
    // the cut needs no row of the table: the index holds exactly the table's rows (both are
    // written, deleted and rebuilt in the same transactions).
    std::string candidates = " FROM " + fts + " WHERE " + fts + " MATCH ?";
    std::vector<Value> binds;
    std::optional<std::pair<std::int64_t, std::int64_t>> span;
    if (!filter.empty()) {
        // A filter (one video's rows, written together) bounds the row ids the index is asked
        // for: ranking every match of the whole table cost a common word about as much as an
        // unfiltered search. The join still applies the filter exactly.
        std::vector<Value> bound_binds;
        auto bounds = conn.prepare("SELECT min(_row), max(_row) FROM " + table + " WHERE " +
                                   m.where(filter, "", bound_binds));
        for (std::size_t i = 0; i < bound_binds.size(); ++i)
            bind_value(bounds, static_cast<int>(i) + 1, bound_binds[i]);
        if (!bounds.step() || bounds.is_null(0)) {
            std::vector<ColumnData> cols;
            for (const auto &f : fields)
                cols.push_back(empty_column(f));
            out.push_back(Batch::make(Schema{fields}, std::move(cols)));
            return out;
        }
        span.emplace(bounds.get_int(0), bounds.get_int(1));
        candidates = " FROM " + fts + " JOIN " + table + " AS f ON f._row = " + fts +
                     ".rowid WHERE " + fts + " MATCH ? AND " + fts + ".rowid BETWEEN ? AND ? AND " +
                     m.where(filter, "f.", binds);
    }
    if (!span && store_->top_rank && !store_->store_id.empty() && limit > 0) {
        // Apart, so that each is one step down the row-id tree, not a scan of the table.
        auto bounds = conn.prepare("SELECT (SELECT min(_row) FROM " + table +
                                   "), (SELECT max(_row) FROM " + table + ")");
        const bool spans = bounds.step() && !bounds.is_null(0) &&
                           bounds.get_int(1) - bounds.get_int(0) > kPartedRankRows;
        const std::int64_t lo = spans ? bounds.get_int(0) : 0, hi = spans ? bounds.get_int(1) : 0;
        const std::size_t parts =
            std::min<std::size_t>({kRankParts, std::max(1u, std::thread::hardware_concurrency()),
                                   static_cast<std::size_t>((hi - lo) / kRowsPerRankPart)});
        if (spans && parts > 1) {
            const auto generation =
                conn.query_int("SELECT generation FROM _tables WHERE name = ?", m.name);
            const std::string key = store_->store_id + '\n' + m.name + '\n' +
                                    std::to_string(generation) + '\n' + expression;
            const std::int64_t step = (hi - lo) / static_cast<std::int64_t>(parts) + 1;
            const fs::path file = store_->folder / kStoreFileName;
            // The other parts read on connections of their own, each checked to read the state
            // this one does.
            std::vector<std::future<std::optional<std::vector<Ranked>>>> others;
            for (std::size_t i = 1; i < parts; ++i) {
                const std::int64_t from = lo + step * static_cast<std::int64_t>(i);
                others.push_back(std::async(std::launch::async, [&, from] {
                    db::Connection own(file.string(), SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX);
                    if (!register_top_rank(own))
                        return std::optional<std::vector<Ranked>>();
                    own.execute_batch("BEGIN");
                    return rank_part(own, m.name, generation, key, expression, from,
                                     std::min(hi, from + step - 1), limit);
                }));
            }
            std::optional<std::vector<Ranked>> ranked =
                rank_part(conn, m.name, generation, key, expression, lo, lo + step - 1, limit);
            for (auto &f : others) {
                auto more = f.get();
                if (ranked && more)
                    ranked->insert(ranked->end(), more->begin(), more->end());
                else
                    ranked.reset();
            }
            if (ranked) {
                // The same order as one ranking of every row: rank, then row.
                std::sort(ranked->begin(), ranked->end());
                ranked->resize(std::min(limit, ranked->size()));
                std::vector<ColumnData> cols;
                for (const auto &f : fields)
                    cols.push_back(empty_column(f));
                auto row = conn.prepare("SELECT " + m.select_list(fields, "") + " FROM " + table +
                                        " WHERE _row = ?");
                for (const auto &[rank, id] : *ranked) {
                    row.reset();
                    row.bind(1, id);
                    if (!row.step())
                        continue;
                    for (std::size_t i = 0; i < fields.size(); ++i)
                        read_cell(row, static_cast<int>(i), fields[i], cols[i]);
                }
                out.push_back(Batch::make(Schema{fields}, std::move(cols)));
                return out;
            }
        }
    }
    // Unfiltered, a common word's matches are most of the table: the bounded ranking scores
    // exactly only the rows that can still place (the same values as bm25(), so the same order).
    // Filtered, it scores every row that passes (no bound: the filter may be tested after the
    // score), and only lends the phrases' row counts kept for this state: bm25() would walk every
    // row of the library that holds each word before the first of the video's rows.
    const bool bounded = store_->top_rank;
    const std::string ranked =
        bounded ? "SELECT r, s FROM (SELECT " + fts + ".rowid AS r, " + kTopRankFunction + "(" +
                      fts + ", ?, ?) AS s" + candidates + ") WHERE s IS NOT NULL"
                : "SELECT " + fts + ".rowid AS r, bm25(" + fts + ") AS s" + candidates;
    auto st = conn.prepare("SELECT " + m.select_list(fields, "t.") + " FROM (" + ranked +
                           " ORDER BY s, r LIMIT ?) AS top JOIN " + table +
                           " AS t ON t._row = top.r ORDER BY top.s, top.r");
    int p = 1;
    if (bounded) {
        // The phrases' row counts are kept for this committed state of the table.
        const auto generation =
            conn.query_int("SELECT generation FROM _tables WHERE name = ?", m.name);
        st.bind(p++, span ? std::int64_t{0} : as_limit(limit));
        st.bind(p++, store_->store_id.empty() ? std::string()
                                              : store_->store_id + '\n' + m.name + '\n' +
                                                    std::to_string(generation) + '\n' + expression);
    }
    st.bind(p++, expression);
    if (span) {
        st.bind(p++, span->first);
        st.bind(p++, span->second);
    }
    for (const auto &v : binds)
        bind_value(st, p++, v);
    st.bind(p, as_limit(limit));
    out.push_back(collect(st, fields));
    return out;
}

} // namespace lumora::vector_db
