// The two wire dialects: request bodies, headers and the reading of whole and streamed replies.
#include <set>

#include <gtest/gtest.h>

#include "providers/anthropic.hpp"
#include "providers/openai_compat.hpp"
#include "providers/tool_schema.hpp"
#include "support/test_support.hpp"

namespace lumora::llm_provider {
namespace {

using nlohmann::json;

// The address is never contacted: the tests here build requests and read replies as text, without
// a server. Passing no key gives a configuration without one.
ProviderConfig cloud(Provider p, std::string model, std::optional<std::string> key = "sk-1") {
    return {"https://api.example.test/v1", std::move(model), std::move(key), p};
}

CompletionOpts opts(std::uint32_t max_tokens = 800, float temperature = 0.7f) {
    CompletionOpts o;
    o.max_tokens = max_tokens;
    o.temperature = temperature;
    return o;
}

const std::vector<llm::AgentMessage> kHello = {llm::AgentMessage::user("hello")};

TEST(OpenAiDialect, BodyMembersFollowTheModel) {
    // Sets each sampling option, so that a member missing from the body was left out because of
    // the model or the provider and not because it was never given.
    CompletionOpts full = opts();
    full.top_p = 0.9f;
    full.presence_penalty = 0.5f;
    full.repeat_penalty = 1.1f;
    // Only lower-case names at the start count as reasoning models, so "GPT-5" and "openai/gpt-5"
    // do not, and neither does "o" without a digit. " gpt-5" is still recognised despite its space
    // but gets "low" instead of the "minimal" of "gpt-5", and the body keeps the name with the
    // space.
    const struct {
        std::string model;
        std::optional<std::string> effort; // none: not a reasoning model
    } cases[] = {
        {"gpt-5.6-sol", "none"}, {"gpt-5", "minimal"},     {"gpt-5-mini", "minimal"},
        {"o1", "low"},           {"o3-mini", "low"},       {" gpt-5", "low"},
        {"GPT-5", std::nullopt}, {"O3", std::nullopt},     {"openai/gpt-5", std::nullopt},
        {"o", std::nullopt},     {"gpt-4o", std::nullopt},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.model);
        const json body =
            openai_compat::build_body(cloud(Provider::OpenAi, c.model), kHello, full, false);
        EXPECT_EQ(body["model"], c.model);
        EXPECT_FALSE(body.contains("repeat_penalty")) << "never to a cloud provider";
        EXPECT_FALSE(body.contains("stream"));
        // For a reasoning model the token limit moves to another member and the sampling options
        // are dropped, even though the caller set them.
        if (c.effort) {
            EXPECT_EQ(body["max_completion_tokens"], 800);
            EXPECT_EQ(body["reasoning_effort"], *c.effort);
            for (auto m : {"max_tokens", "temperature", "top_p", "presence_penalty"})
                EXPECT_FALSE(body.contains(m)) << m;
        } else {
            EXPECT_EQ(body["max_tokens"], 800);
            EXPECT_FALSE(body.contains("max_completion_tokens"));
            EXPECT_FALSE(body.contains("reasoning_effort"));
            EXPECT_TRUE(body.contains("top_p") && body.contains("presence_penalty"));
        }
    }
}

TEST(OpenAiDialect, BodyOptionsAndTheirWireForm) {
    ProviderConfig local{"http://127.0.0.1:8081/v1", "/models/qwen.gguf", std::nullopt,
                         Provider::Local};
    CompletionOpts o = opts(256, 0.7f);
    o.repeat_penalty = 1.1f;
    o.json_mode = true;
    o.tools = json::array({{{"type", "function"}, {"function", {{"name", "search"}}}}});
    // Widened to a double, 0.7f would be written as 0.699999988079071, so the builder has to
    // convert it by its shortest text to send 0.7. The local provider also gets repeat_penalty,
    // and its model path is replaced by "local".
    const json body = openai_compat::build_body(local, kHello, o, true);
    // Sorted members, 32-bit options written as their shortest text.
    EXPECT_EQ(body.dump(),
              R"({"max_tokens":256,"messages":[{"content":"hello","role":"user"}],"model":"local",)"
              R"("repeat_penalty":1.1,"response_format":{"type":"json_object"},)"
              R"("stream":true,"temperature":0.7,"tool_choice":"auto",)"
              R"("tools":[{"function":{"name":"search"},"type":"function"}]})");

    // A tool choice set by the caller replaces the default "auto". It is still set when the tools
    // are removed below, and must then be left out along with them.
    o.tool_choice = "required";
    EXPECT_EQ(openai_compat::build_body(local, kHello, o, false)["tool_choice"], "required");
    o.tools.reset();
    const json no_tools = openai_compat::build_body(local, kHello, o, false);
    EXPECT_FALSE(no_tools.contains("tool_choice") || no_tools.contains("tools"));

    // JSON has no form for NaN, and the library writes null in its place.
    o.temperature = std::numeric_limits<float>::quiet_NaN();
    EXPECT_EQ(openai_compat::build_body(local, kHello, o, false)["temperature"].dump(), "null");

    EXPECT_EQ(openai_compat::auth_header(local), std::nullopt);
    // The key is used exactly as stored, so its leading space follows the one after "Bearer" and
    // two spaces appear.
    auto spaced = cloud(Provider::OpenAi, "gpt-4o", " sk-1 ");
    EXPECT_EQ(openai_compat::auth_header(spaced),
              (std::pair<std::string, std::string>("Authorization", "Bearer  sk-1 ")));
}

TEST(OpenAiDialect, RepliesReadWholeOrNotAtAll) {
    // Members that are not needed, such as "extra" and "usage", are ignored. A null content stays
    // absent, and empty arguments are accepted.
    auto first = openai_compat::read_reply(
        R"({"id":"x","choices":[{"index":0,"message":{"role":"assistant","content":null,
        "tool_calls":[{"id":"a","type":"function","function":{"name":"f","arguments":"{}"},"extra":1},
        {"id":"b","type":"function","function":{"name":"g","arguments":""}}]},
        "finish_reason":"tool_calls"}],"usage":{"total_tokens":3}})");
    ASSERT_EQ(first.choices.size(), 1u);
    EXPECT_EQ(first.choices[0].message.content, std::nullopt);
    ASSERT_EQ(first.choices[0].message.tool_calls->size(), 2u);
    EXPECT_EQ((*first.choices[0].message.tool_calls)[1].id, "b");

    // A reply nested deeper than any record, in a member nobody reads.
    const std::string deep = R"({"choices":[{"message":{"content":"a"}}],"pad":)" +
                             std::string(200, '[') + std::string(200, ']') + "}";
    // One fault spoils the whole reply. In the fourth text the first choice is fine, but the
    // second has no message. The others fail on content given as a list of parts, a tool call
    // without "type", a repeated member, and text after the closing brace. The array holds bare
    // pointers, so deep has to remain a named string.
    const char *unreadable[] = {
        deep.c_str(),
        "not json",
        R"({"error":{"message":"overloaded"}})",
        R"({"choices":[{"message":{"content":"a"}},{"finish_reason":"stop"}]})",
        R"({"choices":[{"message":{"content":[{"type":"text","text":"a"}]}}]})",
        R"({"choices":[{"message":{"tool_calls":[{"id":"a","function":{"name":"f","arguments":""}}]}}]})",
        R"({"choices":[{"message":{"content":"a","content":"b"}}]})",
        R"({"choices":[]} trailing)",
    };
    for (const char *text : unreadable)
        EXPECT_ANY_THROW(openai_compat::read_reply(text)) << text;
}

