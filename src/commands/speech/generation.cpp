/*
 * Runs the subtitle generation commands by passing the database and the caller's arguments to the
 * speech pipelines. The three transcription commands go through noted(), which records the work in
 * the database while it runs; rebuilding cues and handling models do not. Failures become
 * CommandErrors, in the local pipeline through explicit handlers and elsewhere through
 * record_step. Cancelling works through shared state and the job registry and takes no video id,
 * so it is not tied to one run.
 */
#include "commands/speech/generation.hpp"

#include "base/error.hpp"
#include "commands/error.hpp"
#include "commands/records.hpp"
#include "commands/state.hpp"
#include "commands/table.hpp"
#include "db/unfinished.hpp"
#include "speech/generation/cloud_generation.hpp"
#include "speech/generation/generation.hpp"
#include "speech/generation/job_cancel.hpp"
#include "speech/generation/regroup.hpp"

namespace lumora::commands::generation {

namespace {

// Runs one transcription of the video, noted while it runs: one the exit cuts off keeps its note
// for the next start to say.
template <typename F>
auto noted(App &app, AppState &state, std::int64_t video_id, const std::string &video_path,
           F &&run) {
    // Declared outside the try block so that it is still alive in the handler below, where keep()
    // may be called on it. The key is the video id as text, and the path is stored beside it.
    db::unfinished::Note note(state.db, kTranscriptionWork, std::to_string(video_id),
                              {{"videoId", video_id}, {"videoPath", video_path}});
    try {
        return run();
    } catch (...) {
        // Only a failure that arrives while the app is stopping keeps the note. Any other failure
        // is simply rethrown, with its type unchanged for the caller's handlers.
        if (app.work().stopping())
            note.keep();
        throw;
    }
}

} // namespace

std::vector<db::models::Subtitle> generate_subtitles(App &app, AppState &state,
                                                     std::int64_t video_id,
                                                     const std::string &video_path,
                                                     std::optional<std::string> language) {
    // Handlers are tried from top to bottom: a CommandError leaves as it is, an Error is converted
    // with CommandError::from, and any other standard exception keeps only its message.
    try {
        return noted(app, state, video_id, video_path, [&] {
            return run_whisper_cli_pipeline(app, state.db, video_path, video_id, language);
        });
    } catch (const CommandError &) {
        throw;
    } catch (const Error &e) {
        throw CommandError::from(e);
    } catch (const std::exception &e) {
        throw CommandError::message(e.what());
    }
}

std::vector<db::models::Subtitle>
generate_subtitles_cloud(App &app, AppState &state, std::int64_t video_id, std::string video_path,
                         std::string access_token, std::optional<std::string> whisper_model) {
    // record_step stands outside noted(), so the note is settled while the pipeline's original
    // exception passes through, before any conversion.
    return record_step([&] {
        return noted(app, state, video_id, video_path, [&] {
            return run_cloud_transcription(app, state.db, video_id, video_path, access_token,
                                           whisper_model, CloudDeps{});
        });
    });
}

std::vector<db::models::Subtitle>
generate_subtitles_diarized(App &app, AppState &state, std::int64_t video_id,
                            std::string video_path, std::string access_token,
                            std::optional<std::string> whisper_model,
                            std::optional<std::uint32_t> num_speakers) {
    // Same nesting as the plain cloud command. An absent num_speakers is handed on as absent; no
    // default is chosen here.
    return record_step([&] {
        return noted(app, state, video_id, video_path, [&] {
            return run_cloud_diarization(app, state.db, video_id, video_path, access_token,
                                         whisper_model, num_speakers, CloudDeps{});
        });
    });
}

std::vector<db::models::Subtitle> regenerate_subtitles(AppState &state, std::int64_t video_id) {
    // Reads word timings already in the database, so it needs neither the video's path nor an
    // access token, and it leaves no note of unfinished work.
    return record_step([&] { return rebuild_cues_from_words(state.db, video_id); });
}

void set_active_whisper_model(std::string id) {
    record_step([&] { select_whisper_model(id); });
}

void download_whisper_model(App &app, std::string model_id) {
    record_step([&] { fetch_whisper_model(app, model_id); });
}

void download_whisper_file(App &app, const std::string &model_id, const std::string &url,
                           const std::optional<model_catalog::Digest> &digest) {
    record_step([&] { fetch_whisper_file(app, model_id, url, digest); });
}

void cancel_generation(AppState &state) {
    // The flag goes up before cancel_all() runs, so work woken by that call can already see it.
    // The release store pairs with an acquire load on the reading side.
    state.cancel_flag->store(true, std::memory_order_release);
    job_cancel::cancel_all();
}

} // namespace lumora::commands::generation

namespace lumora::commands {

std::vector<CommandSpec> generation_commands() {
    // The name lists follow the parameter order of the bound functions. download_whisper_file has
    // no entry here: its address and digest come from C++ callers, and the download command takes
    // only a model id.
    return {
        {"generate_subtitles", Async, FailureType::CommandError,
         handler(&generation::generate_subtitles,
                 {"app", "state", "videoId", "videoPath", "language"})},
        {"check_whisper_setup", Async, FailureType::None,
         handler(&generation::check_whisper_setup)},
        {"download_whisper_model", Async, FailureType::CommandError,
         handler(&generation::download_whisper_model, {"app", "modelId"})},
        {"set_active_whisper_model", Sync, FailureType::CommandError,
         handler(&generation::set_active_whisper_model, {"id"})},
        {"cancel_generation", Sync, FailureType::None,
         handler(&generation::cancel_generation, {"state"})},
        {"generate_subtitles_cloud", Async, FailureType::CommandError,
         handler(&generation::generate_subtitles_cloud,
                 {"app", "state", "videoId", "videoPath", "accessToken", "whisperModel"})},
        {"generate_subtitles_diarized", Async, FailureType::CommandError,
         handler(&generation::generate_subtitles_diarized,
                 {"app", "state", "videoId", "videoPath", "accessToken", "whisperModel",
                  "numSpeakers"})},
        {"regenerate_subtitles", Async, FailureType::CommandError,
         handler(&generation::regenerate_subtitles, {"state", "videoId"})},
        {"prosody_subtitles_available", Sync, FailureType::None,
         handler(&generation::prosody_subtitles_available)},
    };
}

} // namespace lumora::commands
