#pragma once
// Typed argument records of the tools and the one rule that reads them from a call's JSON
// arguments: keys compared exactly, unknown keys ignored, kinds checked strictly (a numeric text is
// not a number, an integer is one); a failure is the caller's text followed by the reader's message
// in parentheses ("missing query (missing field `query`)").
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "search/memory/memory.hpp"

namespace lumora::llm {

// "source_types" of search_library: one text, a list of any JSON values, or anything else (which
// carries nothing). Reading it never fails.
struct SourceTypesOther {
    bool operator==(const SourceTypesOther &) const = default;
};
using SourceTypesArg = std::variant<std::string, std::vector<nlohmann::json>, SourceTypesOther>;

// The records, fields in their declared order (the order the array form fills them in). A field
// of type nlohmann::json holds the value as sent (null when absent), so that the tool itself can
// explain a wrong kind there; an optional field is absent when missing or null.

struct QueryArgs { // web_search
    std::string query;
};
struct UrlArgs { // web_fetch
    std::string url;
};
struct CommandArgs { // bash
    std::string command;
};
struct PathArgs { // read_file
    std::string path;
};
struct WriteFileArgs { // write_file
    std::string path;
    std::string content;
};
struct SearchLibraryArgs { // search_library
    std::string query;
    std::optional<SourceTypesArg> source_types;
};
struct FindInVideoArgs { // find_in_video
    std::string query;
    nlohmann::json video_id;
};
struct GetTranscriptArgs { // get_transcript
    nlohmann::json video_id;
    std::optional<double> from_seconds;
    std::optional<double> to_seconds;
};
struct PlayAtArgs { // play_at
    double seconds = 0;
    nlohmann::json video_id;
};
struct SetSectionsArgs { // set_sections
    nlohmann::json video_id;
    nlohmann::json sections;
    std::optional<bool> replace;
};
struct SaveSkillArgs { // save_skill
    std::string name;
    std::string description;
    std::string body;
};
struct UpdateSkillArgs { // update_skill
    std::string name;
    std::optional<std::string> description;
    nlohmann::json edits;
};

} // namespace lumora::llm

// The records of the scheduler's tools, read by the same reader; the scheduler, a later area,
// runs those tools.
namespace lumora::scheduler::tools {

inline constexpr std::string_view default_artifact_title = "Untitled";
inline constexpr std::string_view default_artifact_kind = "report";
// An explicit null for title or kind fails the reading; absent takes the default.
struct SaveArtifactArgs {
    std::string title{default_artifact_title};
    std::string kind{default_artifact_kind};
    std::string body_md;
};
struct CreateStudyNoteArgs {
    std::int64_t video_id = 0;
    std::string content;
};

} // namespace lumora::scheduler::tools

namespace lumora::scheduler::agent_tools {

// The arguments of pause_schedule and delete_schedule.
struct IdArgs {
    std::string id;
};

} // namespace lumora::scheduler::agent_tools

namespace lumora::llm {

// The record read from `args`: an object by key (visited in ascending key order, so a wrong kind
// met first is reported before a missing field), an array by position; anything else is refused
// naming the record. Throws lumora::Error "{caller} ({message})"; `args` is left unchanged.
template <typename T> T from_args(const nlohmann::json &args, std::string_view caller);

// A text that is not blank: itself, trimmed; a list: its JSON-string items (none when there are
// none); anything else: none.
std::optional<std::vector<std::string>>
source_types_requested(const std::optional<SourceTypesArg> &arg);

inline constexpr std::string_view kRagSourceTypes[] = {memory::kSubtitleMemory,
                                                       memory::kSubtitleNote, memory::kStudyNote};
// The known types of `requested`, in order (duplicates kept); all three when none is left.
std::vector<std::string>
resolve_rag_source_types(const std::optional<std::vector<std::string>> &requested);

} // namespace lumora::llm