TEST(AnthropicDialect, TranslatesTheConversation) {
    CompletionOpts o = opts(1024);
    // These options have no place in the Anthropic body. They are set so that the loop over absent
    // members further down proves something.
    o.top_p = 0.9f;
    o.presence_penalty = 0.3f;
    o.repeat_penalty = 1.1f;
    // System messages are taken out wherever they stand and joined with a blank line, and the
    // empty one adds nothing: "Be brief." and "Answer in French." end up in one member.
    const std::vector<llm::AgentMessage> messages = {
        llm::AgentMessage::system("Be brief."),
        llm::AgentMessage::user("find cats"),
        {"assistant",
         "Looking.",
         std::vector<llm::ToolCallEntry>{{"call_1", "function", {"search", R"({"q":"cats"})"}}},
         {}},
        {"tool", "3 hits", {}, "call_1"},
        {"assistant",
         std::nullopt,
         std::vector<llm::ToolCallEntry>{{"call_2", "function", {"search", "{bad"}}},
         {}},
        // A failed call says so with the dialect's flag.
        {"tool", "Error: no query", {}, "call_2", true},
        {"assistant", "", {}, {}},
        llm::AgentMessage::system(""),
        llm::AgentMessage::system("Answer in French."),
        {"User", std::nullopt, {}, {}},
    };
    const json body =
        anthropic::build_request(cloud(Provider::Anthropic, "claude-x"), messages, o, false);
    EXPECT_EQ(body["system"], "Be brief.\n\nAnswer in French.");
    EXPECT_EQ(body["max_tokens"], 1024);
    // Tool results become user messages that refer to the call by its id. Arguments that are not
    // valid JSON, "{bad", turn into an empty object, because input has to be an object here. An
    // assistant message without content gets no text block beside its tool call, whereas one with
    // empty content keeps an empty block.
    EXPECT_EQ(body["messages"], json::parse(R"([
        {"role":"user","content":"find cats"},
        {"role":"assistant","content":[{"type":"text","text":"Looking."},
            {"type":"tool_use","id":"call_1","name":"search","input":{"q":"cats"}}]},
        {"role":"user","content":[{"type":"tool_result","tool_use_id":"call_1","content":"3 hits"}]},
        {"role":"assistant","content":[{"type":"tool_use","id":"call_2","name":"search","input":{}}]},
        {"role":"user","content":[{"type":"tool_result","tool_use_id":"call_2",
            "content":"Error: no query","is_error":true}]},
        {"role":"assistant","content":[{"type":"text","text":""}]},
        {"role":"user","content":""}])"));
    for (auto m : {"temperature", "top_p", "presence_penalty", "repeat_penalty", "stream", "tools",
                   "tool_choice", "response_format"})
        EXPECT_FALSE(body.contains(m)) << m;

    // The dialect has no response_format, so JSON mode is expressed as an instruction in the
    // system text. It stands alone when the conversation has no system message, and comes after
    // the joined system messages otherwise.
    o.json_mode = true;
    // Four entries give two tools: the one without a name and the one of another type are dropped.
    // A missing description becomes an empty string, and missing parameters become an object
    // schema without properties.
    o.tools = json::array(
        {{{"type", "function"}, {"function", {{"name", "search"}}}},
         {{"type", "function"},
          {"function",
           {{"name", "play"}, {"description", "Play."}, {"parameters", {{"type", "object"}}}}}},
         {{"type", "function"}, {"function", {{"description", "no name"}}}},
         {{"type", "other"}}});
    const json with_tools =
        anthropic::build_request(cloud(Provider::Anthropic, "claude-x"), kHello, o, true);
    EXPECT_EQ(with_tools["system"], "Respond with ONLY valid JSON. No markdown fences, no prose.");
    EXPECT_EQ(with_tools["stream"], true);
    EXPECT_EQ(with_tools["tool_choice"], json({{"type", "auto"}}));
    EXPECT_EQ(with_tools["tools"], json::parse(R"([
        {"name":"search","description":"","input_schema":{"type":"object","properties":{}}},
        {"name":"play","description":"Play.","input_schema":{"type":"object"}}])"));
    EXPECT_EQ(anthropic::translate_tools(json::object()), json::array());

    const std::vector<llm::AgentMessage> two = {llm::AgentMessage::system("A"),
                                                llm::AgentMessage::system("B")};
    EXPECT_EQ(anthropic::build_request(cloud(Provider::Anthropic, "c"), two, o, false)["system"],
              "A\n\nB\n\nRespond with ONLY valid JSON. No markdown fences, no prose.");
}

