// The helpers of the non-word pick: cutting a word list into request batches and reading the
// model's reply against the batch it was asked about.
#include <filesystem>

#include <gtest/gtest.h>

#include "base/error.hpp"
#include "support/test_support.hpp"
#include "words/nonword.hpp"

namespace lumora::vocabulary::nonword {
namespace {

using Words = std::vector<std::string>;

// Every word carries its index, so a batch's content tells where it was cut.
Words numbered(std::size_t n) {
    Words out;
    for (std::size_t i = 0; i < n; ++i)
        out.push_back("w" + std::to_string(i));
    return out;
}

TEST(NonwordChunks, SizesAndOrder) {
    const auto words = numbered(120);
    // 120 words at 50 a batch give 50, 50 and 20; the remainder forms a shorter last batch and is
    // not padded or dropped.
    const auto batches = chunk_lemmas(words, 50);
    ASSERT_EQ(batches.size(), 3u);
    EXPECT_EQ(batches[0].size(), 50u);
    EXPECT_EQ(batches[1].size(), 50u);
    EXPECT_EQ(batches[2], Words(words.begin() + 100, words.end()));
    EXPECT_EQ(batches[1].front(), "w50");

    // A size of 0 is treated as 1, since batches of no words would never get through the list.
    const auto ones = chunk_lemmas({"a", "b", "c"}, 0);
    EXPECT_EQ(ones, (std::vector<Words>{{"a"}, {"b"}, {"c"}}));
    // No words means no batches, not one empty batch.
    EXPECT_TRUE(chunk_lemmas({}, 50).empty());
    // Words go as they came: not trimmed, lowered or de-duplicated.
    EXPECT_EQ(chunk_lemmas({" A", " A"}, 5), (std::vector<Words>{{" A", " A"}}));
}

// The whole prompt is compared, blanks included, so a change of wording has to be made in the
// golden file too.
TEST(NonwordChunks, PromptAsSent) {
    EXPECT_EQ(build_nonword_prompt({"Kung", "fu", "uh"}),
              test::read_file(std::filesystem::path(LUMORA_SOURCE_DIR) /
                              "tests/words/prompt_golden/nonword.txt"));
}

// Entries are trimmed and lowered, then kept only if the batch holds the same word regardless of
// case; "banana" was not asked about and goes. The result is lower-case, follows the reply's order
// and keeps repeats. Reasoning is removed first, or its own bracketed list would be taken into the
// array.
TEST(NonwordReply, Readings) {
    const Words batch{"Kung", "fu", "uh", "Élan"};
    struct Case {
        const char *reply;
        Words want;
    };
    const Case cases[] = {
        {"Sure! Here you go: [\" Kung \", \"FU\", \"banana\"] Hope that helps.", {"kung", "fu"}},
        {"<think>they might be [\"uh\"] or not</think>\n[\"uh\"]", {"uh"}},
        {"[]", {}},
        {"[\"ÉLAN\", \"uh\", \"uh\"]", {"élan", "uh", "uh"}},
        {"[\"banana\"]", {}},
    };
    for (const auto &c : cases)
        EXPECT_EQ(parse_nonword_reply(c.reply, batch), c.want) << c.reply;
}

TEST(NonwordReply, Failures) {
    const Words batch{"a", "b"};
    const std::string parse_prefix = "could not parse model reply as a JSON array: ";
    struct Case {
        const char *reply;
        std::string want_prefix;
    };
    // The array is taken from the first "[" to the last "]". Two arrays therefore become one
    // unreadable span, `["a"] or ["b"]`, while a "]" that comes before the only "[" counts as
    // malformed. Valid JSON that holds numbers also fails, since strings are required.
    const Case cases[] = {
        {"none of them", std::string(kNoArray)},
        {"oops ] and then [", std::string(kMalformedArray)},
        {"just [ open", std::string(kNoArray)},
        {"[\"a\"] or [\"b\"]", parse_prefix},
        {"[1, 2]", parse_prefix},
        {"see [note] then [\"a\"]", parse_prefix},
    };
    for (const auto &c : cases) {
        try {
            parse_nonword_reply(c.reply, batch);
            ADD_FAILURE() << "accepted: " << c.reply;
        } catch (const Error &e) {
            const std::string got = e.what();
            // Only the beginning is compared, because the JSON reader's own message follows the
            // prefix.
            EXPECT_EQ(got.substr(0, c.want_prefix.size()), c.want_prefix) << c.reply;
            if (c.want_prefix == parse_prefix)
                EXPECT_GT(got.size(), parse_prefix.size()) << "the reader's message is missing";
        }
    }
}

} // namespace
} // namespace lumora::vocabulary::nonword
