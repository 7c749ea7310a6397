#pragma once
// What the document readers share: the inflation budget of one document, ZIP members read under
// it, the file's bytes read as an outside file, and the text of a spreadsheet cell.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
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
    double days; // days since 1899-12-30, as workbooks count them; written as a date
};
using Cell =
    std::variant<std::monostate, std::int64_t, double, std::string, bool, DateSerial, CellError>;

// The shortest decimal that reads back as `value`, never in exponent notation; whole numbers
// below 1e16 without a fraction ("3"); "NaN", "inf", "-inf".
std::string float_text(double value);
// A day count as a date the way OpenDocument writes one: "2023-03-15", "2023-03-15T12:00:00", or
// "12:00:00" for a time of day alone; a count outside the years 1899 to 9999 as its number.
std::string date_text(double days);
std::string cell_text(const Cell &cell);

// UTF-16LE code units as UTF-8; an unpaired surrogate or an odd last byte becomes U+FFFD.
std::string utf16le_to_utf8(std::string_view bytes);

// The number of an RK value (.xls and .xlsb share the form): 30 bits of an integer or of a
// double's high half, maybe hundredths.
double rk_number(std::uint32_t rk);

// The error value of a binary workbook's one-byte code (.xls and .xlsb share the codes); throws
// Error for a code no workbook writes.
CellError binary_error_cell(std::uint8_t code);

// Whether a number format shows a date or a time: a built-in date or time format by its id, or
// a format code with a year, month, day, hour or second in it outside quoted text, escapes and
// bracketed colours or locales. The same ids and codes serve .xls, .xlsx and .xlsb workbooks.
bool is_date_format(std::uint32_t id, std::string_view code);

struct XlsCell {
    std::uint32_t row;
    std::uint32_t col;
    Cell cell;
};

// A legacy .xls workbook read from the BIFF8 records of its workbook stream (kept in the compound
// file's main stream or its mini stream): the sheets it lists, in its order, charts and macro
// sheets too. Of an older version's records only the boolean and error cells are read. `file` is
// the whole file. Throws Error when the file, its workbook stream or the stream's global records
// are damaged.
// A legacy workbook saved with a password: its records are encrypted, and read as they stand
// they give nothing but noise.
class XlsEncrypted : public Error {
  public:
    XlsEncrypted() : Error(kEncryptedWorkbook) {}
};

class XlsRecords {
  public:
    explicit XlsRecords(std::string_view file);
    struct Sheet {
        std::string name;
        bool worksheet = true;
        std::uint32_t offset = 0; // where its records start in the stream
    };
    const std::vector<Sheet> &sheets() const { return sheets_; }
    // The workbook's shared strings; throws Error when their records are damaged.
    std::vector<std::string> shared_strings() const;
    // The cells of sheet `i` that hold a value (numbers in a date format as dates), or with
    // `strings` null only its boolean and error cells and its numbers in a date format. `walked`
    // counts the bytes of records read across calls: past kMaxInflatedBytes the read fails with
    // TooLarge. Throws Error when the sheet's records are damaged.
    std::vector<XlsCell> cells(std::size_t i, const std::vector<std::string> *strings,
                               std::uint64_t &walked) const;

  private:
    std::string stream_;
    std::vector<Sheet> sheets_;
    std::vector<std::pair<std::size_t, std::size_t>> sst_; // the shared strings' records: at, size
    std::vector<bool> date_xf_;                            // by cell format: shows a date
    bool date1904_ = false;
    bool biff8_ = true; // older versions are read for their boolean and error cells only
};

// The cells of each sheet a legacy .xls workbook lists that FreeXL reads otherwise than the
// workbook shows them, in its order, with whether the sheet is a worksheet (charts and macro
// sheets are listed too): boolean and error cells (FreeXL answers numbers), and numbers in a date
// format (FreeXL knows only some built-in date formats). `file` is the whole file. Throws Error
// when the file or its workbook stream is damaged.
struct XlsSheetCells {
    bool worksheet = true;
    std::vector<XlsCell> cells;
};
std::vector<XlsSheetCells> xls_cells_over_freexl(std::string_view file);

} // namespace lumora::doc_extract
