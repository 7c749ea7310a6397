// What a coach turn is given before its loop starts: the prepared history, the connector tools
// merged into the catalogue with their limit, and the skipped-fetch check.
#include <gtest/gtest.h>

#include "coach/doc_extract/doc_extract.hpp"
#include "coach/orchestrate.hpp"
#include "support/test_support.hpp"

namespace lumora::llm {
namespace {

using nlohmann::json;
using Entry = std::pair<std::string, mcp::store::ToolSnapshot>;

// The server name is taken by value and moved into the pair last, after exposed_name has been
// built from it. The number n goes into the name, description and schema, so a merged entry can be
// traced back to its snapshot.
Entry tool(std::string server, int n) {
    mcp::store::ToolSnapshot t;
    t.exposed_name = "mcp__" + server + "__t" + std::to_string(n);
    t.tool_name = "t" + std::to_string(n);
    t.description = "tool " + std::to_string(n);
    t.input_schema = {{"type", "object"}, {"n", n}};
    return {std::move(server), std::move(t)};
}

json builtins(int n) {
    json out = json::array();
    for (int i = 0; i < n; ++i)
        out.push_back({{"type", "function"}, {"function", {{"name", "b" + std::to_string(i)}}}});
    return out;
}

TEST(MergeMcpTools, LimitAndNote) {
    std::vector<Entry> mcp;
    for (int i = 0; i < 48; ++i)
        mcp.push_back(tool("a", i));
    // The limit counts connector tools alone: 20 built-ins plus 48 connector tools give 68, and
    // reaching the limit exactly leaves no note.
    auto merged = merge_mcp_tools(builtins(20), mcp);
    EXPECT_EQ(merged.tools.size(), 68u);
    EXPECT_FALSE(merged.note);
    // Built-ins keep their places in front, so index 20 is the first connector tool. Its
    // input_schema appears under "parameters".
    EXPECT_EQ(merged.tools[20], (json{{"type", "function"},
                                      {"function",
                                       {{"name", "mcp__a__t0"},
                                        {"description", "tool 0"},
                                        {"parameters", {{"type", "object"}, {"n", 0}}}}}}));

    // The 49th connector tool is dropped, so the size stays 68, and the note names its server
    // rather than the tool.
    mcp.push_back(tool("b", 48));
    merged = merge_mcp_tools(builtins(20), mcp);
    EXPECT_EQ(merged.tools.size(), 68u);
    EXPECT_EQ(merged.note, "Note: the connector tool limit (48) was reached, so some tools from "
                           "these connectors are not available this turn: b. Tell the user if you "
                           "need one of them.");

    // Three tools now lie past the limit, from a, b and a again. The note lists a once, although
    // two of its tools were dropped and 48 were kept.
    mcp.back() = tool("a", 48);
    mcp.push_back(tool("b", 49));
    mcp.push_back(tool("a", 50));
    merged = merge_mcp_tools(builtins(20), mcp);
    EXPECT_NE(merged.note->find("turn: a, b. Tell"), std::string::npos);
}

TEST(MergeMcpTools, NonArraySets) {
    // nlohmann reads this nested list as an object with one key. With no connector tools to add,
    // the merge must hand it back unchanged.
    const json odd = {{"not", "an array"}};
    EXPECT_EQ(merge_mcp_tools(odd, {}).tools, odd);
    EXPECT_FALSE(merge_mcp_tools(odd, {}).note);
    // Once there is something to add, the object gives way to a new array holding just the two
    // connector tools.
    const auto merged = merge_mcp_tools(odd, {tool("a", 0), tool("a", 1)});
    ASSERT_TRUE(merged.tools.is_array());
    EXPECT_EQ(merged.tools.size(), 2u);
    EXPECT_EQ(merged.tools[1]["function"]["name"], "mcp__a__t1");
}

TEST(PrepareOrchestrateHistory, AdditionOnALeadingSystemMessageAndOnlyTheNewestUserExpanded) {
    test::TempDir dir;
    const auto notes = dir.path() / "notes.txt";
    test::write_file(notes, "Line one\n");
    const std::string attached = "File attached: " + notes.string();
    const auto expanded = doc_extract::expand_file_attachment(attached);
    // If expansion left the text unchanged, the checks on out[1] and out[3] below could not tell
    // an expanded message from an untouched one.
    ASSERT_NE(expanded, attached);

    const auto out = prepare_orchestrate_history(
        {{"system", "Sys."}, {"user", attached}, {"assistant", "ok"}, {"user", attached}},
        "\n\nMORE");
    ASSERT_EQ(out.size(), 4u);
    EXPECT_EQ(out[0], AgentMessage::system("Sys.\n\nMORE"));
    EXPECT_EQ(out[1], AgentMessage::user(attached));
    EXPECT_EQ(out[2], (AgentMessage{"assistant", "ok", std::nullopt, std::nullopt}));
    EXPECT_EQ(out[3], AgentMessage::user(expanded));

    // Without a system message in first place the addition is not used: none is inserted before
    // "hi", and the later system message keeps its text.
    const auto plain =
        prepare_orchestrate_history({{"user", "hi"}, {"system", "later"}}, "\n\nMORE");
    EXPECT_EQ(plain[0], AgentMessage::user("hi"));
    EXPECT_EQ(plain[1], AgentMessage::system("later"));
}

TEST(SkippedAUrlFetch, Cases) {
    const ToolLog fetched{"web_fetch", "", "", true};
    const ToolLog failed{"web_fetch", "", "", false};
    const ToolLog crawled{"web_crawl", "", "", true};
    struct Case {
        const char *request;
        std::vector<ToolLog> log;
        bool skipped;
    };
    // A successful fetch or crawl clears the flag, while a failed one does not. The scheme is
    // matched in lower case, so the upper-case address counts as no address.
    const std::vector<Case> cases = {
        {"see https://a.example", {}, true},         {"see http://a.example", {failed}, true},
        {"see https://a.example", {fetched}, false}, {"see https://a.example", {crawled}, false},
        {"see HTTP://A.EXAMPLE", {}, false},         {"no address", {}, false},
    };
    for (const auto &c : cases)
        EXPECT_EQ(skipped_a_url_fetch(c.request, c.log), c.skipped) << c.request;
}

} // namespace
} // namespace lumora::llm
