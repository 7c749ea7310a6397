#include "subtitles/srt.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>

#include "base/error.hpp"
#include "base/outside_files.hpp"
#include "base/utf8.hpp"
#include "subtitles/cue_times.hpp"

namespace lumora::srt {
namespace {

// A finite decimal real filling the whole text; a sign "+" is accepted as the reader of timings
// always has, white space is not, nor "inf" and "nan", which the conversion would take.
std::optional<double> parse_number(std::string_view text) {
    if (!text.empty() && text.front() == '+')
        text.remove_prefix(1);
    if (text.empty() || text.front() == '+')
        return std::nullopt;
    double v = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec != std::errc() || end != text.data() + text.size() || !std::isfinite(v))
        return std::nullopt;
    return v;
}

std::string replace_all(std::string_view text, std::string_view from, std::string_view to) {
    std::string out;
    out.reserve(text.size());
    std::size_t pos = 0;
    while (true) {
        std::size_t hit = text.find(from, pos);
        if (hit == std::string_view::npos)
            break;
        out.append(text.substr(pos, hit - pos));
        out.append(to);
        pos = hit + from.size();
    }
    out.append(text.substr(pos));
    return out;
}

std::vector<std::string_view> split(std::string_view text, std::string_view sep) {
    std::vector<std::string_view> parts;
    std::size_t pos = 0;
    while (true) {
        std::size_t hit = text.find(sep, pos);
        if (hit == std::string_view::npos)
            break;
        parts.push_back(text.substr(pos, hit - pos));
        pos = hit + sep.size();
    }
    parts.push_back(text.substr(pos));
    return parts;
}

std::uint32_t unit16(std::string_view b, std::size_t i, bool little) {
    auto lo = static_cast<unsigned char>(b[i + (little ? 0 : 1)]);
    auto hi = static_cast<unsigned char>(b[i + (little ? 1 : 0)]);
    return static_cast<std::uint32_t>(hi) << 8 | lo;
}

std::string decode_utf16(std::string_view b, bool little) {
    std::string out;
    out.reserve(b.size());
    const std::size_t n = b.size() / 2 * 2; // a last odd byte is ignored
    for (std::size_t i = 0; i < n; i += 2) {
        std::uint32_t u = unit16(b, i, little);
        if (u >= 0xD800 && u <= 0xDBFF && i + 2 < n) {
            std::uint32_t next = unit16(b, i + 2, little);
            if (next >= 0xDC00 && next <= 0xDFFF) {
                utf8::append(out, 0x10000 + ((u - 0xD800) << 10) + (next - 0xDC00));
                i += 2;
                continue;
            }
        }
        utf8::append(out, u); // an unpaired surrogate becomes U+FFFD there
    }
    return out;
}

std::string decode_utf32(std::string_view b, bool little) {
    std::string out;
    out.reserve(b.size());
    const std::size_t n = b.size() / 4 * 4;
    for (std::size_t i = 0; i < n; i += 4) {
        std::uint32_t cp = 0;
        for (int k = 0; k < 4; ++k) {
            auto byte = static_cast<unsigned char>(b[i + (little ? 3 - k : k)]);
            cp = cp << 8 | byte;
        }
        utf8::append(out, cp);
    }
    return out;
}

bool starts_with(std::string_view b, std::initializer_list<unsigned char> prefix) {
    if (b.size() < prefix.size())
        return false;
    std::size_t i = 0;
    for (unsigned char c : prefix)
        if (static_cast<unsigned char>(b[i++]) != c)
            return false;
    return true;
}

// Guesses a wide encoding from where zero bytes fall, looking at the first few kilobytes. Text
// in a subtitle file never holds U+0000, so zero bytes are the high bytes of wide code units.
std::optional<Encoding> guess_wide(std::string_view b) {
    const std::size_t n = std::min<std::size_t>(b.size(), 8192) / 4 * 4;
    if (n < 4) {
        if (b.size() >= 2 && b.size() % 2 == 0 && b.find('\0') != std::string_view::npos)
            return b[1] == '\0' ? Encoding::Utf16Le : Encoding::Utf16Be;
        return std::nullopt;
    }
    std::size_t zeros[4] = {0, 0, 0, 0};
    for (std::size_t i = 0; i < n; ++i)
        if (b[i] == '\0')
            ++zeros[i % 4];
    const std::size_t per = n / 4;
    if (zeros[0] + zeros[1] + zeros[2] + zeros[3] == 0)
        return std::nullopt;
    if (b.size() % 4 == 0) {
        if (zeros[2] == per && zeros[3] == per && zeros[0] < per)
            return Encoding::Utf32Le;
        if (zeros[0] == per && zeros[1] == per && zeros[3] < per)
            return Encoding::Utf32Be;
    }
    const std::size_t even = zeros[0] + zeros[2], odd = zeros[1] + zeros[3];
    // Digits, arrows and line ends of every cue are ASCII, so a wide file has many zero high
    // bytes; a stray zero in UTF-8 text does not make a pattern.
    if (odd > even && odd * 10 >= per * 2 * 3)
        return Encoding::Utf16Le;
    if (even > odd && even * 10 >= per * 2 * 3)
        return Encoding::Utf16Be;
    return std::nullopt;
}

// One block's cue: its second line the timing, the lines after it the text. None for a block
// whose timing does not read or breaks the rule for cue times, or whose text is blank.
std::optional<SrtEntry> read_block(const std::vector<std::string_view> &lines) {
    std::string_view timing = lines[1];
    std::size_t arrow = timing.find(" --> ");
    if (arrow == std::string_view::npos)
        return std::nullopt;
    auto start = parse_time(utf8::trim(timing.substr(0, arrow)));
    auto end = parse_time(utf8::trim(timing.substr(arrow + 5)));
    if (!start || !end || cue_times::problem(*start, *end))
        return std::nullopt;
    // The text lines are contiguous in the normalised text: take them as one slice.
    const char *first = lines[2].data();
    const char *last = lines.back().data() + lines.back().size();
    std::string_view body =
        utf8::trim(std::string_view(first, static_cast<std::size_t>(last - first)));
    if (body.empty())
        return std::nullopt;
    return SrtEntry{*start, *end, std::string(body)};
}

} // namespace

