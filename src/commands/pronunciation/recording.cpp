/*
 * Builds the command table for the recorder, the voice profile and the audio tools, and carries
 * out the recorder and profile commands. Both enrollments take one route: the converter and the
 * profile path are resolved first, then a blocking step holding the enrollment lock converts the
 * audio to a WAV in a private folder, extracts embeddings and merges them into the stored profile.
 * Starting and stopping a recording meet only in the recorder state, through its claim and its
 * stop flag.
 */
#include "commands/pronunciation/recording.hpp"

#include <cstdlib>
#include <mutex>
#include <system_error>
#include <tuple>

#include <fmt/format.h>
#include <unistd.h>

#include "base/atomic_file.hpp"
#include "base/base64.hpp"
#include "base/error.hpp"
#include "base/paths.hpp"
#include "base/private_temp_dir.hpp"
#include "base/utf8.hpp"
#include "commands/blocking_step.hpp"
#include "commands/error.hpp"
#include "commands/table.hpp"
#include "media/binaries.hpp"
#include "media/ffmpeg.hpp"
#include "pronunciation/recording_paths.hpp"
#include "speech/diarization/pipeline.hpp"

namespace lumora::commands {

std::vector<CommandSpec> recording_commands() {
    using namespace recording;
    // The names given to a handler follow the order of its function's parameters, so the two must
    // be changed together.
    return {
        {"pron_record_start", Async, FailureType::Text,
         handler(&pron_record_start, {"app", "state"})},
        {"pron_record_stop", Async, FailureType::None, handler(&pron_record_stop, {"state"})},
        {"get_voice_profile", Async, FailureType::CommandError, handler(&get_voice_profile)},
        {"enroll_voice_from_file", Async, FailureType::CommandError,
         handler(&enroll_voice_from_file, {"audioPath"})},
        {"enroll_voice_from_recording", Async, FailureType::CommandError,
         handler(&enroll_voice_from_recording, {"dataBase64", "ext"})},
        {"delete_voice_profile", Async, FailureType::CommandError, handler(&delete_voice_profile)},
        {"agent_resynthesize_audio", Async, FailureType::CommandError,
         handler(&agent_resynthesize_audio, {"picked", "pieces", "outPath"})},
        {"enhance_audio", Async, FailureType::CommandError,
         handler(&enhance_audio, {"state", "videoId", "originalPath", "inputPath"})},
    };
}

} // namespace lumora::commands

