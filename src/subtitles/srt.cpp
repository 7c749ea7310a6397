#include "subtitles/srt.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <utility>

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

// A timing line: "start --> end", the arrow with or without spaces around it, and whatever a
// writer puts after the end time (position coordinates "X1:... Y2:...", WebVTT settings) left
// unread. None for any other line.
std::optional<std::pair<double, double>> timing_of(std::string_view line) {
    const std::size_t arrow = line.find("-->");
    if (arrow == std::string_view::npos)
        return std::nullopt;
    std::string_view after = utf8::trim(line.substr(arrow + 3));
    std::size_t token = 0;
    while (token < after.size() && after[token] != ' ' && after[token] != '\t')
        ++token;
    auto start = parse_time(utf8::trim(line.substr(0, arrow)));
    auto end = parse_time(after.substr(0, token));
    if (!start || !end)
        return std::nullopt;
    return std::pair{*start, *end};
}

// A line that means to be a timing line, read or not.
bool arrow_like(std::string_view line) { return line.find("->") != std::string_view::npos; }

// The length of the time that `line` begins with, as timing lines write one ("00:00:03,000",
// "00:03.000"), or 0.
std::size_t time_prefix(std::string_view line) {
    std::size_t i = 0;
    const auto digits = [&] {
        const std::size_t from = i;
        while (i < line.size() && line[i] >= '0' && line[i] <= '9')
            ++i;
        return i > from;
    };
    if (!digits() || i >= line.size() || line[i++] != ':' || !digits())
        return 0;
    if (i < line.size() && line[i] == ':' && (++i, !digits()))
        return 0;
    return i < line.size() && (line[i] == ',' || line[i] == '.') && (++i, digits()) ? i : 0;
}

// Whether the line is a timing line with its arrow mistyped or missing: a time first, then
// nothing or another time ("00:00:03,000 00:00:05,000", "00:03.000 - 00:05.000"). A line of text
// that opens with a time ("10:30.5 left on the clock") is text.
bool begins_with_time(std::string_view line) {
    line = utf8::trim(line);
    const std::size_t first = time_prefix(line);
    if (first == 0)
        return false;
    const std::string_view rest = utf8::trim(line.substr(first));
    if (rest.empty())
        return true;
    for (std::size_t i = 0; i < rest.size(); ++i)
        if ((i == 0 || !(rest[i - 1] >= '0' && rest[i - 1] <= '9')) &&
            time_prefix(rest.substr(i)) > 0)
            return true;
    return false;
}

