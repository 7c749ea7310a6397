// The cells of a legacy .xls workbook, read from the BIFF8 records of its "Workbook" stream.
// FreeXL answers boolean and error cells as plain numbers, so those records are read here and
// laid over its cells; and it refuses some sound files outright (a small workbook kept in the
// compound file's mini stream), whose every cell is then read here. The compound file around the
// stream is read just far enough to find that one stream; every chain and offset is checked
// against the file, so damaged input fails with an Error instead of reading out of bounds or
// looping.
#include <algorithm>
#include <cctype>
#include <cstring>
#include <map>
#include <optional>

#include <fmt/format.h>

#include "base/utf8.hpp"
#include "coach/doc_extract/internal.hpp"

namespace lumora::doc_extract {

namespace {

constexpr std::uint32_t kEndOfChain = 0xFFFFFFFE;

std::uint16_t u16_at(std::string_view b, std::size_t at) {
    if (at + 2 > b.size())
        throw Error("truncated workbook");
    return static_cast<std::uint16_t>(static_cast<unsigned char>(b[at]) |
                                      static_cast<unsigned char>(b[at + 1]) << 8);
}

std::uint32_t u32_at(std::string_view b, std::size_t at) {
    return static_cast<std::uint32_t>(u16_at(b, at)) | static_cast<std::uint32_t>(u16_at(b, at + 2))
                                                           << 16;
}

// Just enough of a compound file to read one stream by name.
class CompoundFile {
  public:
    explicit CompoundFile(std::string_view bytes) : b_(bytes) {
        if (b_.size() < 512 || b_.substr(0, 8) != "\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1")
            throw Error("not a compound document");
        const unsigned shift = u16_at(b_, 0x1E);
        if (shift != 9 && shift != 12)
            throw Error("unknown sector size");
        sector_ = std::size_t{1} << shift;
        mini_cutoff_ = u32_at(b_, 0x38);
        sectors_ = b_.size() / sector_; // an upper bound for any chain's length

        // The FAT's sectors: 109 in the header, then the DIFAT chain.
        std::vector<std::uint32_t> fat_sectors;
        const std::uint32_t fat_count = u32_at(b_, 0x2C);
        if (fat_count > sectors_)
            throw Error("damaged sector table");
        for (std::size_t i = 0; i < 109 && fat_sectors.size() < fat_count; ++i)
            fat_sectors.push_back(u32_at(b_, 0x4C + 4 * i));
        std::uint32_t difat = u32_at(b_, 0x44);
        for (std::size_t hops = 0; fat_sectors.size() < fat_count; ++hops) {
            if (hops > sectors_)
                throw Error("damaged sector table");
            const std::string_view s = sector(difat);
            for (std::size_t i = 0; i + 4 < sector_ && fat_sectors.size() < fat_count; i += 4)
                fat_sectors.push_back(u32_at(s, i));
            difat = u32_at(s, sector_ - 4);
        }
        for (std::uint32_t fs : fat_sectors) {
            const std::string_view s = sector(fs);
            for (std::size_t i = 0; i < sector_; i += 4)
                fat_.push_back(u32_at(s, i));
        }
        directory_ =
            chain(fat_, u32_at(b_, 0x30), sector_, [this](std::uint32_t n) { return sector(n); });
        const std::string_view root = entry(0);
        mini_stream_ = read_big(u32_at(root, 116), u32_at(root, 120));
        const std::string mini_fat_bytes = read_big(u32_at(b_, 0x3C), std::string::npos);
        for (std::size_t i = 0; i + 4 <= mini_fat_bytes.size(); i += 4)
            mini_fat_.push_back(u32_at(mini_fat_bytes, i));
    }

