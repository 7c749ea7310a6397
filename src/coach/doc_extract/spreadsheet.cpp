// The spreadsheet dump: every sheet's used range as tab-separated rows under a "# {name}" heading.
// Office Open XML (.xlsx) and OpenDocument (.ods) workbooks are read from their ZIP parts with
// pugixml, binary .xlsb ones from the records of their ZIP parts (no library on this system
// reads them), legacy .xls ones through FreeXL, with the boolean and error cells it answers as
// numbers and the dates it does not know read from the workbook's own records, and the workbooks
// it refuses from those records alone. Numbers in a date format read as dates.
#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/regular_file.hpp"
#include "base/utf8.hpp"
#include "coach/doc_extract/internal.hpp"

#include <date/date.h>
#include <freexl.h>
#include <pugixml.hpp>

namespace lumora::doc_extract {
namespace fs = std::filesystem;

bool is_date_format(std::uint32_t id, std::string_view code) {
    // The built-in ids come without a code: 14 to 22 dates and times, 45 to 47 times, the East
    // Asian ones, 27 to 36 and 50 to 58, each a date, a time or both by the workbook's locale
    // (the Korean long date, the Japanese era dates, hours and minutes), and the Thai dates and
    // times, 71 to 81 (59 to 62 and 67 to 70 are Thai numbers).
    if (code.empty())
        return (id >= 14 && id <= 22) || (id >= 27 && id <= 36) || (id >= 45 && id <= 47) ||
               (id >= 50 && id <= 58) || (id >= 71 && id <= 81);
    // Only the first section counts: the others are for negative numbers, zero and text.
    for (std::size_t i = 0; i < code.size(); ++i) {
        const char c = code[i];
        switch (c) {
        case ';':
            return false;
        case '"': // quoted text
            i = code.find('"', i + 1);
            if (i == std::string_view::npos)
                return false;
            break;
        case '\\': // an escaped character, a padding or a fill one
        case '_':
        case '*':
            ++i;
            break;
        case '[': { // a colour, a condition or a locale; [h], [mm] and [ss] are elapsed times
            const std::size_t close = code.find(']', i);
            if (close == std::string_view::npos)
                return false;
            const std::string_view inside = code.substr(i + 1, close - i - 1);
            if (!inside.empty() && inside.find_first_not_of("hHmMsS") == std::string_view::npos)
                return true;
            i = close;
            break;
        }
        default:
            if (std::string_view("yYmMdDhHsS").find(c) != std::string_view::npos)
                return true;
        }
    }
    return false;
}

namespace {

// More cells than this in one workbook fail the read: the cells are held until their sheet is
// written, and a few repeated rows of an OpenDocument sheet can stand for millions.
constexpr std::size_t kMaxCells = 2'000'000;

struct PlacedCell {
    std::uint64_t row;
    std::uint64_t col;
    std::string text;
};

// Collects a sheet's cells under the workbook's bound. Cells whose text is empty are not kept:
// they add nothing to a row, and every kept cell then writes at least one byte, so the text's
// own bound also bounds the work.
class CellSink {
  public:
    explicit CellSink(std::size_t &count) : count_(count) {}
    void add(std::uint64_t row, std::uint64_t col, const Cell &cell) {
        add_text(row, col, cell_text(cell));
    }
    void add_text(std::uint64_t row, std::uint64_t col, std::string text) {
        if (text.empty())
            return;
        if (++count_ > kMaxCells)
            throw TooLarge(fmt::format("more than {} cells", kMaxCells));
        cells.push_back({row, col, std::move(text)});
    }
    std::vector<PlacedCell> cells;

