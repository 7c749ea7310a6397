#pragma once
// Records written straight as JSON text, for list replies of thousands of records: one visitor
// finds the room a record can need (RoomObj), another writes into it with no check per byte
// (TextObj), both walking the record's one list of members, so the text form cannot drift from
// the value form. Byte for byte what json_text::dump gives for the same value. Keys are plain
// names and need no escaping.
//
// A record of its own namespace joins by declaring `json_room` and `write_json` beside it (found
// by argument-dependent lookup).
#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string_view>
#include <vector>

#include "base/json_text.hpp"

namespace lumora::json_record {

// The overloads over other forms are declared first, so each finds the others whatever their
// nesting (an optional list, a list of optionals).
template <typename T> std::size_t room(const std::optional<T> &v);
template <typename T> std::size_t room(const std::vector<T> &list);
template <typename T> char *put(char *d, const std::optional<T> &v);
template <typename T> char *put(char *d, const std::vector<T> &list);

inline std::size_t room(std::int64_t) { return json_text::kIntegerRoom; }
inline std::size_t room(bool) { return 5; }
inline std::size_t room(std::string_view v) { return json_text::string_room(v); }
inline std::size_t room(double) { return json_text::kRealRoom; }
inline std::size_t room(float) { return json_text::kRealRoom; }
inline std::size_t room(std::uint32_t) { return json_text::kIntegerRoom; }
inline std::size_t room(std::uint64_t) { return json_text::kIntegerRoom; }
template <typename T> std::size_t room(const std::optional<T> &v) {
    return v ? std::max<std::size_t>(4, room(*v)) : 4;
}
template <typename T>
requires requires(const T &t) { json_room(t); }
std::size_t room(const T &record) { return json_room(record); }
template <typename T> std::size_t room(const std::vector<T> &list) {
    std::size_t n = 2;
    for (const auto &item : list)
        n += room(item) + 1;
    return n;
}

inline char *put_text(char *d, std::string_view text) {
    std::memcpy(d, text.data(), text.size());
    return d + text.size();
}
inline char *put(char *d, std::int64_t v) { return json_text::write_integer(d, v); }
inline char *put(char *d, bool v) { return put_text(d, v ? "true" : "false"); }
inline char *put(char *d, std::string_view v) { return json_text::write_string(d, v); }
inline char *put(char *d, double v) { return json_text::write_real(d, v); }
// A 32-bit real as the value form writes it (json_text::float_value).
inline char *put(char *d, float v) { return json_text::write_real(d, json_text::float_value(v)); }
inline char *put(char *d, std::uint32_t v) { return json_text::write_integer(d, v); }
inline char *put(char *d, std::uint64_t v) { return std::to_chars(d, d + 20, v).ptr; }
template <typename T> char *put(char *d, const std::optional<T> &v) {
    return v ? put(d, *v) : put_text(d, "null");
}
template <typename T>
requires requires(char *d, const T &t) { write_json(d, t); }
char *put(char *d, const T &record) { return write_json(d, record); }
template <typename T> char *put(char *d, const std::vector<T> &list) {
    *d++ = '[';
    for (std::size_t i = 0; i < list.size(); ++i) {
        if (i)
            *d++ = ',';
        d = put(d, list[i]);
    }
    *d++ = ']';
    return d;
}

struct RoomObj {
    std::size_t n = 2;
    template <std::size_t N, typename T> RoomObj &operator()(const char (&)[N], const T &v) {
        n += N + 3 + room(v); // separator, quoted key, colon
        return *this;
    }
};

struct TextObj {
    char *d;
    char sep = '{';
    template <std::size_t N, typename T> TextObj &operator()(const char (&key)[N], const T &v) {
        *d++ = sep;
        sep = ',';
        *d++ = '"';
        std::memcpy(d, key, N - 1);
        d += N - 1;
        *d++ = '"';
        *d++ = ':';
        d = put(d, v);
        return *this;
    }
    char *close() {
        if (sep == '{')
            *d++ = '{';
        *d++ = '}';
        return d;
    }
};

} // namespace lumora::json_record
