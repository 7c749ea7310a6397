#pragma once
// The two small tests of the migration script.
#include <cstdint>
#include <string_view>

#include "db/sqlite.hpp"

namespace lumora::db::schema_migration {

// Rows of a table; 0 when the count fails, also for a missing table.
std::int64_t table_row_count(Connection &conn, std::string_view table);
// Whether the table has a foreign key referring to `subtitles`; false when the test fails.
bool attempts_has_subtitle_fk(Connection &conn, std::string_view table);

} // namespace lumora::db::schema_migration
