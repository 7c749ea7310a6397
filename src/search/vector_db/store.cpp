#include "search/vector_db/store.hpp"

#include <algorithm>
#include <atomic>
#include <bit>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <future>
#include <limits>
#include <list>
#include <memory>
#include <mutex>
#include <queue>
#include <shared_mutex>
#include <thread>
#include <unordered_map>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <fcntl.h>
#include <fmt/format.h>
#include <sqlite3.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/atomic_file.hpp"
#include "base/error.hpp"
#include "base/leftovers.hpp"
#include "base/random_id.hpp"
#include "base/regular_file.hpp"
#include "base/store_files.hpp"
#include "db/sqlite.hpp"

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

struct Connected {
    db::Connection conn;
    std::filesystem::path folder;
    std::string store_id;
    // Whether the bounded full-text ranking (below) is registered on this connection.
    bool top_rank = false;
};

namespace {

constexpr const char *kMetaSql =
    "CREATE TABLE IF NOT EXISTS _store (key TEXT PRIMARY KEY, value ANY NOT NULL) STRICT;\n"
    "CREATE TABLE IF NOT EXISTS _tables (name TEXT PRIMARY KEY, columns TEXT NOT NULL, "
    "width INTEGER NOT NULL, indexed TEXT NOT NULL, full_text TEXT, "
    "generation INTEGER NOT NULL) STRICT;";

// Table and column names come from the program, never from outside; they are still checked so
// that nothing but a plain identifier is ever quoted into a statement.
const std::string &checked_ident(const std::string &name) {
    const bool ok = !name.empty() && name.size() <= 64 && name[0] != '_' &&
                    std::all_of(name.begin(), name.end(), [](char c) {
                        return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
                    });
    if (!ok)
        throw Error("invalid vector store name '" + name + "'");
    return name;
}

std::string qident(const std::string &name) { return "\"" + checked_ident(name) + "\""; }

const char *type_name(ColumnType t) {
    switch (t) {
    case ColumnType::Text:
        return "text";
    case ColumnType::Int64:
        return "int64";
    case ColumnType::Float64:
        return "float64";
    case ColumnType::Float32:
        return "float32";
    case ColumnType::Vector:
        return "vector";
    }
    return "text";
}

const char *sql_type(ColumnType t) {
    switch (t) {
    case ColumnType::Text:
        return "TEXT";
    case ColumnType::Int64:
        return "INTEGER";
    case ColumnType::Float64:
    case ColumnType::Float32:
        return "REAL";
    case ColumnType::Vector:
        return "BLOB";
    }
    return "TEXT";
}

std::vector<std::string> split(const std::string &text, char sep) {
    std::vector<std::string> out;
    if (text.empty())
        return out;
    std::size_t start = 0;
    while (true) {
        const auto end = text.find(sep, start);
        out.push_back(text.substr(start, end - start));
        if (end == std::string::npos)
            return out;
        start = end + 1;
    }
}

std::string encode_schema(const Schema &schema) {
    std::string out;
    for (const auto &f : schema.fields) {
        if (!out.empty())
            out += ',';
        out += f.name + ':' + type_name(f.type) + ':' + std::to_string(f.width);
    }
    return out;
}

Schema decode_schema(const std::string &text) {
    Schema schema;
    for (const auto &part : split(text, ',')) {
        const auto bits = split(part, ':');
        if (bits.size() != 3)
            throw Error("vector store metadata is damaged: '" + part + "'");
        Field f{bits[0], ColumnType::Text, 0};
        for (auto t : {ColumnType::Text, ColumnType::Int64, ColumnType::Float64,
                       ColumnType::Float32, ColumnType::Vector})
            if (bits[1] == type_name(t))
                f.type = t;
        f.width = static_cast<std::size_t>(std::stoull(bits[2]));
        schema.fields.push_back(std::move(f));
    }
    return schema;
}

bool has_meta(db::Connection &conn) {
    return conn.query_int("SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = "
                          "'_tables'") > 0;
}

// A read transaction of its own unless one is open already.
class ReadScope {
  public:
    explicit ReadScope(db::Connection &conn) : conn_(conn), own_(!conn.in_transaction()) {
        if (own_)
            conn_.execute_batch("BEGIN");
    }
    ~ReadScope() {
        if (own_ && conn_.in_transaction()) {
            try {
                conn_.execute_batch("ROLLBACK");
            } catch (...) {
            }
        }
    }

  private:
    db::Connection &conn_;
    bool own_;
};

// A new generation for a write transaction: a random stamp, written in the same transaction. A
// counter would repeat one once the store lost its last commits (they skip the log's sync) or
// was put back from a copy, and a flat copy or held rows of the lost state would then pass for
// the current one. Positive, so that -1 stays free to mark held rows that are no state at all.
std::int64_t next_generation(db::Connection &conn) {
    std::uint64_t stamp = std::stoull(random_id::hex(8), nullptr, 16) >> 2;
    const auto generation = static_cast<std::int64_t>(stamp == 0 ? 1 : stamp);
    conn.execute("UPDATE _store SET value = ? WHERE key = 'generation'", generation);
    return generation;
}

void bind_value(db::Statement &st, int index, const Value &v) {
    if (const auto *i = std::get_if<std::int64_t>(&v))
        st.bind(index, *i);
    else
        st.bind(index, std::get<std::string>(v));
}

std::span<const std::uint8_t> as_bytes(std::span<const float> v) {
    return {reinterpret_cast<const std::uint8_t *>(v.data()), v.size() * sizeof(float)};
}

ColumnData empty_column(const Field &f) {
    switch (f.type) {
    case ColumnType::Text:
        return std::vector<std::string>{};
    case ColumnType::Int64:
        return std::vector<std::int64_t>{};
    case ColumnType::Float64:
        return std::vector<double>{};
    case ColumnType::Float32:
        return std::vector<float>{};
    case ColumnType::Vector:
        return Vectors{f.width, {}};
    }
    return std::vector<std::string>{};
}

// Appends column `col` of the statement's current row to `out`, read as field `f`.
void read_cell(const db::Statement &st, int col, const Field &f, ColumnData &out) {
    switch (f.type) {
    case ColumnType::Text:
        std::get<std::vector<std::string>>(out).push_back(st.get_text(col));
        break;
    case ColumnType::Int64:
        std::get<std::vector<std::int64_t>>(out).push_back(st.get_int(col));
        break;
    case ColumnType::Float64:
        std::get<std::vector<double>>(out).push_back(st.get_double(col));
        break;
    case ColumnType::Float32:
        std::get<std::vector<float>>(out).push_back(static_cast<float>(st.get_double(col)));
        break;
    case ColumnType::Vector: {
        auto &vectors = std::get<Vectors>(out);
        const auto bytes = st.get_blob(col);
        if (bytes.size() != f.width * sizeof(float))
            throw Error("stored vector has " + std::to_string(bytes.size()) + " bytes, expected " +
                        std::to_string(f.width * sizeof(float)));
        const auto at = vectors.values.size();
        vectors.values.resize(at + f.width);
        std::memcpy(vectors.values.data() + at, bytes.data(), bytes.size());
        break;
    }
    }
}

// Squared Euclidean distance in float, summed in eight interleaved lanes so the loop runs on
// vector registers instead of one long chain of dependent additions.
float squared_l2(const float *a, const float *b, std::size_t n) {
    float lane[8] = {0, 0, 0, 0, 0, 0, 0, 0};
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8)
        for (std::size_t k = 0; k < 8; ++k) {
            const float d = a[i + k] - b[i + k];
            lane[k] += d * d;
        }
    float sum =
        ((lane[0] + lane[1]) + (lane[2] + lane[3])) + ((lane[4] + lane[5]) + (lane[6] + lane[7]));
    for (; i < n; ++i)
        sum += (a[i] - b[i]) * (a[i] - b[i]);
    return sum;
}

