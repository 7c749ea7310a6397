/*
 * Checks percent-encoding and the two ways back from it, with tables of texts and expected
 * results. The encoder and the forgiving decoder run once in their default style and once with
 * kFormValue, while the exact decoder takes the text in one style. A round trip at the end joins
 * the two directions on bytes that need escaping.
 */
#include "base/percent.hpp"

#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace lumora::percent {
namespace {

TEST(Percent, EncodeKeepsOnlyTheStylesBytes) {
    struct Case {
        std::string_view text;
        std::string unreserved;
        std::string form;
    };
    // The styles part over "~", "*" and the space. Since the form style writes a space as "+", a
    // real plus must become "%2B" there. Escapes go by byte, so "é" gives two.
    const Case cases[] = {
        {"", "", ""},
        {"AZaz09-._", "AZaz09-._", "AZaz09-._"},
        {"~*", "~%2A", "%7E*"},
        {" a+b/é", "%20a%2Bb%2F%C3%A9", "+a%2Bb%2F%C3%A9"},
        {std::string_view("%\0\xFF", 3), "%25%00%FF", "%25%00%FF"}, // upper-case digits
    };
    for (const auto &c : cases) {
        EXPECT_EQ(encode(c.text), c.unreserved) << c.text;
        EXPECT_EQ(encode(c.text, kFormValue), c.form) << c.text;
    }
}

TEST(Percent, DecodeForgivingAndExact) {
    struct Case {
        std::string_view text;
        std::string forgiving;            // decode()
        std::string form;                 // decode() with "+" as a space
        std::optional<std::string> exact; // decode_exact()
    };
    // A "%" without two hex digits after it stays as text and decoding resumes at the next
    // character: in "%%41" the first "%" is kept and "%41" becomes "A". The exact decoder refuses
    // the whole text instead.
    const Case cases[] = {
        {"", "", "", ""},
        {"a%2Fb%2fc", "a/b/c", "a/b/c", "a/b/c"},
        {"a+b%2B", "a+b+", "a b+", "a+b+"},
        {"%C3%A9%00", "\xC3\xA9" + std::string(1, '\0'), "\xC3\xA9" + std::string(1, '\0'),
         "\xC3\xA9" + std::string(1, '\0')},
        {"%E9", "\xE9", "\xE9", "\xE9"}, // bytes, not checked as UTF-8
        {"100%", "100%", "100%", std::nullopt},
        {"%4", "%4", "%4", std::nullopt},
        {"%zz%41", "%zzA", "%zzA", std::nullopt},
        {"%%41", "%A", "%A", std::nullopt},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(decode(c.text), c.forgiving) << c.text;
        EXPECT_EQ(decode(c.text, kFormValue), c.form) << c.text;
        EXPECT_EQ(decode_exact(c.text), c.exact) << c.text;
    }
    // Whatever the bytes, decoding gives back what encoding wrote.
    const std::string odd("\x00 +%/~*\x7F\x80\xFF", 10);
    // Ten is the full byte count, given because a C string would end at the leading NUL.
    EXPECT_EQ(decode_exact(encode(odd)), odd);
    // Both calls need the form style, or the space would come back as "+".
    EXPECT_EQ(decode(encode(odd, kFormValue), kFormValue), odd);
}

} // namespace
} // namespace lumora::percent