// The vendor's published rules for a Messages request that holds tool blocks: every tool_use
// names a defined tool, every tool_result answers a tool_use of the message before it, and each
// input_schema is an object schema of draft 2020-12 (no other draft's "$schema" anywhere).
std::vector<std::string> messages_rule_breaks(const json &body) {
    // Breaks are collected and not asserted one by one, so that a failing test prints them
    // together. An empty list means the request keeps the rules.
    std::vector<std::string> out;
    std::set<std::string> defined;
    for (const auto &t : body.value("tools", json::array())) {
        defined.insert(t.value("name", ""));
        const json &schema = t["input_schema"];
        if (schema.value("type", "") != "object")
            out.push_back("input_schema of " + t.value("name", "") + " is not an object schema");
        // Searching the written text finds a declaration at whatever depth it is nested.
        const std::string text = schema.dump();
        if (text.find("\"$schema\"") != std::string::npos &&
            text.find("draft/2020-12") == std::string::npos)
            out.push_back("input_schema of " + t.value("name", "") + " declares another draft");
    }
    // Holds the ids of the tool calls in the message just before. It is replaced after each
    // message, also by an empty set, so a result that comes one message late counts as a break.
    // With call_1 in message 2, its result is accepted in message 3 but not in message 4.
    std::set<std::string> open_uses;
    for (const auto &m : body["messages"]) {
        std::set<std::string> uses;
        // Content can also be a plain string, which holds no tool blocks.
        if (m["content"].is_array())
            for (const auto &b : m["content"]) {
                if (b["type"] == "tool_use") {
                    uses.insert(b["id"].get<std::string>());
                    if (!defined.count(b["name"].get<std::string>()))
                        out.push_back("tool_use of undefined tool " + b["name"].get<std::string>());
                }
                if (b["type"] == "tool_result" &&
                    !open_uses.count(b["tool_use_id"].get<std::string>()))
                    out.push_back("tool_result without its tool_use");
            }
        open_uses = std::move(uses);
    }
    return out;
}