  private:
    std::size_t &count_;
};

// A workbook as the dump reads it: its sheet names in order, and a sheet's cells by index
// (throws Error with the reader's text for a sheet that cannot be read).
struct Workbook {
    std::vector<std::string> names;
    std::function<void(std::size_t, CellSink &)> read_sheet;
};

void check_text_size(std::size_t size) {
    if (size > kMaxInflatedBytes)
        throw TooLarge(inflated_too_far_text("The spreadsheet's text"));
}

// The used range row by row: each row as wide as the range, cells joined by TAB.
void write_sheet(std::string &out, const std::string &name, std::vector<PlacedCell> cells) {
    if (cells.empty())
        return;
    std::uint64_t first_col = cells.front().col, last_col = cells.front().col;
    for (const auto &c : cells) {
        first_col = std::min(first_col, c.col);
        last_col = std::max(last_col, c.col);
    }
    std::stable_sort(cells.begin(), cells.end(), [](const PlacedCell &a, const PlacedCell &b) {
        return a.row != b.row ? a.row < b.row : a.col < b.col;
    });
    out += fmt::format("# {}\n", name);
    for (std::size_t i = 0; i < cells.size();) {
        const std::uint64_t row = cells[i].row;
        for (std::uint64_t col = first_col; col <= last_col; ++col) {
            if (col > first_col)
                out += '\t';
            // A second value for the same cell is passed over: the first stands.
            while (i < cells.size() && cells[i].row == row && cells[i].col < col)
                ++i;
            if (i < cells.size() && cells[i].row == row && cells[i].col == col)
                out += cells[i++].text;
            check_text_size(out.size());
        }
        while (i < cells.size() && cells[i].row == row)
            ++i;
        out += '\n';
    }
    out += '\n';
}

std::string dump(const Workbook &book) {
    if (book.names.empty())
        throw Error("Spreadsheet has no sheets");
    std::string out;
    std::size_t count = 0;
    for (std::size_t i = 0; i < book.names.size(); ++i) {
        CellSink sink(count);
        try {
            book.read_sheet(i, sink);
        } catch (const TooLarge &) {
            throw;
        } catch (const Error &e) {
            out += fmt::format("# {}\n[failed to read sheet: {}]\n\n", book.names[i], e.message());
            continue;
        }
        write_sheet(out, book.names[i], std::move(sink.cells));
    }
    if (utf8::trim(utf8::lossy(out)).empty())
        throw Error("Spreadsheet contained no readable cells");
    return out;
}

std::string_view local_name(const char *name) {
    std::string_view n(name);
    const auto colon = n.find(':');
    return colon == std::string_view::npos ? n : n.substr(colon + 1);
}

pugi::xml_node child(pugi::xml_node node, std::string_view name) {
    for (pugi::xml_node c = node.first_child(); c; c = c.next_sibling())
        if (c.type() == pugi::node_element && local_name(c.name()) == name)
            return c;
    return {};
}

// An attribute by its local name (prefixes differ between writers).
pugi::xml_attribute attribute(pugi::xml_node node, std::string_view name) {
    for (pugi::xml_attribute a = node.first_attribute(); a; a = a.next_attribute())
        if (local_name(a.name()) == name)
            return a;
    return {};
}

std::unique_ptr<pugi::xml_document> parse_xml(const std::string &bytes, std::string_view part) {
    auto doc = std::make_unique<pugi::xml_document>();
    const auto result =
        doc->load_buffer(bytes.data(), bytes.size(),
                         pugi::parse_default | pugi::parse_ws_pcdata_single, pugi::encoding_utf8);
    if (!result)
        throw Error(fmt::format("{}: {} at offset {}", part, result.description(), result.offset));
    return doc;
}

// The text below `node` in document order, walked without recursion (hostile files nest deeply).
// `on_element` may add text for an element (an OpenDocument space or tab) and answer whether to
// descend into it.
std::string inner_text(pugi::xml_node node,
                       const std::function<bool(pugi::xml_node, std::string &)> &on_element) {
    std::string out;
    pugi::xml_node cur = node.first_child();
    while (cur) {
        bool descend = false;
        if (cur.type() == pugi::node_pcdata || cur.type() == pugi::node_cdata)
            out += cur.value();
        else if (cur.type() == pugi::node_element)
            descend = on_element(cur, out);
        if (descend && cur.first_child()) {
            cur = cur.first_child();
            continue;
        }
        while (cur && cur != node && !cur.next_sibling())
            cur = cur.parent();
        if (!cur || cur == node)
            break;
        cur = cur.next_sibling();
    }
    return out;
}

std::optional<double> parse_double(std::string_view text) {
    text = utf8::trim_ascii(text);
    if (!text.empty() && text.front() == '+')
        text.remove_prefix(1);
    double value = 0;
    const auto res = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || res.ec != std::errc() || res.ptr != text.data() + text.size())
        return std::nullopt;
    return value;
}

// Which cell formats of a workbook show dates, and the day its dates count from.
struct DateStyles {
    std::vector<bool> by_format; // by the cell's style index
    bool from_1904 = false;      // days since 1904-01-01, 1462 after the usual start
    Cell number(std::uint64_t style, double value) const {
        if (style < by_format.size() && by_format[style])
            return DateSerial{from_1904 ? value + 1462 : value};
        return value;
    }
};

// What every sheet of a workbook reads its cells against.
struct BookTables {
    std::vector<std::string> shared;
    DateStyles dates;
};

// ---- .xlsx ----

// The text of a shared or inline string: its "t", or the "t" of each rich-text run.
std::string xlsx_string(pugi::xml_node si) {
    if (pugi::xml_node t = child(si, "t"))
        return t.text().get();
    std::string out;
    for (pugi::xml_node r = si.first_child(); r; r = r.next_sibling())
        if (r.type() == pugi::node_element && local_name(r.name()) == "r")
            out += child(r, "t").text().get();
    return out;
}

// "A1" as zero-based row and column; none for anything else.
std::optional<std::pair<std::uint64_t, std::uint64_t>> cell_ref(std::string_view ref) {
    std::uint64_t col = 0, row = 0;
    std::size_t i = 0;
    for (; i < ref.size() && i < 3; ++i) {
        char c = ref[i];
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
        if (c < 'A' || c > 'Z')
            break;
        col = col * 26 + static_cast<std::uint64_t>(c - 'A' + 1);
    }
    if (i == 0 || i == ref.size() || ref.size() - i > 7)
        return std::nullopt;
    for (; i < ref.size(); ++i) {
        if (ref[i] < '0' || ref[i] > '9')
            return std::nullopt;
        row = row * 10 + static_cast<std::uint64_t>(ref[i] - '0');
    }
    if (row == 0)
        return std::nullopt;
    return std::pair{row - 1, col - 1};
}

Cell xlsx_error(std::string_view text) {
    static const std::pair<std::string_view, std::string_view> kCodes[] = {
        {"#DIV/0!", "Div0"},  {"#N/A", "NA"},
        {"#NAME?", "Name"},   {"#NULL!", "Null"},
        {"#NUM!", "Num"},     {"#REF!", "Ref"},
        {"#VALUE!", "Value"}, {"#GETTING_DATA", "GettingData"}};
    for (const auto &[shown, code] : kCodes)
        if (text == shown)
            return CellError{std::string(code)};
    throw Error(fmt::format("unknown error value {}", text));
}

Cell xlsx_cell(pugi::xml_node c, const BookTables &tables) {
    const std::vector<std::string> &shared = tables.shared;
    const std::string_view type = attribute(c, "t").value();
    if (type == "inlineStr") {
        pugi::xml_node is = child(c, "is");
        return is ? Cell{xlsx_string(is)} : Cell{};
    }
    pugi::xml_node v = child(c, "v");
    if (!v)
        return {};
    const std::string_view text = v.text().get();
    if (type == "s") {
        std::size_t index = 0;
        const auto res = std::from_chars(text.data(), text.data() + text.size(), index);
        if (res.ec != std::errc() || index >= shared.size())
            throw Error(fmt::format("shared string {} not found", text));
        return shared[index];
    }
    if (type == "b")
        return text == "1" || text == "true";
    if (type == "e")
        return xlsx_error(text);
    if (type == "str" || type == "d")
        return std::string(text);
    if (text.empty())
        return {};
    auto number = parse_double(text);
    if (!number)
        throw Error(fmt::format("{} is not a number", text));
    // Dates are numbers whose cell format shows a date.
    const auto style = parse_double(attribute(c, "s").value());
    return tables.dates.number(
        style && *style >= 0 ? static_cast<std::uint64_t>(*style) : std::uint64_t{0}, *number);
}

// The cell formats of xl/styles.xml that show dates. A styles part that is missing or cannot be
// read leaves every number a number.
std::vector<bool> xlsx_date_formats(const ZipArchive &zip, InflateBudget &budget) {
    std::vector<bool> out;
    std::unique_ptr<pugi::xml_document> doc;
    try {
        const auto bytes = zip.read("xl/styles.xml", budget);
        if (!bytes)
            return out;
        doc = parse_xml(*bytes, "xl/styles.xml");
    } catch (const TooLarge &) {
        throw;
    } catch (const Error &) {
        return out;
    }
    const pugi::xml_node sheet = child(*doc, "styleSheet");
    std::map<std::uint32_t, std::string> codes;
    for (pugi::xml_node f : child(sheet, "numFmts").children())
        if (local_name(f.name()) == "numFmt")
            codes[attribute(f, "numFmtId").as_uint()] = attribute(f, "formatCode").value();
    for (pugi::xml_node xf : child(sheet, "cellXfs").children()) {
        if (local_name(xf.name()) != "xf")
            continue;
        const std::uint32_t id = attribute(xf, "numFmtId").as_uint();
        const auto code = codes.find(id);
        out.push_back(is_date_format(id, code == codes.end() ? "" : code->second));
    }
    return out;
}

void read_xlsx_sheet(const ZipArchive &zip, InflateBudget &budget, const std::string &part,
                     const BookTables &tables, CellSink &sink) {
    auto bytes = zip.read(part, budget);
    if (!bytes)
        throw Error(fmt::format("{} not found", part));
    const auto doc = parse_xml(*bytes, part);
    bytes.reset();
    pugi::xml_node data = child(child(*doc, "worksheet"), "sheetData");
    std::uint64_t next_row = 0;
    for (pugi::xml_node row = data.first_child(); row; row = row.next_sibling()) {
        if (row.type() != pugi::node_element || local_name(row.name()) != "row")
            continue;
        std::uint64_t r = next_row;
        if (auto attr = attribute(row, "r")) {
            const auto n = parse_double(attr.value());
            if (!n || *n < 1 || *n > 1'048'576 || *n != static_cast<double>(static_cast<int>(*n)))
                throw Error(fmt::format("invalid row number {}", attr.value()));
            r = static_cast<std::uint64_t>(*n) - 1;
        }
        next_row = r + 1;
        std::uint64_t next_col = 0;
        for (pugi::xml_node c = row.first_child(); c; c = c.next_sibling()) {
            if (c.type() != pugi::node_element || local_name(c.name()) != "c")
                continue;
            std::uint64_t row_at = r, col_at = next_col;
            if (auto ref = attribute(c, "r")) {
                const auto at = cell_ref(ref.value());
                if (!at)
                    throw Error(fmt::format("invalid cell reference {}", ref.value()));
                row_at = at->first;
                col_at = at->second;
            }
            next_col = col_at + 1;
            sink.add(row_at, col_at, xlsx_cell(c, tables));
        }
    }
}

// "worksheets/sheet1.xml" relative to "xl/", or an absolute "/xl/..." name, as a member name.
std::string xlsx_part_name(std::string_view target) {
    std::vector<std::string_view> parts;
    std::string_view rest = target;
    if (rest.starts_with('/'))
        rest.remove_prefix(1);
    else
        parts.push_back("xl");
    while (!rest.empty()) {
        const auto slash = rest.find('/');
        const std::string_view piece = rest.substr(0, slash);
        if (piece == "..") {
            if (!parts.empty())
                parts.pop_back();
        } else if (!piece.empty() && piece != ".") {
            parts.push_back(piece);
        }
        if (slash == std::string_view::npos)
            break;
        rest.remove_prefix(slash + 1);
    }
    std::string name;
    for (auto p : parts) {
        if (!name.empty())
            name += '/';
        name += p;
    }
    return name;
}

// The workbook's relationship ids and the member names they point at, from `rels_name` (none
// when the workbook has no relationships part).
std::vector<std::pair<std::string, std::string>>
workbook_relationships(ZipArchive &zip, const std::string &rels_name, InflateBudget &budget) {
    std::vector<std::pair<std::string, std::string>> id_to_part;
    if (auto rels_xml = zip.read(rels_name, budget)) {
        const auto rels = parse_xml(*rels_xml, rels_name);
        for (pugi::xml_node r : child(*rels, "Relationships").children())
            if (local_name(r.name()) == "Relationship")
                id_to_part.emplace_back(r.attribute("Id").value(),
                                        xlsx_part_name(r.attribute("Target").value()));
    }
    return id_to_part;
}

Workbook open_xlsx(const std::shared_ptr<ZipArchive> &zip,
                   const std::shared_ptr<InflateBudget> &budget) {
    auto workbook_xml = zip->read("xl/workbook.xml", *budget);
    if (!workbook_xml)
        throw Error("xl/workbook.xml not found");
    const auto workbook = parse_xml(*workbook_xml, "xl/workbook.xml");
    const auto id_to_part = workbook_relationships(*zip, "xl/_rels/workbook.xml.rels", *budget);
    auto tables = std::make_shared<BookTables>();
    if (auto sst_xml = zip->read("xl/sharedStrings.xml", *budget)) {
        const auto sst = parse_xml(*sst_xml, "xl/sharedStrings.xml");
        sst_xml.reset();
        for (pugi::xml_node si : child(*sst, "sst").children())
            if (local_name(si.name()) == "si")
                tables->shared.push_back(xlsx_string(si));
    }
    tables->dates.by_format = xlsx_date_formats(*zip, *budget);
    const std::string_view from_1904 =
        attribute(child(child(*workbook, "workbook"), "workbookPr"), "date1904").value();
    tables->dates.from_1904 = from_1904 == "1" || from_1904 == "true";
    Workbook book;
    auto parts = std::make_shared<std::vector<std::string>>();
    for (pugi::xml_node s : child(child(*workbook, "workbook"), "sheets").children()) {
        if (local_name(s.name()) != "sheet")
            continue;
        book.names.emplace_back(s.attribute("name").value());
        std::string part;
        // The relationship id is "r:id" under whatever prefix the writer chose.
        for (pugi::xml_attribute a = s.first_attribute(); a; a = a.next_attribute())
            if (local_name(a.name()) == "id" &&
                std::string_view(a.name()).find(':') != std::string_view::npos)
                for (const auto &[id, target] : id_to_part)
                    if (id == a.value())
                        part = target;
        parts->push_back(std::move(part));
    }
    book.read_sheet = [zip, budget, tables, parts](std::size_t i, CellSink &sink) {
        if ((*parts)[i].empty())
            throw Error("the sheet's part is not named in the workbook");
        read_xlsx_sheet(*zip, *budget, (*parts)[i], *tables, sink);
    };
    return book;
}

// ---- .xlsb ----

// The records of one binary part: a type and a size, each a little-endian run of 7-bit groups
// (at most two bytes for the type, four for the size), then the payload.
class XlsbRecords {
  public:
    XlsbRecords(std::string_view bytes, std::string_view part) : b_(bytes), part_(part) {}
    bool next(std::uint32_t &type, std::string_view &payload) {
        if (at_ >= b_.size())
            return false;
        type = varint(2);
        const std::uint32_t size = varint(4);
        if (size > b_.size() - at_)
            truncated();
        payload = b_.substr(at_, size);
        at_ += size;
        return true;
    }

