// Character properties, case mapping and word boundaries, as ICU gives them.
#include "base/unicode.hpp"

#include <string>

#include <gtest/gtest.h>
#include <unicode/uchar.h>

#include "base/utf8.hpp"

namespace lumora::unicode {
namespace {

// The fixed White_Space table and ICU's property must not drift apart.
TEST(Unicode, WhiteSpaceTableAgreesWithIcu) {
    for (UChar32 cp = 0; cp <= 0x10FFFF; ++cp)
        ASSERT_EQ(utf8::is_white_space(static_cast<std::uint32_t>(cp)), u_isUWhiteSpace(cp))
            << std::hex << static_cast<std::uint32_t>(cp);
}

TEST(Unicode, PropertiesAndLowerCase) {
    for (char32_t cp : {U'a', U'\u00E9', U'\u0416', U'\u4E2D', U'\u02B0'})
        EXPECT_TRUE(is_alphabetic(cp) && is_alphanumeric(cp))
            << std::hex << static_cast<std::uint32_t>(cp);
    // Decimal digit, letter number, other number.
    for (char32_t cp : {U'7', U'\u0663', U'\u216B', U'\u00BD'})
        EXPECT_TRUE(is_numeric(cp) && is_alphanumeric(cp))
            << std::hex << static_cast<std::uint32_t>(cp);
    for (char32_t cp : {U'\'', U'-', U' ', U'\u2019', U'\u0301', U'_'})
        EXPECT_FALSE(is_alphanumeric(cp)) << std::hex << static_cast<std::uint32_t>(cp);

    // Final sigma at a word's end, one character becoming two, and no locale's special cases.
    EXPECT_EQ(to_lower("\u039F\u0394\u039F\u03A3 \u03A3\u0391\u03A3"),
              "\u03BF\u03B4\u03BF\u03C2 \u03C3\u03B1\u03C2");
    EXPECT_EQ(to_lower("\u0130"), "i\u0307");
    EXPECT_EQ(to_lower("IJ"), "ij");
    EXPECT_EQ(to_lower(""), "");
    // ASCII text skips the case map: every byte still lowers as Unicode's own mapping says.
    for (int c = 0; c < 0x80; ++c)
        EXPECT_EQ(to_lower(std::string(1, static_cast<char>(c))),
                  std::string(1, static_cast<char>(u_tolower(c))))
            << c;
}

TEST(Unicode, WordSegmentsFollowTheAnnex) {
    const std::string text = "Don\u2019t stop, U.S.A 3.5!";
    const auto pieces = word_segments(text);
    EXPECT_EQ(pieces, (std::vector<std::string_view>{"Don\u2019t", " ", "stop", ",", " ", "U.S.A",
                                                     " ", "3.5", "!"}));
    std::string joined;
    for (auto p : pieces)
        joined += p;
    EXPECT_EQ(joined, text);
    EXPECT_TRUE(word_segments("").empty());
    // Ill-formed bytes still give pieces that cover the text.
    const std::string bad = "ab\xff"
                            "cd";
    joined.clear();
    for (auto p : word_segments(bad))
        joined += p;
    EXPECT_EQ(joined, bad);
}

// Without dictionaries ideographs and hiragana break one by one; the rest keeps the annex's words.
TEST(Unicode, DefaultWordSegmentsUseNoDictionary) {
    EXPECT_EQ(default_word_segments("我们是 ひら カタ Don’t 3.5"),
              (std::vector<std::string_view>{"我", "们", "是", " ", "ひ", "ら", " ", "カタ", " ",
                                             "Don’t", " ", "3.5"}));
    EXPECT_TRUE(default_word_segments("").empty());
}

} // namespace
} // namespace lumora::unicode