TEST(AnthropicDialect, ALastRoundWithToolHistoryStillDefinesTheTools) {
    // The schema declares an older draft at its top. That declaration has to go, while
    // additionalProperties has to stay.
    const json tools = json::parse(R"([{"type":"function","function":{"name":"search",
        "description":"Search.","parameters":{"$schema":"http://json-schema.org/draft-07/schema#",
        "type":"object","properties":{"q":{"type":"string"}},"additionalProperties":false}}}])");
    const std::vector<llm::AgentMessage> history = {
        llm::AgentMessage::user("find cats"),
        {"assistant",
         std::nullopt,
         std::vector<llm::ToolCallEntry>{{"call_1", "function", {"search", R"({"q":"cats"})"}}},
         {}},
        {"tool", "3 hits", {}, "call_1"},
    };
    CompletionOpts o = opts();
    o.history_tools = tools; // the last round: no tools offered
    const json last = anthropic::build_request(cloud(Provider::Anthropic, "c"), history, o, false);
    // The history holds a tool_use of "search", so the request must define that tool even though
    // the round offers none. The choice "none" then keeps the model from calling it.
    EXPECT_EQ(messages_rule_breaks(last), std::vector<std::string>{}) << last.dump(2);
    EXPECT_EQ(last["tool_choice"], json({{"type", "none"}}));
    EXPECT_EQ(last["tools"][0]["input_schema"],
              json::parse(R"({"type":"object","properties":{"q":{"type":"string"}},
                              "additionalProperties":false})"));
    // Without tool blocks in the history a round that offers none sends none.
    EXPECT_FALSE(anthropic::build_request(cloud(Provider::Anthropic, "c"), kHello, o, false)
                     .contains("tools"));
    // A round that offers them sends them stripped the same way.
    o.tools = tools;
    // history_tools is still set at this point, so the choice "auto" shows that offered tools take
    // precedence over it.
    const json offered =
        anthropic::build_request(cloud(Provider::Anthropic, "c"), history, o, false);
    EXPECT_EQ(messages_rule_breaks(offered), std::vector<std::string>{});
    EXPECT_EQ(offered["tool_choice"], json({{"type", "auto"}}));
}