    // The stream's bytes, or none when the file has no stream of that name (ASCII, any case).
    std::optional<std::string> stream(std::string_view name) const {
        for (std::size_t i = 0; (i + 1) * 128 <= directory_.size(); ++i) {
            const std::string_view e = entry(i);
            if (e[66] != 2)
                continue;
            const std::size_t len = u16_at(e, 64);
            if (len < 2 || len > 64 || (len - 2) / 2 != name.size())
                continue;
            bool same = true;
            for (std::size_t k = 0; k < name.size() && same; ++k) {
                const std::uint16_t c = u16_at(e, 2 * k);
                same = c < 0x80 && std::tolower(c) == std::tolower(name[k]);
            }
            if (!same)
                continue;
            const std::uint32_t start = u32_at(e, 116), size = u32_at(e, 120);
            if (size < mini_cutoff_) {
                std::string data = chain(mini_fat_, start, 64, [this](std::uint32_t n) {
                    if ((std::uint64_t{n} + 1) * 64 > mini_stream_.size())
                        throw Error("damaged mini stream");
                    return std::string_view(mini_stream_).substr(std::size_t{n} * 64, 64);
                });
                if (data.size() < size)
                    throw Error("truncated stream");
                data.resize(size);
                return data;
            }
            return read_big(start, size);
        }
        return std::nullopt;
    }

  private:
    std::string_view sector(std::uint32_t n) const {
        const std::uint64_t at = (std::uint64_t{n} + 1) * sector_;
        if (at + sector_ > b_.size())
            throw Error("sector beyond the end of the file");
        return b_.substr(static_cast<std::size_t>(at), sector_);
    }
    std::string_view entry(std::size_t i) const {
        if ((i + 1) * 128 > directory_.size())
            throw Error("damaged directory");
        return std::string_view(directory_).substr(i * 128, 128);
    }
    // The sectors of a chain, joined; a chain longer than the file has sectors is a loop.
    template <class Read>
    std::string chain(const std::vector<std::uint32_t> &table, std::uint32_t start,
                      std::size_t unit, Read read) const {
        std::string out;
        std::size_t hops = 0;
        for (std::uint32_t n = start; n != kEndOfChain; ++hops) {
            if (hops > b_.size() / unit || n >= table.size())
                throw Error("damaged sector chain");
            out.append(read(n));
            n = table[n];
        }
        return out;
    }
    std::string read_big(std::uint32_t start, std::size_t size) const {
        std::string data =
            chain(fat_, start, sector_, [this](std::uint32_t n) { return sector(n); });
        if (size != std::string::npos) {
            if (data.size() < size)
                throw Error("truncated stream");
            data.resize(size);
        }
        return data;
    }

    std::string_view b_;
    std::size_t sector_ = 512;
    std::size_t sectors_ = 0;
    std::uint32_t mini_cutoff_ = 4096;
    std::vector<std::uint32_t> fat_;
    std::vector<std::uint32_t> mini_fat_;
    std::string directory_;
    std::string mini_stream_;
};

} // namespace

double rk_number(std::uint32_t rk) {
    double v = 0;
    if (rk & 2) {
        v = static_cast<double>(static_cast<std::int32_t>(rk) >> 2);
    } else {
        const std::uint64_t bits = static_cast<std::uint64_t>(rk & 0xFFFFFFFC) << 32;
        std::memcpy(&v, &bits, sizeof v);
    }
    return rk & 1 ? v / 100 : v;
}

CellError binary_error_cell(std::uint8_t code) {
    switch (code) {
    case 0x00:
        return {"Null"};
    case 0x07:
        return {"Div0"};
    case 0x0F:
        return {"Value"};
    case 0x17:
        return {"Ref"};
    case 0x1D:
        return {"Name"};
    case 0x24:
        return {"Num"};
    case 0x2A:
        return {"NA"};
    case 0x2B:
        return {"GettingData"};
    default:
        throw Error(fmt::format("unknown error code 0x{:02X}", code));
    }
}

namespace {

// The records of one part of the workbook stream, from `at` on: a type, a size, the payload.
struct Record {
    std::uint16_t type = 0;
    std::string_view data;
};

class RecordReader {
  public:
    RecordReader(std::string_view stream, std::size_t at) : w_(stream), at_(at) {}
    bool next(Record &r) {
        if (at_ + 4 > w_.size())
            return false;
        r.type = u16_at(w_, at_);
        const std::uint16_t size = u16_at(w_, at_ + 2);
        r.data = w_.substr(at_ + 4, size);
        if (r.data.size() < size)
            throw Error("truncated record");
        at_ += 4 + size;
        return true;
    }
    std::size_t at() const { return at_; }

