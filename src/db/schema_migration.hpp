#pragma once
// The small tests of the migration script, and the shape a file of this program has.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "db/sqlite.hpp"

namespace lumora::db::schema_migration {

// Rows of a table; 0 when the count fails, also for a missing table.
std::int64_t table_row_count(Connection &conn, std::string_view table);
// Whether the table has a foreign key referring to `subtitles`; false when the test fails.
bool attempts_has_subtitle_fk(Connection &conn, std::string_view table);

// What keeps the file open on `conn`, stored at `version`, from being one this program wrote: a
// version it never used, or a missing core table or column. At the current version the core
// tables hold every column the script gives them; at an earlier one, the columns its first step
// has always created (later steps add the rest). None when the file fits.
std::optional<std::string> shape_mismatch(Connection &conn, std::int32_t version);

} // namespace lumora::db::schema_migration
