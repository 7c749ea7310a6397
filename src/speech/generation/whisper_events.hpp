#pragma once
// The two progress records of subtitle generation, sent as "whisper-stage" and "whisper-line",
// and the reader of a cue's end time in the growing SRT output.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace lumora::commands {

inline constexpr const char *kWhisperStageEvent = "whisper-stage";
inline constexpr const char *kWhisperLineEvent = "whisper-line";

struct WhisperStage {
    std::string stage;
    // (label, value) pairs; the "options" key is left out when there are none.
    std::vector<std::pair<std::string, std::string>> options;
};

struct WhisperLine {
    std::string text;
};

void to_json(nlohmann::ordered_json &j, const WhisperStage &s);
void to_json(nlohmann::ordered_json &j, const WhisperLine &l);

// The end time in seconds of an SRT timing line ("00:00:01,000 --> 00:00:04,500"), or none.
std::optional<double> parse_srt_end_secs(std::string_view line);

} // namespace lumora::commands