  private:
    std::uint32_t varint(int max_bytes) {
        std::uint32_t value = 0;
        for (int i = 0; i < max_bytes; ++i) {
            if (at_ >= b_.size())
                truncated();
            const auto byte = static_cast<unsigned char>(b_[at_++]);
            value |= static_cast<std::uint32_t>(byte & 0x7F) << (7 * i);
            if (!(byte & 0x80))
                return value;
        }
        throw Error(fmt::format("{}: damaged record header at offset {}", part_, at_));
    }
    [[noreturn]] void truncated() const {
        throw Error(fmt::format("{}: truncated record at offset {}", part_, at_));
    }
    std::string_view b_;
    std::string_view part_;
    std::size_t at_ = 0;
};

// Reads the fixed fields of one record's payload, failing on a payload too short for them.
class XlsbFields {
  public:
    explicit XlsbFields(std::string_view payload) : p_(payload) {}
    std::string_view take(std::size_t n) {
        if (n > p_.size() - at_)
            throw Error("record shorter than its fields");
        const std::string_view out = p_.substr(at_, n);
        at_ += n;
        return out;
    }
    std::uint8_t u8() { return static_cast<std::uint8_t>(take(1)[0]); }
    std::uint16_t u16() {
        const std::string_view b = take(2);
        return static_cast<std::uint16_t>(static_cast<unsigned char>(b[0]) |
                                          static_cast<unsigned char>(b[1]) << 8);
    }
    std::uint32_t u32() {
        const std::string_view b = take(4);
        std::uint32_t v = 0;
        for (int i = 3; i >= 0; --i)
            v = v << 8 | static_cast<unsigned char>(b[static_cast<std::size_t>(i)]);
        return v;
    }
    double f64() {
        const std::string_view b = take(8);
        std::uint64_t bits = 0;
        for (int i = 7; i >= 0; --i)
            bits = bits << 8 | static_cast<unsigned char>(b[static_cast<std::size_t>(i)]);
        double v = 0;
        std::memcpy(&v, &bits, sizeof v);
        return v;
    }
    // A character count and that many UTF-16 code units; the all-ones count is a missing one.
    std::string wide_string() {
        const std::uint32_t count = u32();
        if (count == 0xFFFFFFFF)
            return {};
        if (count > (p_.size() - at_) / 2)
            throw Error("record shorter than its fields");
        return utf16le_to_utf8(take(std::size_t{count} * 2));
    }

