/*
 * Assembles the JSON function specifications that describe the coach's tools, from the inside out.
 * Single parameters are built first, arrays take an element schema made by one of two item
 * helpers, and an outer wrapper turns a finished parameter list into one function entry. The
 * built-in array is the base, and the full set is that array with the scheduler's entries appended
 * behind it. The tool and argument names written here are also what the confirmation list and the
 * call inspectors compare against, so a rename has to be made in those places as well.
 */
#include "coach/tool_catalog.hpp"

#include <string>
#include <utility>
#include <vector>

#include "coach/library_tools.hpp"
#include "coach/scheduler_slot.hpp"

namespace lumora::llm {

using nlohmann::json;

namespace {

using Properties = std::vector<std::pair<std::string, json>>;

// Makes the leaf schema used for plain arguments. It has no way to express ranges or defaults, so
// these live in the description alone: for max_pages, "1-20 (default 10)" is prose, and a value of
// 50 still fits the schema. Whoever runs the tool has to apply the limit. Both pointers must be
// non-null, since their text is copied into JSON strings.
json param(const char *type, const char *description) {
    // A braced list whose elements are all pairs starting with a string becomes a JSON object, not
    // an array. param("string", "Search query") therefore gives {"type": "string", "description":
    // "Search query"}.
    return {{"type", type}, {"description", description}};
}

// The one "video_id" of the four video tools: the same kind and text wherever it appears.
json video_id_param() {
    // The fallback to the open video is stated only in this text, with no "default" keyword behind
    // it. The tools using this parameter therefore leave "video_id" out of their required lists,
    // and the code that runs them has to fill in the missing id.
    return param("integer", "Optional. Defaults to the video currently open in the player.");
}

// Describes one element of an array, not the array itself, so the result belongs in the items
// argument of array_param. The allowed values should match those explained in the array's
// description, because the model reads both: the source_types text names the same three values
// that its enum holds.
json string_items(std::vector<std::string> allowed) {
    // The vector becomes a JSON array, giving for source_types "enum": ["subtitle_memory",
    // "subtitle_note", "study_note"]. An empty vector would give an empty enum, which no value can
    // satisfy.
    return {{"type", "string"}, {"enum", std::move(allowed)}};
}

// Schema for array elements that are objects, such as one chapter of set_sections or one edit of
// update_skill. It takes no description of its own; the text explaining the elements sits on the
// enclosing array and on the single members.
json object_items(const Properties &properties, std::vector<std::string> required) {
    // Starting from an explicit object matters when there are no properties: a default-constructed
    // json would stay null if the loop never ran. Assigning by key also means that a repeated name
    // keeps only its last schema.
    json props = json::object();
    for (const auto &[key, schema] : properties)
        props[key] = schema;
    // Nothing checks that the required names exist among the properties, so the two lists must be
    // kept in step by hand. For an edit they are "old" and "new" in both, which means an element
    // with just one of them does not fit the schema. Extra members are not ruled out, as no
    // "additionalProperties" is written.
    return {{"type", "object"}, {"properties", props}, {"required", std::move(required)}};
}

// Wraps an element schema from string_items or object_items into an array parameter. No minimum or
// maximum length is written, so an empty array fits the schema, and a wish such as "in playback
// order" reaches the model only as description text.
json array_param(const char *description, json items) {
    // "items" holds a single schema that applies to every element, not a list of schemas by
    // position. The element schema can be a nested tree, as for "sections", so it is moved in
    // rather than copied.
    return {{"type", "array"}, {"description", description}, {"items", std::move(items)}};
}

// {"type": "function", "function": {"name", "description", "parameters"}}; "required" is written
// also when empty.
json tool(const char *name, const char *description, const Properties &properties,
          std::vector<std::string> required) {
    // list_videos passes no properties at all, and this explicit object makes its schema say
    // "properties": {} instead of null. The order in which the pairs are listed does not survive,
    // because nlohmann::json keeps object keys sorted: set_sections lists sections, video_id,
    // replace but is written as replace, sections, video_id.
    json props = json::object();
    for (const auto &[key, schema] : properties)
        props[key] = schema;
    // The argument schema sits two levels down, under "function" and then "parameters", and is
    // itself an object schema. For write_file it has the properties "path" and "content" and names
    // both as required. As in object_items, a required name without a matching property would go
    // unnoticed here.
    return {
        {"type", "function"},
        {"function",
         {{"name", name},
          {"description", description},
          {"parameters",
           {{"type", "object"}, {"properties", props}, {"required", json(std::move(required))}}}}}};
}

} // namespace

// Argument names are a contract with the call inspectors, which look up "command" for bash, "path"
// for the two file tools, "url" for web_fetch and "start_url" for web_crawl. An inspector that
// does not find its member as a string has nothing to judge and allows the call, so a renamed
// argument must be changed there too.
json orchestrate_builtin_tool_specs() {
    // Position in this array is the offer order, so inserting an entry shifts all later ones,
    // including the scheduling tools appended afterwards. The descriptions also refer to one
    // another by name: web_fetch points to web_crawl, play_at to find_in_video and get_transcript,
    // update_skill to use_skill. Renaming or removing a tool means searching these texts as well.
    // A new tool that should ask the learner first also needs its name in
    // tool_requires_confirmation, since an unlisted name counts as needing no confirmation.
    return json::array({
        tool("web_search", "Search the web via DuckDuckGo. Returns titles, snippets, and URLs.",
             {{"query", param("string", "Search query")}}, {"query"}),
        tool(
            "web_fetch",
            "Fetch one web page and return its main readable content as plain text. Navigation, "
            "sidebars and footers are removed, so the result is the article rather than everything "
            "on the page — do not conclude something is absent from a site merely because it is "
            "absent here. When no article can be detected the whole page text is returned instead, "
            "and the result says so on its first line. A long result is cut and the text says so "
            "where it was cut. Link targets are stripped, so this cannot tell you where a page "
            "links to — to follow links, or to read several pages at once, use web_crawl.",
            {{"url", param("string", "URL to fetch")}}, {"url"}),
        tool("web_crawl",
             "Read several linked pages of a site in one call, following links from a starting "
             "page. Use this instead of repeated web_fetch calls whenever you need more than one "
             "page: it costs a single step no matter how many pages it reads. Returns a per-page "
             "digest (about 1000 characters each, marked where a page was cut), and always states "
             "how many pages it read and why it stopped, so you can tell a complete result from a "
             "partial one. Honours the site's robots.txt. Cannot run JavaScript, so pages that "
             "render their content client-side come back empty.",
             {{"start_url", param("string", "Page to start from")},
              {"max_pages",
               param("integer", "How many pages to read, 1-20 (default 10). Ask for what you need; "
                                "the crawl reports if it hit the limit.")},
              {"max_depth", param("integer", "How many links deep to follow from the start page, "
                                             "0-3 (default 2). 0 reads only the start page.")},
              {"same_host_only", param("boolean", "Stay on the start URL's host (default true)")},
              {"url_pattern",
               param("string",
                     "Only follow URLs matching this. Plain text is a substring test (\"/blog/\"); "
                     "* is a wildcard (\"*/posts/*\"). Omit to follow every link.")}},
             {"start_url"}),
        tool("bash",
             "Execute a shell command and return its stdout/stderr. It runs confined. A command "
             "that runs without the user approving it by hand (always allowed, remembered, "
             "scheduled) has no network at all (no internet, no local servers, no Unix sockets; "
             "use the web tools instead); of the home it sees only the Videos, Music and Pictures "
             "folders, the app's exports folder and the user's tool folders (~/.local/bin and "
             "the like), read-only, and HOME stays the user's home, so ~/Videos works; it may "
             "write only in its working folder, where it starts, and in a private /tmp. A command "
             "the user approves by hand when asked also gets the network and sees and may write "
             "the whole home, except known key, password and credential places (~/.ssh, the "
             "keyrings, browser profiles and the like), which are not there, and start-up files, "
             "which stay read-only.",
             {{"command", param("string", "Shell command")}}, {"command"}),
        tool("read_tool_result",
             "Read the part of an earlier tool result that did not fit. When a result is too long "
             "it is cut, and the cut says so and names a result id. This reads on from there — "
             "pass `offset` to jump to a character position, or `contains` to list only the lines "
             "mentioning something. Ids are only valid within the current turn. Use this instead "
             "of calling the original tool again: the whole result is already here, and re-running "
             "it costs a round and may return something different.",
             {{"id", param("string", "The result id named in the cut notice, e.g. \"r1\"")},
              {"offset",
               param("integer", "Character position to read from. Omit to start just after the "
                                "part already shown. Each result names the offset to use next.")},
              {"contains", param("string", "Return only the lines containing this text, "
                                           "case-insensitively, instead of a window.")}},
             {"id"}),
        tool("read_file", "Read the contents of a local file.",
             {{"path", param("string", "Absolute file path")}}, {"path"}),
        tool("write_file", "Write text content to a file.",
             {{"path", param("string", "File path")},
              {"content", param("string", "Content to write")}},
             {"path", "content"}),
        tool("search_library",
             "Semantic search over the user's video library: transcripts of what they watched plus "
             "their own notes. Use `source_types` to narrow when intent is specific.",
             {{"query", param("string", "Search query")},
              {"source_types",
               array_param("Optional. Restrict to one or more of: 'subtitle_memory' (video "
                           "transcript lines), 'subtitle_note' (user notes on subtitles), "
                           "'study_note' (per-video study notes). Omit to search everything.",
                           string_items({"subtitle_memory", "subtitle_note", "study_note"}))}},
             {"query"}),
        tool("list_videos",
             "List every video in the library with its title and subtitle count. Use this for "
             "\"what do I have\" or \"how many\" questions. Do NOT use it to work out which videos "
             "are about a topic — titles frequently omit what a video actually covers, so "
             "answering from them silently drops matching videos. Use search_library for that, and "
             "answer from its hits. Each row also carries the video's id, which is the video_id "
             "that find_in_video, get_transcript, and play_at take — call this first when the user "
             "names a video that is not the one open.",
             {}, {}),
        tool("find_in_video",
             "Find every place a phrase is said inside ONE video, with timestamps to jump to. This "
             "is an exact text search over that video's subtitles: exhaustive, in playback order, "
             "and it works whether or not the video has been indexed. Use it whenever the user "
             "asks where something is said in a video they are watching or naming. Do NOT use "
             "search_library for that — search_library is a semantic search across the whole "
             "library that returns only the top few hits, so it will miss most occurrences inside "
             "a single video and cannot tell you they are all of them. Omit video_id to search the "
             "video currently open.",
             {{"query", param("string", "The phrase to look for")}, {"video_id", video_id_param()}},
             {"query"}),
        tool("get_transcript",
             "Read what is said in a video over a time range, as timestamped subtitle lines with "
             "speaker names. Use it to answer \"what are they saying here\" or to quote a passage "
             "accurately instead of paraphrasing from memory. Omit from_seconds/to_seconds for the "
             "whole video (long transcripts are truncated), and omit video_id for the video "
             "currently open.",
             {{"video_id", video_id_param()},
              {"from_seconds", param("number", "Optional. Start of the range in seconds.")},
              {"to_seconds", param("number", "Optional. End of the range in seconds.")}},
             {}),
        tool("play_at",
             "Jump the player to a moment and start playing it. Opens the video if it is not "
             "already open and switches to the player view. Pass the seconds value from "
             "find_in_video or get_transcript. Use this whenever the user asks to see, hear, "
             "watch, or go to a moment — do not just describe where it is. Omit video_id for the "
             "video currently open.",
             {{"seconds",
               param("number",
                     "Position in seconds, as returned by find_in_video or get_transcript")},
              {"video_id", video_id_param()}},
             {"seconds"}),
        tool(
            "set_sections",
            "Give a video named chapters (\"sections\") at chosen timestamps. Sections show as "
            "ticks on the seek bar and as the chapter name beside the clock. Use this when the "
            "user asks to chapter, section, segment or break up a video. Work out the boundaries "
            "by READING the video first with get_transcript — pass the raw `seconds` value of the "
            "cue that opens each topic, never a guess and never a round number you did not see in "
            "the transcript. A section stores only its start: it runs until the next one begins, "
            "so there is no end field and the first should normally start at 0. This writes the "
            "whole list at once and replaces any chapters the media already has, so if it has "
            "some, show the user what you propose and call again with replace=true only once they "
            "agree. Omit video_id for the video currently open.",
            {{"sections",
              array_param(
                  "The chapters, in playback order.",
                  object_items(
                      {{"seconds",
                        param(
                            "number",
                            "Where the chapter starts, in seconds, as returned by get_transcript")},
                       {"title",
                        param("string", "Short chapter name in the language of the subtitles")}},
                      {"seconds", "title"}))},
             {"video_id", video_id_param()},
             {"replace",
              param("boolean", "Pass true to overwrite chapters the media already has. Required in "
                               "that case, and only after the user has agreed.")}},
            {"sections"}),
        use_skill_spec(),
        tool("save_skill",
             "Save a reusable instruction set as a NEW skill so this procedure can be recalled in "
             "future conversations. Use it when you have worked out a repeatable procedure the "
             "user will want again — never for one-off answers or facts. The `description` decides "
             "whether the skill is ever picked again, so write it to trigger: say what the skill "
             "does AND the concrete situations that should invoke it, in the words the user would "
             "actually type, and lean toward firing — a skill that never triggers is worthless. "
             "But never summarize the procedure's steps there: a description that spells out the "
             "workflow gets followed instead of the instructions themselves. `body` holds the "
             "actual instructions, ideally under 500 words. Names must be new — this tool cannot "
             "overwrite an existing skill.",
             {{"name", param("string", "Short kebab-case name, e.g. 'weekly-review'")},
              {"description", param("string", "What the skill does plus when to use it, phrased to "
                                              "trigger — never a summary of its steps")},
              {"body", param("string", "The instructions to follow when the skill is invoked")}},
             {"name", "description", "body"}),
        tool("update_skill",
             "Repair or improve an existing skill. Load it with `use_skill` first so you can quote "
             "its text exactly. Each edit replaces one passage: `old` must appear exactly once in "
             "the instructions, or the edit is rejected rather than applied to the wrong place. "
             "Group the changes you have worked out into one call with several edits rather than "
             "one call per fix, because each call costs the user an approval prompt and a turn is "
             "allowed only a few. If there are more edits than fit comfortably, make the most "
             "important ones first and say what is left. Pass `description` to change when the "
             "skill triggers. Built-in skills cannot be changed.",
             {{"name", param("string", "The skill to change")},
              {"description",
               param("string",
                     "Optional. A replacement description — what it does plus when to use it")},
              {"edits",
               array_param(
                   "Optional. Replacements to make in the instructions.",
                   object_items(
                       {{"old", param("string", "Exact existing text, quoted from the skill")},
                        {"new", param("string", "What it becomes")}},
                       {"old", "new"}))}},
             {"name"}),
    });
}

// Extends the built-in list with whatever the scheduler slot supplies at the time of the call. The
// slot is consulted on each call, so the result can differ between calls if the slot's contents
// change.
json orchestrate_tool_specs() {
    // This is a separate value owned by this call, so appending to it leaves what
    // orchestrate_builtin_tool_specs returns elsewhere unchanged.
    json specs = orchestrate_builtin_tool_specs();
    // The slot's function may be unset, and calling it is skipped then: the result is the 16
    // built-ins alone instead of 20 entries. Entries are appended one by one to keep the array
    // flat, as pushing the whole list would nest it as a single element. They are moved out of the
    // list handed back, so the supplier has to build a new list for each call.
    if (const auto tools = scheduler_tools(); tools.scheduling_tool_specs)
        for (auto &entry : tools.scheduling_tool_specs())
            specs.push_back(std::move(entry));
    // Built-in and scheduling entries are not marked apart in the result; only the function name
    // tells which is which.
    return specs;
}

} // namespace lumora::llm
