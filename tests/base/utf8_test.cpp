/*
 * Runs the text helpers over small tables and compares each result with the exact bytes expected.
 * The inputs lie at the edges: empty text, text of nothing but blanks, bytes next to a valid
 * range, and UTF-8 that is malformed or cut short. Most loops stream the input after the check, so
 * a failure names its row.
 */
#include "base/utf8.hpp"

#include <gtest/gtest.h>

namespace lumora::utf8 {
namespace {

TEST(Trim, UnicodeAndAsciiBlanks) {
    struct Case {
        std::string_view text;
        std::string_view unicode; // trim
        std::string_view ascii;   // trim_ascii with the C locale's white space
    };
    const Case cases[] = {
        {"", "", ""},
        {" \t\n\v\f\r", "", ""},
        {"  a b \r\n", "a b", "a b"},
        // No-break space and ideographic space are White_Space but not ASCII.
        {"\xC2\xA0word\xE3\x80\x80", "word", "\xC2\xA0word\xE3\x80\x80"},
        {"\f\xC2\xA0 x \xC2\xA0\v", "x", "\xC2\xA0 x \xC2\xA0"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(trim(c.text), c.unicode) << c.text;
        EXPECT_EQ(trim_ascii(c.text), c.ascii) << c.text;
    }
    // A format that names its blanks keeps the others.
    EXPECT_EQ(trim_ascii("\f \tKEY=v\r", " \t\r"), "\f \tKEY=v");
    EXPECT_EQ(trim_ascii(" \t\r", " \t\r"), "");
}

TEST(HexDigit, ValuesAndOtherBytes) {
    EXPECT_EQ(hex_digit_value('0'), 0);
    EXPECT_EQ(hex_digit_value('9'), 9);
    EXPECT_EQ(hex_digit_value('a'), 10);
    EXPECT_EQ(hex_digit_value('F'), 15);
    // These are the neighbours of the valid ranges: '/' and ':' enclose the digits, '@' and '`'
    // come just before 'A' and 'a', and 'g' and 'G' just after 'f' and 'F'. Where char is signed,
    // '\xC3' is negative, so it must not be used as an index unconverted.
    for (char c : {'g', 'G', '/', ':', '@', '`', ' ', '\xC3'})
        EXPECT_EQ(hex_digit_value(c), -1) << int(c);
}

TEST(Lines, BreaksAndCarriageReturns) {
    using V = std::vector<std::string_view>;
    struct Case {
        std::string_view text;
        V lines;
    };
    // A break ends a line and does not open another, so "one\n" gives one line and "\n" gives one
    // empty line. A "\r" that ends the text goes too, even with no "\n" after it.
    const Case cases[] = {
        {"", {}},
        {"one", {"one"}},
        {"one\n", {"one"}},
        {"a\r\nb\r\n", {"a", "b"}},
        {"a\n\nb", {"a", "", "b"}},
        {"\n", {""}},
        {"a\r\r\nb\r", {"a\r", "b"}}, // only the break's own "\r" goes
    };
    for (const auto &c : cases)
        EXPECT_EQ(lines(c.text), c.lines) << c.text;
}

TEST(Lossy, EachBadSequenceBecomesOneReplacement) {
    // A sequence cut short, as in "ok\xE2\x80", gives one replacement for both bytes, while the
    // surrogate gives three because \xA0 cannot follow \xED. The literals are split after \xFF
    // because a following "b" would be read as another hex digit.
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"", ""},
        {"plain ascii", "plain ascii"},
        {"caf\xC3\xA9 \xE2\x80\x94 \xF0\x9F\x98\x80", "caf\xC3\xA9 \xE2\x80\x94 \xF0\x9F\x98\x80"},
        {"a\xFF"
         "b",
         "a\xEF\xBF\xBD"
         "b"},
        {"\xC0\xAFx", "\xEF\xBF\xBD\xEF\xBF\xBDx"},                 // overlong
        {"\xED\xA0\x80y", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBDy"}, // surrogate
        {"ok\xE2\x80", "ok\xEF\xBF\xBD"},                           // cut at the end
        {"\xC3\xA9\x80\xC3\xA9", "\xC3\xA9\xEF\xBF\xBD\xC3\xA9"},
    };
    for (const auto &[in, out] : cases)
        EXPECT_EQ(lossy(in), out) << in;
}

} // namespace
} // namespace lumora::utf8
