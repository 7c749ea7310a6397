#pragma once
// The texts of records for the tests of their forms: a record's compact text beside the text it
// must be, and for a record that comes in long lists the text written straight, within the room it
// claims, beside the one the hosts write for its value form (invalid UTF-8 replaced).
#include <cstddef>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json_text.hpp"
#include "db/record_json.hpp"

namespace lumora::test {

struct FormCase {
    const char *name;
    std::string text;
    std::string expected;
};

template <typename T> std::string record_text(const T &record) {
    std::vector<char> room(json_room(record));
    const char *end = write_json(room.data(), record);
    EXPECT_LE(end - room.data(), static_cast<std::ptrdiff_t>(room.size()));
    return std::string(room.data(), static_cast<std::size_t>(end - room.data()));
}

template <typename T> std::string record_value_text(const T &record) {
    return json_text::dump(db::models::Json(record));
}

} // namespace lumora::test
