#pragma once
// The whisper models: the simple downloader's table, the folders searched for their files, the
// user's selection and which model and program transcription uses.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace lumora {
class App;
}

namespace lumora::model_catalog {

// Names the program looks for in WHISPER_CLI_BIN before anything else.
inline constexpr const char *kWhisperBinEnv = "WHISPER_CLI_BIN";
// The PocketSphinx companion's name beside the executables: whisper-cli's command line and SRT
// output over PocketSphinx, for English when no ggml model is present.
inline constexpr const char *kCompanionName = "pocketsphinx-cli";

struct WhisperModelRow {
    const char *id;
    const char *file_name;
    std::uint32_t size_mb;
};
// The fixed table of the simple downloader, smallest first; the automatic choice walks it
// backwards.
const std::vector<WhisperModelRow> &whisper_models();

// "models" in the application cache folder; only read.
std::filesystem::path legacy_whisper_dir();
// The models folder, then the legacy folder when there is a cache folder.
std::vector<std::filesystem::path> whisper_search_folders();
// ~/.config/lumora/selected_whisper.txt (the folder is created).
std::filesystem::path selected_whisper_path();

// The program: WHISPER_CLI_BIN when that file exists, "whisper-cli" beside the executable,
// ~/whisper.cpp/build/bin, ~/whisper.cpp/build-static/bin, /opt/homebrew/bin, /usr/local/bin,
// then "whisper-cli" on the search path.
std::optional<std::string> resolve_whisper_bin();
// The companion: WHISPER_CLI_BIN when that file exists, "pocketsphinx-cli" beside the executable,
// then on the search path.
std::optional<std::string> resolve_companion_bin();

// The program and model that transcribe one language.
struct Transcriber {
    std::string program;
    std::string model; // a ggml file, or the PocketSphinx model folder
};
// A ggml model present (the chosen one for English, a multilingual one for any other code) →
// whisper-cli with it; none, English and the PocketSphinx model installed → the companion with
// that model; WHISPER_CLI_BIN, when that file exists, is the program in either case. Throws
// Error "no-model" (English without any model), "multilingual-model-missing: ..." (another
// language without a multilingual file) or "whisper-cli not found".
Transcriber choose_transcriber(App &app, const std::string &language);
// Said when no ggml model is present but the PocketSphinx model is: English still works offline.
std::optional<std::string> offline_english_note();
std::optional<std::string> load_selected_whisper_id();
std::optional<std::string> pick_whisper_id(const std::vector<std::filesystem::path> &folders,
                                           const std::optional<std::string> &selected);
std::optional<std::string> active_whisper_id();
// The English model: the chosen ggml file, else the PocketSphinx stand-in when installed.
std::optional<std::string> find_whisper_model(App &app);
// The name recorded for a model path: its file stem, the stand-in's own name, or "?".
std::string model_display_name(const std::string &model_path);

} // namespace lumora::model_catalog