  private:
    std::string_view w_;
    std::size_t at_;
};

// Characters stored one byte each (the high bytes all zero) or as UTF-16LE.
std::string biff_chars(std::string_view bytes, bool high_byte) {
    if (high_byte)
        return utf16le_to_utf8(bytes);
    std::string out;
    out.reserve(bytes.size());
    for (char c : bytes)
        utf8::append(out, static_cast<unsigned char>(c));
    return out;
}

// A string whose 16-bit character count and flags stand at `at` of one record's payload (a cell's
// text, a formula's text result, a number format). Its end is checked against the payload.
std::string biff_string(std::string_view data, std::size_t at) {
    const std::size_t count = u16_at(data, at);
    if (at + 2 >= data.size())
        throw Error("record shorter than its fields");
    const bool high_byte = (static_cast<unsigned char>(data[at + 2]) & 0x01) != 0;
    const std::size_t bytes = count * (high_byte ? 2 : 1);
    if (at + 3 + bytes > data.size())
        throw Error("record shorter than its fields");
    return biff_chars(data.substr(at + 3, bytes), high_byte);
}

// Reads the shared strings through the SST record and the CONTINUE records after it. A string's
// characters may run on into the next record, which then starts with a fresh flags byte; its
// formatting runs and phonetic data run on without one.
class SstReader {
  public:
    explicit SstReader(std::vector<std::string_view> parts) : parts_(std::move(parts)) {}
    std::vector<std::string> strings() {
        skip(4); // the total count of uses
        const std::uint32_t unique = u32();
        std::vector<std::string> out;
        // Each string takes at least three bytes: a count larger than the records hold is a lie.
        std::size_t bytes = 0;
        for (auto p : parts_)
            bytes += p.size();
        if (unique > bytes / 3)
            throw Error("damaged shared strings");
        out.reserve(unique);
        for (std::uint32_t i = 0; i < unique; ++i)
            out.push_back(string());
        return out;
    }

  private:
    std::string string() {
        const std::size_t count = u16();
        const std::uint8_t flags = u8();
        bool high_byte = (flags & 0x01) != 0;
        const std::size_t runs = (flags & 0x08) ? u16() : 0;
        const std::size_t extra = (flags & 0x04) ? u32() : 0;
        std::string text;
        for (std::size_t left = count; left > 0;) {
            if (at_ == part().size()) {
                move_on();
                high_byte = (u8() & 0x01) != 0;
            }
            const std::size_t width = high_byte ? 2 : 1;
            const std::size_t here = std::min(left, (part().size() - at_) / width);
            if (here == 0)
                throw Error("damaged shared strings");
            text += biff_chars(part().substr(at_, here * width), high_byte);
            at_ += here * width;
            left -= here;
        }
        skip(4 * runs + extra);
        return text;
    }
    std::string_view part() const { return parts_[index_]; }
    void move_on() {
        if (++index_ >= parts_.size())
            throw Error("truncated shared strings");
        at_ = 0;
    }
    std::string_view take(std::size_t n) {
        while (at_ == part().size())
            move_on();
        if (n > part().size() - at_)
            throw Error("damaged shared strings");
        const std::string_view out = part().substr(at_, n);
        at_ += n;
        return out;
    }
    std::uint8_t u8() { return static_cast<std::uint8_t>(take(1)[0]); }
    std::uint16_t u16() { return u16_at(take(2), 0); }
    std::uint32_t u32() { return u32_at(take(4), 0); }
    void skip(std::size_t n) {
        while (n > 0) {
            while (at_ == part().size())
                move_on();
            const std::size_t here = std::min(n, part().size() - at_);
            at_ += here;
            n -= here;
        }
    }

