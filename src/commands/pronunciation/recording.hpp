#pragma once
// The learner's own audio: the hands-free recorder's two commands and the voice profile with its
// two enrollments (from a file, or from a recording the interface sends as Base64).
#include <string>
#include <vector>

#include "base/app.hpp"
#include "commands/registry.hpp"
#include "commands/state.hpp"
#include "pronunciation/pron_recorder.hpp"
#include "shell/picked_files.hpp"
#include "speech/voice_profile.hpp"

namespace lumora::commands {

// The area's entries of the command table.
std::vector<CommandSpec> recording_commands();

} // namespace lumora::commands

namespace lumora::commands::recording {

// The reply of the profile commands: "exists", "centroid" (null when empty or absent),
// "total_duration_secs", "segment_count", "updated_at".
struct VoiceProfileInfo {
    bool exists = false;
    std::optional<std::vector<float>> centroid;
    double total_duration_secs = 0.0;
    std::uint64_t segment_count = 0;
    std::uint64_t updated_at = 0;
};
void to_json(nlohmann::ordered_json &j, const VoiceProfileInfo &info);

VoiceProfileInfo profile_to_info(const voice_profile::VoiceProfile &profile);
// The application-data folder joined with "voice_profile.json"; "Cannot resolve app data dir: {}".
std::filesystem::path voice_profile_path();

// What is kept of a recording's file extension: 1 to 8 lower-case letters or digits after any
// leading dots, else "webm", so the name of the temporary file is never taken from outside text.
std::string enrollment_extension(const std::string &ext);

void pron_record_start(App &app, pron_recorder::PronRecorderState &state);
void pron_record_stop(pron_recorder::PronRecorderState &state);

VoiceProfileInfo get_voice_profile();
VoiceProfileInfo enroll_voice_from_file(const std::string &audio_path);
VoiceProfileInfo enroll_voice_from_recording(const std::string &data_base64,
                                             const std::string &ext);
void delete_voice_profile();

// ---- audio re-synthesis and enhancement ---------------------------------------------------------

// One piece of a re-synthesis: a span of `source_path`, or the whole file when `whole` is set (the
// times are then ignored, though still required).
struct ResynthPiece {
    std::string source_path;
    std::int64_t start_ms = 0;
    std::int64_t end_ms = 0;
    bool whole = false;
};

inline constexpr const char *kNoPieces = "no audio pieces to combine";
inline constexpr const char *kNoUsableAudio = "no usable audio (source files missing)";
// The 19 extensions (lower case) whose files are enhanced as video; every other one is audio.
inline constexpr const char *kVideoExtensions[] = {
    "ts",  "mp4", "m4v", "mkv", "avi", "mov",  "wmv",  "flv",  "mts", "mpg",
    "vob", "ogv", "3gp", "3g2", "asf", "m2ts", "mpeg", "divx", "rmvb"};

// The folder under the application-data folder where joined audio may be written without a save
// dialog: "exports".
std::filesystem::path exports_dir();

// The location a re-synthesis may write: a save-dialog target of the picked files, or a file
// inside the exports folder (which is created when missing). Answers the location with its folder
// in canonical form; anything else is refused with a message naming `out_path`.
std::filesystem::path resynth_target(const picked_files::PickedFiles &picked,
                                     const std::string &out_path);

// Joins the pieces, in order, into one audio file at `out_path`, encoded by its extension.
void agent_resynthesize_audio(picked_files::PickedFiles &picked,
                              const std::vector<ResynthPiece> &pieces, const std::string &out_path);

// Writes a loudness-normalised copy of `input_path` into the item's cache folder and records it
// as the playable file of the item registered under `original_path`; answers the copy's path.
std::string enhance_audio(AppState &state, std::int64_t video_id, const std::string &original_path,
                          const std::string &input_path);

} // namespace lumora::commands::recording

namespace lumora::commands {

// {"source_path", "start_ms", "end_ms", "whole"}, all required.
template <> struct Decode<recording::ResynthPiece> {
    static constexpr bool optional = false;
    static recording::ResynthPiece from(const nlohmann::json &v);
};

} // namespace lumora::commands
