/*
 * Handles what happens to a voice conversation once it has been spoken: saving it, turning the
 * combined recording into a library video, and evaluating it. Registration takes the folder and
 * label that saving produced, and its answer carries the video id that finalizing takes. Both
 * registering and finalizing end by telling listeners to refresh the library. The two decoders at
 * the top turn JSON arguments into the acoustic and evaluation records these commands receive.
 */
#include "commands/voice/voice_archive.hpp"

#include <sndfile.h>

#include <fmt/format.h>

#include "base/error.hpp"
#include "base/random_id.hpp"
#include "base/runtime.hpp"
#include "base/utf8.hpp"
#include "commands/state.hpp"
#include "commands/table.hpp"
#include "library/videos.hpp"
#include "speech/generation/generation.hpp"
#include "subtitles/speakers.hpp"
#include "voice/archive.hpp"
#include "voice/reply.hpp"
#include "voice/voice_chat_state.hpp"
#include "words/conversation_note.hpp"

namespace lumora::commands {

// Parsing is left to the voice code; its runtime_error is rethrown as DecodeError with the same
// message, so a bad value counts as an argument failure. Other exception types pass through
// unchanged.
voice_chat::AcousticFeatures Decode<voice_chat::AcousticFeatures>::from(const nlohmann::json &v) {
    try {
        return voice_chat::acoustic_from_json(v);
    } catch (const std::runtime_error &e) {
        throw DecodeError(e.what());
    }
}

voice_chat::VoiceEvalResult Decode<voice_chat::VoiceEvalResult>::from(const nlohmann::json &v) {
    try {
        return voice_chat::eval_from_json(v);
    } catch (const std::runtime_error &e) {
        throw DecodeError(e.what());
    }
}

namespace {

namespace fs = std::filesystem;

// Sending the event is best effort: a failure is swallowed, so it cannot turn work already stored
// into a failed command.
void refresh_library(App &app, std::int64_t video_id) {
    nlohmann::ordered_json payload;
    payload["videoId"] = video_id;
    try {
        app.events().emit(voice_chat::kLibraryRefreshEvent, payload);
    } catch (const std::exception &) {
    }
}

Value voice_save_recording(App &app, voice_chat::VoiceChatState &voice) {
    // The folder choice is handed over as a callback, so the voice code decides when to ask for
    // it.
    auto folder = voice_chat::voice_save_recording(voice, [&app]() -> std::optional<std::string> {
        // The picker blocks until the learner answers, so it waits on the blocking pool.
        auto picked = runtime::run_blocking([&app] {
            OpenDialogOptions options;
            options.directory = true;
            return app.dialogs().open(options);
        });
        // No answer and an empty selection both count as no folder chosen.
        if (!picked || picked->empty())
            return std::nullopt;
        return picked->front();
    });
    return folder ? Value(*folder) : Value(nullptr);
}

// Answers a two-element array, folder first and label second, so callers depend on the order.
Value voice_auto_save(voice_chat::VoiceChatState &voice, std::string dir) {
    auto [folder, label] = voice_chat::voice_auto_save(voice, dir);
    return Value::array({folder, label});
}

// The order of steps matters: the file must open before a library row is made, and the row's id is
// needed to attach speakers and to transcribe. The refresh comes last, when the cues exist.
Value voice_session_register_and_transcribe(App &app, AppState &state, std::string save_path,
                                            std::string session_label,
                                            std::optional<std::string> user_speaker_id,
                                            std::optional<std::string> ai_speaker_id) {
    // The label names the file that becomes a library item: only the form the save commands
    // give is taken, so no separator or ".." can reach the path.
    voice_chat::validate_session_label(session_label);
    // The same string opens the file, registers the video and sets the duration, so the database
    // calls refer to the same path.
    const std::string media_path = utf8::lossy(
        (fs::path(save_path) / voice_chat::track_file_name(session_label, "combined")).string());

    SF_INFO info{};
    SNDFILE *file = sf_open(media_path.c_str(), SFM_READ, &info);
    // With no handle to ask, sf_strerror(nullptr) gives the library's error for the failed open.
    if (!file)
        throw Error(fmt::format("WAV open {}: {}", media_path, sf_strerror(nullptr)));
    sf_close(file);
    // A frame holds one sample per channel, so the channel count plays no part: 480000 frames at
    // 48000 Hz give 10.0 seconds. The cast keeps fractions, and a rate of zero yields 0.0 instead
    // of a division by zero.
    const double duration =
        info.samplerate > 0 ? static_cast<double>(info.frames) / info.samplerate : 0.0;

    std::int64_t video_id = 0;
    try {
        video_id =
            db::upsert_video(state.db, media_path, fmt::format("Voice Session {}", session_label))
                .id;
    } catch (const std::exception &e) {
        throw Error(fmt::format("upsert_video: {}", e.what()));
    }
    // A duration that cannot be stored does not stop the registration.
    try {
        db::set_duration(state.db, media_path, duration);
    } catch (const std::exception &) {
    }
    // A side without a speaker id is skipped. The side name serves just the error text, and a
    // fresh UUID gives each attachment its own id.
    auto attach = [&](const std::optional<std::string> &speaker, const char *side) {
        if (!speaker)
            return;
        try {
            db::attach_speaker(state.db, "e_" + random_id::uuid_v4(), *speaker, video_id);
        } catch (const std::exception &e) {
            throw Error(fmt::format("attach {} speaker: {}", side, e.what()));
        }
    };
    attach(user_speaker_id, "user");
    attach(ai_speaker_id, "ai");

    const auto cues =
        generation::run_whisper_cli_pipeline(app, state.db, media_path, video_id, std::nullopt);
    refresh_library(app, video_id);

    Value result;
    result["videoId"] = video_id;
    result["userTranscript"] = "";
    result["aiTranscript"] = "";
    result["segmentCount"] = cues.size();
    result["acoustic"] = voice_chat::to_json(voice_chat::AcousticFeatures{});
    return result;
}

Value voice_session_finalize(App &app, AppState &state, std::int64_t video_id,
                             voice_chat::VoiceEvalResult evaluation) {
    // Built before the refresh, so a failure here sends no event.
    const auto result = voice_chat::build_finalize_result(state.db, video_id, evaluation);
    refresh_library(app, video_id);
    Value out;
    out["candidateWords"] = result.candidate_words;
    out["studyNoteMarkdown"] = result.study_note_markdown;
    return out;
}

// The reply function is passed in as an argument, which keeps the scoring apart from where replies
// come from. Missing acoustic features are passed on as missing.
Value voice_llm_eval(std::string transcript, std::optional<voice_chat::AcousticFeatures> acoustic) {
    return voice_chat::to_json(
        voice_chat::voice_llm_eval(transcript, acoustic, &voice_chat::llm_reply));
}

} // namespace

// The name lists follow the order of the handlers' parameters, so the two must change together;
// "eval", for instance, fills the parameter called evaluation.
std::vector<CommandSpec> voice_archive_commands() {
    return {
        {"voice_save_recording", Async, FailureType::Text,
         handler(&voice_save_recording, {"app", "state"})},
        {"voice_auto_save", Async, FailureType::Text, handler(&voice_auto_save, {"state", "dir"})},
        {"voice_session_register_and_transcribe", Async, FailureType::Text,
         handler(&voice_session_register_and_transcribe,
                 {"app", "state", "savePath", "sessionLabel", "userSpeakerId", "aiSpeakerId"})},
        {"voice_session_finalize", Async, FailureType::Text,
         handler(&voice_session_finalize, {"app", "state", "videoId", "eval"})},
        {"voice_llm_eval", Async, FailureType::Text,
         handler(&voice_llm_eval, {"transcript", "acoustic"})},
    };
}

} // namespace lumora::commands