TEST(ToolSchemas, KeywordsAVendorRefusesAreDropped) {
    // The shape connector servers list: another draft's declaration, closed objects, constants,
    // nested schemas, and properties whose names happen to be keywords.
    const json schema = json::parse(R"({
        "$schema":"http://json-schema.org/draft-07/schema#","type":"object",
        "additionalProperties":false,
        "properties":{
            "const":{"type":"string","const":"x"},
            "mode":{"anyOf":[{"const":"a"},{"type":"integer","exclusiveMinimum":0}]},
            "tags":{"type":"array","items":{"type":"object","additionalProperties":false,
                    "propertyNames":{"pattern":"^[a-z]+$"}}}},
        "required":["const"]})");
    // What is left for Gemini. Keywords are dropped at each level, so {"const":"a"} shrinks to {}.
    // Names under "properties" are not keywords: the property called "const" stays and loses only
    // the constant inside it, which keeps "required" valid.
    const json gemini = json::parse(R"({"type":"object",
        "properties":{
            "const":{"type":"string"},
            "mode":{"anyOf":[{},{"type":"integer"}]},
            "tags":{"type":"array","items":{"type":"object"}}},
        "required":["const"]})");
    // For Anthropic only the draft declaration is removed; constants, closed objects and the other
    // keywords remain.
    json messages = schema;
    messages.erase("$schema");
    EXPECT_EQ(tool_schema::for_provider(schema, Provider::Gemini), gemini);
    EXPECT_EQ(tool_schema::for_provider(schema, Provider::Anthropic), messages);
    // These providers receive the schema unchanged.
    for (Provider p : {Provider::OpenAi, Provider::OpenRouter, Provider::Grok, Provider::Local})
        EXPECT_EQ(tool_schema::for_provider(schema, p), schema) << p.id();

    // The chat-completions body carries the vendor's form.
    CompletionOpts o = opts();
    o.tools = json::array(
        {{{"type", "function"}, {"function", {{"name", "pick"}, {"parameters", schema}}}}});
    // The provider decides the form, so two requests that share the chat-completions dialect can
    // carry different schemas for the same tool.
    EXPECT_EQ(openai_compat::build_body(cloud(Provider::Gemini, "gemini-x"), kHello, o,
                                        false)["tools"][0]["function"]["parameters"],
              gemini);
    EXPECT_EQ(openai_compat::build_body(cloud(Provider::OpenAi, "gpt-4o"), kHello, o,
                                        false)["tools"][0]["function"]["parameters"],
              schema);
}

