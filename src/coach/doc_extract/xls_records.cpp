// The boolean and error cells of a legacy .xls workbook, read from the BIFF8 records of its
// "Workbook" stream. FreeXL answers both kinds as plain numbers, so these records are read here
// and laid over its cells. The compound file around the stream is read just far enough to find
// that one stream; every chain and offset is checked against the file, so damaged input fails
// with an Error instead of reading out of bounds or looping.
#include <algorithm>
#include <cctype>
#include <cstring>

#include <fmt/format.h>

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

std::vector<XlsSheetCells> xls_boolean_and_error_cells(std::string_view file) {
    const CompoundFile cfb(file);
    std::optional<std::string> stream = cfb.stream("Workbook");
    if (!stream)
        stream = cfb.stream("Book");
    if (!stream)
        throw Error("no workbook stream");
    const std::string_view w = *stream;

    // The sheets' substreams, from the BOUNDSHEET records of the globals.
    std::vector<XlsSheetCells> sheets;
    std::vector<std::uint32_t> offsets;
    for (std::size_t at = 0; at + 4 <= w.size();) {
        const std::uint16_t type = u16_at(w, at), size = u16_at(w, at + 2);
        const std::string_view data = w.substr(at + 4, size);
        if (data.size() < size)
            throw Error("truncated record");
        at += 4 + size;
        if (type == 0x000A) // the end of the globals
            break;
        if (type == 0x0085 && size >= 6) {
            offsets.push_back(u32_at(data, 0));
            sheets.push_back({static_cast<unsigned char>(data[5]) == 0, {}});
        }
    }
    // Each substream is walked once; the total is bounded by the stream's size per sheet, and
    // the number of sheets a workbook may list.
    std::uint64_t walked = 0;
    for (std::size_t i = 0; i < sheets.size(); ++i) {
        int depth = 0;
        for (std::size_t at = offsets[i]; at + 4 <= w.size();) {
            const std::uint16_t type = u16_at(w, at), size = u16_at(w, at + 2);
            const std::string_view data = w.substr(at + 4, size);
            if (data.size() < size)
                throw Error("truncated record");
            at += 4 + size;
            walked += 4 + size;
            if (walked > kMaxInflatedBytes)
                throw TooLarge("the workbook's sheets are too large");
            if (type == 0x0809 || type == 0x0409 || type == 0x0209 || type == 0x0009) {
                ++depth;
                continue;
            }
            if (type == 0x000A) {
                if (--depth <= 0)
                    break;
                continue;
            }
            if (depth != 1)
                continue; // a chart inside the sheet, or no sheet at this offset
            if (type == 0x0205 && size >= 8) { // BOOLERR
                const std::uint8_t value = static_cast<std::uint8_t>(data[6]);
                Cell cell = data[7] ? Cell{binary_error_cell(value)} : Cell{value != 0};
                sheets[i].cells.push_back({u16_at(data, 0), u16_at(data, 2), std::move(cell)});
            } else if (type == 0x0006 && size >= 14 && u16_at(data, 12) == 0xFFFF) {
                // A formula's last result, when it is a boolean or an error.
                const std::uint8_t kind = static_cast<std::uint8_t>(data[6]);
                const std::uint8_t value = static_cast<std::uint8_t>(data[8]);
                if (kind == 1)
                    sheets[i].cells.push_back({u16_at(data, 0), u16_at(data, 2), value != 0});
                else if (kind == 2)
                    sheets[i].cells.push_back(
                        {u16_at(data, 0), u16_at(data, 2), binary_error_cell(value)});
            }
        }
    }
    return sheets;
}

} // namespace lumora::doc_extract
