#pragma once
// Local subtitle generation: the whisper-cli run with its live progress, the speech-onset probe,
// the clean-up of segments, the whisper setup check and model download, and the pipeline that ties
// them together (the `generate_subtitles` command runs it).
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "db/database.hpp"
#include "platform/process.hpp"
#include "speech/model_catalog/catalog.hpp"
#include "subtitles/generated.hpp"
#include "subtitles/records.hpp"
#include "subtitles/srt.hpp"

namespace lumora {
class App;
}

namespace lumora::commands::generation {

using CancelFlag = std::shared_ptr<std::atomic<bool>>;

inline constexpr const char *kCancelled = "GENERATION_CANCELLED";
inline constexpr const char *kNoModel = "no-model";
// A recognizer's transcript that is not UTF-8: a broken character in its own output.
inline constexpr const char *kRecognizerNotUnicode =
    "the recognizer wrote a broken character (its output is not UTF-8 text)";
inline constexpr const char *kComputeLabel = "CPU";
inline constexpr const char *kLinePrefix = "[Transcription] ";
// The cached 16 kHz WAV of a video is "audio_16k_ln-{source key}.wav" in its processing folder.
inline constexpr const char *kWavStem = "audio_16k_ln";
inline constexpr const char *kModelDownloadEvent = "whisper-model-download";
// The kind of a transcription's note while it runs (db::unfinished), and the stage a transcription
// the last exit cut off is said with at the next start.
inline constexpr std::string_view kTranscriptionWork = "transcription";
inline constexpr const char *kInterruptedStage = "interrupted";

// At start-up: every transcription the last exit (or a kill) cut off is written to the log and
// sent as "whisper-stage" with the stage "interrupted" and the video's id and path as its options.
// Never throws.
void say_cut_off_transcriptions(App &app, const db::Database &db);

// ---- the whisper run ----------------------------------------------------------------------

std::vector<std::string> build_whisper_args(const std::string &model, const std::string &wav,
                                            const std::string &output_base,
                                            std::optional<std::uint64_t> offset_ms,
                                            const std::string &language);

// Waits for the program; when the cancel flag is set meanwhile (it is looked at every few
// milliseconds), the program is killed and reaped and none is answered. A failed query kills the
// program too and throws Error("whisper wait error: {}").
std::optional<process::ExitStatus> wait_or_cancel(process::Child &child, const CancelFlag &cancel);

// Runs the program once on the blocking pool, in a process group of its own (so a kill reaches
// whatever it started), both outputs discarded and standard input inherited, while a watcher
// reports the growing SRT file as "whisper-line" events and moves the progress bar. Answers the
// exit status, whatever it is; throws Error with "GENERATION_CANCELLED", "whisper failed to
// start: {}", "whisper wait error: {}" or "Task join error: {}".
process::ExitStatus run_whisper_once(std::optional<double> duration, App &app,
                                     const std::string &program,
                                     const std::vector<std::string> &args,
                                     const std::filesystem::path &srt_path,
                                     const CancelFlag &cancel);

// The window's progress bar: kept here (tests read it back) and shown on the program's launcher
// when the host has registered a launcher_entry::LauncherEntry among the states.
void set_dock_progress(App &app, bool active, double fraction);
// The whole percentage shown, none when the bar is cleared.
std::optional<int> dock_progress();

// Clears the progress bar when dropped.
class DockProgressClear {
  public:
    explicit DockProgressClear(App &app) : app_(app) {}
    ~DockProgressClear() { set_dock_progress(app_, false, 0.0); }
    DockProgressClear(const DockProgressClear &) = delete;
    DockProgressClear &operator=(const DockProgressClear &) = delete;

