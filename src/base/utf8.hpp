#pragma once
// UTF-8 helpers for text that comes from files and programs rather than from our own code.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace lumora::utf8 {

bool is_valid(std::string_view bytes);

// The bytes decoded as UTF-8 with each maximal invalid sequence replaced by U+FFFD.
std::string lossy(std::string_view bytes);

// Appends the UTF-8 form of a code point (surrogates and values above U+10FFFF become U+FFFD).
void append(std::string &out, std::uint32_t cp);

// The code points of the text; an invalid sequence counts as one U+FFFD.
std::u32string code_points(std::string_view text);
// The number of code points, counted as code_points() does.
std::size_t length(std::string_view text);
// The first `n` characters of `text`, counted as length() counts them; never a split character.
std::string_view first_chars(std::string_view text, std::size_t n);

// Unicode White_Space, as the readers of subtitle files trim it.
bool is_white_space(std::uint32_t cp);
// `text` (valid UTF-8) without leading and trailing White_Space.
std::string_view trim(std::string_view text);
// The pieces of `text` (any bytes) between runs of White_Space, in order, none empty; ill-formed
// bytes are never white space.
std::vector<std::string_view> split_white_space(std::string_view text);

// The C locale's white space: space, tab, line feed, vertical tab, form feed, carriage return.
inline constexpr std::string_view kAsciiSpace = " \t\n\v\f\r";
// `text` (any bytes) without leading and trailing `blanks`: for program output and our own
// formats, where nothing beyond ASCII counts as blank.
// The text with A-Z lowered and every other byte kept.
std::string ascii_lower(std::string_view text);
// Whether every byte is below 0x80.
bool is_ascii(std::string_view text);
// "[a-zA-Z0-9]", whatever the process's locale.
constexpr bool ascii_alnum(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

std::string_view trim_ascii(std::string_view text, std::string_view blanks = kAsciiSpace);

// The value of an ASCII hexadecimal digit, or -1 for any other byte.
int hex_digit_value(char c);

// The lines of `text` (any bytes), as program output and subtitle files break them: split at
// "\n", each without one trailing "\r" (so "\r\n" breaks too); a final break ends the last line
// rather than starting an empty one.
std::vector<std::string_view> lines(std::string_view text);

} // namespace lumora::utf8
