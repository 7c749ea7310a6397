// The stored shape of IPA transcriptions.
#include "words/ipa.hpp"

#include <gtest/gtest.h>

namespace lumora::vocabulary::ipa {
namespace {

TEST(IpaText, Shaping) {
    const std::pair<const char *, const char *> cases[] = {
        {"  /ˈwɜːrd/  ", "ˈwɜːrd"},
        {"[ˈwɜːd]", "ˈwɜːd"},
        {"//[ ə  ˈbaʊt ]//", "ə ˈbaʊt"},
        {"/a/ /b/", "a/ /b"}, // a slash inside stays
        {"\u00a0ə\tbaʊt\u2003", "ə baʊt"},
        {"/ /", ""},
        {"[]", ""},
    };
    // An empty expected text separates the two functions: collapse still returns "", while
    // normalize turns it into no value. "//[ ə  ˈbaʊt ]//" shows the ends being stripped layer by
    // layer, slashes first and then brackets and spaces.
    for (const auto &[in, out] : cases) {
        EXPECT_EQ(collapse(in), out) << in;
        EXPECT_EQ(normalize(in), *out ? std::optional<std::string>(out) : std::nullopt) << in;
    }
}

TEST(IpaText, LengthCountsCharacters) {
    // "ˈ" is two bytes and one character.
    std::string forty = "ˈ";
    // "ʊ" is two bytes as well, so 1 + 39 characters make exactly 40 in 80 bytes; a limit counted
    // in bytes would refuse this text.
    for (int i = 0; i < 39; ++i)
        forty += "ʊ";
    ASSERT_EQ(forty.size(), 80u);
    // The enclosing slashes come off before the count, so 42 characters of input still pass.
    EXPECT_EQ(validate("/" + forty + "/"), forty);
    EXPECT_EQ(normalize(forty), forty);

    const std::string forty_one = forty + "a";
    // The same excess gives no value here but an exception from validate.
    EXPECT_EQ(normalize(forty_one), std::nullopt);
    try {
        validate(forty_one);
        ADD_FAILURE() << "a 41-character transcription passed";
    } catch (const Rejected &e) {
        EXPECT_EQ(e.kind(), Rejected::Kind::TooLong);
        EXPECT_EQ(e.max_chars(), 40u);
        EXPECT_STREQ(e.what(), "transcription is too long (max 40 characters)");
    }
    for (const char *empty : {"", "  ", "//", "[ ]"}) {
        try {
            validate(empty);
            ADD_FAILURE() << "an empty transcription passed: " << empty;
        } catch (const Rejected &e) {
            EXPECT_EQ(e.kind(), Rejected::Kind::Empty);
            EXPECT_STREQ(e.what(), "empty transcription");
        }
    }
}

TEST(IpaText, WhatAnEditClears) {
    // Blank input means there is nothing to validate. Other text is only trimmed, so its slashes
    // stay.
    EXPECT_EQ(ipa_to_validate(std::nullopt), std::nullopt);
    EXPECT_EQ(ipa_to_validate(std::string("")), std::nullopt);
    EXPECT_EQ(ipa_to_validate(std::string(" \t ")), std::nullopt);
    EXPECT_EQ(ipa_to_validate(std::string("  /rʌn/ ")), "/rʌn/");
}

} // namespace
} // namespace lumora::vocabulary::ipa
