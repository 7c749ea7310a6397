#pragma once
// The spoken conversation's shared state: the five control flags, the hands-free frame buffer,
// the three recording tracks, the recognizer slot (shared with voice input and instant
// shadowing, so one loaded model serves them all) and the live study-document text; the
// "voice:state" payload and its emit helpers; the per-turn timing clock; and the bodies of the
// synchronous control commands.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/app.hpp"
#include "speech/stt.hpp"
#include "voice/track.hpp"

namespace lumora::voice_chat {

inline constexpr const char *kStateEvent = "voice:state";
inline constexpr const char *kLevelEvent = "voice:level";

// Hands-free microphone frames from the interface, brought to 16 kHz.
struct HfpBuffer {
    std::deque<float> samples;
    std::uint32_t source_rate = 0; // of the last frame delivered; 0 until the first
};
struct SharedHfp {
    std::mutex mu;
    HfpBuffer buffer;
};

// At most this many samples (60 s at 16 kHz) wait between hands-free turns; older ones go first.
inline constexpr std::size_t kHfpMaxSamples = 60 * 16000;

struct DocContext {
    std::mutex mu;
    std::optional<std::string> text;
};

using Flag = std::shared_ptr<std::atomic<bool>>;
inline Flag make_flag() { return std::make_shared<std::atomic<bool>>(false); }

// Created once at start-up; every field is a shared handle, so workers hold the same objects.
struct VoiceChatState {
    Flag stop = make_flag();
    Flag active = make_flag();
    Flag interrupt = make_flag();
    Flag force_turn = make_flag();
    Flag preview_stop = make_flag();
    std::shared_ptr<SharedHfp> hfp = std::make_shared<SharedHfp>();
    std::shared_ptr<Track> user_track = std::make_shared<Track>("user");
    std::shared_ptr<Track> ai_track = std::make_shared<Track>("ai");
    std::shared_ptr<Track> combined_track = std::make_shared<Track>("combined");
    std::shared_ptr<stt::SttSlot> stt_cache = std::make_shared<stt::SttSlot>();
    std::shared_ptr<DocContext> doc_context = std::make_shared<DocContext>();
};

// The zero gap after each turn and reply in the tracks (0.5 s).
inline constexpr std::size_t kTrackGapSamples = 8000;

enum class TrackSide { User, Ai };
// Appends one turn (User) or reply (Ai) with its gap: the speaker's track and the combined track
// get the audio and the gap, the other side zeros of the same length, so the two sides stay
// aligned. Takes the locks in the order user, ai, combined.
void append_to_tracks(const VoiceChatState &state, TrackSide side,
                      const std::vector<float> &samples);

// The "voice:state" payload.
struct VoiceEvent {
    std::string state;
    std::optional<std::string> transcript;
    std::optional<std::string> response;
    std::optional<std::string> error;
    std::optional<std::string> user_audio_path; // key left out when absent
};
nlohmann::ordered_json to_json(const VoiceEvent &event);

// Emits "voice:state" with the state and texts; failures are ignored.
void emit(App &app, const std::string &state, std::optional<std::string> transcript,
          std::optional<std::string> response);
void emit_error(App &app, const std::string &message);
void emit_transcript(App &app, const std::string &transcript,
                     std::optional<std::string> user_audio_path);
void emit_event(App &app, const VoiceEvent &event);

// How quickly one turn was answered. Each instant is set once; later writes are ignored.
class TurnClock {
  public:
    using Instant = std::chrono::steady_clock::time_point;
    explicit TurnClock(std::chrono::duration<double> end_of_turn_wait,
                       Instant start = std::chrono::steady_clock::now());

    void transcribed(Instant at = std::chrono::steady_clock::now());
    void first_sentence(Instant at = std::chrono::steady_clock::now());
    void first_audio(Instant at = std::chrono::steady_clock::now());

    // "[voice] turn 3: transcript +0.84 s, first sentence +1.92 s, first audio +2.40 s (heard
    // 3.90 s after the learner stopped, counting 1.50 s end-of-turn silence)"; "—" for an
    // instant not set, and no "heard" clause without the first audio.
    std::string summary(unsigned turn) const;

  private:
    mutable std::mutex mu_;
    std::optional<Instant> transcribed_, first_sentence_, first_audio_;
    Instant start_;
    std::chrono::duration<double> end_of_turn_wait_;
};

// ---- synchronous command bodies
// ------------------------------------------------------------------

// Raises stop, interrupt and preview_stop, lowers force_turn, clears the document text.
void voice_session_stop(VoiceChatState &state);
// Raises interrupt while a conversation runs; otherwise nothing.
void voice_interrupt(VoiceChatState &state);
// Raises force_turn.
void voice_force_turn(VoiceChatState &state);
// One hands-free frame at `sample_rate`, brought to 16 kHz and queued (an empty frame or rate 0
// is ignored).
void voice_hfp_frame(VoiceChatState &state, const std::vector<float> &samples,
                     std::uint32_t sample_rate);

} // namespace lumora::voice_chat
