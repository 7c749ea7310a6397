#pragma once
// Every command name the program binds, as data: area, kind and failure type. The command
// table is checked against it, so a name bound twice, bound under another kind, or not in this
// list at all shows up at once, and the names not bound yet are known.
#include <string_view>
#include <vector>

#include "commands/registry.hpp"

namespace lumora::main {

// The areas of the program, each answering for its share of the commands.
enum class Area {
    Shell,
    DatabaseBackup,
    MediaLibrary,
    SubtitlesSpeakers,
    SubtitleGeneration,
    Pronunciation,
    StudyCards,
    PracticeProgress,
    LlmProviders,
    VocabularyContent,
    CoachAgent,
    Connectors,
    Scheduler,
    VoiceConversation,
    SemanticSearch,
};
// Its name in reports: "media library", "LLM providers" ...
std::string_view area_name(Area area);

enum class ListedFailure {
    CommandError, // fails with a CommandError's display text
    Text,         // fails with a plain text
    Never,        // cannot fail once its arguments decode
    TextIfAny,    // fails with a plain text where it can fail at all
};

struct ListedCommand {
    std::string_view name;
    Area area;
    commands::CommandKind kind;
    ListedFailure failure;
};

const std::vector<ListedCommand> &command_list();
const ListedCommand *find_listed(std::string_view name);
// Whether a bound command's failure type agrees with the listed one.
bool failure_matches(ListedFailure listed, commands::FailureType bound);

} // namespace lumora::main
