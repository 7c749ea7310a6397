#pragma once
// What the parts of the vector store share: a store's connection, a table's recorded shape and
// the small helpers of their statements. Not for use outside search/vector_db.
#include <algorithm>
#include <cstring>
#include <filesystem>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/random_id.hpp"
#include "db/sqlite.hpp"
#include "search/vector_db/store.hpp"

namespace lumora::vector_db {

struct Connected {
    db::Connection conn;
    std::filesystem::path folder;
    std::string store_id;
    // Whether the bounded full-text ranking is registered on this connection.
    bool top_rank = false;
};

inline constexpr const char *kMetaSql =
    "CREATE TABLE IF NOT EXISTS _store (key TEXT PRIMARY KEY, value ANY NOT NULL) STRICT;\n"
    "CREATE TABLE IF NOT EXISTS _tables (name TEXT PRIMARY KEY, columns TEXT NOT NULL, "
    "width INTEGER NOT NULL, indexed TEXT NOT NULL, full_text TEXT, "
    "generation INTEGER NOT NULL) STRICT;";

// Table and column names come from the program, never from outside; they are still checked so
// that nothing but a plain identifier is ever quoted into a statement.
inline const std::string &checked_ident(const std::string &name) {
    const bool ok = !name.empty() && name.size() <= 64 && name[0] != '_' &&
                    std::all_of(name.begin(), name.end(), [](char c) {
                        return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
                    });
    if (!ok)
        throw Error("invalid vector store name '" + name + "'");
    return name;
}

inline std::string qident(const std::string &name) { return "\"" + checked_ident(name) + "\""; }

inline const char *type_name(ColumnType t) {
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

inline const char *sql_type(ColumnType t) {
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

inline std::vector<std::string> split(const std::string &text, char sep) {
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

inline std::string encode_schema(const Schema &schema) {
    std::string out;
    for (const auto &f : schema.fields) {
        if (!out.empty())
            out += ',';
        out += f.name + ':' + type_name(f.type) + ':' + std::to_string(f.width);
    }
    return out;
}

inline Schema decode_schema(const std::string &text) {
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

inline bool has_meta(db::Connection &conn) {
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
inline std::int64_t next_generation(db::Connection &conn) {
    std::uint64_t stamp = std::stoull(random_id::hex(8), nullptr, 16) >> 2;
    const auto generation = static_cast<std::int64_t>(stamp == 0 ? 1 : stamp);
    conn.execute("UPDATE _store SET value = ? WHERE key = 'generation'", generation);
    return generation;
}

inline void bind_value(db::Statement &st, int index, const Value &v) {
    if (const auto *i = std::get_if<std::int64_t>(&v))
        st.bind(index, *i);
    else
        st.bind(index, std::get<std::string>(v));
}

inline std::span<const std::uint8_t> as_bytes(std::span<const float> v) {
    return {reinterpret_cast<const std::uint8_t *>(v.data()), v.size() * sizeof(float)};
}

inline ColumnData empty_column(const Field &f) {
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
inline void read_cell(const db::Statement &st, int col, const Field &f, ColumnData &out) {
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
inline float squared_l2(const float *a, const float *b, std::size_t n) {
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

// Every row of a statement whose result columns are `fields`, as one batch.
inline Batch collect(db::Statement &st, const std::vector<Field> &fields) {
    std::vector<ColumnData> cols;
    for (const auto &f : fields)
        cols.push_back(empty_column(f));
    while (st.step())
        for (std::size_t i = 0; i < fields.size(); ++i)
            read_cell(st, static_cast<int>(i), fields[i], cols[i]);
    return Batch::make(Schema{fields}, std::move(cols));
}

inline std::int64_t as_limit(std::size_t limit) {
    return static_cast<std::int64_t>(
        std::min<std::size_t>(limit, std::numeric_limits<std::int64_t>::max()));
}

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

    // The indexed columns, which a search holds beside the vectors for its filters.
    std::vector<Field> filter_fields() const {
        std::vector<Field> out;
        for (const auto &c : indexed)
            if (const Field *f = schema.find(c))
                out.push_back(*f);
        return out;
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

// Registers the bounded full-text ranking on the connection; false when this SQLite has no FTS5
// interface.
bool register_top_rank(db::Connection &conn);

} // namespace lumora::vector_db
