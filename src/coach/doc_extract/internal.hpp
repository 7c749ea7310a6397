#pragma once
// What the document readers share: the inflation budget of one document, ZIP members read under
// it, the file's bytes read as an outside file, and the text of a spreadsheet cell.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.hpp"
#include "coach/doc_extract/doc_extract.hpp"

namespace lumora::doc_extract {

// The decompressed bytes one document may still produce; shared by all its streams or members.
class InflateBudget {
  public:
    // Takes `bytes` more from the budget; false when that passes the limit.
    bool take(std::uint64_t bytes) {
        if (bytes > left_)
            return false;
        left_ -= bytes;
        return true;
    }

  private:
    std::uint64_t left_ = kMaxInflatedBytes;
};

// "{what} inflates beyond 64 MB".
std::string inflated_too_far_text(std::string_view what);

// Thrown when a document would take more than its bounds allow: the whole read fails, not only
// the stream, member or sheet at hand.
class TooLarge : public Error {
  public:
    using Error::Error;
};

// Thrown when a document inflates beyond its budget.
class InflatedTooFar : public TooLarge {
  public:
    explicit InflatedTooFar(std::string_view what) : TooLarge(inflated_too_far_text(what)) {}
};

// The bytes of a regular file of at most kMaxFileBytes (outside_files::read_regular).
std::string read_file_bytes(const std::filesystem::path &path);

// A ZIP archive held in memory. Members are found by name through the central directory.
class ZipArchive {
  public:
    // Throws Error with the archive reader's text when `bytes` is not a ZIP archive.
    explicit ZipArchive(std::string bytes);
    // The member's inflated bytes, or none when the archive has no such member. Throws
    // InflatedTooFar past the budget, Error with the reader's text when the member is damaged.
    std::optional<std::string> read(std::string_view name, InflateBudget &budget) const;

  private:
    std::string bytes_;
};

// Cell values as the spreadsheet dump writes them.
struct CellError {
    std::string code; // Div0, NA, Name, Null, Num, Ref, Value or GettingData
};
struct DateSerial {
    double days; // days since 1899-12-30, as workbooks count them
};
using Cell =
    std::variant<std::monostate, std::int64_t, double, std::string, bool, DateSerial, CellError>;

// The shortest decimal that reads back as `value`, never in exponent notation; whole numbers
// below 1e16 without a fraction ("3"); "NaN", "inf", "-inf".
std::string float_text(double value);
std::string cell_text(const Cell &cell);

// UTF-16LE code units as UTF-8; an unpaired surrogate or an odd last byte becomes U+FFFD.
std::string utf16le_to_utf8(std::string_view bytes);

// The error value of a binary workbook's one-byte code (.xls and .xlsb share the codes); throws
// Error for a code no workbook writes.
CellError binary_error_cell(std::uint8_t code);

// The boolean and error cells of each sheet a legacy .xls workbook lists, in its order, with
// whether the sheet is a worksheet (charts and macro sheets are listed too). `file` is the whole
// file. Throws Error when the file or its workbook stream is damaged.
struct XlsCell {
    std::uint32_t row;
    std::uint32_t col;
    Cell cell;
};
struct XlsSheetCells {
    bool worksheet = true;
    std::vector<XlsCell> cells;
};
std::vector<XlsSheetCells> xls_boolean_and_error_cells(std::string_view file);

} // namespace lumora::doc_extract
