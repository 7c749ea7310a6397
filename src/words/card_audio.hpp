#pragma once
// Card audio: the front and example sentences of a card spoken by the card voice (a stored or
// cached clip replayed, else made and played, else spoken live), the learner's answer captured by
// voice and recognised, and the per-accent pronunciation recordings and IPA transcriptions. Each
// call blocks until its audio has ended or failed; the blocking steps run on the blocking pool.
// Failures are plain texts (lumora::Error).
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cards/card_support.hpp"
#include "cloud/usage_reporter.hpp"
#include "platform/audio_input.hpp"
#include "platform/audio_output.hpp"

namespace lumora::db {
class Database;
}
namespace lumora::voice_chat {
struct CardTtsSpec;
}

namespace lumora::vocabulary::card_audio {

// Silent turn-detector frames that end a captured turn.
inline constexpr std::uint32_t kCaptureSilenceFrames = 80;
// How long a capture waits for the learner to begin speaking before it gives up: without it a
// learner who never speaks holds the microphone forever.
inline constexpr std::chrono::milliseconds kCaptureSpeechWait = std::chrono::seconds(30);
// The cloud voice is chosen and neither the maker's proxy nor a vendor key is configured.
inline constexpr const char *kCartesiaAuthNotSet = "Cartesia auth not set";
inline constexpr const char *kEmptyTranscript = "음성이 감지되지 않았습니다.";
inline constexpr std::uint64_t kMaxUploadBytes = 10'485'760;
inline constexpr const char *kFfmpegNotFound = "ffmpeg not found — cannot convert the audio";

// Where the sound goes and comes from and where cloud use is metered; tests put their own in.
struct Io {
    audio_output::DeviceProvider output = &audio_output::default_output_device;
    audio_input::DeviceProvider input = &audio_input::default_input_device;
    usage_reporter::Reporter *meter = &usage_reporter::global();
    // The capture's bound on the wait before speech; none listens until speech starts.
    std::optional<std::chrono::milliseconds> speech_wait = kCaptureSpeechWait;
};

// The cloud credential: with the maker's proxy configured its service token for the sign-in
// token (the token client's failure text otherwise), else the learner's vendor key, else
// kCartesiaAuthNotSet.
std::string cloud_credential(const std::optional<std::string> &sign_in);

// The card's front (example sentence, else subtitle sentence): the stored clip unless `force`,
// else by the resolved card voice; a clip made or found is stored on the card and played.
void speak_card(db::Database &db, const std::string &card_id,
                const std::optional<std::string> &sign_in, bool force, const Io &io = {});
// Example `index` of the card's stored answer; its clip lives only in the clip cache.
void speak_example(db::Database &db, const std::string &card_id, std::uint32_t index,
                   const std::optional<std::string> &sign_in, const Io &io = {});

// One spoken answer, filtered to its speech and recognised in the card's study language. `stop`
// (the exit's) ends the capture at once with "Aborted".
VoiceCapture capture_voice(db::Database &db, const std::string &card_id, const Io &io = {},
                           std::shared_ptr<std::atomic<bool>> stop = nullptr);

// The accent's recording at gain 1; a reference whose file is gone is cleared.
void play_word(const db::Database &db, const std::string &card_id, const std::string &accent,
               const Io &io = {});
// The file converted to 24 kHz mono 16-bit WAV and stored as the accent's recording.
void upload_card_audio(const db::Database &db, const std::string &card_id,
                       const std::string &accent, const std::string &source_path);
void clear_card_audio(const db::Database &db, const std::string &card_id,
                      const std::string &accent);
// None, empty or blank clears the transcription.
void set_card_ipa(const db::Database &db, const std::string &card_id, const std::string &accent,
                  const std::optional<std::string> &ipa);

// 24 kHz mono 16-bit WAV at `destination`.
void convert_upload(const std::string &ffmpeg, const std::string &source,
                    const std::string &destination);

} // namespace lumora::vocabulary::card_audio