namespace lumora::commands::recording {
namespace fs = std::filesystem;

namespace {

// Enrollments read, extend and rewrite one profile file: one at a time.
std::mutex &enrollment_lock() {
    static std::mutex mu;
    return mu;
}

std::string converter() {
    auto ffmpeg = binaries::find_ffmpeg();
    if (!ffmpeg)
        throw CommandError::message(binaries::kFfmpegNotFound);
    return *ffmpeg;
}

// The error carries the lossy form, so the message stays valid UTF-8 even when the path is not.
std::string utf8_path(const fs::path &p) {
    std::string text = p.string();
    if (!utf8::is_valid(text))
        throw Error("temp path is not valid UTF-8: " + utf8::lossy(text));
    return text;
}

// The error_code overload does not throw, so this can run inside a catch block without replacing
// the exception being handled.
void remove_quietly(const fs::path &p) {
    std::error_code ec;
    fs::remove(p, ec);
}

// The loudness-normalised 16 kHz mono WAV of `input`; "ffmpeg: {}" with the cause of the
// converter's failure when it fails.
void convert_for_enrollment(const std::string &ffmpeg, const std::string &input,
                            const std::string &wav) {
    auto out = ffmpeg::ffmpeg_extract_16k_mono_wav_loudnorm(ffmpeg, input, wav);
    if (!out.success())
        throw Error("ffmpeg: " + ffmpeg::failure_cause(out));
}

// Embeddings of the WAV's speech merged into the stored profile (or a new one), saved, answered.
VoiceProfileInfo enroll_wav(const fs::path &wav, const fs::path &profile_path,
                            const char *no_speech_text) {
    std::vector<std::vector<float>> embeddings;
    double seconds = 0.0;
    // The WAV is removed on both ways out. The pipeline lives only in this block, so it is
    // released before the profile is rewritten.
    try {
        auto pipeline = diarization::Pipeline::load();
        std::tie(embeddings, seconds) = pipeline.extract_enrollment_embeddings(wav);
    } catch (...) {
        remove_quietly(wav);
        throw;
    }
    remove_quietly(wav);
    // Checked before the merge, so audio without speech leaves the stored profile as it was.
    if (embeddings.empty())
        throw Error(no_speech_text);
    // Only the text of the error code is passed on for system errors; other exceptions leave
    // unchanged.
    try {
        return profile_to_info(
            voice_profile::VoiceProfile::enroll(profile_path, embeddings, seconds));
    } catch (const std::system_error &e) {
        throw Error(e.code().message());
    }
}

// Turns the plain Error of the path lookup into a CommandError with the same text.
fs::path profile_path_or_fail() {
    try {
        return voice_profile_path();
    } catch (const Error &e) {
        throw CommandError::message(e.message());
    }
}

} // namespace

void to_json(nlohmann::ordered_json &j, const VoiceProfileInfo &info) {
    // Starts from an empty object. The keys are written in the order of the assignments below,
    // because ordered_json keeps insertion order.
    j = nlohmann::ordered_json::object();
    j["exists"] = info.exists;
    j["centroid"] = info.centroid ? nlohmann::ordered_json(*info.centroid) : nullptr;
    j["total_duration_secs"] = info.total_duration_secs;
    j["segment_count"] = info.segment_count;
    j["updated_at"] = info.updated_at;
}

VoiceProfileInfo profile_to_info(const voice_profile::VoiceProfile &profile) {
    VoiceProfileInfo info;
    info.exists = true;
    // An empty centroid stays unset and is written as null, while "exists" is still true.
    if (!profile.centroid.empty())
        info.centroid = profile.centroid;
    info.total_duration_secs = profile.total_duration_secs;
    info.segment_count = profile.segment_count;
    info.updated_at = profile.updated_at;
    return info;
}

fs::path voice_profile_path() {
    try {
        // Every standard exception becomes an Error, the one type profile_path_or_fail catches.
        return paths::app_data_dir() / "voice_profile.json";
    } catch (const std::exception &e) {
        throw Error(fmt::format("Cannot resolve app data dir: {}", e.what()));
    }
}

// For example, ".mp3" gives "mp3", while "WAV" (upper case), "tar.gz" (inner dot) and "" all give
// "webm".
std::string enrollment_extension(const std::string &ext) {
    std::string_view rest(ext);
    while (!rest.empty() && rest.front() == '.')
        rest.remove_prefix(1);
    bool plain = !rest.empty() && rest.size() <= 8;
    for (char c : rest)
        plain = plain && ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'));
    return plain ? std::string(rest) : std::string("webm");
}

// ---- recorder ---------------------------------------------------------------------------------

void pron_record_start(App &app, pron_recorder::PronRecorderState &state) {
    // The claim stays outside the try block: a refused start must not reach end(), which would
    // release the claim of the recording already running.
    if (!state.try_begin())
        throw Error(pron_recorder::kAlreadyRecording);
    // A stop asked for before this start does not end the new recording.
    state.stop->store(false);
    // From here any failure must give the claim back, or later starts would be refused as already
    // recording. On success the claim is kept when this function returns.
    try {
        fs::path folder;
        try {
            folder = paths::app_data_dir() / "recordings";
        } catch (const std::exception &e) {
            throw Error(fmt::format("app data dir: {}", e.what()));
        }
        std::error_code ec;
        fs::create_directories(folder, ec);
        if (ec)
            throw Error(fmt::format("create recordings dir: {}", ec.message()));
        try {
            state.start_thread(app, folder);
        } catch (const std::system_error &e) {
            throw Error(fmt::format("start recording thread: {}", e.code().message()));
        }
    } catch (...) {
        state.end();
        throw;
    }
}

// Only raises the flag; it does not wait for the recording to finish.
void pron_record_stop(pron_recorder::PronRecorderState &state) { state.stop->store(true); }

// ---- voice profile ----------------------------------------------------------------------------

VoiceProfileInfo get_voice_profile() {
    auto path = profile_path_or_fail();
    auto profile = voice_profile::VoiceProfile::load(path);
    // Without a loaded profile the default reply is sent: "exists" false, a null centroid and zero
    // counts.
    return profile ? profile_to_info(*profile) : VoiceProfileInfo{};
}

VoiceProfileInfo enroll_voice_from_file(const std::string &audio_path) {
    const std::string ffmpeg = converter();
    const fs::path profile = profile_path_or_fail();
    return on_blocking_pool("Task join error", [&] {
        // Taken before the folder is made, so the folder is destroyed before the lock is released.
        // A second enrollment waits for the whole run, conversion included.
        std::lock_guard lock(enrollment_lock());
        lumora::PrivateTempDir dir(lumora::temp_prefix::kEnroll);
        const std::string wav = utf8_path(dir.path() / "enrollment.wav");
        convert_for_enrollment(ffmpeg, audio_path, wav);
        return enroll_wav(wav, profile, "No speech detected in the audio file");
    });
}

VoiceProfileInfo enroll_voice_from_recording(const std::string &data_base64,
                                             const std::string &ext) {
    const std::string ffmpeg = converter();
    const fs::path profile = profile_path_or_fail();
    // Accepts a data URL or bare Base64: "data:audio/webm;base64,AAAA" is cut to "AAAA". The
    // Base64 alphabet has no comma, so bare text passes whole.
    auto comma = data_base64.find(',');
    std::string_view payload(data_base64);
    if (comma != std::string::npos)
        payload.remove_prefix(comma + 1);
    std::vector<std::uint8_t> bytes;
    try {
        bytes = base64::decode(payload);
    } catch (const Error &e) {
        throw CommandError::message(fmt::format("Failed to decode audio data: {}", e.message()));
    }
    const std::string extension = enrollment_extension(ext);
    return on_blocking_pool("Task join error", [&] {
        std::lock_guard lock(enrollment_lock());
        lumora::PrivateTempDir dir(lumora::temp_prefix::kEnroll);
        // The two stems differ, so a recording with extension "wav" becomes "enroll_raw.wav" and
        // cannot collide with the converter's output.
        const fs::path raw = dir.path() / ("enroll_raw." + extension);
        const fs::path wav = dir.path() / "enroll.wav";
        try {
            atomic_file::write_file(
                raw, std::string_view(reinterpret_cast<const char *>(bytes.data()), bytes.size()));
        } catch (const std::system_error &e) {
            throw Error("Write failed: " + e.code().message());
        }
        const std::string raw_text = utf8_path(raw), wav_text = utf8_path(wav);
        try {
            convert_for_enrollment(ffmpeg, raw_text, wav_text);
        } catch (...) {
            // A failed conversion may leave a partial WAV, so both files go.
            remove_quietly(raw);
            remove_quietly(wav);
            throw;
        }
        // The raw recording is not needed once the WAV exists; enroll_wav removes the WAV itself.
        remove_quietly(raw);
        return enroll_wav(wav, profile, "No speech detected in recording");
    });
}

void delete_voice_profile() {
    const fs::path path = profile_path_or_fail();
    std::error_code ec;
    // symlink_status does not follow links, so a dangling link still counts as present and the
    // link itself is removed.
    if (!fs::exists(fs::symlink_status(path, ec)))
        return; // no file: nothing to do
    // remove also answers false when the file is already gone; only a set error code counts as
    // failure.
    if (!fs::remove(path, ec) && ec)
        throw CommandError::message("Failed to delete profile: " + ec.message());
}

} // namespace lumora::commands::recording
