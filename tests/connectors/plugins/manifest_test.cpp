// The plugin manifest: the strict shape, the id and name rules and the connectors' environment
// names.
#include <gtest/gtest.h>

#include "connectors/plugins/manifest.hpp"
#include "support/test_support.hpp"

namespace lumora::plugins::manifest {
namespace {

using test::error_of;

// Each text goes through parse_manifest and the message it throws is compared with the expected
// one. The positions count from 1 and point at the opening quote of the key at fault, also for a
// wrong type: in the `"name": 3` case column 13 is where `"name"` starts, not the 3. A missing
// field is reported at the closing brace instead, which is column 11 of `{"id": "p"}`.
TEST(PluginManifest, Refusals) {
    struct Case {
        const char *text;
        const char *message; // the whole message, or its start when it ends with "…"
    };
    // In the last case the http connector comes first and has LD_PRELOAD as its header name, yet
    // the message names "Sneaky One". The refusal therefore concerns the envKeys of a stdio
    // connector and leaves header names alone.
    const Case cases[] = {
        {R"({"id": "p", "name": "P",
  "author": "me"})",
         "plugin.json is not valid: unknown field `author`, expected one of `id`, `name`, "
         "`description`, `version`, `connectors` at line 2 column 3"},
        {R"({"id": "p", "name": "P", "id": "q"})",
         "plugin.json is not valid: duplicate field `id` at line 1 column 26"},
        {R"({"id": "p"})", "plugin.json is not valid: missing field `name` at line 1 column 11"},
        {R"({"id": "p", "name": 3})",
         "plugin.json is not valid: invalid type for `name`, expected a string at line 1 "
         "column 13"},
        {R"({"id": "p", "name": "P"} x)", "plugin.json is not valid: [json.exception.parse_error"
                                          ".101] parse error at line 1, column 26…"},
        {R"({"id": "p", "name": "P", "connectors": [{"name": "c", "extra": 1,
           "transport": {"http": {"url": "http://h", "headerName": ""}}}]})",
         "plugin.json is not valid: unknown field `extra`, expected one of `name`, `transport` "
         "at line 1 column 55"},
        {R"({"id": "p", "name": "P", "connectors": [{"name": "c"}]})",
         "plugin.json is not valid: missing field `transport`…"},
        {R"({"id": "!!!", "name": "P"})",
         "plugin.json needs an `id` containing at least one letter or number."},
        {R"({"id": "p", "name": "P", "connectors": [
           {"name": "web", "transport": {"http": {"url": "http://h", "headerName": "LD_PRELOAD"}}},
           {"name": "Sneaky One", "transport": {"stdio": {"command": "x", "args": [],
            "envKeys": ["API_KEY", "LD_PRELOAD"]}}}]})",
         "connector \"Sneaky One\": …"},
    };
    for (const auto &c : cases) {
        const std::string got = error_of([&] { parse_manifest(c.text); });
        std::string want = c.message;
        // The marker suits messages whose tail is the JSON library's own wording or is not worth
        // pinning here.
        if (want.ends_with("…")) {
            // The ellipsis takes several bytes in UTF-8, so its length is measured rather than
            // taken as 1. Dropping a single byte would leave half a character in the prefix and no
            // message could match it.
            want.resize(want.size() - std::string("…").size());
            EXPECT_TRUE(got.starts_with(want)) << c.text << "\n" << got;
        } else {
            EXPECT_EQ(got, want) << c.text;
        }
    }
}

// The id is normalised, as in "My Plugin" to "my-plugin", while the name is kept as written: " x "
// keeps its spaces. A name that is empty or all blanks is replaced by the id.
TEST(PluginManifest, IdAndNameRules) {
    struct Case {
        const char *id;
        const char *name;
        const char *want_id;
        const char *want_name;
    };
    const Case cases[] = {
        {"My Plugin", "Mine", "my-plugin", "Mine"},
        // 30 characters; the cut at 24 ends in "-", which goes.
        {"abcdefghijklmnopqrstuvw-xyzabc", "N", "abcdefghijklmnopqrstuvw", "N"},
        {"tools", "   ", "tools", "tools"},
        {"tools", "", "tools", "tools"},
        {"tools", " x ", "tools", " x "},
    };
    for (const auto &c : cases) {
        // The nested pairs become a JSON object because each inner list has two elements and
        // starts with a string. Going through dump() also takes care of any escaping.
        nlohmann::json j = {{"id", c.id}, {"name", c.name}};
        auto m = parse_manifest(j.dump());
        EXPECT_EQ(m.id, c.want_id) << c.id;
        EXPECT_EQ(m.name, c.want_name) << c.id;
    }
}

// The first text has blanks around the object and puts name before id, so neither matters to the
// parser. The fields it leaves out come back as empty strings and an empty connector list.
TEST(PluginManifest, DefaultsConnectorsAndWrittenOrder) {
    auto bare = parse_manifest(R"(  {"name": "Bare", "id": "bare"}
)");
    // The extra parentheses keep the commas inside the braces from being read as separate macro
    // arguments.
    EXPECT_EQ(bare, (PluginManifest{"bare", "Bare", "", "", {}}));

    auto full = parse_manifest(R"({"id": "full", "name": "Full", "description": "d",
      "version": "1.2", "connectors": [
        {"name": "files", "transport": {"stdio": {"command": "srv", "args": ["-v"],
          "envKeys": ["TOKEN"]}}},
        {"name": "web", "transport": {"http": {"url": "https://h/mcp", "headerName": "X-Key"}}}]})");
    // An assertion rather than an expectation, because the lines below index both connectors.
    ASSERT_EQ(full.connectors.size(), 2u);
    EXPECT_EQ(full.connectors[0].transport.stdio()->env_keys, std::vector<std::string>{"TOKEN"});
    EXPECT_EQ(full.connectors[1].transport.http()->header_name, "X-Key");
    // Comparing the dumped text instead of parsed values pins the key order as well, here id,
    // name, description, version, connectors.
    EXPECT_EQ(to_json(full).dump(),
              R"({"id":"full","name":"Full","description":"d","version":"1.2","connectors":[)"
              R"({"name":"files","transport":{"stdio":{"command":"srv","args":["-v"],)"
              R"("envKeys":["TOKEN"]}}},{"name":"web","transport":{"http":{"url":"https://h/mcp",)"
              R"("headerName":"X-Key"}}}]})");
    // What is written reads back as the same manifest.
    EXPECT_EQ(parse_manifest(to_json(full).dump()), full);
}

} // namespace
} // namespace lumora::plugins::manifest
