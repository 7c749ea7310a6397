#pragma once
// The settings screen's speech engines: which engines this machine can use and their voices
// (`voice_tts_check`), and the chosen local voice ("selected_voice.txt" in ".config/lumora").
#include <cstdint>
#include <filesystem>

#include <nlohmann/json.hpp>

namespace lumora::voice_chat {

struct LocalVoice {
    const char *id;
    const char *label;
};
// The eleven voices of the local voice pack, by pack index.
extern const LocalVoice kLocalVoices[11];

// Command `voice_tts_check`: the engine report, keys in alphabetical order. Never fails.
nlohmann::ordered_json voice_tts_check();

// "selected_voice.txt" in ".config/lumora"; the folder is created first (0700), a failure ignored.
std::filesystem::path selected_voice_path();
// Command `get_active_voice`: the stored index (0 when missing or not a number), capped at the
// pack's last voice; 0 without a model or pack.
std::uint32_t get_active_voice();
// Command `set_active_voice`: stores min(index, voices - 1), or 0 without voices, under a
// temporary name then renamed. Throws Error "Save voice: {}".
void set_active_voice(std::uint32_t voice_index);

} // namespace lumora::voice_chat
