/*
 * Supplies the shared pieces the document readers build on: bounded file loading, lookup of single
 * members in a ZIP held in memory, UTF-16LE decoding, and the text form of cell values. A
 * ZipArchive keeps the raw bytes and opens a fresh libarchive reader for each lookup, charging
 * what it inflates to the caller's InflateBudget. Cell values go through cell_text, which hands
 * doubles to float_text and date serials to date_text; date_text falls back to float_text for
 * numbers outside its range. Failures in the archive code surface as exceptions, while a member
 * that isn't there is an empty optional.
 */
#include <charconv>
#include <cmath>
#include <memory>

#include <archive.h>
#include <archive_entry.h>
#include <date/date.h>
#include <fmt/format.h>

#include "base/outside_files.hpp"
#include "base/utf8.hpp"
#include "coach/doc_extract/internal.hpp"

namespace lumora::doc_extract {

std::string inflated_too_far_text(std::string_view what) {
    return fmt::format("{} inflates beyond {} MB", what, kMaxInflatedBytes >> 20);
}

std::string read_file_bytes(const std::filesystem::path &path) {
    return outside_files::read_regular(path, kMaxFileBytes);
}

namespace {

struct ArchiveFree {
    void operator()(::archive *a) const { archive_read_free(a); }
};
using ArchivePtr = std::unique_ptr<::archive, ArchiveFree>;

// Returns a copy because the message belongs to the reader, which is freed while the exception
// unwinds. libarchive gives null when no message was set.
std::string archive_error(::archive *a) {
    const char *s = archive_error_string(a);
    return s ? s : "archive reader failed";
}

// A reader over `bytes` through the central directory; throws the reader's text when the bytes
// are no ZIP archive.
ArchivePtr open_zip(const std::string &bytes) {
    ArchivePtr a(archive_read_new());
    if (!a)
        throw Error("out of memory");
    archive_read_support_format_zip_seekable(a.get());
    // libarchive reads from this memory without copying it, so `bytes` must outlive the returned
    // reader.
    if (archive_read_open_memory(a.get(), bytes.data(), bytes.size()) != ARCHIVE_OK)
        throw Error(archive_error(a.get()));
    return a;
}

} // namespace

ZipArchive::ZipArchive(std::string bytes) : bytes_(std::move(bytes)) {
    ArchivePtr a = open_zip(bytes_);
    archive_entry *e = nullptr;
    // Reading one header makes damaged input fail at construction. End of archive and warnings
    // both rank above ARCHIVE_WARN or equal it, so an empty ZIP is accepted.
    const int rc = archive_read_next_header(a.get(), &e);
    if (rc < ARCHIVE_WARN)
        throw Error(archive_error(a.get()));
}

std::optional<std::string> ZipArchive::read(std::string_view name, InflateBudget &budget) const {
    // A reader only moves forward, so each call scans from the first entry; the first entry with
    // an equal name wins.
    ArchivePtr a = open_zip(bytes_);
    archive_entry *e = nullptr;
    for (;;) {
        const int rc = archive_read_next_header(a.get(), &e);
        if (rc == ARCHIVE_EOF)
            return std::nullopt;
        if (rc < ARCHIVE_WARN)
            throw Error(archive_error(a.get()));
        const char *entry = archive_entry_pathname(e);
        if (entry && name == entry)
            break;
        archive_read_data_skip(a.get());
    }
    std::string data;
    char buf[65536];
    for (;;) {
        const la_ssize_t n = archive_read_data(a.get(), buf, sizeof buf);
        if (n < 0)
            throw Error(archive_error(a.get()));
        if (n == 0)
            return data;
        // Charged before the append and by bytes really inflated, so a false size in the header
        // can't get past the budget.
        if (!budget.take(static_cast<std::uint64_t>(n)))
            throw InflatedTooFar(name);
        data.append(buf, static_cast<std::size_t>(n));
    }
}

std::string utf16le_to_utf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    const auto unit = [&](std::size_t i) {
        return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i]) |
                                          static_cast<unsigned char>(bytes[i + 1]) << 8);
    };
    for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
        std::uint32_t cp = unit(i);
        // The i + 3 bound ensures a whole second unit exists. For D83D DE00: 0x10000 + (0x3D <<
        // 10) + 0x200 = 0x1F600.
        if (cp >= 0xD800 && cp <= 0xDBFF && i + 3 < bytes.size() && unit(i + 2) >= 0xDC00 &&
            unit(i + 2) <= 0xDFFF) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (unit(i + 2) - 0xDC00);
            i += 2;
        } else if (cp >= 0xD800 && cp <= 0xDFFF) {
            // An unpaired surrogate consumes only its own unit, so the one after it is still
            // decoded.
            cp = 0xFFFD;
        }
        utf8::append(out, cp);
    }
    if (bytes.size() % 2)
        utf8::append(out, 0xFFFD);
    return out;
}

std::string float_text(double value) {
    if (std::isnan(value))
        return "NaN";
    if (std::isinf(value))
        return value < 0 ? "-inf" : "inf";
    // The bound keeps the cast within int64 range; 3.0 gives "3".
    if (std::fabs(value) < 1e16 && std::trunc(value) == value)
        return std::to_string(static_cast<std::int64_t>(value));
    // Fixed notation of a double needs at most 1 + 309 integer digits or "0." and 1074 fraction
    // digits (the smallest subnormal), with a sign.
    char buf[1100];
    const auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
    return std::string(buf, res.ptr);
}

std::string date_text(double days) {
    // Whole seconds, as a workbook shows them; outside the years 1899 to 9999 it is no date.
    if (!(days >= 0 && days < 2'958'466))
        return float_text(days);
    // Rounding before the split carries into the day: 0.999999 becomes 86400 seconds, hence day 1
    // at midnight, never "24:00:00".
    const auto seconds = static_cast<std::int64_t>(std::llround(days * 86'400));
    const std::int64_t day = seconds / 86'400, in_day = seconds % 86'400;
    const std::string time =
        fmt::format("{:02}:{:02}:{:02}", in_day / 3600, in_day / 60 % 60, in_day % 60);
    if (day == 0 && in_day != 0)
        return time; // a time of day alone
    // Serial 45292.5 gives 2024-01-01T12:00:00, and 0 gives 1899-12-30.
    const date::year_month_day ymd{date::sys_days{date::year{1899} / 12 / 30} + date::days{day}};
    const std::string text =
        fmt::format("{:04}-{:02}-{:02}", static_cast<int>(ymd.year()),
                    static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()));
    return in_day == 0 ? text : text + "T" + time;
}

std::string cell_text(const Cell &cell) {
    struct Visit {
        std::string operator()(std::monostate) const { return {}; }
        std::string operator()(std::int64_t v) const { return std::to_string(v); }
        std::string operator()(double v) const { return float_text(v); }
        std::string operator()(const std::string &v) const { return v; }
        std::string operator()(bool v) const { return v ? "true" : "false"; }
        std::string operator()(DateSerial v) const { return date_text(v.days); }
        std::string operator()(const CellError &v) const {
            return fmt::format("[err: {}]", v.code);
        }
    };
    return std::visit(Visit{}, cell);
}

} // namespace lumora::doc_extract
