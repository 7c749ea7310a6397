#pragma once
// Study-language commands: the table for the interface, one video's language, its choice.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "commands/registry.hpp"
#include <nlohmann/json.hpp>

namespace lumora::commands {
class AppState;
}

namespace lumora::commands::content_lang_cmds {

struct ContentLangCaps {
    bool mining = false;
    bool dictation = false;
    bool prosody = false;
    bool lexical = false;
    bool cloud_transcribe = false;
    bool kokoro = false;
    bool ielts = false;
    bool phrasal = false;
};

struct ContentLangDto {
    std::string code;
    std::string label_en;
    std::string label_native;
    std::string azure_locale;
    ContentLangCaps caps;
};

// Keys in the interface's order with ordered_json; the plain json type keeps its own order.
void to_json(nlohmann::ordered_json &j, const ContentLangCaps &c);
void to_json(nlohmann::ordered_json &j, const ContentLangDto &d);
void to_json(nlohmann::json &j, const ContentLangCaps &c);
void to_json(nlohmann::json &j, const ContentLangDto &d);

// Everything for English; dictation also for the other spaced languages; nothing outside the table.
ContentLangCaps caps_for(std::string_view code);
std::vector<ContentLangDto> content_langs();

// The study language that applies to one video; never fails.
std::string resolve_study_lang(AppState &state, std::int64_t video_id);
// Stores a table code as the video's study language, or NULL (automatic) for no code. A text
// outside the table fails with "unknown language code: Some(\"…\")" and writes nothing.
void video_set_study_lang(AppState &state, std::int64_t video_id, std::optional<std::string> lang);

} // namespace lumora::commands::content_lang_cmds

namespace lumora::commands {

// The study-language entries of the command table.
std::vector<CommandSpec> content_lang_commands();

} // namespace lumora::commands
