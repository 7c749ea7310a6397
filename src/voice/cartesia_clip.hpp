#pragma once
// A card clip rendered by the cloud voice into the speech-clip cache: found again by its name
// (no request, nothing metered), or synthesized in one request and written as 44,100 Hz mono
// 16-bit WAV. Failures are answered, not thrown: the caller speaks the text live instead.
#include <cstddef>
#include <string>
#include <string_view>
#include <variant>

#include "voice/card_tts.hpp"

namespace lumora::voice_chat {

struct ClipCached {
    std::string path;
};
struct ClipSynthesized {
    std::string path;
    std::size_t chars = 0; // characters of the transcript sent
};
struct ClipFailed {
    std::string error;
};
using CartesiaClip = std::variant<ClipCached, ClipSynthesized, ClipFailed>;

// Blocks. The name's digest is taken over `text` as given; the request carries the cleaned and
// normalized transcript with speed 0.9 for a text holding "..." and no other setting.
CartesiaClip cartesia_synthesize_to_file(const std::string &credential, std::string_view voice_id,
                                         const std::string &clip_id, const std::string &text,
                                         const std::string &language, const CardTtsSpec &settings,
                                         bool force);

} // namespace lumora::voice_chat
