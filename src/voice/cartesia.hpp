#pragma once
// The cloud voice's shared pieces: the credential, the vendor's address, the client object with
// its one-shot synthesis over HTTPS, the body of one synthesis request with its generation
// settings, the table of ten voices and the rule that turns any requested voice into one of them;
// and the cloud voice's own text cleaning (laughter tag, speed from "...", emotion tags and emoji
// per sentence). Only `CartesiaTts::synthesize` touches the network.
#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "http/client.hpp"

namespace lumora::cartesia {

inline constexpr std::string_view kApiKeyEnv = "CARTESIA_API_KEY";

// The credential of the vendor: `CARTESIA_API_KEY` trimmed; absent when unset, not UTF-8 or blank.
std::optional<std::string> read_api_key();

// One synthesis request's optional settings. As JSON only the set members appear ({} when none).
struct GenerationConfig {
    std::optional<std::string> emotion;
    std::optional<float> speed;
    std::optional<float> volume;
};
// A 32-bit real as JSON, written the shortest way that reads back as the same value, always with
// a fraction or exponent ("1.0", "0.9"); null when not finite.
nlohmann::ordered_json json_real(float v);
// {"emotion", "speed", "volume"} in that order, each only when set.
nlohmann::ordered_json to_json(const GenerationConfig &config);

// Neither the maker's proxy nor a vendor key: "Cartesia auth not set: configure NORVANE_PROXY_URL
// (preferred) or CARTESIA_API_KEY in " and the development environment file read at start-up.
std::string auth_not_set_text();

// The vendor's voice model, named in every request and socket message.
inline constexpr std::string_view kModelId = "sonic-3.5";
// The vendor's API version, sent with every request and socket.
inline constexpr std::string_view kApiVersion = "2026-03-01";
// The vendor's address is a setting: this variable, else the public host.
inline constexpr std::string_view kBaseUrlEnv = "CARTESIA_BASE_URL";
inline constexpr std::string_view kDefaultBaseUrl = "https://api.cartesia.ai";
// CARTESIA_BASE_URL trimmed and without trailing slashes, or the public host. The credential goes
// with every request, so only https is accepted: throws Error "CARTESIA_BASE_URL must be an https
// URL" otherwise.
std::string base_url();

// Samples of the cloud voice: 44,100 Hz mono.
inline constexpr std::uint32_t kSampleRate = 44100;
// The vendor's audio bytes read 4 at a time as little-endian floats; 1 to 3 bytes left over at the
// end are dropped.
std::vector<float> f32le_samples(std::string_view bytes);

// The client: the credential (vendor key or the maker's service token) and the transfer settings
// of its requests: 10 s to connect and 60 s for the whole exchange, so a vendor that stops
// answering cannot hold a preview or a card clip forever.
struct CartesiaTts {
    std::string credential;
    http::Timeouts timeouts{std::chrono::seconds(10), std::chrono::seconds(60)};
    explicit CartesiaTts(std::string credential_);

    // One text spoken by the vendor in one request: POST of build_tts_body to "/tts/bytes"; the
    // answer's raw little-endian floats. Blocks. Throws Error "Cartesia request: {}" (nothing or
    // no status came back: refused, TLS, time-out), "Cartesia API {status} {reason}: {body}",
    // "Cartesia body: {}" (the answer broke off) or "Cartesia: unexpected byte count {n}".
    std::vector<float> synthesize(std::string_view text, std::string_view voice_id,
                                  std::string_view language, const GenerationConfig &config) const;
};

// The synthesis request body, members in key order; speed clamped to 0.6..1.5 and volume to
// 0.5..2.0; "generation_config" only when at least one setting is set.
nlohmann::ordered_json build_tts_body(std::string_view transcript, std::string_view voice_id,
                                      std::string_view language, const GenerationConfig &config);

struct CloudVoice {
    std::string_view id;
    std::string_view name;
};
// The ten voices; the first is the default.
extern const std::array<CloudVoice, 10> kVoices;
// The id when it is exactly one of the table's (case-sensitive), else the first one's.
std::string_view resolve_voice_id(const std::optional<std::string> &requested);

// ---- text for the cloud voice

// The reply cleaned for the cloud voice (reasoning, bold, headings, code, stage directions gone;
// laughter as "[laughter]") and its settings: speed 0.9 when the text holds "...", nothing else.
std::pair<std::string, GenerationConfig> normalize(std::string_view text);
// The sentence without emotion tags, emotion elements and emoji, and the emotion they carried.
std::pair<std::string, std::optional<std::string>> pop_sentence_emotion(std::string_view sentence);
// The emotion of one emoji, per the fixed table.
std::optional<std::string_view> emoji_to_emotion(char32_t c);
// Whether the name is one of the 58 emotions of the cloud voice.
bool is_emotion_name(std::string_view name);

} // namespace lumora::cartesia