  private:
    std::string_view p_;
    std::size_t at_ = 0;
};

// The cell formats of xl/styles.bin that show dates: its number formats (id, code), then its
// cell formats between their begin and end records (parent, format id, ...). A styles part that
// is missing or damaged leaves every number a number.
std::vector<bool> xlsb_date_formats(const ZipArchive &zip, InflateBudget &budget) {
    std::vector<bool> out;
    const auto bytes = zip.read("xl/styles.bin", budget);
    if (!bytes)
        return out;
    try {
        XlsbRecords records(*bytes, "xl/styles.bin");
        std::map<std::uint32_t, std::string> codes;
        bool in_cell_formats = false;
        std::uint32_t type = 0;
        std::string_view payload;
        while (records.next(type, payload)) {
            XlsbFields f(payload);
            if (type == 0x2C) { // a number format
                const std::uint32_t id = f.u16();
                codes[id] = f.wide_string();
            } else if (type == 0x269 || type == 0x26A) {
                in_cell_formats = type == 0x269;
            } else if (type == 0x2F && in_cell_formats) {
                f.u16(); // the parent format
                const std::uint32_t id = f.u16();
                const auto code = codes.find(id);
                out.push_back(is_date_format(id, code == codes.end() ? "" : code->second));
            }
        }
    } catch (const TooLarge &) {
        throw;
    } catch (const Error &) {
        out.clear();
    }
    return out;
}

void read_xlsb_sheet(const ZipArchive &zip, InflateBudget &budget, const std::string &part,
                     const BookTables &tables, CellSink &sink) {
    const std::vector<std::string> &shared = tables.shared;
    const auto bytes = zip.read(part, budget);
    if (!bytes)
        throw Error(fmt::format("{} not found", part));
    XlsbRecords records(*bytes, part);
    std::uint32_t type = 0;
    std::string_view payload;
    std::uint64_t row = 0;
    std::uint64_t next_col = 0;
    while (records.next(type, payload)) {
        XlsbFields f(payload);
        if (type == 0x00) { // row header
            row = f.u32();
            if (row >= 1'048'576)
                throw Error(fmt::format("invalid row number {}", row + 1));
            next_col = 0;
            continue;
        }
        // Cells name their column; the short forms (0x0C..0x12) stand in the column after the
        // previous cell's.
        const bool cell_record = (type >= 0x01 && type <= 0x0B) || type == 0x3E;
        const bool short_cell = type >= 0x0C && type <= 0x12;
        if (!cell_record && !short_cell)
            continue;
        const std::uint64_t col = short_cell ? next_col : f.u32();
        if (col >= 16'384)
            throw Error(fmt::format("invalid column number {}", col + 1));
        next_col = col + 1;
        const std::uint32_t style = f.u32() & 0xFFFFFF; // then eight bits of flags
        Cell cell;
        switch (type) {
        case 0x02:
        case 0x0D:
            cell = tables.dates.number(style, rk_number(f.u32()));
            break;
        case 0x03:
        case 0x0B:
        case 0x0E:
            cell = binary_error_cell(f.u8());
            break;
        case 0x04:
        case 0x0A:
        case 0x0F:
            cell = f.u8() != 0;
            break;
        case 0x05:
        case 0x09:
        case 0x10:
            cell = tables.dates.number(style, f.f64());
            break;
        case 0x06:
        case 0x08:
        case 0x11:
            cell = f.wide_string();
            break;
        case 0x07:
        case 0x12: {
            const std::uint32_t index = f.u32();
            if (index >= shared.size())
                throw Error(fmt::format("shared string {} not found", index));
            cell = shared[index];
            break;
        }
        case 0x3E: // rich text: flags, then the text
            f.u8();
            cell = f.wide_string();
            break;
        default: // an empty cell
            break;
        }
        sink.add(row, col, cell);
    }
}

Workbook open_xlsb(const std::shared_ptr<ZipArchive> &zip,
                   const std::shared_ptr<InflateBudget> &budget) {
    const auto workbook_bin = zip->read("xl/workbook.bin", *budget);
    if (!workbook_bin)
        throw Error("xl/workbook.bin not found");
    const auto id_to_part = workbook_relationships(*zip, "xl/_rels/workbook.bin.rels", *budget);
    auto tables = std::make_shared<BookTables>();
    if (auto sst = zip->read("xl/sharedStrings.bin", *budget)) {
        XlsbRecords records(*sst, "xl/sharedStrings.bin");
        std::uint32_t type = 0;
        std::string_view payload;
        while (records.next(type, payload))
            if (type == 0x13) { // one string: flags, then the text
                XlsbFields f(payload);
                f.u8();
                tables->shared.push_back(f.wide_string());
            }
    }
    tables->dates.by_format = xlsb_date_formats(*zip, *budget);
    Workbook book;
    auto parts = std::make_shared<std::vector<std::string>>();
    XlsbRecords records(*workbook_bin, "xl/workbook.bin");
    std::uint32_t type = 0;
    std::string_view payload;
    while (records.next(type, payload)) {
        if (type == 0x99 && payload.size() >= 4) { // the workbook's properties: 1904 dates first
            tables->dates.from_1904 = (static_cast<unsigned char>(payload[0]) & 0x01) != 0;
            continue;
        }
        if (type != 0x9C) // a sheet: state, tab id, relationship id, name
            continue;
        XlsbFields f(payload);
        f.u32();
        f.u32();
        const std::string rel = f.wide_string();
        book.names.push_back(f.wide_string());
        std::string part;
        for (const auto &[id, target] : id_to_part)
            if (id == rel)
                part = target;
        parts->push_back(std::move(part));
    }
    book.read_sheet = [zip, budget, tables, parts](std::size_t i, CellSink &sink) {
        if ((*parts)[i].empty())
            throw Error("the sheet's part is not named in the workbook");
        read_xlsb_sheet(*zip, *budget, (*parts)[i], *tables, sink);
    };
    return book;
}

// ---- .ods ----

std::uint64_t repeat_count(pugi::xml_node node, std::string_view name) {
    const auto attr = attribute(node, name);
    if (!attr)
        return 1;
    const auto n = parse_double(attr.value());
    if (!n || *n < 1 || *n > 1e9)
        throw Error(fmt::format("invalid {} {}", name, attr.value()));
    return static_cast<std::uint64_t>(*n);
}

std::string ods_paragraph(pugi::xml_node p) {
    return inner_text(p, [](pugi::xml_node e, std::string &out) {
        const auto name = local_name(e.name());
        if (name == "s") {
            const auto n = std::min<std::uint64_t>(repeat_count(e, "c"), 1024);
            out.append(static_cast<std::size_t>(n), ' ');
            return false;
        }
        if (name == "tab") {
            out += '\t';
            return false;
        }
        if (name == "line-break") {
            out += '\n';
            return false;
        }
        // Notes attached to a cell are not its text.
        return name != "annotation";
    });
}

Cell ods_cell(pugi::xml_node c) {
    const std::string_view type = attribute(c, "value-type").value();
    if (type == "float" || type == "percentage" || type == "currency") {
        const auto n = parse_double(attribute(c, "value").value());
        if (!n)
            throw Error(fmt::format("{} is not a number", attribute(c, "value").value()));
        return *n;
    }
    if (type == "boolean")
        return std::string_view(attribute(c, "boolean-value").value()) == "true";
    if (type == "date")
        return std::string(attribute(c, "date-value").value());
    if (type == "time")
        return std::string(attribute(c, "time-value").value());
    if (type == "string") {
        if (auto v = attribute(c, "string-value"))
            return std::string(v.value());
        std::string text;
        bool first = true;
        for (pugi::xml_node p = c.first_child(); p; p = p.next_sibling()) {
            if (p.type() != pugi::node_element || local_name(p.name()) != "p")
                continue;
            if (!first)
                text += '\n';
            text += ods_paragraph(p);
            first = false;
        }
        return text;
    }
    return {};
}

void read_ods_row(pugi::xml_node row, std::uint64_t r, CellSink &sink) {
    std::uint64_t col = 0;
    for (pugi::xml_node c = row.first_child(); c; c = c.next_sibling()) {
        if (c.type() != pugi::node_element)
            continue;
        const auto name = local_name(c.name());
        if (name != "table-cell" && name != "covered-table-cell")
            continue;
        const std::uint64_t repeat = repeat_count(c, "number-columns-repeated");
        const std::string text = name == "table-cell" ? cell_text(ods_cell(c)) : std::string();
        if (!text.empty())
            for (std::uint64_t k = 0; k < repeat; ++k)
                sink.add_text(r, col + k, text);
        col += repeat;
    }
}

// The rows of a table, also those inside row groups and header rows, in order.
void read_ods_table(pugi::xml_node table, CellSink &sink) {
    std::uint64_t r = 0;
    pugi::xml_node cur = table.first_child();
    while (cur) {
        const auto name = cur.type() == pugi::node_element ? local_name(cur.name()) : "";
        if (name == "table-row") {
            const std::uint64_t repeat = repeat_count(cur, "number-rows-repeated");
            const std::size_t before = sink.cells.size();
            read_ods_row(cur, r, sink);
            // A repeated row with values stands for that many rows; an empty one only moves on.
            const std::size_t added = sink.cells.size() - before;
            for (std::uint64_t k = 1; added > 0 && k < repeat; ++k)
                for (std::size_t j = 0; j < added; ++j) {
                    PlacedCell copy = sink.cells[before + j];
                    sink.add_text(r + k, copy.col, std::move(copy.text));
                }
            r += repeat;
        }
        const bool group =
            name == "table-row-group" || name == "table-header-rows" || name == "table-rows";
        if (group && cur.first_child()) {
            cur = cur.first_child();
            continue;
        }
        while (cur && cur != table && !cur.next_sibling())
            cur = cur.parent();
        if (!cur || cur == table)
            break;
        cur = cur.next_sibling();
    }
}

Workbook open_ods(const std::shared_ptr<ZipArchive> &zip,
                  const std::shared_ptr<InflateBudget> &budget) {
    auto content = zip->read("content.xml", *budget);
    if (!content)
        throw Error("content.xml not found");
    std::shared_ptr<pugi::xml_document> doc = parse_xml(*content, "content.xml");
    content.reset();
    pugi::xml_node sheet_root =
        child(child(child(*doc, "document-content"), "body"), "spreadsheet");
    auto tables = std::make_shared<std::vector<pugi::xml_node>>();
    Workbook book;
    for (pugi::xml_node t : sheet_root.children())
        if (t.type() == pugi::node_element && local_name(t.name()) == "table") {
            tables->push_back(t);
            book.names.emplace_back(attribute(t, "name").value());
        }
    book.read_sheet = [doc, tables](std::size_t i, CellSink &sink) {
        read_ods_table((*tables)[i], sink);
    };
    return book;
}

std::string freexl_error_text(int rc) { return fmt::format("FreeXL error {}", rc); }

// FreeXL answers dates and times as text; workbooks count them as days since 1899-12-30.
Cell freexl_date(std::string_view text) {
    int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
    const std::string t(text);
    double days = 0;
    if (std::sscanf(t.c_str(), "%d-%d-%d %d:%d:%d", &y, &mo, &d, &h, &mi, &s) >= 3) {
        const auto day = date::year{y} / date::month{static_cast<unsigned>(mo)} /
                         date::day{static_cast<unsigned>(d)};
        if (!day.ok())
            return std::string(text);
        days = static_cast<double>(
            (date::sys_days{day} - date::sys_days{date::year{1899} / 12 / 30}).count());
    } else if (std::sscanf(t.c_str(), "%d:%d:%d", &h, &mi, &s) != 3) {
        return std::string(text);
    }
    return DateSerial{days + (h * 3600 + mi * 60 + s) / 86400.0};
}

struct FreexlHandle {
    const void *h = nullptr;
    ~FreexlHandle() {
        if (h)
            freexl_close(h);
    }
};

// A legacy workbook read from its own records, every cell of it.
Workbook open_xls_records(const std::string &file) {
    auto records = std::make_shared<const XlsRecords>(file);
    auto strings = std::make_shared<const std::vector<std::string>>(records->shared_strings());
    auto walked = std::make_shared<std::uint64_t>(0);
    Workbook book;
    for (const auto &sheet : records->sheets())
        book.names.push_back(sheet.name);
    book.read_sheet = [records, strings, walked](std::size_t i, CellSink &sink) {
        for (const auto &c : records->cells(i, strings.get(), *walked))
            sink.add(c.row, c.col, c.cell);
    };
    return book;
}

Workbook open_xls(const fs::path &path) {
    regular_file::refuse_other_kinds(path);
    auto handle = std::make_shared<FreexlHandle>();
    // FreeXL refuses some sound workbooks (a small one kept in the compound file's mini stream,
    // as some writers make them): those are read from their own records, and a file that is no
    // workbook fails with that reader's text.
    if (int rc = freexl_open(path.c_str(), &handle->h); rc != FREEXL_OK)
        return open_xls_records(read_file_bytes(path));
    unsigned int count = 0;
    if (int rc = freexl_get_info(handle->h, FREEXL_BIFF_SHEET_COUNT, &count); rc != FREEXL_OK)
        throw Error(freexl_error_text(rc));
    // FreeXL lists the sheets as the workbook does, with or without charts and macro sheets;
    // the records' list is matched to it by its length, and left out when neither fits.
    auto extras = std::make_shared<std::vector<XlsSheetCells>>();
    try {
        *extras = xls_cells_over_freexl(read_file_bytes(path));
    } catch (const XlsEncrypted &) {
        throw; // FreeXL reads the encrypted records as if plain
    } catch (const Error &) {
        extras->clear(); // FreeXL's values stand for these cells then
    }
    if (extras->size() != count) {
        std::erase_if(*extras, [](const XlsSheetCells &s) { return !s.worksheet; });
        if (extras->size() != count)
            extras->clear();
    }
    Workbook book;
    for (unsigned int i = 0; i < count && i < 65536; ++i) {
        const char *name = nullptr;
        if (freexl_get_worksheet_name(handle->h, static_cast<unsigned short>(i), &name) !=
                FREEXL_OK ||
            !name)
            name = "";
        book.names.emplace_back(name);
    }
    book.read_sheet = [handle, extras](std::size_t i, CellSink &sink) {
        std::map<std::pair<std::uint32_t, std::uint32_t>, Cell> records;
        if (i < extras->size())
            for (const auto &c : (*extras)[i].cells)
                records.emplace(std::pair{c.row, c.col}, c.cell);
        if (int rc = freexl_select_active_worksheet(handle->h, static_cast<unsigned short>(i));
            rc != FREEXL_OK)
            throw Error(freexl_error_text(rc));
        unsigned int rows = 0;
        unsigned short cols = 0;
        if (int rc = freexl_worksheet_dimensions(handle->h, &rows, &cols); rc != FREEXL_OK)
            throw Error(freexl_error_text(rc));
        for (unsigned int r = 0; r < rows; ++r)
            for (unsigned short c = 0; c < cols; ++c) {
                if (records.contains({r, c}))
                    continue; // added below, as the record has it
                FreeXL_CellValue v{};
                if (int rc = freexl_get_cell_value(handle->h, r, c, &v); rc != FREEXL_OK)
                    throw Error(freexl_error_text(rc));
                Cell cell;
                switch (v.type) {
                case FREEXL_CELL_INT:
                    cell = static_cast<std::int64_t>(v.value.int_value);
                    break;
                case FREEXL_CELL_DOUBLE:
                    cell = v.value.double_value;
                    break;
                case FREEXL_CELL_TEXT:
                case FREEXL_CELL_SST_TEXT:
                    cell = std::string(v.value.text_value ? v.value.text_value : "");
                    break;
                case FREEXL_CELL_DATE:
                case FREEXL_CELL_DATETIME:
                case FREEXL_CELL_TIME:
                    cell = freexl_date(v.value.text_value ? v.value.text_value : "");
                    break;
                default:
                    break;
                }
                sink.add(r, c, cell);
            }
        for (const auto &[at, cell] : records)
            sink.add(at.first, at.second, cell);
    };
    return book;
}

Workbook open_workbook(const fs::path &path, std::string_view ext) {
    if (ext == "xls")
        return open_xls(path);
    auto zip = std::make_shared<ZipArchive>(read_file_bytes(path));
    auto budget = std::make_shared<InflateBudget>();
    if (ext == "xlsb")
        return open_xlsb(zip, budget);
    return ext == "ods" ? open_ods(zip, budget) : open_xlsx(zip, budget);
}

std::string lower_ascii(std::string text) {
    for (char &c : text)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return text;
}

} // namespace

ReadResult extract_spreadsheet(const fs::path &path) {
    std::string ext = path.extension().string();
    ext = lower_ascii(ext.empty() ? ext : ext.substr(1));
    Workbook book;
    try {
        book = open_workbook(path, ext);
    } catch (const Error &e) {
        return ReadError{"Failed to open spreadsheet: " + e.message()};
    }
    try {
        return dump(book);
    } catch (const TooLarge &e) {
        return ReadError{"Failed to open spreadsheet: " + e.message()};
    } catch (const Error &e) {
        return ReadError{e.message()};
    }
}

} // namespace lumora::doc_extract
