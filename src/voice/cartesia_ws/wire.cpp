/*
 * Writes one reply's outgoing messages as JSON text and turns each incoming frame into an event.
 * Sentences and the end mark go through the same writer and differ in transcript, settings and
 * "continue"; the cancel message is built apart. The reply's context_id ties both directions
 * together: it is written into every message and used to drop frames of other replies. The methods
 * are const and keep nothing between calls.
 */
#include "voice/cartesia_ws/wire.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "base/base64.hpp"
#include "base/error.hpp"
#include "base/json_strict.hpp"

namespace lumora::cartesia_ws {

nlohmann::ordered_json build_push_msg(std::string_view transcript, std::string_view voice_id,
                                      std::string_view context_id, bool final,
                                      std::string_view language,
                                      const std::optional<cartesia::GenerationConfig> &config,
                                      std::uint32_t max_buffer_delay_ms) {
    // Members in the order of their keys.
    nlohmann::ordered_json msg;
    // ordered_json writes members in order of insertion, so the order of these assignments is the
    // order in the text; a new member must be inserted at its alphabetical place.
    msg["context_id"] = std::string(context_id);
    msg["continue"] = !final;
    if (config) {
        // A copy is clamped, so the caller's settings stay as they are. A speed of 2.0 goes out as
        // 1.5 and a volume of 0.1 as 0.5; an absent value stays absent.
        cartesia::GenerationConfig clamped = *config;
        if (clamped.speed)
            clamped.speed = std::clamp(*clamped.speed, 0.6f, 1.5f);
        if (clamped.volume)
            clamped.volume = std::clamp(*clamped.volume, 0.5f, 2.0f);
        auto generation = cartesia::to_json(clamped);
        if (!generation.empty())
            msg["generation_config"] = std::move(generation);
    }
    msg["language"] = std::string(language);
    msg["max_buffer_delay_ms"] = max_buffer_delay_ms;
    msg["model_id"] = std::string(cartesia::kModelId);
    msg["output_format"] = {
        {"container", "raw"}, {"encoding", "pcm_f32le"}, {"sample_rate", cartesia::kSampleRate}};
    msg["transcript"] = std::string(transcript);
    msg["voice"] = {{"id", std::string(voice_id)}, {"mode", "id"}};
    return msg;
}

std::string Wire::push(std::string_view transcript, bool final,
                       const cartesia::GenerationConfig &settings) const {
    // dump() throws on text that is not valid UTF-8, so the transcript and ids must be UTF-8.
    return build_push_msg(transcript, voice_id, context_id, final, language, settings,
                          max_buffer_delay_ms)
        .dump();
}

std::string Wire::text(std::string_view sentence) const {
    auto [cleaned, emotion] = cartesia::pop_sentence_emotion(sentence);
    // Starts from empty settings, not from a copy of config, so that the reply's own emotion
    // cannot slip into a sentence without one.
    cartesia::GenerationConfig settings;
    settings.emotion = std::move(emotion);
    settings.speed = config.speed;
    settings.volume = config.volume;
    return push(cleaned, false, settings);
}

std::string Wire::end() const { return push("", true, config); }

std::string Wire::cancel() const {
    nlohmann::ordered_json msg;
    msg["cancel"] = true;
    msg["context_id"] = context_id;
    return msg.dump();
}

WireEvent Wire::read(std::string_view text) const {
    const auto msg = json_strict::parse_or_discarded(text);
    if (msg.is_discarded() || !msg.is_object())
        return Skip{};
    // Checked before the type, so a late "done" or "error" of a cancelled reply neither ends nor
    // fails the current one. A message without a text context_id passes on and counts as this
    // reply's.
    if (auto it = msg.find("context_id");
        it != msg.end() && it->is_string() && it->get_ref<const std::string &>() != context_id)
        return Skip{};
    const auto type = msg.find("type");
    if (type == msg.end() || !type->is_string())
        return Skip{};
    const auto &kind = type->get_ref<const std::string &>();
    if (kind == "done")
        return Done{};
    if (kind == "chunk") {
        const auto data = msg.find("data");
        if (data == msg.end() || !data->is_string())
            return Skip{};
        std::vector<std::uint8_t> bytes;
        try {
            bytes = base64::decode(data->get_ref<const std::string &>());
        } catch (const Error &e) {
            throw Error(fmt::format("base64 decode: {}", e.what()));
        }
        return Audio{bytes_to_f32(bytes)};
    }
    if (kind == "error") {
        std::string message = "unknown error";
        // A "message" that is present but not text falls through to "error".
        if (auto m = msg.find("message"); m != msg.end() && m->is_string())
            message = m->get<std::string>();
        else if (auto e = msg.find("error"); e != msg.end() && e->is_string())
            message = e->get<std::string>();
        throw Error(fmt::format("Cartesia error: {}", message));
    }
    return Skip{};
}

std::vector<float> bytes_to_f32(std::span<const std::uint8_t> bytes) {
    return cartesia::f32le_samples(
        std::string_view(reinterpret_cast<const char *>(bytes.data()), bytes.size()));
}

} // namespace lumora::cartesia_ws
