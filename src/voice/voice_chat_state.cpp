/*
 * Works on the state that the conversation's workers and the interface share. The commands signal
 * by setting atomic flags and return without waiting for a worker to react, while the tracks, the
 * hands-free buffer and the document text are changed under their own mutexes. The emit helpers
 * all pass through `emit_event`, which turns a `VoiceEvent` into JSON and swallows failures, so
 * that reporting cannot break a turn.
 */
#include "voice/voice_chat_state.hpp"

#include <fmt/format.h>

#include "voice/resample.hpp"

namespace lumora::voice_chat {

// Each call lengthens all three tracks equally: 16000 samples add 24000 to each, as audio plus gap
// or as zeros. The locks are held together so that nobody holding them sees one track ahead of the
// others.
void append_to_tracks(const VoiceChatState &state, TrackSide side,
                      const std::vector<float> &samples) {
    const std::size_t total = samples.size() + kTrackGapSamples;
    std::lock_guard user(state.user_track->mu);
    std::lock_guard ai(state.ai_track->mu);
    std::lock_guard combined(state.combined_track->mu);
    // Roles are picked after locking. Locking the speaker first would make user and AI calls take
    // the mutexes in opposite orders, which can deadlock.
    Track &speaker = side == TrackSide::User ? *state.user_track : *state.ai_track;
    Track &other = side == TrackSide::User ? *state.ai_track : *state.user_track;
    speaker.append(samples);
    speaker.append_zeros(kTrackGapSamples);
    other.append_zeros(total);
    state.combined_track->append(samples);
    state.combined_track->append_zeros(kTrackGapSamples);
}

namespace {
nlohmann::ordered_json optional_text(const std::optional<std::string> &t) {
    return t ? nlohmann::ordered_json(*t) : nlohmann::ordered_json(nullptr);
}
} // namespace

// Transcript, response and error are written as null when unset, so their keys are present in
// every payload.
nlohmann::ordered_json to_json(const VoiceEvent &event) {
    nlohmann::ordered_json j;
    j["state"] = event.state;
    j["transcript"] = optional_text(event.transcript);
    j["response"] = optional_text(event.response);
    j["error"] = optional_text(event.error);
    if (event.user_audio_path)
        j["userAudioPath"] = *event.user_audio_path;
    return j;
}

void emit_event(App &app, const VoiceEvent &event) {
    // The conversion is inside the try as well, so an exception from building the payload is
    // dropped too.
    try {
        app.events().emit(kStateEvent, to_json(event));
    } catch (const std::exception &) {
        // The interface missing one state changes nothing about the conversation.
    }
}

void emit(App &app, const std::string &state, std::optional<std::string> transcript,
          std::optional<std::string> response) {
    // The fields are filled by position and several share one type: reordering `VoiceEvent` would
    // still compile but send texts under the wrong keys.
    emit_event(app,
               {state, std::move(transcript), std::move(response), std::nullopt, std::nullopt});
}

void emit_error(App &app, const std::string &message) {
    emit_event(app, {"error", std::nullopt, std::nullopt, message, std::nullopt});
}

void emit_transcript(App &app, const std::string &transcript,
                     std::optional<std::string> user_audio_path) {
    emit_event(app,
               {"processing", transcript, std::nullopt, std::nullopt, std::move(user_audio_path)});
}

// ---- TurnClock
// -----------------------------------------------------------------------------------

TurnClock::TurnClock(std::chrono::duration<double> end_of_turn_wait, Instant start)
    : start_(start), end_of_turn_wait_(end_of_turn_wait) {}

// The first call wins, so a caller may report repeatedly and the mark keeps the first report.
void TurnClock::transcribed(Instant at) {
    std::lock_guard lock(mu_);
    if (!transcribed_)
        transcribed_ = at;
}
void TurnClock::first_sentence(Instant at) {
    std::lock_guard lock(mu_);
    if (!first_sentence_)
        first_sentence_ = at;
}
void TurnClock::first_audio(Instant at) {
    std::lock_guard lock(mu_);
    if (!first_audio_)
        first_audio_ = at;
}

std::string TurnClock::summary(unsigned turn) const {
    std::lock_guard lock(mu_);
    auto since = [&](Instant at) { return std::chrono::duration<double>(at - start_).count(); };
    auto mark = [&](const std::optional<Instant> &at) {
        return at ? fmt::format("+{:.2f} s", since(*at)) : std::string("\u2014");
    };
    std::string line =
        fmt::format("[voice] turn {}: transcript {}, first sentence {}, first audio {}", turn,
                    mark(transcribed_), mark(first_sentence_), mark(first_audio_));
    // The clock is taken to start when the silence has run out, so the wait is added back: audio
    // at +1.80 s after a 0.70 s wait is reported as heard after 2.50 s.
    if (first_audio_)
        line += fmt::format(
            " (heard {:.2f} s after the learner stopped, counting {:.2f} s end-of-turn silence)",
            since(*first_audio_) + end_of_turn_wait_.count(), end_of_turn_wait_.count());
    return line;
}

// ---- commands
// ------------------------------------------------------------------------------------

void voice_session_stop(VoiceChatState &state) {
    // Raised before `interrupt`, so a worker that sees this interrupt also sees the stop.
    state.stop->store(true);
    state.interrupt->store(true);
    state.preview_stop->store(true);
    // Lowered so that a pending request does not outlive the session.
    state.force_turn->store(false);
    std::lock_guard lock(state.doc_context->mu);
    state.doc_context->text.reset();
}

void voice_interrupt(VoiceChatState &state) {
    if (state.active->load())
        state.interrupt->store(true);
}

void voice_force_turn(VoiceChatState &state) { state.force_turn->store(true); }

void voice_hfp_frame(VoiceChatState &state, const std::vector<float> &samples,
                     std::uint32_t sample_rate) {
    if (!frame_acceptable(samples.size(), sample_rate))
        return;
    // Done before locking, so the buffer's other users do not wait for the conversion.
    auto at16k = resample_linear(samples, sample_rate, 16000);
    std::lock_guard lock(state.hfp->mu);
    auto &buf = state.hfp->buffer;
    buf.source_rate = sample_rate;
    // New samples go to the back, so the cut below takes the oldest: 959000 waiting plus 1600 new
    // is 600 too many, and the first 600 go.
    buf.samples.insert(buf.samples.end(), at16k.begin(), at16k.end());
    // Frames keep coming while nobody listens (the coach speaking, no turn running): keep only
    // the last minute rather than growing without end.
    if (buf.samples.size() > kHfpMaxSamples)
        buf.samples.erase(buf.samples.begin(),
                          buf.samples.begin() +
                              static_cast<std::ptrdiff_t>(buf.samples.size() - kHfpMaxSamples));
}

} // namespace lumora::voice_chat
