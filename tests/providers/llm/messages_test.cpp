/*
 * Pins the JSON forms of chat messages and tool calls in both directions. Records go out through
 * to_json and are compared as exact text; replies come in through json_reply::read, which has to
 * accept some variations and refuse others with a set message. Reading ignores unknown members but
 * is strict about missing, repeated and wrongly typed ones, and it also takes a record written as
 * an array of its members in order. The tests share no state and can run in any order.
 */
#include <optional>

#include <gtest/gtest.h>

#include "base/json_reply.hpp"
#include "providers/llm/messages.hpp"
#include "providers/records.hpp"

namespace lumora::llm {
namespace {

// Exact text can be compared because the JSON library keeps object members sorted by name. The
// arguments are a string that happens to hold JSON, so their quotes come out escaped.
TEST(AgentMessageJson, AbsentMembersAreLeftOutAndMembersAreSorted) {
    ToolCallEntry call{"call_1", "function", {"search", R"({"q":"x"})"}};
    AgentMessage assistant{"assistant", std::nullopt, std::vector{call}, std::nullopt};
    EXPECT_EQ(to_json(assistant).dump(),
              R"({"role":"assistant","tool_calls":[{"function":{"arguments":"{\"q\":\"x\"}",)"
              R"("name":"search"},"id":"call_1","type":"function"}]})");
    // A tool's answer carries the id of the call it belongs to, and has no tool_calls member at
    // all instead of a null one.
    AgentMessage tool{"tool", "result", std::nullopt, "call_1"};
    EXPECT_EQ(to_json(tool).dump(),
              R"({"content":"result","role":"tool","tool_call_id":"call_1"})");
    EXPECT_EQ(to_json(AgentMessage::user("hi")).dump(), R"({"content":"hi","role":"user"})");
}

// A plain conversion of 0.7f to double gives 0.699999988…, which would show up in the request.
// After widen the same value is written as 0.7.
TEST(AgentMessageJson, ThirtyTwoBitOptionsTravelWidened) {
    nlohmann::json body = {{"temperature", llm_provider::widen(0.7f)},
                           {"max_tokens", 100},
                           {"top_p", llm_provider::widen(0.9f)}};
    EXPECT_EQ(body.dump(), R"({"max_tokens":100,"temperature":0.7,"top_p":0.9})");
}

TEST(ToolCallReading, EveryMemberIsRequiredAndTypedAndExtrasAreIgnored) {
    const auto read = [](std::string_view text) {
        return json_reply::read<std::vector<ToolCallEntry>>(text);
    };
    EXPECT_EQ(read(R"([{"id":"a","type":"function","extra":1,
                        "function":{"name":"n","arguments":"{}","x":null}}])"),
              (std::vector<ToolCallEntry>{{"a", "function", {"n", "{}"}}}));
    // Each row spoils one thing in an otherwise good list, and the last gives a single object
    // where a list is expected. The messages are compared whole, so a change of wording in the
    // reader shows up here.
    const struct {
        const char *text;
        const char *error;
    } bad[] = {
        {R"([{"id":"a","function":{"name":"n","arguments":"{}"}}])", "missing field `type`"},
        {R"([{"type":"function","function":{"name":"n","arguments":"{}"}}])", "missing field `id`"},
        {R"([{"id":"a","type":"function"}])", "missing field `function`"},
        {R"([{"id":"a","type":"function","function":{"name":"n"}}])", "missing field `arguments`"},
        {R"([{"id":7,"type":"function","function":{"name":"n","arguments":"{}"}}])",
         "invalid type: integer `7`, expected a string"},
        {R"([{"id":"a","type":null,"function":{"name":"n","arguments":"{}"}}])",
         "invalid type: null, expected a string"},
        {R"([{"id":"a","id":"b","type":"function","function":{"name":"n","arguments":"{}"}}])",
         "duplicate field `id`"},
        {R"({"id":"a"})", "invalid type: map, expected a sequence"},
    };
    for (const auto &c : bad) {
        try {
            read(c.text);
            // Reached only when the read did not throw. It records a failure and lets the loop go
            // on to the remaining rows.
            ADD_FAILURE() << "read " << c.text;
        } catch (const std::exception &e) {
            EXPECT_EQ(std::string(e.what()), c.error) << c.text;
        }
    }
}

// The extra ts member is ignored, while a missing content is a DecodeError and not an empty
// message.
TEST(ChatMessageReading, BothMembersAreRequired) {
    EXPECT_EQ(json_reply::read<ChatMessage>(R"({"role":"user","content":"hi","ts":1})"),
              (ChatMessage{"user", "hi"}));
    EXPECT_THROW(json_reply::read<ChatMessage>(R"({"role":"user"})"), commands::DecodeError);
}

} // namespace
} // namespace lumora::llm

namespace lumora::llm {
namespace {

// What reads and what is refused of the records that come from outside, in one table.
TEST(RecordReading, ArrayFormsAndStrictMembers) {
    // The array form goes by position and needs the exact length: three elements read, while two
    // or four are refused. Arguments must be a string in either form, so an object in their place
    // is refused, even though it is valid JSON.
    const struct {
        const char *text;
        std::optional<ToolCallEntry> call; // none: the read fails
    } calls[] = {
        {R"({"id":"call_1","type":"function","function":{"name":"list_videos","arguments":"{}"}})",
         ToolCallEntry{"call_1", "function", {"list_videos", "{}"}}},
        {R"({"id":"call_1","type":"function","index":0,
             "function":{"name":"list_videos","arguments":"{}","index":0}})",
         ToolCallEntry{"call_1", "function", {"list_videos", "{}"}}},
        {R"({"id":"c","type":"function","function":{"name":"n","arguments":""}})",
         ToolCallEntry{"c", "function", {"n", ""}}},
        {R"(["c","function",["n","{\"a\":1}"]])",
         ToolCallEntry{"c", "function", {"n", R"({"a":1})"}}},
        {R"({"id":"c","function":{"name":"n","arguments":"{}"}})", std::nullopt},
        {R"({"id":"c","type":"function","function":{"name":"n","arguments":{}}})", std::nullopt},
        {R"(["c","function"])", std::nullopt},
        {R"(["c","function",["n","{}"],"extra"])", std::nullopt},
    };
    for (const auto &c : calls) {
        if (c.call)
            EXPECT_EQ(json_reply::read<ToolCallEntry>(c.text), *c.call) << c.text;
        else
            EXPECT_THROW(json_reply::read<ToolCallEntry>(c.text), std::exception) << c.text;
    }
    // A reply with no calls is a valid list and not an error.
    EXPECT_TRUE(json_reply::read<std::vector<ToolCallEntry>>("[]").empty());

    EXPECT_EQ(json_reply::read<ChatMessage>(R"(["user","hi"])"), (ChatMessage{"user", "hi"}));
    EXPECT_THROW(json_reply::read<ChatMessage>(R"({"role":"user","content":3})"),
                 commands::DecodeError);

    // Written and read back, a call is the same record.
    const ToolCallEntry call{"call_9", "function", {"bash", R"({"command":"ls"})"}};
    // The arguments contain quotes, so this also covers that they are escaped on writing and
    // restored on reading.
    EXPECT_EQ(json_reply::read<ToolCallEntry>(to_json(call).dump()), call);
}

} // namespace
} // namespace lumora::llm
