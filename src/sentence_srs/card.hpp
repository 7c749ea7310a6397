#pragma once
// A sentence card as the comparison commands read it: the line it practises, where that line is
// in its video, and the card's own audio clip when it was mined with one.
#include <cstdint>
#include <optional>
#include <string>

namespace lumora::sentence_srs {

struct SentenceCard {
    std::string card_id;
    std::optional<std::int64_t> video_id;
    std::int64_t subtitle_id = 0;
    std::string text;
    std::int64_t start_ms = 0;
    std::int64_t end_ms = 0;
    std::optional<std::string> clip_audio_path;
};

} // namespace lumora::sentence_srs
