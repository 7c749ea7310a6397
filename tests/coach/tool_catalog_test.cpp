// The coach's built-in tool catalogue against its golden JSON, and which rounds offer tools.
#include <fstream>

#include <gtest/gtest.h>

#include "coach/library_tools.hpp"
#include "coach/tool_catalog.hpp"
#include "coach/turn.hpp"

namespace lumora::llm {
namespace {

using nlohmann::json;

json golden() {
    std::ifstream in(std::string(LUMORA_SOURCE_DIR) + "/tests/coach/orchestrate_tools.golden.json");
    return json::parse(in);
}

TEST(ToolCatalog, BuiltInsMatchTheGoldenCatalogue) {
    const json specs = orchestrate_builtin_tool_specs();
    const json want = golden();
    ASSERT_EQ(specs.size(), 16u);
    for (std::size_t i = 0; i < specs.size(); ++i)
        EXPECT_EQ(specs[i], want[i]) << i << ": " << specs[i]["function"]["name"];
    EXPECT_EQ(specs[0]["function"]["name"], "web_search");
    EXPECT_EQ(specs[13], use_skill_spec());
    EXPECT_EQ(specs[15]["function"]["name"], "update_skill");
    // The full set: the built-ins, then the four scheduling tools.
    const json full = orchestrate_tool_specs();
    ASSERT_EQ(full.size(), 20u);
    for (std::size_t i = 0; i < specs.size(); ++i)
        EXPECT_EQ(full[i], specs[i]) << i;
    EXPECT_EQ(full[16]["function"]["name"], "list_schedules");
    EXPECT_EQ(full[19]["function"]["name"], "delete_schedule");

    const json list_videos = specs[8]["function"]["parameters"];
    EXPECT_EQ(list_videos.dump(), R"({"properties":{},"required":[],"type":"object"})");
    EXPECT_EQ(specs[10]["function"]["parameters"]["required"], json::array());

    // "video_id" is the same integer with the same text in the four video tools.
    const json first = specs[9]["function"]["parameters"]["properties"]["video_id"];
    EXPECT_EQ(first["type"], "integer");
    for (const char *name : {"find_in_video", "get_transcript", "play_at", "set_sections"}) {
        const auto it = std::find_if(specs.begin(), specs.end(),
                                     [&](const json &s) { return s["function"]["name"] == name; });
        ASSERT_NE(it, specs.end()) << name;
        EXPECT_EQ((*it)["function"]["parameters"]["properties"]["video_id"], first) << name;
    }
    // Written keys come in ascending order, like every JSON object built in memory.
    EXPECT_EQ(specs[0].dump().rfind(R"({"function":{"description":)", 0), 0u);
}

TEST(ToolCatalog, TheLastRoundOffersNoTools) {
    const std::optional<json> set = orchestrate_tool_specs();
    EXPECT_EQ(tools_for_round(set, 14, 16), set);
    EXPECT_EQ(tools_for_round(set, 15, 16), std::nullopt);
    EXPECT_EQ(tools_for_round(set, 0, 1), std::nullopt);
    EXPECT_EQ(tools_for_round(set, 0, 0), std::nullopt);
    for (std::size_t round : {0u, 14u, 15u})
        EXPECT_EQ(tools_for_round(std::nullopt, round, 16), std::nullopt) << round;
}

} // namespace
} // namespace lumora::llm
