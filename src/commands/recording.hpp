#pragma once
// The learner's own audio: the hands-free recorder's two commands and the voice profile with its
// two enrollments (from a file, or from a recording the interface sends as Base64).
#include <string>
#include <vector>

#include "base/app.hpp"
#include "commands/registry.hpp"
#include "pron_recorder/pron_recorder.hpp"
#include "voice_profile/voice_profile.hpp"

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

} // namespace lumora::commands::recording