Encoding detect_encoding(std::string_view b) {
    if (starts_with(b, {0xEF, 0xBB, 0xBF}))
        return Encoding::Utf8Bom;
    if (starts_with(b, {0xFF, 0xFE, 0x00, 0x00}))
        return Encoding::Utf32Le;
    if (starts_with(b, {0xFF, 0xFE}))
        return Encoding::Utf16Le;
    if (starts_with(b, {0x00, 0x00, 0xFE, 0xFF}))
        return Encoding::Utf32Be;
    if (starts_with(b, {0xFE, 0xFF}))
        return Encoding::Utf16Be;
    if (b.find('\0') != std::string_view::npos) {
        if (auto wide = guess_wide(b))
            return *wide;
    }
    return Encoding::Utf8;
}

std::string decode_bytes(std::string_view b) {
    switch (detect_encoding(b)) {
    case Encoding::Utf8Bom:
        return utf8::lossy(b.substr(3));
    case Encoding::Utf16Le:
        return decode_utf16(b.substr(starts_with(b, {0xFF, 0xFE}) ? 2 : 0), true);
    case Encoding::Utf16Be:
        return decode_utf16(b.substr(starts_with(b, {0xFE, 0xFF}) ? 2 : 0), false);
    case Encoding::Utf32Le:
        return decode_utf32(b.substr(starts_with(b, {0xFF, 0xFE, 0x00, 0x00}) ? 4 : 0), true);
    case Encoding::Utf32Be:
        return decode_utf32(b.substr(starts_with(b, {0x00, 0x00, 0xFE, 0xFF}) ? 4 : 0), false);
    case Encoding::Utf8:
        break;
    }
    return utf8::lossy(b);
}

std::optional<double> parse_time(std::string_view text) {
    std::size_t comma = text.find(',');
    if (comma == std::string_view::npos)
        return std::nullopt;
    auto hms = split(text.substr(0, comma), ":");
    if (hms.size() != 3)
        return std::nullopt;
    auto h = parse_number(hms[0]);
    auto m = parse_number(hms[1]);
    auto s = parse_number(hms[2]);
    auto ms = parse_number(text.substr(comma + 1));
    if (!h || !m || !s || !ms)
        return std::nullopt;
    return *h * 3600.0 + *m * 60.0 + *s + *ms / 1000.0;
}

std::vector<SrtEntry> parse_content(std::string_view text) {
    std::string normalised = replace_all(replace_all(text, "\r\n", "\n"), "\r", "\n");
    std::vector<SrtEntry> entries;
    // A block is a run of lines that are not blank; a line of nothing but white space ends it as
    // an empty line does.
    std::vector<std::string_view> lines;
    auto take_block = [&] {
        if (lines.size() >= 3) {
            if (auto e = read_block(lines))
                entries.push_back(std::move(*e));
        }
        lines.clear();
    };
    for (std::string_view line : split(normalised, "\n")) {
        if (utf8::trim(line).empty())
            take_block();
        else
            lines.push_back(line);
    }
    take_block();
    return entries;
}

std::vector<SrtEntry> parse_srt(const std::filesystem::path &path) {
    return parse_bytes(outside_files::read_regular(path, outside_files::kMaxTextBytes));
}

std::vector<SrtEntry> parse_bytes(std::string_view bytes) {
    switch (detect_encoding(bytes)) {
    case Encoding::Utf8:
    case Encoding::Utf8Bom:
        // Undecodable bytes here mean a file in some other encoding: refuse rather than guess.
        if (!utf8::is_valid(bytes))
            throw Error("stream did not contain valid UTF-8");
        return parse_content(bytes);
    default:
        return parse_content(decode_bytes(bytes));
    }
}

} // namespace lumora::srt