TEST(AnthropicDialect, ReadsRepliesAndKeys) {
    // Blocks of another type, and a block without a type, are skipped, so the text is "Hel" and
    // "lo" joined.
    auto text = anthropic::parse_response(
        R"({"id":"m","content":[{"type":"text","text":"Hel"},{"type":"thinking"},{"text":"x"},
        {"type":"text","text":"lo"}],"stop_reason":"end_turn","usage":{}})");
    EXPECT_EQ(text.content, "Hello");
    EXPECT_TRUE(text.tool_calls.empty());
    EXPECT_EQ(text.finish_reason, "end_turn");

    // The input object is written back as text with sorted members, so {"b":1,"a":2} becomes
    // {"a":2,"b":1}. The second block lacks an id and an input and has a number as its name; it is
    // kept with empty strings and "{}" rather than failing the reply.
    auto tool = anthropic::parse_response(
        R"({"content":[{"type":"tool_use","id":"tu_1","name":"search","input":{"b":1,"a":2}},
        {"type":"tool_use","name":7}],"stop_reason":"tool_use"})");
    EXPECT_EQ(tool.content, std::nullopt);
    ASSERT_EQ(tool.tool_calls.size(), 2u);
    EXPECT_EQ(tool.tool_calls[0],
              (llm::ToolCallEntry{"tu_1", "function", {"search", R"({"a":2,"b":1})"}}));
    EXPECT_EQ(tool.tool_calls[1], (llm::ToolCallEntry{"", "function", {"", "{}"}}));
    // "tool_use" is translated to the name the other dialect uses, so callers can test for one
    // value. Other reasons pass through as they are, and null becomes "stop".
    EXPECT_EQ(tool.finish_reason, "tool_calls");

    EXPECT_EQ(anthropic::parse_response(R"({"content":[],"stop_reason":null})").finish_reason,
              "stop");
    EXPECT_EQ(
        anthropic::parse_response(R"({"content":[],"stop_reason":"max_tokens"})").finish_reason,
        "max_tokens");
    try {
        anthropic::parse_response(R"({"stop_reason":"end_turn"})");
        FAIL();
    } catch (const Error &e) {
        EXPECT_EQ(std::string(e.what()), "Parse error: missing field `content`");
    }
    // Content has to be a list of blocks; a plain string is refused and not taken as the text.
    EXPECT_THROW(anthropic::parse_response(R"({"content":"text"})"), Error);
    // Nested deeper than any record, in a member nobody reads.
    EXPECT_EQ(test::error_of([] {
                  // The 200 brackets go well past the limit of 128 levels, which holds for the
                  // whole text and not just for the members that are read.
                  anthropic::parse_response(R"({"content":[],"pad":)" + std::string(200, '[') +
                                            std::string(200, ']') + "}");
              }),
              "Parse error: JSON nested deeper than 128 levels");

    // The key comes back with its spaces. Trimming serves only to decide whether there is one, so
    // a key of spaces fails in the same way as no key.
    EXPECT_EQ(anthropic::require_key(cloud(Provider::Anthropic, "c", " k ")), " k ");
    for (auto key : {std::optional<std::string>("   "), std::optional<std::string>()}) {
        try {
            anthropic::require_key(cloud(Provider::Anthropic, "c", key));
            FAIL();
        } catch (const error::ProviderError &e) {
            EXPECT_EQ(e.kind(), error::Kind::Unavailable);
            EXPECT_STREQ(e.what(),
                         "No API key set for Anthropic. Add it in Settings → AI Providers.");
        }
    }
}

