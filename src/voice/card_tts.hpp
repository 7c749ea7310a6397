#pragma once
// Card speech: the voice the learner picked for study cards ("card_tts.json" in ".config/lumora"),
// its resolution to a concrete engine, how one card text is played, the cache of rendered card
// clips (".cache/lumora/tts", content-addressed WAV files whose old versions are pruned), the clip
// ids of example sentences, and the stop command. The card-speech stop flag itself is
// `card_tts_abort` (playback.hpp).
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace lumora::voice_chat {

struct CardTtsSpec {
    std::string engine = "auto"; // "auto", "kokoro", "say", "cartesia" ("none" once resolved)
    std::uint32_t voice_index = 0;
    float speed = 1.0f;
    float volume = 1.0f;
    std::optional<std::string> cartesia_voice_id;

    // The engine made concrete: "say", "cartesia" and "kokoro" stay; anything else is "kokoro"
    // with the local voice, else "say" when the system voice is allowed, else "none".
    CardTtsSpec resolved(bool kokoro_available, bool say_allowed) const;
};

// "card_tts.json" in ".config/lumora"; the folder is created first (0700), a failure ignored.
std::filesystem::path card_tts_spec_path();
// The stored settings, or the defaults when the file is missing or unreadable in any way.
CardTtsSpec card_tts_spec();
// Command `card_tts_set_spec`: speed clamped to 0.5..2.0, volume (1.0 when absent) to 0.1..3.0,
// written as compact JSON under a temporary name then renamed. Throws Error "Card TTS encode: {}"
// or "Card TTS save: {}".
void card_tts_set_spec(const std::string &engine, std::uint32_t voice_index, double speed,
                       std::optional<double> volume,
                       const std::optional<std::string> &cartesia_voice_id);

// How one card text is played.
struct PlayClip {
    std::string path;
};
struct PlaySay {};
struct PlayCartesia {};
struct PlayKokoro {};
using CardPlayPlan = std::variant<PlayClip, PlaySay, PlayCartesia, PlayKokoro>;
// A stored, non-empty clip unless forced; otherwise by the (resolved) engine.
CardPlayPlan card_play_plan(const std::optional<std::string> &stored_clip,
                            const CardTtsSpec &settings, bool force);

// ".cache/lumora/tts" under HOME (relative without HOME); not created here.
std::filesystem::path tts_cache_dir();
// "{clip_id}-{16 hex digits}.wav": the SHA-256 of text, engine, voice index, speed with two
// decimals and the resolved cloud voice, separated by NUL bytes. Volume is not part of it.
std::string clip_file_name(std::string_view clip_id, std::string_view text,
                           const CardTtsSpec &settings);
// Whether the clip must be rendered (missing, unreadable or empty) and its path.
std::pair<bool, std::filesystem::path> clip_cache_decision(const std::filesystem::path &cache_dir,
                                                           std::string_view clip_id,
                                                           std::string_view text,
                                                           const CardTtsSpec &settings);
// Deletes the clip id's other clips ("{id}.wav" and "{id}-{16 hex}.wav"), never `keep` nor the
// clips of a longer id that starts with this one. Never fails.
void prune_superseded_clips(const std::filesystem::path &cache_dir, std::string_view clip_id,
                            const std::filesystem::path &keep);
// "{card_id}-ex{index}".
std::string example_clip_id(std::string_view card_id, std::uint32_t index);

// Command `stop_card_tts`: raises the card-speech stop flag.
void stop_card_tts();

} // namespace lumora::voice_chat
