/*
 * Pins the exact names built for a connector's tools, in input order, and the ids derived from
 * free text.
 */
#include "connectors/mcp/naming.hpp"

#include <gtest/gtest.h>

namespace lumora::mcp::naming {
namespace {

using Names = std::vector<std::string>;

TEST(ExposedNames, SuffixesNamesTakenByEarlierToolsOnly) {
    struct Case {
        Names tools;
        Names exposed;
    };
    // In the second row "get page" becomes get_page, which is taken, and so is get_page_1, so it
    // gets _2. In the third, "äöü" gives three underscores after the separator, one per character
    // and not per byte.
    const Case cases[] = {
        {{"get page", "get_page", "get_page_1"},
         {"mcp__wiki__get_page", "mcp__wiki__get_page_1", "mcp__wiki__get_page_1_1"}},
        {{"get_page_1", "get_page", "get page"},
         {"mcp__wiki__get_page_1", "mcp__wiki__get_page", "mcp__wiki__get_page_2"}},
        {{"a.b", "äöü", ""}, {"mcp__wiki__a_b", "mcp__wiki_____", "mcp__wiki__"}},
    };
    for (const auto &c : cases)
        EXPECT_EQ(assign_exposed_names("wiki", c.tools), c.exposed);
}

TEST(ExposedNames, CutsTo64AndKeepsTheSuffixWithin) {
    const std::string long_tool(80, 'x');
    const auto names = assign_exposed_names("docs", {long_tool, long_tool + "y", long_tool});
    const std::string base = ("mcp__docs__" + long_tool).substr(0, 64);
    ASSERT_EQ(names.size(), 3u);
    EXPECT_EQ(names[0], base);
    // 62 characters plus the two of the suffix make 64 again.
    EXPECT_EQ(names[1], base.substr(0, 62) + "_1");
    EXPECT_EQ(names[2], base.substr(0, 62) + "_2");
}

TEST(ExposedNames, AreUniqueWithinOneConnectorOnly) {
    EXPECT_EQ(assign_exposed_names("docs", {"api__search"}), Names{"mcp__docs__api__search"});
    EXPECT_EQ(assign_exposed_names("docs__api", {"search"}), Names{"mcp__docs__api__search"});
}

TEST(ConnectorIds, FollowTheSkillRuleCutTo24WithoutTrailingJoiners) {
    // In the second row the cut to 24 leaves "bc_-" at the end, and dropping the joiners leaves 22
    // characters.
    const std::pair<std::string, std::string> cases[] = {
        {std::string(30, 'a'), std::string(24, 'a')},
        {std::string(20, 'a') + "bc_-d", std::string(20, 'a') + "bc"},
        {std::string(23, 'a') + " b", std::string(23, 'a')},
        {"  My Wiki!  ", "my-wiki"},
        {"!!!", ""},
    };
    for (const auto &[raw, id] : cases)
        EXPECT_EQ(sanitize_connector_id(raw), id) << raw;
}

} // namespace
} // namespace lumora::mcp::naming
