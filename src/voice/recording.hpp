#pragma once
// What a voice conversation leaves behind: the three WAV writers (16 kHz speech, any rate for
// card clips, 48 kHz stereo for the conversation archive), the archive label, the remembered
// archive folder ("voice_save_path.txt"), and the evaluation helpers: the JSON object cut out of
// the coach's reply, the text of a missing feedback, and the study note and candidate words of a
// finished conversation.
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/database.hpp"
#include "voice/track.hpp"

namespace lumora::voice_chat {

// 16-bit PCM: value x 32,767, clamped to -32,768..32,767, truncated toward zero (NaN as 0).
std::int16_t to_pcm16(float value);

// Throw Error "WAV create: {}", "WAV write: {}" or "WAV finalize: {}".
void save_wav_16k(const std::vector<float> &samples, const std::filesystem::path &path);
void save_wav_at_sr(const std::vector<float> &samples, std::uint32_t rate,
                    const std::filesystem::path &path);
// A card clip at any rate, written aside and renamed over `path` once whole (mode 0600): a clip
// cut short is never found under its final name, where the cache would take it for a made one.
void save_clip_wav(const std::vector<float> &samples, std::uint32_t rate,
                   const std::filesystem::path &path);
// 16 kHz input upsampled 3x to 48 kHz, each sample on both channels. The track's form reads its
// samples a block at a time (a failed read: Error "WAV write: {}").
void save_session_wav(const std::vector<float> &samples, const std::filesystem::path &path);
void save_session_wav(const TrackSnapshot &track, const std::filesystem::path &path);

// "YYYYMMDD_HHMMSS" of the time in UTC (now by default).
std::string utc_timestamp_label();
std::string utc_timestamp_label(std::time_t at);

// ".config/lumora" under HOME (relative without HOME), where the voice settings files live.
std::filesystem::path voice_config_folder();

// "voice_save_path.txt" in ".config/lumora" under HOME; the folder is created (mode 0700) and a
// failure to create it ignored.
std::filesystem::path voice_save_path_config();
// The stored archive folder, trimmed; absent when missing, unreadable or blank.
std::optional<std::string> voice_get_save_path();
// The archive folder as stored: blank (which clears it), or, once trimmed, an absolute path that
// names a folder, or nothing yet below a folder it can be made in. Throws Error "Save folder must
// be an absolute path: {}", "Save folder is not a folder: {}" (a file, a FIFO, a device) or "Save
// folder cannot be made: {}: {reason}".
void check_save_folder(std::string_view path);
// Stores `path` as given, once check_save_folder passes it. Throws its errors, or Error "Config
// dir: {}" or "Write path: {}"; a refused path leaves the stored one as it was.
void voice_set_save_path(const std::string &path);

// The first "{" to its matching "}" (braces in strings counted too); absent without one.
std::optional<std::string> extract_json_object(std::string_view text);

// The text a missing feedback field takes.
std::string default_missing_feedback();

struct AcousticFeatures {
    float speech_rate_wpm = 0;
    std::uint32_t long_pause_count = 0;
    float avg_pause_ms = 0;
    std::uint32_t filler_count = 0;
    float user_speech_seconds = 0;
    std::uint32_t user_word_count = 0;
};

struct VoiceEvalResult {
    float fluency_band = 5.0f;
    std::string fluency_feedback;
    float lexical_band = 5.0f;
    std::string lexical_feedback;
    float grammar_band = 5.0f;
    std::string grammar_feedback;
    float pronunciation_band = 5.0f;
    std::string pronunciation_feedback;
    float overall_band = 5.0f;
    std::string overall_feedback;
    std::optional<AcousticFeatures> acoustic;
};

} // namespace lumora::voice_chat