// ---- the bounded full-text ranking -------------------------------------------------------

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

// Registers the bounded ranking on the connection; false when this SQLite has no FTS5 interface.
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

// ---- the scan cache -----------------------------------------------------------------------

// One indexed column of the held rows: integers as they are, text as codes of a dictionary that
// only grows (a search compares codes, never strings).
struct FilterColumn {
    std::string name;
    bool text = false;
    std::vector<std::int64_t> ints;
    std::vector<std::uint32_t> codes;
    std::unordered_map<std::string, std::uint32_t> dict;

    // Set while the column is read from a flat copy's image (see ScanData::image).
    const std::int64_t *image_ints = nullptr;
    const std::uint32_t *image_codes = nullptr;

    std::int64_t at(std::size_t r) const {
        if (text)
            return static_cast<std::int64_t>(image_codes ? image_codes[r] : codes[r]);
        return image_ints ? image_ints[r] : ints[r];
    }
    void push_text(std::string_view v) {
        auto [it, added] =
            dict.try_emplace(std::string(v), static_cast<std::uint32_t>(dict.size()));
        codes.push_back(it->second);
    }
};

// A flat copy read whole into memory. Not a mapping of the file: the copy is a cache that
// anything may cut short or rewrite in place, and a mapped page past the file's new end kills the
// process with SIGBUS at its next read, in the middle of a search.
//
// Its memory is a private anonymous mapping made whole at once (MAP_POPULATE): hundreds of
// megabytes taken page by page by the read cost a fault each, several times the read itself.
struct FlatImage {
    void *address = nullptr;
    std::size_t length = 0;
    std::size_t mapped = 0;
    FlatImage() = default;
    FlatImage(const FlatImage &) = delete;
    FlatImage &operator=(const FlatImage &) = delete;
    ~FlatImage() {
        if (address)
            ::munmap(address, mapped);
    }
    // Room for `n` bytes, page-aligned; false when the memory cannot be had.
    bool allocate(std::size_t n) {
        mapped = std::max<std::size_t>(n, 1);
        void *p = ::mmap(nullptr, mapped, PROT_READ | PROT_WRITE,
                         MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
        if (p == MAP_FAILED)
            return false;
        address = p;
        length = n;
        return true;
    }
    unsigned char *data() const { return static_cast<unsigned char *>(address); }
    const unsigned char *bytes() const { return data(); }
};

// What a search of one table scans: the vectors as one float32 block, with the row id and the
// indexed columns of each position. The writes of this process change it in place (new rows at
// the end, a deleted row's place taken by the last one), so positions follow no order and ties
// are broken by row id, which is the insertion order.
struct ScanData {
    // Shared by scans, exclusive for a write's changes.
    std::shared_mutex mutex;
    // The table generation these rows are exactly; -1 once they are not (a change that failed
    // half-way).
    std::int64_t generation = 0;
    std::size_t width = 0;
    std::vector<std::int64_t> rowids;
    std::vector<float> vectors;
    std::vector<FilterColumn> filters;
    // Rows read from the table's flat copy instead: the blocks point into its image, which
    // stays read-only; the first write of this process copies them into the vectors above.
    std::shared_ptr<const FlatImage> image;
    std::size_t image_rows = 0;
    const std::int64_t *image_rowids = nullptr;
    const float *image_vectors = nullptr;

    std::size_t size() const { return image ? image_rows : rowids.size(); }
    const std::int64_t *rowid_block() const { return image ? image_rowids : rowids.data(); }
    const float *vector_block() const { return image ? image_vectors : vectors.data(); }
    // Makes the rows this process's own, for a write to change in place.
    void materialize() {
        if (!image)
            return;
        rowids.assign(image_rowids, image_rowids + image_rows);
        vectors.assign(image_vectors, image_vectors + image_rows * width);
        for (auto &col : filters) {
            if (col.text)
                col.codes.assign(col.image_codes, col.image_codes + image_rows);
            else
                col.ints.assign(col.image_ints, col.image_ints + image_rows);
            col.image_codes = nullptr;
            col.image_ints = nullptr;
        }
        image.reset();
        image_rowids = nullptr;
        image_vectors = nullptr;
        image_rows = 0;
    }