TEST(StreamAccumulators, AssembleToolCallsAndFinishReasons) {
    std::vector<std::string> pieces;
    auto on_delta = [&](std::string_view p) { pieces.emplace_back(p); };

    openai_compat::StreamAcc oa;
    // Fragments are gathered by index and come out in that order, so "search" at index 0 precedes
    // "later" although it arrived second. Its arguments are put together from two pieces into
    // {"q":"cats"}. The call that never gets a name and the one with a negative index are dropped,
    // and payloads that cannot be read are skipped without ending the stream.
    for (
        const char *payload : {
            R"({"choices":[{"delta":{"role":"assistant","content":""}}]})",
            R"({"choices":[{"delta":{"tool_calls":[{"index":1,"id":"c1","function":{"name":"later","arguments":""}}]}}]})",
            R"({"choices":[{"delta":{"tool_calls":[{"index":0,"id":"c0","type":"function","function":{"name":"search","arguments":""}}]}}]})",
            R"({"choices":[{"delta":{"tool_calls":[{"index":0,"function":{"arguments":"{\"q\":"}}]}}]})",
            R"({"choices":[{"delta":{"tool_calls":[{"index":0,"function":{"arguments":"\"cats\"}"}}]}}]})",
            R"({"choices":[{"delta":{"tool_calls":[{"index":2,"id":"nameless"}]}}]})",
            R"({"choices":[{"delta":{"tool_calls":[{"index":-1,"id":"bad"}]}}]})",
            R"({"choices":[{"finish_reason":"length"}]})", // no delta: unreadable
            R"({"choices":[{"delta":{},"finish_reason":"tool_calls"}]})", "", "{not json",
            R"({"error":"quota","choices":[]})", // choices: a chunk, not a failure
        })
        oa.push_payload(payload, on_delta);
    EXPECT_TRUE(pieces.empty()) << "tool fragments never reach the callback";
    EXPECT_EQ(oa.finish_reason, "tool_calls");
    EXPECT_EQ(oa.error, std::nullopt);
    // Without choices, the same kind of object is a failure, and its message is kept as the error.
    oa.push_payload(R"({"error":{"message":"overloaded","code":529}})", on_delta);
    EXPECT_EQ(oa.error, "overloaded");
    // Taking the calls uses up the accumulator, hence the move. The finish reason and the error
    // are therefore checked before it.
    EXPECT_EQ(std::move(oa).into_tool_calls(),
              (std::vector<llm::ToolCallEntry>{{"c0", "function", {"search", R"({"q":"cats"})"}},
                                               {"c1", "function", {"later", ""}}}));

    anthropic::StreamAcc an;
    // Block 0 is text, so the tools start at index 1. An error event is recorded but does not stop
    // the accumulator: the finish reason that follows is still read, and it is up to the caller to
    // act on the error.
    for (
        const char *payload : {
            R"({"type":"message_start","message":{}})",
            R"({"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}})",
            R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"Hi"}})",
            R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":""}})",
            R"({"type":"content_block_start","index":1,"content_block":{"type":"tool_use","id":"t1","name":"play"}})",
            R"({"type":"content_block_start","index":2,"content_block":{"type":"tool_use","id":"t2","name":"search"}})",
            R"({"type":"content_block_delta","index":2,"delta":{"type":"input_json_delta","partial_json":"{\"q\""}})",
            R"({"type":"content_block_delta","index":2,"delta":{"type":"input_json_delta","partial_json":":1}"}})",
            R"({"type":"error","error":{"type":"overloaded_error"}})",
            R"({"type":"message_delta","delta":{"stop_reason":"tool_use"}})",
        })
        an.push_payload(payload, on_delta);
    // The empty text delta did not reach the callback. The list is shared with the first
    // accumulator, which added nothing to it.
    EXPECT_EQ(pieces, std::vector<std::string>{"Hi"});
    EXPECT_EQ(an.error, R"({"type":"overloaded_error"})") << "no message: the object itself";
    EXPECT_EQ(an.text, "Hi");
    EXPECT_EQ(an.finish_reason, "tool_calls");
    // A tool that received no input fragments gets "{}", whereas the OpenAI accumulator above
    // leaves empty arguments as an empty string.
    EXPECT_EQ(std::move(an).into_tool_calls(),
              (std::vector<llm::ToolCallEntry>{{"t1", "function", {"play", "{}"}},
                                               {"t2", "function", {"search", R"({"q":1})"}}}));

    anthropic::StreamAcc cut;
    // Reasons other than "tool_use" are kept as the vendor names them in a stream too.
    cut.push_payload(R"({"type":"message_delta","delta":{"stop_reason":"max_tokens"}})", on_delta);
    EXPECT_EQ(cut.finish_reason, "max_tokens");
}

} // namespace
} // namespace lumora::llm_provider
