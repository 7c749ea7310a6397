#pragma once
// Strict reads of a result row for records whose readers must not guess: a NULL in a required
// field, or a value of another kind (text in an integer field), is a conversion error naming the
// column, where Statement's plain getters would read 0 or "".
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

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

// Typed reads of one result row: a required column must hold exactly its type, as the card
// records have always been read; an optional one may also be NULL.
class Row {
  public:
    explicit Row(const Statement &st) : st_(st) {}

    std::string text(int col) const { return strict::text_at(st_, col); }
    std::int64_t integer(int col) const { return strict::int_at(st_, col); }
    std::optional<std::string> opt_text(int col) const {
        return strict::optional_text_at(st_, col);
    }
    std::optional<std::int64_t> opt_int(int col) const { return strict::optional_int_at(st_, col); }
    // Whole numbers read as reals too; kept in single precision.
    std::optional<float> opt_real32(int col) const {
        auto v = strict::optional_real_at(st_, col);
        return v ? std::optional<float>(static_cast<float>(*v)) : std::nullopt;
    }
    // The low 32 bits of an integer column.
    std::uint32_t low32(int col) const { return static_cast<std::uint32_t>(integer(col)); }

  private:
    const Statement &st_;
};

// Tags as stored: a JSON array of texts; NULL or anything else reads as none.
std::vector<std::string> parse_tags(const std::optional<std::string> &text);

} // namespace lumora::db::strict
