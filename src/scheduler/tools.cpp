#include "scheduler/tools.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace lumora::scheduler::tools {

using capability::Capability;

namespace {

std::vector<std::string_view> unlocked_by(Capability c) {
    switch (c) {
    case Capability::WebSearch:
        return {"web_search"};
    case Capability::WebFetch:
        return {"web_fetch"};
    case Capability::WebCrawl:
        return {"web_crawl"};
    case Capability::ReadLibrary:
        return {"search_library", "list_videos"};
    case Capability::ReadLearnerData:
        return {"learner_stats", "due_review_counts"};
    case Capability::UseSkill:
        return {"use_skill"};
    case Capability::WriteArtifact:
        return {"save_artifact"};
    case Capability::WriteStudyData:
        return {"create_vocab_cards", "create_study_note"};
    // Notify unlocks nothing; the elevated ones are never granted and unlock nothing either.
    case Capability::Notify:
    case Capability::Shell:
    case Capability::WriteFile:
    case Capability::WriteSkill:
    case Capability::DeleteUserData:
        break;
    }
    return {};
}

} // namespace

std::vector<std::string> tool_names_for(const std::vector<Capability> &grant) {
    std::vector<std::string> names;
    for (const auto c : grant)
        for (const auto name : unlocked_by(c))
            if (std::find(names.begin(), names.end(), name) == names.end())
                names.emplace_back(name);
    return names;
}

bool grant_allows(const std::vector<Capability> &grant, std::string_view tool) {
    const auto names = tool_names_for(grant);
    if (names.empty())
        return false;
    return tool == "read_tool_result" || std::find(names.begin(), names.end(), tool) != names.end();
}

std::string not_in_grant(std::string_view tool) {
    return fmt::format("{} is not in this run's grant. Do not call it again; finish with the tools "
                       "you were given, or say what you could not do.",
                       tool);
}

} // namespace lumora::scheduler::tools