    FilterColumn *filter(std::string_view name) {
        for (auto &f : filters)
            if (f.name == name)
                return &f;
        return nullptr;
    }
    std::size_t bytes() const {
        std::size_t total =
            vectors.capacity() * sizeof(float) + rowids.capacity() * sizeof(std::int64_t);
        for (const auto &col : filters) {
            total += col.ints.capacity() * sizeof(std::int64_t) +
                     col.codes.capacity() * sizeof(std::uint32_t);
            for (const auto &[k, v] : col.dict)
                total += k.capacity() + sizeof(v) + 32;
        }
        return total + (image ? image->length : 0);
    }
    // Room for `more` rows; the block grows by an eighth at least, so appends stay amortised
    // without the doubling that would leave up to half of it unused.
    void reserve_more(std::size_t more) {
        const std::size_t rows = rowids.size();
        if (rows + more <= rowids.capacity())
            return;
        const std::size_t want = rows + std::max(more, rows / 8);
        rowids.reserve(want);
        vectors.reserve(want * width);
        for (auto &col : filters) {
            if (col.text)
                col.codes.reserve(want);
            else
                col.ints.reserve(want);
        }
    }
    // Drops position `r`, moving the last row into its place.
    void remove_at(std::size_t r) {
        const std::size_t last = rowids.size() - 1;
        if (r != last) {
            rowids[r] = rowids[last];
            std::memcpy(vectors.data() + r * width, vectors.data() + last * width,
                        width * sizeof(float));
            for (auto &col : filters) {
                if (col.text)
                    col.codes[r] = col.codes[last];
                else
                    col.ints[r] = col.ints[last];
            }
        }
        rowids.pop_back();
        vectors.resize(last * width);
        for (auto &col : filters) {
            if (col.text)
                col.codes.pop_back();
            else
                col.ints.pop_back();
        }
    }
};

// The few tables searched lately; the program has three stores, tests and benchmarks many more.
constexpr std::size_t kCachedTables = 4;
std::mutex cache_mutex;
std::list<std::pair<std::string, std::shared_ptr<ScanData>>> cache;

std::shared_ptr<ScanData> find_cached(const std::string &key) {
    std::lock_guard lock(cache_mutex);
    for (auto it = cache.begin(); it != cache.end(); ++it)
        if (it->first == key) {
            cache.splice(cache.begin(), cache, it);
            return cache.front().second;
        }
    return nullptr;
}

// Holds `data` for `key` in place of what was held there.
void remember(const std::string &key, std::shared_ptr<ScanData> data) {
    std::lock_guard lock(cache_mutex);
    cache.remove_if([&](const auto &e) { return e.first == key; });
    cache.emplace_front(key, std::move(data));
    while (cache.size() > kCachedTables)
        cache.pop_back();
}

void forget(const std::string &key) {
    std::lock_guard lock(cache_mutex);
    cache.remove_if([&](const auto &e) { return e.first == key; });
}

// A search's candidates: distance and row id.
using Scored = std::pair<float, std::int64_t>;

// The `limit` best, closest first; equal distances (and not-a-number ones, counted as farthest)
// by row id.
void keep_best(std::vector<Scored> &scored, std::size_t limit) {
    auto key_of = [](const Scored &p) {
        return std::make_pair(
            std::isnan(p.first) ? std::numeric_limits<float>::infinity() : p.first, p.second);
    };
    const std::size_t keep = std::min(limit, scored.size());
    std::partial_sort(scored.begin(), scored.begin() + static_cast<std::ptrdiff_t>(keep),
                      scored.end(),
                      [&](const auto &a, const auto &b) { return key_of(a) < key_of(b); });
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

constexpr std::size_t kScanThreads = 4;
constexpr std::size_t kRowsPerScanThread = 32'768;

std::vector<Scored> scan(ScanData &data, const Filter &filter, std::span<const float> query,
                         std::size_t limit, const std::string &table) {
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
    const std::size_t rows = data.size();
    const std::size_t width = data.width;
    const float *vectors = data.vector_block();
    const std::int64_t *rowids = data.rowid_block();
    // Rows [from, to) scored, the best `limit` of them kept.
    auto part = [&](std::size_t from, std::size_t to) {
        std::vector<Scored> scored;
        scored.reserve(wanted.empty() ? to - from : 256);
        for (std::size_t r = from; r < to; ++r) {
            bool pass = true;
            for (const auto &w : wanted)
                if (std::find(w.values.begin(), w.values.end(), w.col->at(r)) == w.values.end()) {
                    pass = false;
                    break;
                }
            if (pass)
                scored.emplace_back(squared_l2(vectors + r * width, query.data(), width),
                                    rowids[r]);
        }
        keep_best(scored, limit);
        return scored;
    };
    // A large table is read at the speed of memory, and one core cannot draw all of it: an
    // unfiltered scan splits the rows among a few threads, each keeping its own best, and the
    // best of those is kept. The order (distance, then row id) makes the answer the same however
    // the rows are split. A filter reads little beside its column, and stays on this thread.
    const std::size_t parts =
        !wanted.empty() ? 1
                        : std::min<std::size_t>({kScanThreads,
                                                 std::max(1u, std::thread::hardware_concurrency()),
                                                 rows / kRowsPerScanThread});
    if (parts <= 1)
        return part(0, rows);
    std::vector<std::future<std::vector<Scored>>> others;
    const std::size_t step = rows / parts;
    for (std::size_t i = 1; i < parts; ++i)
        others.push_back(
            std::async(std::launch::async, part, i * step, i + 1 == parts ? rows : (i + 1) * step));
    auto scored = part(0, step);
    for (auto &f : others) {
        auto more = f.get();
        scored.insert(scored.end(), more.begin(), more.end());
    }
    keep_best(scored, limit);
    return scored;
}

// What a write changed, for the held rows of its table.
struct ScanDelta {
    std::int64_t before = 0, after = 0; // the table's generations
    std::vector<std::int64_t> deleted;
    std::vector<std::int64_t> added; // the row ids of the batch's rows, in order
    const Batch *batch = nullptr;
    std::string vector_column;
};

// Writes the table's flat copy again from rows this process holds, soon and off the caller's
// path (see "keeping the flat copy current").
void refresh_flat_copy(const fs::path &folder, const std::string &store_id,
                       const std::string &table, const std::shared_ptr<ScanData> &data);

void apply(ScanData &data, ScanDelta &delta) {
    data.materialize();
    if (!delta.deleted.empty()) {
        std::sort(delta.deleted.begin(), delta.deleted.end());
        const std::int64_t lo = delta.deleted.front(), hi = delta.deleted.back();
        for (std::size_t r = 0; r < data.rowids.size();) {
            const std::int64_t id = data.rowids[r];
            if (id >= lo && id <= hi &&
                std::binary_search(delta.deleted.begin(), delta.deleted.end(), id))
                data.remove_at(r);
            else
                ++r;
        }
    }
    if (delta.batch && !delta.added.empty()) {
        const Batch &b = *delta.batch;
        const auto &vectors = std::get<Vectors>(*b.column(delta.vector_column));
        data.reserve_more(delta.added.size());
        data.rowids.insert(data.rowids.end(), delta.added.begin(), delta.added.end());
        data.vectors.insert(data.vectors.end(), vectors.values.begin(),
                            vectors.values.begin() +
                                static_cast<std::ptrdiff_t>(delta.added.size() * data.width));
        for (auto &col : data.filters)
            std::visit(
                [&](const auto &values) {
                    using C = std::decay_t<decltype(values)>;
                    for (std::size_t i = 0; i < delta.added.size(); ++i) {
                        if constexpr (std::is_same_v<C, std::vector<std::string>>)
                            col.push_text(values[i]);
                        else if constexpr (!std::is_same_v<C, Vectors>)
                            col.ints.push_back(static_cast<std::int64_t>(values[i]));
                    }
                },
                *b.column(col.name));
    }
    data.generation = delta.after;
}

} // namespace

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

struct Table::Meta {
    std::string name;
    Schema schema;
    std::size_t width = 0;
    std::string vector_column;
    std::vector<std::string> indexed;
    std::optional<std::string> full_text;

