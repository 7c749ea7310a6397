// The tools' argument records: strict kinds, key order, the array form and the failure texts.
#include <functional>

#include <gtest/gtest.h>

#include "coach/tool_args.hpp"
#include "support/test_support.hpp"

namespace lumora::llm {
namespace {

using nlohmann::json;

// The failure text of reading `args` as the tool's record, or "ok".
template <typename T> std::function<std::string(const json &)> reader(const char *caller) {
    return [caller](const json &args) {
        return test::error_of([&] { from_args<T>(args, caller); }, "ok");
    };
}

TEST(ToolArgs, FailureTextsName) {
    const auto web_search = reader<QueryArgs>("missing query");
    const auto web_fetch = reader<UrlArgs>("missing url");
    const auto write_file = reader<WriteFileArgs>("missing path");
    const auto save_skill = reader<SaveSkillArgs>("missing name");
    const auto update_skill = reader<UpdateSkillArgs>("missing name");
    const auto play_at = reader<PlayAtArgs>("missing seconds");
    const auto set_sections = reader<SetSectionsArgs>("invalid set_sections arguments");
    const auto get_transcript = reader<GetTranscriptArgs>("invalid get_transcript arguments");
    const auto search_library = reader<SearchLibraryArgs>("missing query");
    const struct {
        std::function<std::string(const json &)> read;
        json args;
        std::string want;
    } cases[] = {
        {web_search, json::object(), "missing query (missing field `query`)"},
        {web_fetch, {{"url", "https://x"}, {"extra", 1}}, "ok"},
        {write_file, {{"path", "/p"}}, "missing path (missing field `content`)"},
        {save_skill, json::object(), "missing name (missing field `name`)"},
        {save_skill, {{"name", "n"}}, "missing name (missing field `description`)"},
        // Keys are visited in ascending order, so the wrong kind comes before the missing key.
        {update_skill,
         {{"description", 5}},
         "missing name (invalid type: integer `5`, expected a string)"},
        {play_at,
         {{"seconds", "12"}},
         "missing seconds (invalid type: string \"12\", expected f64)"},
        {play_at, {{"seconds", nullptr}}, "missing seconds (invalid type: null, expected f64)"},
        {play_at, {{"seconds", 12}}, "ok"},
        {set_sections, json::object(), "ok"},
        {get_transcript, json::object(), "ok"},
        {get_transcript,
         {{"from_seconds", "10"}},
         "invalid get_transcript arguments (invalid type: string \"10\", expected f64)"},
        {set_sections, {{"replace", nullptr}}, "ok"},
        {set_sections,
         {{"replace", "yes"}},
         "invalid set_sections arguments (invalid type: string \"yes\", expected a boolean)"},
        // The array form fills the fields by position.
        {save_skill, json::array({"n", "d"}),
         "missing name (invalid length 2, expected struct SaveSkillArgs with 3 elements)"},
        {save_skill, json::array({"n", "d", "b", "x"}),
         "missing name (invalid length 4, expected struct SaveSkillArgs with 3 elements)"},
        {save_skill, json::array({"n", "d", "b"}), "ok"},
        {play_at, json::array({12}), "ok"},
        {get_transcript, json::array(), "ok"},
        {web_search, json::array({7}),
         "missing query (invalid type: integer `7`, expected a string)"},
        // Arguments that were not JSON reach the reader as null.
        {web_search, json(), "missing query (invalid type: null, expected struct QueryArgs)"},
        {get_transcript, json(),
         "invalid get_transcript arguments (invalid type: null, expected struct "
         "GetTranscriptArgs)"},
        {set_sections, json("x"),
         "invalid set_sections arguments (invalid type: string \"x\", expected struct "
         "SetSectionsArgs)"},
        {search_library, {{"query", "q"}, {"source_types", 5}}, "ok"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(c.read(c.args), c.want) << c.args.dump();
}

TEST(ToolArgs, ValuesAsRead) {
    const auto at = from_args<PlayAtArgs>({{"seconds", 12}, {"other", true}}, "c");
    EXPECT_EQ(at.seconds, 12.0);
    EXPECT_TRUE(at.video_id.is_null());
    const auto by_position = from_args<PlayAtArgs>(json::array({1.5, 3}), "c");
    EXPECT_EQ(by_position.seconds, 1.5);
    EXPECT_EQ(by_position.video_id, json(3));

    const auto sections = from_args<SetSectionsArgs>({{"replace", nullptr}}, "c");
    EXPECT_EQ(sections.replace, std::nullopt);
    EXPECT_TRUE(sections.sections.is_null());
    // Raw values keep whatever kind they came in, for the tool to explain.
    const auto raw = from_args<SetSectionsArgs>(
        {{"video_id", "3"}, {"sections", {{{"seconds", 0}}}}, {"replace", true}}, "c");
    EXPECT_EQ(raw.video_id, json("3"));
    EXPECT_EQ(raw.sections.size(), 1u);
    EXPECT_EQ(raw.replace, true);

    const auto range = from_args<GetTranscriptArgs>({{"from_seconds", 10}}, "c");
    EXPECT_EQ(range.from_seconds, 10.0);
    EXPECT_EQ(range.to_seconds, std::nullopt);

    const json args = {{"name", "n"}, {"description", nullptr}, {"edits", {1}}};
    const auto update = from_args<UpdateSkillArgs>(args, "c");
    EXPECT_EQ(update.description, std::nullopt);
    EXPECT_EQ(update.edits, json({1}));
    EXPECT_EQ(args, json({{"name", "n"}, {"description", nullptr}, {"edits", {1}}}));
}

TEST(ToolArgs, SourceTypesThatMeanEverything) {
    const std::vector<std::string> all = {"subtitle_memory", "subtitle_note", "study_note"};
    // Null, a number, a blank text and an empty list restrict nothing; an unknown type is asked
    // for and then dropped.
    for (const json &value :
         {json(nullptr), json(5), json("   "), json::array(), json({"bogus"})}) {
        const auto a = from_args<SearchLibraryArgs>({{"query", "q"}, {"source_types", value}}, "c");
        const auto requested = source_types_requested(a.source_types);
        if (value == json({"bogus"}))
            EXPECT_EQ(requested, std::vector<std::string>{"bogus"});
        else
            EXPECT_EQ(requested, std::nullopt) << value.dump();
        EXPECT_EQ(resolve_rag_source_types(requested), all) << value.dump();
    }
    EXPECT_EQ(
        from_args<SearchLibraryArgs>({{"query", "q"}, {"source_types", nullptr}}, "c").source_types,
        std::nullopt);
}

} // namespace
} // namespace lumora::llm
