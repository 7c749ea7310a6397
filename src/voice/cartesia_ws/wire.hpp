#pragma once
// The messages of the cloud voice's streaming socket for one reply: a sentence, the end of the
// reply and the cancellation, written as compact JSON with their keys in alphabetical order; the
// reading of one incoming text frame; and raw audio bytes as samples. Pure: no socket here.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "voice/cartesia.hpp"

namespace lumora::cartesia_ws {

// What one incoming message means for the reply.
struct Audio {
    std::vector<float> samples; // 44,100 Hz mono; possibly empty
};
struct Done {};
struct Skip {};
using WireEvent = std::variant<Audio, Done, Skip>;

// The per-reply settings every message is written with.
struct Wire {
    std::string voice_id;
    std::string language;
    std::string context_id;            // a fresh version-4 UUID per reply
    cartesia::GenerationConfig config; // the reply's speed, volume and emotion
    std::uint32_t max_buffer_delay_ms = 200;

    // One sentence: its emotion tag or emoji taken out and sent as the message's emotion (none
    // when it has none, whatever the reply's), with the reply's speed and volume.
    std::string text(std::string_view sentence) const;
    // The end of the reply: empty transcript, "continue" false, the reply's settings unchanged.
    std::string end() const;
    // {"cancel":true,"context_id":id}
    std::string cancel() const;
    // The common writer of sentence and end messages.
    std::string push(std::string_view transcript, bool final,
                     const cartesia::GenerationConfig &config) const;
    // One incoming text frame: Skip for text that is not JSON, another context's message, a
    // missing or unknown "type" and a "chunk" without text "data"; Done; Audio. Throws Error
    // "base64 decode: {}" for data that is not canonical standard Base64 and "Cartesia error: {}"
    // for the vendor's error ("message", else "error", else "unknown error").
    WireEvent read(std::string_view text) const;
};

// The sentence or end message as a JSON object; "generation_config" only when the clamped
// settings have a member (speed 0.6..1.5, volume 0.5..2.0).
nlohmann::ordered_json build_push_msg(std::string_view transcript, std::string_view voice_id,
                                      std::string_view context_id, bool final,
                                      std::string_view language,
                                      const std::optional<cartesia::GenerationConfig> &config,
                                      std::uint32_t max_buffer_delay_ms);

// Little-endian 32-bit floats; 1 to 3 trailing bytes are dropped.
std::vector<float> bytes_to_f32(std::span<const std::uint8_t> bytes);

} // namespace lumora::cartesia_ws