    std::vector<std::string_view> parts_;
    std::size_t index_ = 0;
    std::size_t at_ = 0;
};

double f64_at(std::string_view b, std::size_t at) {
    const std::uint64_t bits = static_cast<std::uint64_t>(u32_at(b, at)) |
                               static_cast<std::uint64_t>(u32_at(b, at + 4)) << 32;
    double v = 0;
    std::memcpy(&v, &bits, sizeof v);
    return v;
}

// Workbooks on the 1904 system count their days from 1904-01-01, 1462 days later.
constexpr double k1904Offset = 1462;

} // namespace

XlsRecords::XlsRecords(std::string_view file) {
    const CompoundFile cfb(file);
    std::optional<std::string> stream = cfb.stream("Workbook");
    if (!stream)
        stream = cfb.stream("Book");
    if (!stream)
        throw Error("no workbook stream");
    stream_ = std::move(*stream);

    // The globals: sheets, shared strings, number formats, cell formats and the date system.
    RecordReader records(stream_, 0);
    Record r;
    std::map<std::uint16_t, std::string> format_codes;
    std::vector<std::uint16_t> xf_formats;
    bool in_sst = false;
    for (bool first = true; records.next(r); first = false) {
        const std::size_t at = records.at() - r.data.size();
        if (r.type == 0x000A) // the end of the globals
            break;
        const bool continues = r.type == 0x003C && in_sst;
        in_sst = r.type == 0x00FC || continues;
        if (in_sst) {
            sst_.emplace_back(at, r.data.size());
            continue;
        }
        switch (r.type) {
        case 0x0809: // BOF: the version, BIFF8 or an older one
            if (first)
                biff8_ = u16_at(r.data, 0) == 0x0600;
            break;
        case 0x0085: { // a sheet: offset, state, kind, name of at most 255 characters
            if (r.data.size() < 6)
                throw Error("record shorter than its fields");
            std::string name;
            if (biff8_) { // older versions write names in the file's code page
                const std::size_t count =
                    r.data.size() > 6 ? static_cast<unsigned char>(r.data[6]) : 0;
                const bool high_byte =
                    r.data.size() > 7 && (static_cast<unsigned char>(r.data[7]) & 0x01) != 0;
                const std::string_view chars = r.data.substr(
                    std::min<std::size_t>(8, r.data.size()), count * (high_byte ? 2 : 1));
                if (chars.size() < count * (high_byte ? 2 : 1))
                    throw Error("record shorter than its fields");
                name = biff_chars(chars, high_byte);
            }
            sheets_.push_back(
                {std::move(name), static_cast<unsigned char>(r.data[5]) == 0, u32_at(r.data, 0)});
            break;
        }
        case 0x041E: // a number format: its id and code
            if (biff8_)
                format_codes[u16_at(r.data, 0)] = biff_string(r.data, 2);
            break;
        case 0x00E0: // a cell format, numbered in the order of the records
            xf_formats.push_back(u16_at(r.data, 2));
            break;
        case 0x0022: // the date system
            date1904_ = u16_at(r.data, 0) != 0;
            break;
        case 0x002F: // FILEPASS: everything after it is encrypted
            throw XlsEncrypted();
        default:
            break;
        }
    }
    date_xf_.reserve(xf_formats.size());
    for (std::uint16_t id : xf_formats) {
        const auto code = format_codes.find(id);
        date_xf_.push_back(is_date_format(id, code == format_codes.end() ? "" : code->second));
    }
}

std::vector<std::string> XlsRecords::shared_strings() const {
    if (!biff8_)
        throw Error("not a BIFF8 workbook");
    if (sst_.empty())
        return {};
    std::vector<std::string_view> parts;
    for (const auto &[at, size] : sst_)
        parts.push_back(std::string_view(stream_).substr(at, size));
    return SstReader(std::move(parts)).strings();
}

std::vector<XlsCell> XlsRecords::cells(std::size_t i, const std::vector<std::string> *strings,
                                       std::uint64_t &walked) const {
    if (strings && !biff8_)
        throw Error("not a BIFF8 workbook");
    std::vector<XlsCell> out;
    const auto is_date = [&](std::string_view data, std::size_t xf_at) {
        const std::uint16_t xf = u16_at(data, xf_at);
        return xf < date_xf_.size() && date_xf_[xf];
    };
    const auto number = [&](std::string_view data, std::size_t xf_at, double value) {
        if (is_date(data, xf_at))
            return Cell{DateSerial{date1904_ ? value + k1904Offset : value}};
        return Cell{value};
    };
    // Without `strings` a number is read only where its format shows a date.
    const auto wanted = [&](std::string_view data, std::size_t xf_at) {
        return strings || is_date(data, xf_at);
    };
    // A formula whose last result is text has that text in the STRING record after it.
    bool text_pending = false;
    std::uint16_t text_row = 0, text_col = 0;
    int depth = 0;
    RecordReader records(stream_, sheets_.at(i).offset);
    Record r;
    while (records.next(r)) {
        const std::string_view d = r.data;
        walked += 4 + d.size();
        if (walked > kMaxInflatedBytes)
            throw TooLarge("the workbook's sheets are too large");
        if (r.type == 0x0809 || r.type == 0x0409 || r.type == 0x0209 || r.type == 0x0009) {
            ++depth;
            continue;
        }
        if (r.type == 0x000A) {
            if (--depth <= 0)
                break;
            continue;
        }
        if (depth != 1)
            continue; // a chart inside the sheet, or no sheet at this offset
        if (r.type == 0x0205 && d.size() >= 8) { // BOOLERR
            const std::uint8_t value = static_cast<std::uint8_t>(d[6]);
            out.push_back({u16_at(d, 0), u16_at(d, 2),
                           d[7] ? Cell{binary_error_cell(value)} : Cell{value != 0}});
        } else if (r.type == 0x0006 && d.size() >= 14) { // FORMULA: its last result
            const std::uint16_t row = u16_at(d, 0), col = u16_at(d, 2);
            if (u16_at(d, 12) != 0xFFFF) {
                if (wanted(d, 4))
                    out.push_back({row, col, number(d, 4, f64_at(d, 6))});
            } else if (const std::uint8_t kind = static_cast<std::uint8_t>(d[6]); kind == 1) {
                out.push_back({row, col, static_cast<std::uint8_t>(d[8]) != 0});
            } else if (kind == 2) {
                out.push_back({row, col, binary_error_cell(static_cast<std::uint8_t>(d[8]))});
            } else if (kind == 0 && strings) {
                text_pending = true;
                text_row = row;
                text_col = col;
                continue;
            }
        } else if (r.type == 0x0203) { // NUMBER
            if (wanted(d, 4))
                out.push_back({u16_at(d, 0), u16_at(d, 2), number(d, 4, f64_at(d, 6))});
        } else if (r.type == 0x027E) { // RK
            if (wanted(d, 4))
                out.push_back({u16_at(d, 0), u16_at(d, 2), number(d, 4, rk_number(u32_at(d, 6)))});
        } else if (r.type == 0x00BD) { // MULRK: a row's run of RK values, six bytes each
            if (d.size() < 6 || (d.size() - 6) % 6 != 0)
                throw Error("record shorter than its fields");
            const std::uint16_t row = u16_at(d, 0), first = u16_at(d, 2);
            for (std::size_t k = 0; 4 + 6 * k + 6 <= d.size() - 2; ++k)
                if (wanted(d, 4 + 6 * k))
                    out.push_back({row, static_cast<std::uint32_t>(first + k),
                                   number(d, 4 + 6 * k, rk_number(u32_at(d, 6 + 6 * k)))});
        } else if (!strings) {
            continue;
        } else if (r.type == 0x04BC || r.type == 0x0221 || r.type == 0x0236) {
            continue; // a shared, array or table formula's own record, before the STRING
        } else if (r.type == 0x0207 && text_pending) { // STRING
            out.push_back({text_row, text_col, biff_string(d, 0)});
        } else if (r.type == 0x00FD) { // LABELSST
            const std::uint32_t index = u32_at(d, 6);
            if (index >= strings->size())
                throw Error(fmt::format("shared string {} not found", index));
            out.push_back({u16_at(d, 0), u16_at(d, 2), (*strings)[index]});
        } else if (r.type == 0x0204 || r.type == 0x00D6) { // LABEL, RSTRING
            out.push_back({u16_at(d, 0), u16_at(d, 2), biff_string(d, 6)});
        }
        text_pending = false;
    }
    return out;
}

std::vector<XlsSheetCells> xls_cells_over_freexl(std::string_view file) {
    const XlsRecords book(file);
    std::vector<XlsSheetCells> sheets;
    std::uint64_t walked = 0;
    for (std::size_t i = 0; i < book.sheets().size(); ++i)
        sheets.push_back({book.sheets()[i].worksheet, book.cells(i, nullptr, walked)});
    return sheets;
}

} // namespace lumora::doc_extract
