#pragma once
// The SubRip reader and the decoding of subtitle files in any Unicode encoding.
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lumora::srt {

// The refusals of a file this reader does not read: a WebVTT file (its signature first, after a
// byte-order mark), and bytes in no Unicode encoding (Latin-1, Windows-1252 ...).
inline constexpr const char *kWebVttRefused =
    "WebVTT subtitles are not supported: convert the file to SubRip (.srt)";
inline constexpr const char *kNotUnicodeText =
    "the subtitle file is not UTF-8 or UTF-16 text: save it as UTF-8";

struct SrtEntry {
    double start = 0; // seconds
    double end = 0;   // seconds
    std::string text; // the cue's lines joined with "\n", trimmed
};

// What a subtitle file gives: its cues, and how many blocks could not be read (a timing line
// that does not read, times no cue may have, a cue without text, text outside any cue, a block
// with a line that looks like a timing but does not read as one).
struct SrtRead {
    std::vector<SrtEntry> entries;
    std::size_t skipped = 0;
};

// Reads a subtitle file and parses it. UTF-8 (with or without a byte-order mark) is read as is;
// UTF-16 and UTF-32 are recognised by their byte-order mark or, without one, by the pattern of
// zero bytes that ASCII timing lines leave. Only a regular file of at most
// outside_files::kMaxTextBytes is read. Throws lumora::Error with the system's text when the file
// cannot be read, the texts of outside_files::read_regular for one that is not a regular file or
// too large, kWebVttRefused for a WebVTT file and kNotUnicodeText for other undecodable bytes.
SrtRead read_srt(const std::filesystem::path &path);
std::vector<SrtEntry> parse_srt(const std::filesystem::path &path);
// The same for a file's bytes already read.
SrtRead read_bytes(std::string_view bytes);

// Reads the shapes real files have: the cue number may be missing, the arrow may lack its spaces,
// a timing line may carry position coordinates or settings after the end time, the milliseconds
// may follow a full stop, and a cue's text may hold blank lines (text after a blank line that no
// cue follows, at the end of the file, is no part of the last cue: it is counted as skipped).
// Lines of nothing but white space count as blank. A block that still cannot be read is skipped
// and counted; a block holding a line that looks like a timing (a time alone or followed by
// another, or an arrow in its first two lines) is a block of its own, never text of the cue before
// it; a line of text that merely opens with a time ("10:30.5 left on the clock") is text. Throws
// lumora::Error kWebVttRefused when the text begins with the WebVTT signature, reading nothing of
// it.
SrtRead read_content(std::string_view text);
std::vector<SrtEntry> parse_content(std::string_view text);

// "hh:mm:ss,mmm" (or "hh:mm:ss.mmm") in seconds; the pieces are finite numbers, not fixed-width
// fields.
std::optional<double> parse_time(std::string_view text);

enum class Encoding { Utf8, Utf8Bom, Utf16Le, Utf16Be, Utf32Le, Utf32Be };

// The encoding of a subtitle file's bytes: a byte-order mark decides; without one, UTF-16 or
// UTF-32 are taken only when the bytes hold zero bytes in their pattern, otherwise UTF-8.
Encoding detect_encoding(std::string_view bytes);

// The bytes as UTF-8 text; never fails: invalid sequences and unpaired surrogates become U+FFFD,
// a trailing incomplete code unit is dropped.
std::string decode_bytes(std::string_view bytes);

} // namespace lumora::srt