bool is_cue_number(std::string_view line) {
    line = utf8::trim(line);
    return !line.empty() &&
           std::all_of(line.begin(), line.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The cues of a text in runs of lines that are not blank. A timing line begins a cue; the line
// just before it is its number (any line that begins a run, a line of digits inside one); the
// lines after it are its text, up to the next cue's number or timing line, blank lines inside it
// included. A run with a timing line that cannot be read is a block of its own, skipped.
class Reader {
  public:
    void run(const std::vector<std::string_view> &lines) {
        std::vector<std::size_t> timings;
        std::vector<std::pair<double, double>> times;
        for (std::size_t i = 0; i < lines.size(); ++i)
            if (auto t = timing_of(lines[i])) {
                timings.push_back(i);
                times.push_back(*t);
            }
        const bool timing_like = !timings.empty() || arrow_like(lines[0]) ||
                                 (lines.size() > 1 && arrow_like(lines[1])) ||
                                 std::any_of(lines.begin(), lines.end(), begins_with_time);
        if (!timing_like && open_) {
            // After a blank line inside the cue's text; it is the cue's once another cue follows.
            pending_.insert(pending_.end(), lines.begin(), lines.end());
            return;
        }
        add_text(pending_, 0, pending_.size());
        pending_.clear();
        if (timings.empty()) {
            if (timing_like) {
                close();
                ++out_.skipped;
            } else {
                ++out_.skipped; // text outside any cue
            }
            return;
        }
        std::size_t from = 0;
        for (std::size_t k = 0; k < timings.size(); ++k) {
            const std::size_t at = timings[k];
            std::size_t text_end = at;
            if (at > from && (at - 1 == 0 || is_cue_number(lines[at - 1])))
                text_end = at - 1;
            // Lines before the run's first timing continue the open cue, unless one of them
            // looks like a timing of its own.
            const bool mistimed =
                k == 0 && std::any_of(lines.begin() + static_cast<std::ptrdiff_t>(from),
                                      lines.begin() + static_cast<std::ptrdiff_t>(text_end),
                                      begins_with_time);
            if (open_ && !mistimed) {
                add_text(lines, from, text_end);
            } else if (text_end > from) {
                close();
                ++out_.skipped;
            }
            close();
            open_ = true;
            start_ = times[k].first;
            end_ = times[k].second;
            from = at + 1;
        }
        add_text(lines, from, lines.size());
    }

    SrtRead finish() {
        // Text after the last cue's blank line is no part of it (a credit line, a note): it is
        // counted as text outside any cue.
        if (!pending_.empty())
            ++out_.skipped;
        pending_.clear();
        close();
        return std::move(out_);
    }

  private:
    void add_text(const std::vector<std::string_view> &lines, std::size_t from, std::size_t to) {
        for (std::size_t i = from; i < to; ++i) {
            if (!text_.empty())
                text_ += '\n';
            text_ += lines[i];
        }
    }
    // A cue without text, or with times no cue may have, is a skipped block.
    void close() {
        if (!open_)
            return;
        std::string_view body = utf8::trim(text_);
        if (body.empty() || cue_times::problem(start_, end_))
            ++out_.skipped;
        else
            out_.entries.push_back(SrtEntry{start_, end_, std::string(body)});
        open_ = false;
        text_.clear();
    }

    SrtRead out_;
    bool open_ = false;
    double start_ = 0, end_ = 0;
    std::string text_;
    std::vector<std::string_view> pending_;
};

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
    // A comma before the milliseconds, or a full stop after the last colon.
    std::size_t sep = text.find(',');
    if (sep == std::string_view::npos) {
        sep = text.rfind('.');
        const std::size_t colon = text.rfind(':');
        if (sep == std::string_view::npos || colon == std::string_view::npos || sep < colon)
            return std::nullopt;
    }
    auto hms = split(text.substr(0, sep), ":");
    if (hms.size() != 3)
        return std::nullopt;
    auto h = parse_number(hms[0]);
    auto m = parse_number(hms[1]);
    auto s = parse_number(hms[2]);
    auto ms = parse_number(text.substr(sep + 1));
    if (!h || !m || !s || !ms)
        return std::nullopt;
    return *h * 3600.0 + *m * 60.0 + *s + *ms / 1000.0;
}

namespace {

// Whether the text begins with the WebVTT signature: "WEBVTT" alone on its line or followed by
// white space, after a byte-order mark.
bool is_webvtt(std::string_view text) {
    if (text.starts_with("\xEF\xBB\xBF"))
        text.remove_prefix(3);
    if (!text.starts_with("WEBVTT"))
        return false;
    return text.size() == 6 || std::string_view(" \t\r\n").find(text[6]) != std::string_view::npos;
}

} // namespace

SrtRead read_content(std::string_view text) {
    if (is_webvtt(text))
        throw Error(kWebVttRefused);
    std::string normalised = replace_all(replace_all(text, "\r\n", "\n"), "\r", "\n");
    Reader reader;
    // Runs of lines that are not blank; a line of nothing but white space ends one as an empty
    // line does.
    std::vector<std::string_view> lines;
    for (std::string_view line : split(normalised, "\n")) {
        if (!utf8::trim(line).empty()) {
            lines.push_back(line);
            continue;
        }
        if (!lines.empty())
            reader.run(lines);
        lines.clear();
    }
    if (!lines.empty())
        reader.run(lines);
    return reader.finish();
}

std::vector<SrtEntry> parse_content(std::string_view text) { return read_content(text).entries; }

SrtRead read_srt(const std::filesystem::path &path) {
    return read_bytes(outside_files::read_regular(path, outside_files::kMaxTextBytes));
}

std::vector<SrtEntry> parse_srt(const std::filesystem::path &path) {
    return read_srt(path).entries;
}

SrtRead read_bytes(std::string_view bytes) {
    const Encoding encoding = detect_encoding(bytes);
    switch (encoding) {
    case Encoding::Utf8:
    case Encoding::Utf8Bom:
        if (is_webvtt(bytes))
            throw Error(kWebVttRefused);
        // Undecodable bytes here mean a file in some other encoding: refuse rather than guess.
        if (!utf8::is_valid(bytes))
            throw Error(kNotUnicodeText);
        // The mark would hide a first timing line.
        return read_content(encoding == Encoding::Utf8Bom ? bytes.substr(3) : bytes);
    default:
        return read_content(decode_bytes(bytes));
    }
}

} // namespace lumora::srt
