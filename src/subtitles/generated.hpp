#pragma once
// Subtitles produced by the generation paths before they are stored.
#include <optional>
#include <string>

namespace lumora::subtitle_gen {

// One generated cue: text, optional speaker label, start and end in seconds.
struct GeneratedSubtitle {
    std::string text;
    std::optional<std::string> speaker;
    double start = 0;
    double end = 0;
};

} // namespace lumora::subtitle_gen
