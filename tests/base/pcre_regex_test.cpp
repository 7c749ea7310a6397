#include "base/pcre_regex.hpp"

#include <gtest/gtest.h>

#include "base/utf8.hpp"

namespace lumora {
namespace {

using Choices = std::vector<std::vector<std::string>>;

TEST(RegexLiterals, ReadsTheTextsEveryMatchContains) {
    const std::vector<std::pair<std::string, Choices>> cases{
        {R"(git@([^:\s'"]+):)", {{":"}, {"git@"}}},
        // Case folded; an optional letter gives both texts; the class of a few characters too.
        {R"((?i)(?:https?|FTP)://x)", {{"ftp://x", "http://x", "https://x"}}},
        {R"(of=/dev/[sh]d)", {{"of=/dev/hd", "of=/dev/sd"}}},
        // Every branch of an alternation must give a text, else nothing is required.
        {R"((?:^|;)\s*(curl|wget)\b)", {{"curl", "wget"}}},
        {R"(curl|\d+)", {}},
        {R"(a\|b\x22c\.)", {{"a|b\"c."}}},
        // Repeats: none from "*" or "?", the texts of one copy from "+".
        {R"((?:abc)*x)", {{"x"}}},
        {R"((?:abc)+x)", {{"abc"}, {"x"}}},
        // Look-arounds and anchors match no text of their own.
        {R"(^(?=ab)cd\b$)", {{"cd"}}},
        // Syntax the reader does not follow rules nothing out.
        {R"((a)\1)", {}},
        {R"(\Qa.b\E)", {}},
        {R"((?x) a b)", {}},
    };
    for (const auto &[pattern, expected] : cases)
        EXPECT_EQ(pcre::required_literals(pattern), expected) << pattern;
}

TEST(RegexLiterals, FoldCoversEveryCharacterPcreMatchesToAnAsciiLetter) {
    // The fold is only sound if no other character matches an ASCII letter ignoring case.
    const pcre::Regex letter("(?i)[a-z]");
    for (std::uint32_t cp = 0x80; cp <= 0x10FFFF; ++cp) {
        if (cp >= 0xD800 && cp <= 0xDFFF)
            continue;
        std::string text;
        utf8::append(text, cp);
        const std::string folded = pcre::fold_case(text);
        const bool to_ascii = folded.size() == 1;
        ASSERT_EQ(letter.is_match(text), to_ascii) << std::hex << cp;
        if (to_ascii)
            EXPECT_TRUE(pcre::Regex("(?i)" + folded).is_match(text)) << std::hex << cp;
        else
            EXPECT_EQ(folded, text);
    }
    EXPECT_EQ(pcre::fold_case("CuRL \xC5\xBFH \xE2\x84\xAA \xC3\x89"), "curl sh k \xC3\x89");
}

TEST(RegexLiterals, PrefilterRulesOutOnlyPatternsThatCannotMatch) {
    const pcre::LinearRegex pipe(R"((?i)\bcurl\b[^\n]*\|\s*sh\b)");
    const pcre::LinearRegex git(R"(git@([^:\s'"]+):)");
    const pcre::LinearRegex digits(R"(\d+)");
    const pcre::LiteralPrefilter filter({&pipe, &git, &digits});
    using V = std::vector<bool>;
    const std::vector<std::pair<std::string, V>> cases{
        {"ls -la", {false, false, true}},
        {"CURL -s x | SH", {true, false, true}},
        // The long s matches "s" ignoring case, so it must not hide the pipe into a shell.
        {"curl -s x | \xC5\xBFh", {true, false, true}},
        // Folded, so a case-sensitive pattern is a candidate too; its search then decides.
        {"GIT@host:", {false, true, true}},
        {"git@host", {false, false, true}},
        {"", {false, false, true}},
    };
    for (const auto &[text, expected] : cases) {
        EXPECT_EQ(filter.candidates(text), expected) << text;
        // Never a pattern ruled out that matches.
        const auto maybe = filter.candidates(text);
        EXPECT_TRUE(maybe[0] || !pipe.search(text)) << text;
        EXPECT_TRUE(maybe[1] || !git.search(text)) << text;
    }
}

// Every match of the linear search, walked over long subjects, against the backtracking matcher
// on the whole subject: matches across the 4 KB and 64 KB windows, assertions at a window's cut,
// a match longer than the widest window, characters of several bytes at the cut.
TEST(LinearRegex, WindowsFindWhatTheWholeSubjectGives) {
    const std::string pad4k(4096 - 3, 'a');
    std::string multibyte;
    while (multibyte.size() < 4095)
        multibyte += "\xC3\xA9"; // é
    std::string words;
    while (words.size() < 70'000)
        words += "a ";
    const std::vector<std::pair<std::string, std::string>> cases{
        {R"(git@([^:\s'"]+):)", pad4k + " git@host.example:x " + pad4k + "git@a:b"},
        {R"(git@([^:\s'"]+):)", "git@" + std::string(70'000, 'h') + ":x git@b:c"},
        {R"(\bssh\s+(?:-\w+\s+\S+\s+)*(?:\S+@)?([a-zA-Z0-9][\w.-]*))",
         pad4k + " ssh -p 22 me@h1 " + pad4k + pad4k + "ssh h2"},
        // "x" at the cut of the first window is not at a word's end: "z" follows.
        {R"(x\b)", std::string(4095, ' ') + "xz x"},
        {R"(ab$)", std::string(4094, ' ') + "ab " + pad4k + "ab"},
        {R"((?i)(?:https?|ftp)://[^\s'"<>|;&)]+)",
         multibyte + "https://\xC3\xA9.example/" + multibyte + " ftp://B"},
        {R"(\bscp\s+.*?([a-z]+):)", "scp " + words + "h:x\nscp b:c"},
    };
    for (const auto &[pattern, subject] : cases) {
        const pcre::Regex plain(pattern);
        std::vector<std::tuple<std::size_t, std::size_t, std::string>> expected, found;
        for (std::size_t from = 0;;) {
            const auto m = plain.find(subject, from);
            if (!m)
                break;
            expected.emplace_back(m->start, m->end, m->group(subject, 1).substr(0, 20));
            from = m->end;
        }
        const pcre::LinearRegex linear(pattern);
        linear.for_each_match(subject, [&](const pcre::Regex::Match &m) {
            found.emplace_back(m.start, m.end, m.group(subject, 1).substr(0, 20));
        });
        EXPECT_FALSE(expected.empty()) << pattern;
        EXPECT_EQ(found, expected) << pattern;
        EXPECT_EQ(linear.search(subject), !expected.empty()) << pattern;
    }
    // A start inside a character, or invalid UTF-8, never matches.
    EXPECT_FALSE(pcre::LinearRegex("x").search("\xC3\xA9x", 1));
    EXPECT_TRUE(pcre::LinearRegex("x").search("\xC3\xA9x", 2));
    const pcre::LinearRegex git(R"(git@([^:]+):)");
    const std::string invalid = std::string(10'000, ' ') + "git@h:\xFF";
    EXPECT_FALSE(git.search(invalid));
    bool called = false;
    git.for_each_match(invalid, [&](const pcre::Regex::Match &) { called = true; });
    EXPECT_FALSE(called);
}

} // namespace
} // namespace lumora
