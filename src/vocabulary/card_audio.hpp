#pragma once
// The blocking steps of the card-audio commands, each run as one task on the blocking pool and
// awaited: capturing one spoken turn, playing a card's own clip, rendering an example sentence
// with the card voice, and converting an uploaded clip. Failures are plain texts (lumora::Error).
#include <cstdint>
#include <string>
#include <vector>

namespace lumora::voice_chat {
struct CardTtsSpec;
}

namespace lumora::vocabulary::card_audio {

// Silent turn-detector frames that end a captured turn.
inline constexpr std::uint32_t kCaptureSilenceFrames = 80;
// The example synthesis needs the cloud voice and has no credential for it.
inline constexpr const char *kCartesiaAuthNotSet = "Cartesia auth not set";

// One turn, ended only by the turn detector (nothing raises its stop flags); 16 kHz mono.
std::vector<float> capture_turn();
// The resolved path of a card's clip.
void play_clip(const std::string &path);
// The path of the rendered clip; never forced past the cache.
std::string synthesize_example(const std::string &text, const std::string &clip_id,
                               const voice_chat::CardTtsSpec &settings);
// 24 kHz mono 16-bit WAV at `destination`.
void convert_upload(const std::string &ffmpeg, const std::string &source,
                    const std::string &destination);

} // namespace lumora::vocabulary::card_audio
