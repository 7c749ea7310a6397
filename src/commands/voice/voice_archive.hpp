#pragma once
// The end of a spoken conversation: saving its tracks (through the folder dialog or into a named
// folder), registering the combined file as a library item with subtitles, the study note and
// words of a registered session, and the band-scored speaking evaluation.
#include <vector>

#include "base/json_decode.hpp"
#include "commands/registry.hpp"
#include "voice/recording.hpp"

namespace lumora::commands {

template <> struct Decode<voice_chat::AcousticFeatures> {
    static constexpr bool optional = false;
    static voice_chat::AcousticFeatures from(const nlohmann::json &v);
};
template <> struct Decode<voice_chat::VoiceEvalResult> {
    static constexpr bool optional = false;
    static voice_chat::VoiceEvalResult from(const nlohmann::json &v);
};

std::vector<CommandSpec> voice_archive_commands();

} // namespace lumora::commands