    // "col IN (?, ...) AND ..." for the filter (with `prefix` before each column), its values
    // appended to `binds`; "1" for no condition.
    std::string where(const Filter &filter, const std::string &prefix,
                      std::vector<Value> &binds) const {
        std::string sql;
        for (const auto &c : filter) {
            if (std::find(indexed.begin(), indexed.end(), c.column) == indexed.end())
                throw Error("column '" + c.column + "' of " + name + " cannot be filtered");
            if (!sql.empty())
                sql += " AND ";
            if (c.any_of.empty()) {
                sql += "0";
                continue;
            }
            sql += prefix + qident(c.column) + " IN (";
            for (std::size_t i = 0; i < c.any_of.size(); ++i) {
                sql += i ? ", ?" : "?";
                binds.push_back(c.any_of[i]);
            }
            sql += ")";
        }
        return sql.empty() ? "1" : sql;
    }

    // The recorded fields among `columns`, in the order asked.
    std::vector<Field> selected(const std::vector<std::string> &columns) const {
        std::vector<Field> out;
        for (const auto &c : columns)
            if (const Field *f = schema.find(c))
                out.push_back(*f);
        return out;
    }

    std::string select_list(const std::vector<Field> &fields, const std::string &prefix) const {
        std::string sql;
        for (const auto &f : fields)
            sql += (sql.empty() ? "" : ", ") + prefix + qident(f.name);
        return sql.empty() ? "NULL" : sql;
    }
};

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

void Table::write_rows(const Filter *remove, const Batch *add) {
    const Meta &m = *meta_;
    std::vector<const ColumnData *> cols;
    if (add)
        for (const auto &f : m.schema.fields) {
            const Field *bf = add->schema().find(f.name);
            if (!bf || bf->type != f.type)
                throw Error("batch has no column '" + f.name + "' of type " + type_name(f.type));
            if (f.type == ColumnType::Vector && bf->width != m.width)
                throw Error("vector width " + std::to_string(bf->width) +
                            " does not match the table's width " + std::to_string(m.width));
            cols.push_back(add->column(f.name));
        }
    std::vector<Value> binds;
    const std::string where = remove ? m.where(*remove, "", binds) : std::string();
    auto &conn = store_->conn;
    db::Transaction tx(conn);
    ScanDelta delta;
    delta.batch = add;
    delta.vector_column = m.vector_column;
    delta.before = conn.query_int("SELECT generation FROM _tables WHERE name = ?", m.name);

    if (remove) {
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
        run("DELETE FROM " + qident(m.name) + " WHERE " + where + " RETURNING _row",
            &delta.deleted);
    }

    if (add) {
        std::string names, params;
        for (const auto &f : m.schema.fields) {
            names += (names.empty() ? "" : ", ") + qident(f.name);
            params += params.empty() ? "?" : ", ?";
        }
        auto insert = conn.prepare("INSERT INTO " + qident(m.name) + " (" + names + ") VALUES (" +
                                   params + ")");
        std::optional<db::Statement> fts;
        std::size_t fts_col = 0;
        if (m.full_text) {
            fts = conn.prepare("INSERT INTO " + qident(m.name + "_fts") + " (rowid, " +
                               qident(*m.full_text) + ") VALUES (?, ?)");
            for (std::size_t i = 0; i < m.schema.fields.size(); ++i)
                if (m.schema.fields[i].name == *m.full_text)
                    fts_col = i;
        }
        delta.added.reserve(add->num_rows());
        for (std::size_t row = 0; row < add->num_rows(); ++row) {
            insert.reset();
            for (std::size_t i = 0; i < cols.size(); ++i) {
                const int p = static_cast<int>(i) + 1;
                std::visit(
                    [&](const auto &c) {
                        using C = std::decay_t<decltype(c)>;
                        if constexpr (std::is_same_v<C, Vectors>)
                            insert.bind(p, db::Blob{as_bytes(std::span<const float>(
                                               c.values.data() + row * c.width, c.width))});
                        else if constexpr (std::is_same_v<C, std::vector<float>>)
                            insert.bind(p, static_cast<double>(c[row]));
                        else
                            insert.bind(p, c[row]);
                    },
                    *cols[i]);
            }
            insert.run();
            const std::int64_t rowid = conn.last_insert_rowid();
            delta.added.push_back(rowid);
            if (fts) {
                fts->reset();
                fts->bind(1, rowid);
                fts->bind(2, std::get<std::vector<std::string>>(*cols[fts_col])[row]);
                fts->run();
            }
        }
    }
    delta.after = next_generation(conn);
    conn.execute("UPDATE _tables SET generation = ? WHERE name = ?", delta.after, m.name);

    // The held rows of this table take the change in place instead of being read again. The
    // lock is taken before the commit: the next writer can only commit after this one, so the
    // changes of this process's writers reach the held rows in commit order. A held copy of
    // another generation (a write of another process came between) is left for the next search
    // to read again.
    const auto held = find_cached(store_->store_id + '\n' + m.name);
    std::unique_lock<std::shared_mutex> lock;
    if (held)
        lock = std::unique_lock(held->mutex);
    tx.commit();
    if (!held || held->generation != delta.before)
        return;
    try {
        apply(*held, delta);
    } catch (...) {
        held->generation = -1;
        return;
    }
    lock.unlock();
    refresh_flat_copy(store_->folder, store_->store_id, m.name, held);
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

namespace {

// Every row of a statement whose result columns are `fields`, as one batch.
Batch collect(db::Statement &st, const std::vector<Field> &fields) {
    std::vector<ColumnData> cols;
    for (const auto &f : fields)
        cols.push_back(empty_column(f));
    while (st.step())
        for (std::size_t i = 0; i < fields.size(); ++i)
            read_cell(st, static_cast<int>(i), fields[i], cols[i]);
    return Batch::make(Schema{fields}, std::move(cols));
}

std::int64_t as_limit(std::size_t limit) {
    return static_cast<std::int64_t>(
        std::min<std::size_t>(limit, std::numeric_limits<std::int64_t>::max()));
}

} // namespace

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
    // Unfiltered, a common word's matches are most of the table: the bounded ranking scores
    // exactly only the rows that can still place (the same values as bm25(), so the same order).
    const bool bounded = !span && store_->top_rank;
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
        st.bind(p++, as_limit(limit));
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

namespace {

// What reading a table's rows for a search needs to know of it.
struct ScanTable {
    const std::string &name;
    const std::string &vector_column;
    std::size_t width;
    const std::vector<Field> &filter_fields;
};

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

// Every row of the table, read in one pass into a block sized for them.
std::shared_ptr<ScanData> load_scan(db::Connection &conn, const ScanTable &t,
                                    std::int64_t generation, std::int64_t count) {
    auto fresh = std::make_shared<ScanData>();
    fresh->generation = generation;
    fresh->width = t.width;
    std::string sql = "SELECT _row, " + qident(t.vector_column);
    for (const auto &f : t.filter_fields) {
        sql += ", " + qident(f.name);
        fresh->filters.push_back({f.name, f.type == ColumnType::Text, {}, {}, {}});
    }
    fresh->reserve_more(static_cast<std::size_t>(std::max<std::int64_t>(count, 0)));
    auto st = conn.prepare(sql + " FROM " + qident(t.name) + " ORDER BY _row");
    while (st.step()) {
        fresh->rowids.push_back(st.get_int(0));
        const std::size_t at = fresh->vectors.size();
        fresh->vectors.resize(at + t.width);
        read_vector(st, 1, t.width, fresh->vectors.data() + at);
        for (std::size_t i = 0; i < fresh->filters.size(); ++i) {
            auto &col = fresh->filters[i];
            const int c = static_cast<int>(i) + 2;
            if (col.text)
                col.push_text(st.text_view(c));
            else
                col.ints.push_back(st.get_int(c));
        }
    }
    return fresh;
}

// ---- the flat copy ------------------------------------------------------------------------
//
// Reading every vector of a large table out of SQLite is most of a process's first search. The
// held rows of a table are therefore also kept beside the store as "{table}.flat": one header,
// then the row ids, the vectors and the filter columns as flat blocks that a later process reads
// instead of reading the table. The store stays the truth: a copy is used only when its header
// names this store (its id), this table, exactly the generation and row count committed now, the
// same width and filter columns, and its body checks against the header's sum; anything else (an
// older generation, another store's copy, a damaged or cut file, something not a regular file)
// is ignored and the table read from the store, after which the copy is written again. It is
// written whole under a temporary name and renamed, without a sync: it can always be made again.

constexpr char kFlatMagic[8] = {'L', 'V', 'F', 'L', 'A', 'T', '0', '1'};
constexpr std::uint32_t kFlatVersion = 1;
constexpr std::size_t kFlatName = 64; // names are at most 64 characters (checked_ident)

struct FlatHeader {
    char magic[8];
    std::uint32_t version;
    std::uint32_t header_bytes;
    char store_id[kFlatName];
    char table[kFlatName];
    std::int64_t generation;
    std::uint64_t rows;
    std::uint64_t width;
    std::uint64_t columns;
    std::uint64_t body_bytes;
    std::uint64_t body_sum;
    std::uint64_t header_sum; // of the bytes before it
};
static_assert(sizeof(FlatHeader) % 8 == 0);

// One filter column's description in the body, before its values.
struct FlatColumn {
    char name[kFlatName];
    std::uint64_t text; // 1: codes (uint32) and a dictionary follow; 0: int64 values
    std::uint64_t dict_entries;
    std::uint64_t dict_bytes; // the dictionary's bytes: per entry a uint32 length and the text
};
static_assert(sizeof(FlatColumn) % 8 == 0);

std::size_t padded(std::size_t n) { return (n + 7) / 8 * 8; }

// A checksum to find damage (not an adversary), fast enough to run over every byte of a copy
// before it is trusted: four independent multiply-xor lanes over 32-byte blocks.
class FlatSum {
  public:
    void add(const void *data, std::size_t n) {
        const auto *p = static_cast<const unsigned char *>(data);
        if (fill_) {
            const std::size_t take = std::min(n, sizeof(buffer_) - fill_);
            std::memcpy(buffer_ + fill_, p, take);
            fill_ += take;
            p += take;
            n -= take;
            if (fill_ == sizeof(buffer_)) {
                block(buffer_);
                fill_ = 0;
            }
        }
        for (; n >= sizeof(buffer_); p += sizeof(buffer_), n -= sizeof(buffer_))
            block(p);
        // Whatever is left is shorter than a block, and the buffer then empty unless all of it
        // went into the buffer above.
        std::memcpy(buffer_ + fill_, p, n);
        fill_ += n;
    }
    std::uint64_t value() const {
        std::uint64_t lanes[4] = {lane_[0], lane_[1], lane_[2], lane_[3]};
        for (std::size_t i = 0; i < fill_; ++i)
            lanes[i % 4] = mix(lanes[i % 4] ^ buffer_[i]);
        std::uint64_t h = fill_;
        for (auto l : lanes)
            h = mix(h ^ l);
        return h;
    }

  private:
    static std::uint64_t mix(std::uint64_t x) {
        x *= 0x9E3779B97F4A7C15ull;
        return x ^ (x >> 29);
    }
    void block(const unsigned char *p) {
        for (int k = 0; k < 4; ++k) {
            std::uint64_t w;
            std::memcpy(&w, p + 8 * k, 8);
            lane_[k] = mix(lane_[k] ^ w);
        }
    }
    std::uint64_t lane_[4] = {1, 2, 3, 4};
    unsigned char buffer_[32] = {};
    std::size_t fill_ = 0;
};

std::uint64_t header_sum(const FlatHeader &h) {
    FlatSum sum;
    sum.add(&h, offsetof(FlatHeader, header_sum));
    return sum.value();
}

void copy_name(char (&out)[kFlatName], const std::string &name) {
    std::memset(out, 0, kFlatName);
    std::memcpy(out, name.data(), std::min(name.size(), kFlatName));
}

bool same_name(const char (&field)[kFlatName], const std::string &name) {
    return name.size() <= kFlatName && std::memcmp(field, name.data(), name.size()) == 0 &&
           std::all_of(field + name.size(), field + kFlatName, [](char c) { return c == 0; });
}

// Writes the held rows of a table as its flat copy, stamped with the generation they are; any
// failure leaves no file and no trace (the copy is only a cost saved). The rows may be shared: each
// piece is read under their shared lock, so a writer of this process waits for one piece at most,
// never for the file. A write that comes between the pieces gives the rows a new generation (never
// one seen before, and a failed change leaves -1 for good), and the copy is then dropped
// unfinished, as it is when `go_on` says stop. True when the copy was renamed into place.
bool write_flat(
    const fs::path &folder, const std::string &store_id, const std::string &table, ScanData &data,
    const std::function<bool()> &go_on = [] { return true; }) {
    if (store_id.empty() || store_id.size() > kFlatName)
        return false;
    std::int64_t generation = 0;
    std::size_t rows = 0, width = 0;
    // Each filter column's description and dictionary (small: one entry per distinct value).
    std::vector<std::pair<FlatColumn, std::vector<std::string>>> columns;
    {
        std::shared_lock lock(data.mutex);
        if (data.image || data.generation < 0)
            return false;
        generation = data.generation;
        rows = data.rowids.size();
        width = data.width;
        for (const auto &col : data.filters) {
            FlatColumn d{};
            copy_name(d.name, col.name);
            d.text = col.text ? 1 : 0;
            std::vector<std::string> entries(col.dict.size());
            for (const auto &[text, code] : col.dict)
                entries[code] = text;
            for (const auto &e : entries)
                d.dict_bytes += sizeof(std::uint32_t) + e.size();
            d.dict_entries = entries.size();
            columns.emplace_back(d, std::move(entries));
        }
    }
    try {
        // A failed write throws, and the temporary goes with it.
        atomic_file::TempFile temp(flat_copy_path(folder, table));
        // False once a piece of the rows was found changed or the refresh was called off.
        bool ok = true;
        FlatSum sum;
        std::uint64_t body = 0;
        auto put = [&](const void *p, std::size_t n, bool summed = true) {
            if (!ok)
                return;
            temp.write(p, n);
            if (summed) {
                sum.add(p, n);
                body += n;
            }
        };
        // `n` bytes of a block of the rows, found by `block` under their lock for each piece.
        constexpr std::size_t kPiece = std::size_t{8} << 20;
        auto put_held = [&](auto block, std::size_t n) {
            for (std::size_t done = 0; ok && done < n;) {
                const std::size_t take = std::min(kPiece, n - done);
                std::shared_lock lock(data.mutex);
                if (data.generation != generation || !go_on()) {
                    ok = false;
                    break;
                }
                put(static_cast<const char *>(block()) + done, take);
                done += take;
            }
        };
        auto pad = [&](std::size_t n) {
            static const char zeros[8] = {};
            put(zeros, padded(n) - n);
        };
        FlatHeader h{};
        put(&h, sizeof h, false);
        put_held([&] { return static_cast<const void *>(data.rowids.data()); },
                 rows * sizeof(std::int64_t));
        put_held([&] { return static_cast<const void *>(data.vectors.data()); },
                 rows * width * sizeof(float));
        pad(rows * width * sizeof(float));
        for (std::size_t i = 0; i < columns.size(); ++i) {
            const auto &[d, entries] = columns[i];
            put(&d, sizeof d);
            if (d.text) {
                put_held([&] { return static_cast<const void *>(data.filters[i].codes.data()); },
                         rows * sizeof(std::uint32_t));
                pad(rows * sizeof(std::uint32_t));
                for (const auto &e : entries) {
                    const auto n = static_cast<std::uint32_t>(e.size());
                    put(&n, sizeof n);
                    put(e.data(), e.size());
                }
                pad(static_cast<std::size_t>(d.dict_bytes));
            } else {
                put_held([&] { return static_cast<const void *>(data.filters[i].ints.data()); },
                         rows * sizeof(std::int64_t));
            }
        }
        std::memcpy(h.magic, kFlatMagic, sizeof h.magic);
        h.version = kFlatVersion;
        h.header_bytes = sizeof h;
        copy_name(h.store_id, store_id);
        copy_name(h.table, table);
        h.generation = generation;
        h.rows = rows;
        h.width = width;
        h.columns = columns.size();
        h.body_bytes = body;
        h.body_sum = sum.value();
        h.header_sum = header_sum(h);
        if (!ok || ::pwrite(temp.fd(), &h, sizeof h, 0) != static_cast<ssize_t>(sizeof h))
            return false;
        // Every piece was read at `generation`: a later write leaves the copy an image of an
        // older state, which the checks of a reader refuse.
        temp.commit_unsynced();
        return true;
    } catch (const std::exception &) {
        return false;
    }
}

// ---- keeping the flat copy current ---------------------------------------------------------
//
// A write of this process to rows it holds whole leaves the copy of the generation before it. The
// copy is then written again from the held rows, off the writer's path: on one thread of its own,
// once the table has had no write for a moment (a video's burst of writes makes one copy). The
// writer holds nothing for it, and the thread reads the rows piece by piece under their shared
// lock (see write_flat). At exit the refreshes due are finished within a bound; one cut short
// leaves the old copy, which no longer matches the store and is refused.
constexpr auto kFlatQuiet = std::chrono::milliseconds(300);
// The quiet time in force; a test lengthens it to hold a refresh back.
std::atomic<std::int64_t> flat_quiet_ms{kFlatQuiet.count()};
constexpr auto kFlatExitWait = std::chrono::milliseconds(1500);

class FlatRefresher {
  public:
    // Finishes what is due within the exit's bound, then ends the thread.
    void shut_down() {
        finish(kFlatExitWait);
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        wake_.notify_all();
        if (worker_.joinable())
            worker_.join();
    }

    void schedule(const fs::path &folder, const std::string &store_id, const std::string &table,
                  const std::shared_ptr<ScanData> &data) {
        std::lock_guard lock(mutex_);
        if (stopping_)
            return;
        const auto due =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(flat_quiet_ms.load());
        auto it = std::find_if(jobs_.begin(), jobs_.end(), [&](const Job &j) {
            return j.folder == folder && j.table == table;
        });
        if (it == jobs_.end())
            jobs_.push_back({folder, store_id, table, data, due});
        else
            *it = {folder, store_id, table, data, due};
        if (!worker_.joinable())
            worker_ = std::thread([this] { run(); });
        wake_.notify_all();
    }

    void finish(std::chrono::milliseconds within) {
        std::unique_lock lock(mutex_);
        finish_by_ = std::chrono::steady_clock::now() + within;
        wake_.notify_all();
        idle_.wait_until(lock, *finish_by_, [&] { return jobs_.empty() && !busy_; });
        // What is left is dropped, and a copy being written stops at its next piece.
        jobs_.clear();
        cut_ = true;
        idle_.wait(lock, [&] { return !busy_; });
        cut_ = false;
        finish_by_.reset();
    }

  private:
    struct Job {
        fs::path folder;
        std::string store_id, table;
        std::weak_ptr<ScanData> data;
        std::chrono::steady_clock::time_point due;
    };

    void run() {
        std::unique_lock lock(mutex_);
        while (!stopping_) {
            if (jobs_.empty()) {
                wake_.wait(lock);
                continue;
            }
            auto next = std::min_element(jobs_.begin(), jobs_.end(),
                                         [](const Job &a, const Job &b) { return a.due < b.due; });
            if (!finish_by_ && std::chrono::steady_clock::now() < next->due) {
                wake_.wait_until(lock, next->due);
                continue;
            }
            const Job job = *next;
            jobs_.erase(next);
            busy_ = true;
            lock.unlock();
            if (const auto data = job.data.lock())
                write_flat(job.folder, job.store_id, job.table, *data, [this] {
                    std::lock_guard l(mutex_);
                    return !cut_ && !stopping_;
                });
            lock.lock();
            busy_ = false;
            idle_.notify_all();
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_, idle_;
    std::list<Job> jobs_;
    std::optional<std::chrono::steady_clock::time_point> finish_by_;
    bool busy_ = false, cut_ = false, stopping_ = false;
    std::thread worker_;
};

// The process's refresher, made at the first write that needs it. A forked child inherits the
// parent's without its thread, and with that thread still counted in its waits: the child makes
// one of its own and leaves the inherited one untouched. Each is kept to the end of the process;
// exit finishes the current one before the held rows go.
std::mutex refresher_mutex;
FlatRefresher *refresher_now = nullptr;
pid_t refresher_pid = 0;

FlatRefresher &flat_refresher() {
    std::lock_guard lock(refresher_mutex);
    if (!refresher_now || refresher_pid != ::getpid()) {
        const bool first = !refresher_now;
        refresher_now = new FlatRefresher;
        refresher_pid = ::getpid();
        if (first)
            std::atexit([] {
                FlatRefresher *r = nullptr;
                {
                    std::lock_guard l(refresher_mutex);
                    if (refresher_pid == ::getpid())
                        r = refresher_now;
                }
                if (r)
                    r->shut_down();
            });
    }
    return *refresher_now;
}

void refresh_flat_copy(const fs::path &folder, const std::string &store_id,
                       const std::string &table, const std::shared_ptr<ScanData> &data) {
    if (!store_id.empty())
        flat_refresher().schedule(folder, store_id, table, data);
}

// The table's rows from its flat copy, when the copy is exactly what the store holds now (see
// above); none otherwise.
std::shared_ptr<ScanData> read_flat(const fs::path &folder, const std::string &store_id,
                                    const ScanTable &t, std::int64_t generation,
                                    std::int64_t rows) {
    if (store_id.empty() || rows < 0)
        return nullptr;
    std::error_code ec;
    const int fd = regular_file::open_for_reading(flat_copy_path(folder, t.name), ec);
    if (fd < 0)
        return nullptr;
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    // Reads `n` bytes at `offset` whole; false when the file ends first (cut short meanwhile).
    auto read_at = [&](void *out, std::size_t n, std::size_t offset) {
        auto *p = static_cast<unsigned char *>(out);
        while (n > 0) {
            const ssize_t got = ::pread(fd, p, n, static_cast<off_t>(offset));
            if (got < 0 && errno == EINTR)
                continue;
            if (got <= 0)
                return false;
            p += got;
            offset += static_cast<std::size_t>(got);
            n -= static_cast<std::size_t>(got);
        }
        return true;
    };
    struct stat st {};
    if (::fstat(fd, &st) != 0 || static_cast<std::size_t>(st.st_size) < sizeof(FlatHeader))
        return nullptr;
    const auto length = static_cast<std::size_t>(st.st_size);

    // The header first: a copy of another state is refused without reading its body.
    FlatHeader h;
    const std::size_t n = static_cast<std::size_t>(rows);
    if (!read_at(&h, sizeof h, 0) || std::memcmp(h.magic, kFlatMagic, sizeof h.magic) != 0 ||
        h.version != kFlatVersion || h.header_bytes != sizeof h || h.header_sum != header_sum(h) ||
        !same_name(h.store_id, store_id) || !same_name(h.table, t.name) ||
        h.generation != generation || h.rows != n || h.width != t.width ||
        h.columns != t.filter_fields.size() || h.body_bytes != length - sizeof h)
        return nullptr;
    auto image = std::make_shared<FlatImage>();
    if (!image->allocate(length))
        return nullptr;
    unsigned char *into = image->data();
    std::memcpy(into, &h, sizeof h);
    // Summed piece by piece as it is read, while each piece is still in the processor's cache.
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    constexpr std::size_t kPiece = std::size_t{2} << 20;
    FlatSum sum;
    for (std::size_t at = sizeof h; at < length;) {
        const std::size_t take = std::min(kPiece, length - at);
        if (!read_at(into + at, take, at))
            return nullptr;
        sum.add(into + at, take);
        at += take;
    }
    if (sum.value() != h.body_sum)
        return nullptr;

    // Every block is bounds-checked against the file before it is pointed at.
    std::size_t at = sizeof h;
    auto take = [&](std::size_t bytes) -> const unsigned char * {
        if (bytes > image->length - at)
            return nullptr;
        const unsigned char *p = image->bytes() + at;
        at += padded(bytes);
        if (at > image->length)
            at = image->length;
        return p;
    };
    if (n > (image->length / sizeof(std::int64_t)) || (t.width && n > image->length / t.width))
        return nullptr;
    auto data = std::make_shared<ScanData>();
    data->generation = generation;
    data->width = t.width;
    data->image_rows = n;
    data->image_rowids = reinterpret_cast<const std::int64_t *>(take(n * sizeof(std::int64_t)));
    data->image_vectors = reinterpret_cast<const float *>(take(n * t.width * sizeof(float)));
    if (!data->image_rowids || !data->image_vectors)
        return nullptr;
    for (const auto &f : t.filter_fields) {
        const auto *dp = take(sizeof(FlatColumn));
        if (!dp)
            return nullptr;
        FlatColumn d;
        std::memcpy(&d, dp, sizeof d);
        const bool text = f.type == ColumnType::Text;
        if (!same_name(d.name, f.name) || d.text != (text ? 1u : 0u))
            return nullptr;
        FilterColumn col{f.name, text, {}, {}, {}};
        if (text) {
            col.image_codes =
                reinterpret_cast<const std::uint32_t *>(take(n * sizeof(std::uint32_t)));
            const auto *dict = take(static_cast<std::size_t>(d.dict_bytes));
            if (!col.image_codes || !dict)
                return nullptr;
            std::size_t pos = 0;
            for (std::uint64_t e = 0; e < d.dict_entries; ++e) {
                std::uint32_t len = 0;
                if (d.dict_bytes - pos < sizeof len)
                    return nullptr;
                std::memcpy(&len, dict + pos, sizeof len);
                pos += sizeof len;
                if (d.dict_bytes - pos < len)
                    return nullptr;
                col.dict.try_emplace(std::string(reinterpret_cast<const char *>(dict + pos), len),
                                     static_cast<std::uint32_t>(e));
                pos += len;
            }
            if (col.dict.size() != d.dict_entries)
                return nullptr;
        } else {
            col.image_ints = reinterpret_cast<const std::int64_t *>(take(n * sizeof(std::int64_t)));
            if (!col.image_ints)
                return nullptr;
        }
        data->filters.push_back(std::move(col));
    }
    data->image = std::move(image);
    return data;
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

std::vector<Batch> Table::nearest(std::span<const float> vector,
                                  const std::vector<std::string> &columns, const Filter &filter,
                                  std::size_t limit) {
    const Meta &m = *meta_;
    auto &conn = store_->conn;
    ReadScope read(conn);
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

    std::vector<Field> filter_fields;
    for (const auto &name : m.indexed)
        if (const Field *f = m.schema.find(name))
            filter_fields.push_back(*f);
    for (const auto &c : filter)
        if (std::none_of(filter_fields.begin(), filter_fields.end(),
                         [&](const Field &f) { return f.name == c.column; }))
            throw Error("column '" + c.column + "' of " + m.name + " cannot be filtered");
    const ScanTable shape{m.name, m.vector_column, m.width, filter_fields};

    const std::string key = store_->store_id + '\n' + m.name;
    std::optional<std::vector<Scored>> scored;
    bool stale = false;
    if (const auto held = find_cached(key)) {
        std::shared_lock lock(held->mutex);
        if (held->generation == generation)
            scored = scan(*held, filter, vector, limit, m.name);
        else
            stale = true;
    }
    if (!scored && !filter.empty())
        scored = scan_selective(conn, shape, filter, vector, limit);
    if (!scored) {
        // Let go of the stale copy first, rather than hold both while the table is read.
        if (stale)
            forget(key);
        const auto rows = conn.query_int("SELECT count(*) FROM " + qident(m.name));
        auto fresh = read_flat(store_->folder, store_->store_id, shape, generation, rows);
        const bool read = !fresh;
        if (read)
            fresh = load_scan(conn, shape, generation, rows);
        // Scanned before it is shared: once held, a writer may move it past this snapshot.
        scored = scan(*fresh, filter, vector, limit, m.name);
        if (read)
            write_flat(store_->folder, store_->store_id, m.name, *fresh);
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

// A store holds what can be made again from the library (a video indexed anew), so its commits
// skip the log's sync: in WAL mode a power cut can cost the last commits, never the file's
// consistency, and a write is no longer mostly the wait for the disk.
void tune(db::Connection &conn) { conn.execute_batch("PRAGMA synchronous=NORMAL"); }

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

Table Store::create_table(const TableSpec &spec) { return make_table(spec, false); }

Table Store::ensure_table(const TableSpec &spec) { return make_table(spec, true); }

Table Store::make_table(const TableSpec &spec, bool existing_ok) {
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
        conn.execute_batch("CREATE INDEX " + qident(spec.name + "_" + name + "_idx") + " ON " +
                           qident(spec.name) + " (" + qident(name) + ")");
    if (spec.full_text)
        conn.execute_batch("CREATE VIRTUAL TABLE " + qident(spec.name + "_fts") + " USING fts5(" +
                           qident(*spec.full_text) + ", content='" + checked_ident(spec.name) +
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
    if (conn.query_int("SELECT count(*) FROM _tables WHERE name = ?", staging) == 0)
        throw Error("vector store has no table '" + staging + "'");
    conn.execute_batch("ALTER TABLE " + qident(staging) + " RENAME TO " + qident(spec.name));
    std::string indexed;
    for (const auto &name : spec.indexed) {
        conn.execute_batch("CREATE INDEX " + qident(spec.name + "_" + name + "_idx") + " ON " +
                           qident(spec.name) + " (" + qident(name) + ")");
        indexed += (indexed.empty() ? "" : ",") + name;
    }
    if (spec.full_text) {
        const std::string fts = qident(spec.name + "_fts");
        conn.execute_batch("CREATE VIRTUAL TABLE " + fts + " USING fts5(" +
                           qident(*spec.full_text) + ", content='" + checked_ident(spec.name) +
                           "', content_rowid='_row', tokenize='unicode61 remove_diacritics 2')");
        conn.execute_batch("INSERT INTO " + fts + " (" + fts + ") VALUES ('rebuild')");
    }
    conn.execute("UPDATE _tables SET name = ?, indexed = ?, full_text = ?, generation = ? "
                 "WHERE name = ?",
                 spec.name, indexed, spec.full_text, next_generation(conn), staging);
    tx.commit();
    forget(c_->store_id + '\n' + spec.name);
    std::error_code ec;
    fs::remove(flat_copy_path(c_->folder, spec.name), ec);
}

// ---- rewrites -----------------------------------------------------------------------------

TableRewrite::TableRewrite(const fs::path &folder, std::string name)
    : store_(Store::connect(folder)), name_(std::move(name)), staging_(name_ + "_rewrite") {
    // A rewrite writes the whole table again: its commits skip the log's sync (in WAL mode the
    // store stays consistent; a power cut can only cost the rewrite, which the next attempt
    // repeats), and a bounded page cache keeps the many page writes together.
    store_.c_->conn.execute_batch("PRAGMA synchronous=NORMAL; PRAGMA cache_size=-16384");
    const auto names = store_.table_names();
    if (std::find(names.begin(), names.end(), staging_) != names.end())
        store_.drop_table(staging_);
}

TableRewrite::~TableRewrite() {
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
        TableSpec staging{staging_, spec.schema, {}, std::nullopt};
        table_ = store_.create_table(staging);
        spec_ = spec;
        spec_->name = name_;
    }
    table_->append(batch);
}

void TableRewrite::commit() {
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

void finish_flat_copies(std::chrono::milliseconds within) { flat_refresher().finish(within); }

std::size_t cached_bytes() {
    std::lock_guard lock(cache_mutex);
    std::size_t total = 0;
    for (const auto &[key, data] : cache) {
        std::shared_lock held(data->mutex);
        total += data->bytes();
    }
    return total;
}

void clear_cache() {
    std::lock_guard lock(cache_mutex);
    cache.clear();
}

} // namespace lumora::vector_db

namespace lumora::vector_db::testing {
void set_flat_copy_quiet(std::chrono::milliseconds quiet) { flat_quiet_ms = quiet.count(); }
} // namespace lumora::vector_db::testing
