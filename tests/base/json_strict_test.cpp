/*
 * Checks that parse() refuses a key repeated within one object while parse_bounded() accepts it,
 * and that both, like check_depth() on a value already built, refuse nesting beyond kMaxDepth.
 */
#include "base/json_strict.hpp"

#include <string>

#include <gtest/gtest.h>

namespace lumora::json_strict {
namespace {

// `levels` arrays and objects inside one another, alternating, around the number 1.
std::string nested(std::size_t levels) {
    // The closers are gathered in opening order and reversed at the end: two levels give [{"k":
    // and ]}, hence [{"k":1}].
    std::string open, close;
    for (std::size_t i = 0; i < levels; ++i) {
        open += i % 2 ? "{\"k\":" : "[";
        close += i % 2 ? "}" : "]";
    }
    return open + "1" + std::string(close.rbegin(), close.rend());
}

TEST(JsonStrict, RepeatedKeysAreRefusedOnlyByTheStrictParser) {
    const char *text = R"({"a":1,"b":{"a":2,"a":3}})";
    EXPECT_THROW(parse(text), DuplicateKey);
    // The last of the repeated values wins, so "a" is 3.
    EXPECT_EQ(parse_bounded(text)["b"]["a"], 3);
    // The same key in different objects is no repetition.
    EXPECT_EQ(parse(R"({"a":{"a":1},"b":{"a":2}})")["b"]["a"], 2);
}

TEST(JsonStrict, NestingIsCappedByEveryReader) {
    const struct {
        // The limit itself passes and one more level is refused; 70,000 levels would strain the
        // stack of a recursive check.
        std::size_t levels;
        bool refused;
    } cases[] = {{0, false}, {1, false}, {kMaxDepth, false}, {kMaxDepth + 1, true}, {70'000, true}};
    for (const auto &c : cases) {
        const std::string text = nested(c.levels);
        // The plain parser builds any depth without recursion; the checks must not recurse either.
        const auto plain = nlohmann::json::parse(text);
        if (c.refused) {
            EXPECT_THROW(parse(text), TooDeep) << c.levels;
            EXPECT_THROW(parse_bounded(text), TooDeep) << c.levels;
            EXPECT_THROW(check_depth(plain), TooDeep) << c.levels;
        } else {
            EXPECT_NO_THROW(parse(text)) << c.levels;
            EXPECT_NO_THROW(parse_bounded(text)) << c.levels;
            EXPECT_NO_THROW(check_depth(plain)) << c.levels;
        }
    }
    EXPECT_STREQ(TooDeep().what(), "JSON nested deeper than 128 levels");
}

} // namespace
} // namespace lumora::json_strict
