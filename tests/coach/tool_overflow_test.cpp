/*
 * Exercises the store that keeps long tool results once their visible text is cut. Each test feeds
 * results through cap, which returns the text to show and may park the full one under an id, then
 * fetches it back with read, by offset or by search text. Ids are numbered in parking order within
 * one store, so the literals "r1", "r2" and "r3" depend on the order of the cap calls. Most checks
 * compare whole messages, so a change of wording or punctuation in the store breaks them.
 */
#include <string>

#include <gtest/gtest.h>

#include "coach/tool_overflow.hpp"

namespace lumora::tool_overflow {
namespace {

// The size check must come first: with a longer end, the unsigned subtraction would wrap and
// compare would throw std::out_of_range.
bool ends_with(const std::string &text, const std::string &end) {
    return text.size() >= end.size() &&
           text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// One store serves the whole test, so inserting or removing a cap call that parks shifts every
// later id.
TEST(OverflowStore, CapParksLongResultsAndCutsThemAtTheLimit) {
    OverflowStore store;
    const std::string five_hundred(500, 'a');
    // 500 characters is the longest result that is not parked. It also uses up no id, which is why
    // the next result becomes "r1".
    EXPECT_EQ(store.cap("bash", "c0", five_hundred, 6000), five_hundred);
    EXPECT_TRUE(store.parked().empty());
    EXPECT_EQ(store.read("r1", std::nullopt, std::nullopt).text,
              "No result with id \"r1\" — nothing has been parked in this turn, so there is "
              "nothing to read. Ids only appear in a tool result that says it was cut.");

    const std::string five_hundred_one(501, 'b');
    EXPECT_EQ(store.cap("bash", "c1", five_hundred_one, 6000), five_hundred_one);
    ASSERT_TRUE(store.parked().contains("r1")); // parked though shown whole

    // Multi-byte text: lengths count characters, not bytes.
    std::string text;
    // The Korean syllable takes three bytes in UTF-8, so the text is 19000 bytes but 7000
    // characters. Counting bytes would cut after 2000 syllables instead of 6000.
    for (int i = 0; i < 7000; ++i)
        text += i < 6000 ? "가" : "z";
    std::string head;
    for (int i = 0; i < 6000; ++i)
        head += "가";
    EXPECT_EQ(store.cap("web_fetch", "c2", text, 6000),
              head + "\n[Cut at 6000 of 7000 characters. The remaining 1000 are held as result id "
                     "\"r2\" — call read_tool_result with id \"r2\" to read on, or pass `contains` "
                     "to search it.]");
    // Without an offset, reading resumes where the cut fell, at 6000, and so returns just the 1000
    // z characters.
    const auto read_on = store.read("r2", std::nullopt, std::nullopt);
    EXPECT_TRUE(read_on.ok);
    EXPECT_EQ(read_on.text, "[Result \"r2\", characters 6000–7000 of 7000.]\n" +
                                std::string(1000, 'z') + "\n[End of result \"r2\".]");
    EXPECT_EQ(store.read("r2", 7000, std::nullopt).text,
              "[End of result \"r2\" — all 7000 characters have been read.]");
    // An explicit 0 starts over from the beginning. The window covers 6000 characters, leaving
    // 7000 - 6000 = 1000.
    const auto first = store.read("r2", 0, std::nullopt).text;
    EXPECT_TRUE(ends_with(first, "\n[1000 characters left — call read_tool_result with id \"r2\" "
                                 "and offset 6000.]"));

    // Beyond the kept maximum the end is gone, and every text says so.
    const std::string huge = std::string(199990, 'x') + std::string(50010, 'y');
    // The remaining count is taken from the full length, 250000 - 24000 = 226000, and so includes
    // the 50000 dropped characters.
    const auto capped = store.cap("web_crawl", "c3", huge, 24000);
    EXPECT_TRUE(ends_with(capped,
                          "The remaining 226000 are held as result id \"r3\" — call "
                          "read_tool_result with id \"r3\" to read on, or pass `contains` to "
                          "search it. Only the first 200000 characters were kept, so the "
                          "very end of this result is not retrievable.]"));
    const auto last = store.read("r3", 195000, std::nullopt).text;
    EXPECT_TRUE(last.starts_with("[Result \"r3\", characters 195000–200000 of 250000.]\n"));
    EXPECT_TRUE(ends_with(last, "yyyyy\n[End of what was kept. The result was 250000 characters; "
                                "everything past 200000 was dropped and cannot be retrieved.]"));
    // Covers both the first dropped position and the original end; neither may report that
    // everything was read.
    for (std::uint64_t offset : {200000u, 250000u})
        EXPECT_EQ(store.read("r3", offset, std::nullopt).text,
                  "[Result \"r3\" has no more retrievable text: it was 250000 characters and only "
                  "the first 200000 were kept.]");
}

TEST(OverflowStore, SearchListsMatchingLinesIgnoringCase) {
    OverflowStore store;
    std::string text;
    // Produces 61 matching lines, one over the listing limit of 60, plus nine that don't match.
    // The padding and the carriage return check that listed lines are trimmed.
    for (int i = 1; i <= 70; ++i)
        text += (i <= 61 ? "  Line " + std::to_string(i) + " has NEEDLE  \r\n" : "nothing here\n");
    store.cap("bash", "c1", text, 6000);
    const auto found = store.read("r1", 5, std::string_view("needle")).text;
    EXPECT_TRUE(
        found.starts_with("[Result \"r1\": 61 lines contain \"needle\". Showing the first "
                          "60; 1 further matches are not listed.]\n1: Line 1 has NEEDLE\n"));
    EXPECT_TRUE(ends_with(found, "\n60: Line 60 has NEEDLE"));

    OverflowStore small;
    small.cap("t", "c", std::string(600, '.') + "\nthe Word\nWORD again", 6000);
    EXPECT_EQ(small.read("r1", std::nullopt, std::string_view("WORD")).text,
              "[Result \"r1\": 2 lines contain \"WORD\".]\n2: the Word\n3: WORD again");
    // Same matches as above, but the message repeats the search text in the case it was given.
    EXPECT_EQ(small.read("r1", std::nullopt, std::string_view("word")).text,
              "[Result \"r1\": 2 lines contain \"word\".]\n2: the Word\n3: WORD again");
    EXPECT_EQ(small.read("r1", std::nullopt, std::string_view("absent")).text,
              "[Result \"r1\": no line contains \"absent\". It is 620 characters long — read it "
              "with an offset instead if the wording might differ.]");
    // An empty search text reads a window instead.
    EXPECT_TRUE(small.read("r1", 0, std::string_view(""))
                    .text.starts_with("[Result \"r1\", characters 0–620 of 620.]\n"));
}

TEST(OverflowStore, UnknownIdsListTheParkedOnesAndAnEmptyCallIdGetsNoStub) {
    OverflowStore store;
    const std::string long_text(501, 'a');
    // Parks ten results, the first with an empty call id and the last from a different tool.
    for (int i = 1; i <= 10; ++i)
        store.cap(i == 10 ? "web_fetch" : "bash", i == 1 ? "" : "c" + std::to_string(i), long_text,
                  6000);
    const auto missing = store.read("r11", std::nullopt, std::nullopt);
    EXPECT_FALSE(missing.ok);
    // The ids are listed in text order, which puts "r10" before "r2".
    EXPECT_TRUE(
        missing.text.starts_with("No result with id \"r11\". Parked in this turn: \"r1\" "
                                 "(from bash), \"r10\" (from web_fetch), \"r2\" (from bash)"));
    EXPECT_TRUE(ends_with(missing.text, ". Ids are valid only within the current turn."));

    EXPECT_TRUE(store.read("r1", 0, std::nullopt).ok); // readable by its id
    // A result was parked under the empty call id, yet looking that id up finds nothing.
    EXPECT_EQ(store.stub_for_call(""), std::nullopt);
    EXPECT_EQ(store.stub_for_call("other"), std::nullopt);
    EXPECT_EQ(store.stub_for_call("c10"),
              "[An earlier web_fetch result, 501 characters, was moved out of the conversation to "
              "make room. It is not lost — call read_tool_result with id \"r10\" and offset 0 to "
              "read it from the start, or pass `contains` to search it.]");
}

} // namespace
} // namespace lumora::tool_overflow
