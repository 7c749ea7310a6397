#pragma once
// Strict reads of a result row for records whose readers must not guess: a NULL in a required
// field, or a value of another kind (text in an integer field), is a conversion error naming the
// column, where Statement's plain getters would read 0 or "".
#include <optional>
#include <string>

#include "db/sqlite.hpp"

namespace lumora::db::strict {

// Integers only.
std::int64_t int_at(const Statement &st, int col);
std::optional<std::int64_t> optional_int_at(const Statement &st, int col);
// Reals and integers.
double real_at(const Statement &st, int col);
std::optional<double> optional_real_at(const Statement &st, int col);
// Text only.
std::string text_at(const Statement &st, int col);
std::optional<std::string> optional_text_at(const Statement &st, int col);

} // namespace lumora::db::strict