  private:
    App &app_;
};

// Whether a line of the growing SRT file is a cue counter (an unsigned 32-bit decimal, with an
// optional leading "+").
bool is_cue_counter(std::string_view line);

// ---- onset probe and clean-up -------------------------------------------------------------

std::optional<double> first_speechlike_start(const std::vector<srt::SrtEntry> &entries);
// The rerun offset in milliseconds for a probed onset: onset x 1000 - 500, rounded half away from
// zero, when the onset is at least 1.5 s; none otherwise.
std::optional<std::uint64_t> rerun_offset_ms(std::optional<double> onset);
// The voice-activity model file, searched in the resource folder beside the executable
// ("resources/vad"), the models folder, ~/whisper.cpp/models and /opt/homebrew/share/whisper.cpp:
// whisper.cpp's ggml Silero files, then (unless `ggml_only`, as for whisper.cpp's own program)
// the ONNX one.
std::optional<std::string> find_vad_model(App &app, bool ggml_only = false);
// Runs the program over the first 90 s with voice activity on; the start of its first cue, or
// none when anything goes wrong.
std::optional<double> probe_speech_onset_secs(const std::string &program, const std::string &model,
                                              const std::string &vad_model, const std::string &wav,
                                              const std::string &language);
std::vector<subtitle_gen::GeneratedSubtitle>
dedup_segments(const std::vector<subtitle_gen::GeneratedSubtitle> &cues);

// ---- whisper models -----------------------------------------------------------------------
// The table and the choice of model live in speech/model_catalog/whisper_models.hpp.

struct WhisperModelInfo {
    std::string id;
    std::string file_name;
    std::uint32_t size_mb = 0;
    bool downloaded = false;
};
struct WhisperSetup {
    bool has_binary = false;
    std::vector<WhisperModelInfo> models;
    // "offline_english": set when no ggml model is present and English still works offline
    // through the PocketSphinx model; null otherwise.
    std::optional<std::string> offline_english;
};
struct ModelDownloadProgress {
    double downloaded_mb = 0;
    double total_mb = 0;
    std::uint32_t percent = 0;
};
void to_json(nlohmann::ordered_json &j, const WhisperModelInfo &v);
void to_json(nlohmann::ordered_json &j, const WhisperSetup &v);
void to_json(nlohmann::ordered_json &j, const ModelDownloadProgress &v);

std::vector<std::pair<std::string, std::string>>
whisper_display_options(const std::vector<std::string> &args, const std::string &model_name,
                        const std::string &compute);

// The hub address whisper files come from: LUMORA_MODEL_HUB_URL, else the public hub.
std::string model_hub_base();

// ---- the pipeline -------------------------------------------------------------------------

std::vector<db::models::Subtitle>
run_whisper_cli_pipeline(App &app, db::Database &db, const std::string &video_path,
                         std::int64_t video_id, const std::optional<std::string> &language);
// Where the cached 16 kHz WAV of the media file at `video_path` is kept for the video: named with
// the file's source key, so a relinked or replaced file is extracted anew.
std::filesystem::path cached_16k_wav_path(std::int64_t video_id, const std::string &video_path);
// The cached 16 kHz WAV of a video, extracted when missing or incomplete. A cancellation during
// the extraction kills the converter at once, removes what it wrote and throws
// Error("GENERATION_CANCELLED").
std::string ensure_cached_16k_wav(App &app, const std::string &video_path, std::int64_t video_id,
                                  const CancelFlag &cancel = nullptr);

// ---- setup and models ---------------------------------------------------------------------

WhisperSetup check_whisper_setup();
// Makes a downloaded Whisper model of the catalogue the one in use. Throws Error.
void select_whisper_model(const std::string &id);
// Through the catalogue's downloader: resumed from a ".part" file, checked against the
// catalogue's digest, cancelled by `cancel_model_download` with the same id. Throws Error (and
// std::system_error when the models folder cannot be made).
void fetch_whisper_model(App &app, const std::string &model_id);
// Its body, with the address and the digest given.
void fetch_whisper_file(App &app, const std::string &model_id, const std::string &url,
                        const std::optional<model_catalog::Digest> &digest);
bool prosody_subtitles_available();

} // namespace lumora::commands::generation
