/*
 * Reads columns by their stored type instead of letting SQLite convert them. Required readers
 * check the type through one shared test and then call the plain getter; optional readers let NULL
 * through first and hand the rest to the required ones. Stored tag lists are parsed more
 * leniently: bad text gives an empty list, not an error.
 */
#include "db/strict_row.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <sqlite3.h>

namespace lumora::db::strict {

namespace {

const char *type_name(int type) {
    switch (type) {
    case SQLITE_INTEGER:
        return "Integer";
    case SQLITE_FLOAT:
        return "Real";
    case SQLITE_TEXT:
        return "Text";
    case SQLITE_BLOB:
        return "Blob";
    default:
        return "Null";
    }
}

// The storage class of the value, refused unless it is one of `a` or `b`.
int expect(const Statement &st, int col, int a, int b = -1) {
    // Asked before a getter runs, because SQLite leaves the type undefined once a value was
    // converted. No storage class is -1, so the default `b` matches nothing.
    const int type = sqlite3_column_type(st.handle(), col);
    if (type != a && type != b) {
        const char *name = sqlite3_column_name(st.handle(), col);
        throw Error(fmt::format("Invalid column type {} at index: {}, name: {}", type_name(type),
                                col, name ? name : ""));
    }
    return type;
}

} // namespace

std::int64_t int_at(const Statement &st, int col) {
    expect(st, col, SQLITE_INTEGER);
    return st.get_int(col);
}

std::optional<std::int64_t> optional_int_at(const Statement &st, int col) {
    if (st.is_null(col))
        return std::nullopt;
    return int_at(st, col);
}

double real_at(const Statement &st, int col) {
    // A stored integer 3 passes and reads as 3.0; the text "3" throws.
    expect(st, col, SQLITE_FLOAT, SQLITE_INTEGER);
    return st.get_double(col);
}

std::optional<double> optional_real_at(const Statement &st, int col) {
    if (st.is_null(col))
        return std::nullopt;
    return real_at(st, col);
}

std::string text_at(const Statement &st, int col) {
    expect(st, col, SQLITE_TEXT);
    return st.get_text(col);
}

std::optional<std::string> optional_text_at(const Statement &st, int col) {
    if (st.is_null(col))
        return std::nullopt;
    return text_at(st, col);
}

std::vector<std::string> parse_tags(const std::optional<std::string> &text) {
    if (!text || *text == "[]")
        return {};
    // With exceptions off, malformed text gives a discarded value, which fails the array test
    // below.
    auto v = nlohmann::json::parse(*text, nullptr, false);
    if (!v.is_array())
        return {};
    std::vector<std::string> tags;
    tags.reserve(v.size());
    for (auto &t : v) {
        // One element of another kind drops the whole list: ["a", 1] gives no tags, not "a".
        if (!t.is_string())
            return {};
        tags.push_back(std::move(t.get_ref<std::string &>()));
    }
    return tags;
}

} // namespace lumora::db::strict
