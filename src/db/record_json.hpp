#pragma once
// The one JSON form of the records in which database rows reach the interface, whichever area
// owns them: a compact object with its keys in declaration order, null for absent values,
// non-finite reals as null and 32-bit reals in the shortest text that reads back as the same 32-bit
// value. Records are answers only; nothing reads them back. The records themselves live in their
// areas (library/records.hpp, subtitles/records.hpp, ...), all in this namespace.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/json_record.hpp"

namespace lumora::db::models {

using Json = nlohmann::ordered_json;

// A 32-bit real as the JSON number with the shortest text that reads back as the same float;
// null when not finite.
Json real32(float v);
// A 64-bit real; null when not finite.
Json real(double v);

// `Json j = record;` gives the ordered form; `nlohmann::json j = record;` gives the same values
// (with that type's own key order), so either can carry a record.
#define LUMORA_DB_MODEL_JSON(T)                                                                    \
    void to_json(Json &j, const T &v);                                                             \
    inline void to_json(nlohmann::json &j, const T &v) {                                           \
        Json o;                                                                                    \
        to_json(o, v);                                                                             \
        j = nlohmann::json(o);                                                                     \
    }

// The same form written straight as text, for records that come in lists of thousands (a video's
// cues, the library's items): the command registry writes a list of such records without building
// its value. write_json writes into at least json_room() bytes and answers the end of the text.
#define LUMORA_DB_MODEL_TEXT(T)                                                                    \
    std::size_t json_room(const T &v);                                                             \
    char *write_json(char *out, const T &v);

// The compact text of a record or a list of records: what the interface receives.
template <typename T> std::string to_text(const T &v) {
    Json j = v;
    return j.dump();
}

// What a record's to_json is written with; only the files that define records use it.
namespace json_form {

// Values in their JSON kinds; every optional becomes null when absent.
inline Json val(std::int64_t v) { return v; }
inline Json val(bool v) { return v; }
inline Json val(const std::string &v) { return v; }
inline Json val(double v) { return real(v); }
inline Json val(float v) { return real32(v); }
template <typename T> Json val(const std::optional<T> &v) {
    if (!v)
        return nullptr;
    return val(*v);
}
template <typename T>
requires requires(Json &j, const T &t) { to_json(j, t); }
Json val(const T &record) {
    Json j;
    to_json(j, record);
    return j;
}
template <typename T> Json val(const std::vector<T> &list) {
    Json arr = Json::array();
    for (const auto &item : list)
        arr.push_back(val(item));
    return arr;
}

// Builds one object in the order the keys are put.
// Members are appended without a lookup (each record names a key once) into room made up front:
// lists of thousands of records are built member by member.
struct Obj {
    Json::object_t &members;
    explicit Obj(Json &target) : members((target = Json::object()).get_ref<Json::object_t &>()) {
        members.reserve(16);
    }
    template <typename T> Obj &operator()(const char *key, const T &v) {
        members.emplace_back(key, val(v));
        return *this;
    }
};
inline Obj obj(Json &j) { return Obj(j); }

// The text form of a record that has both forms: `members(o)` puts the record's one list of
// members into `o`, the same list its to_json puts into an Obj, so the two cannot drift apart.
template <typename Members> std::size_t object_room(const Members &members) {
    json_record::RoomObj r;
    members(r);
    return r.n;
}
template <typename Members> char *write_object(char *out, const Members &members) {
    json_record::TextObj o{out};
    members(o);
    return o.close();
}

} // namespace json_form

} // namespace lumora::db::models
