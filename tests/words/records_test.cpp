/*
 * Pins the exact JSON text of a vocabulary entry and the order that sort_by_count gives a list.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/record_text.hpp"
#include "words/records.hpp"

namespace lumora::db::models {
namespace {

// The comparison is on whole strings, so field order and number format count too: 0.1f must print
// as 0.1, and an empty list or a false flag is still written.
TEST(WordRecords, WordListEntryLeavesOutOnlyAbsentPosAndKind) {
    VocabEntry bare_entry{"go", 2, 100, 0.1f, {100, 200}, std::nullopt, false, std::nullopt};
    VocabEntry full_entry{"go on", 1, 5, 1.0f, {}, "VERB", true, "phrasal"};

    const test::FormCase cases[] = {
        {"word list entry leaves out absent pos and kind", to_text(bare_entry),
         R"({"text":"go","count":2,"first_start_time":100,"avg_confidence":0.1,)"
         R"("occurrences":[100,200],"is_phrase":false})"},
        {"word list entry with pos and kind", to_text(full_entry),
         R"({"text":"go on","count":1,"first_start_time":5,"avg_confidence":1.0,"occurrences":[],)"
         R"("pos":"VERB","is_phrase":true,"kind":"phrasal"})"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(c.text, c.expected) << c.name;
}

TEST(WordRecords, WordListSortIsStableByCount) {
    // Entries b and d tie at 3, a and c at 1, so "bdeac" comes out only if ties keep their input
    // order.
    std::vector<VocabEntry> list = {{"a", 1}, {"b", 3}, {"c", 1}, {"d", 3}, {"e", 2}};
    sort_by_count(list);
    std::string order;
    for (auto &e : list)
        order += e.text;
    EXPECT_EQ(order, "bdeac");
}

} // namespace
} // namespace lumora::db::models
