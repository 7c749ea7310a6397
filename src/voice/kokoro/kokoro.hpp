#pragma once
// The local neural voice: espeak-ng turns English text into IPA phonemes, the phonemes become
// token ids, and a Kokoro-82M model in ONNX form (run on ONNX Runtime's CPU provider) turns them
// and a voice's style vector into mono 32-bit float samples at 24,000 Hz. Also the lookup of the
// model files and of espeak-ng, espeak-ng's data folder, and the sentence splitter callers use to
// speak long texts piece by piece.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace Ort {
struct Session;
}

namespace lumora::kokoro {

inline constexpr std::uint32_t kSampleRate = 24000;
inline constexpr std::size_t kStyleWidth = 256;
inline constexpr std::size_t kStyleRows = 510;
inline constexpr std::size_t kStyleFloats = kStyleRows * kStyleWidth; // 130,560
inline constexpr std::uintmax_t kVoiceBytes = kStyleFloats * 4;       // 522,240
// The flat style of a missing or short voice pack.
inline constexpr float kFlatStyle = 0.01f;
// Model file names, in the order they are looked for; the voice pack beside the model.
inline constexpr const char *kModelNames[] = {"kokoro-v1_0.onnx", "kokoro-v1.0.onnx",
                                              "kokoro-v0.19.onnx", "kokoro.onnx"};
inline constexpr const char *kVoicePackName = "kokoro-voices.bin";
inline constexpr const char *kEspeakProgram = "espeak-ng";
inline constexpr const char *kEspeakDataEntry = "espeak-ng-data";
inline constexpr const char *kEspeakNotFound = "espeak-ng not found (apt install espeak-ng)";
inline constexpr const char *kNoPhonemes =
    "espeak produced no phonemes (empty IPA \u2014 check espeak-ng data path)";

// The phoneme map: 115 symbols to token ids (space 16; "$" and the padding 0). Built once.
const std::unordered_map<char32_t, std::int64_t> &vocab();

struct ModelFiles {
    std::string model;
    std::optional<std::string> voices; // only when the pack exists beside the model
};
// The models folder of the catalogue, then "models" under HOME (relative "models" without it)
// unless that is the same folder; in each, the first of kModelNames that exists. None: absent.
std::optional<ModelFiles> find_kokoro_model();
// The folders looked in, in order, and the lookup over any folders.
std::vector<std::filesystem::path> model_search_dirs();
std::optional<ModelFiles> find_kokoro_model_in(const std::vector<std::filesystem::path> &dirs);
// The number of whole voices in a pack of that many bytes.
std::size_t voice_count(std::uintmax_t pack_bytes);
// The voices of the pack at `path`; 0 when it cannot be examined.
std::size_t voice_count_of(const std::optional<std::string> &path);

// espeak-ng beside the executable, else on the search path; looked up afresh at every call.
std::optional<std::string> find_espeak();
// Registers find_espeak as the local voice's program probe of the setup status.
void register_engine_probe();
std::optional<std::string> resolve_espeak_in(const std::filesystem::path &dir);
bool espeak_data_dir_is_valid(const std::filesystem::path &dir);
std::optional<std::filesystem::path>
resolve_espeak_data_dir(const std::vector<std::filesystem::path> &candidates);
// Stores espeak-ng's data folder (the folder holding "espeak-ng-data"); the first call wins.
void set_espeak_data_dir(const std::filesystem::path &dir);
std::optional<std::filesystem::path> espeak_data_dir();

// How espeak-ng is started now: its arguments and ESPEAK_DATA_PATH, set only while the stored
// data folder still holds "espeak-ng-data".
struct PhonemizerCall {
    std::vector<std::string> args;
    std::optional<std::string> data_path;
};
PhonemizerCall phonemizer_call();
// Token ids of espeak-ng's output, with a 0 at each end: a line feed is a space (16), symbols
// outside the vocabulary are skipped. `spoken` tells whether a symbol other than white space was
// added (a line feed does not count).
std::vector<std::int64_t> ids_of_phonemes(std::string_view ipa, bool &spoken);
// The text through espeak-ng (text on standard input) to token ids. Throws Error
// kEspeakNotFound, "spawn espeak-ng", "espeak-ng wait", or kNoPhonemes (with " — espeak-ng said:
// " and its error output when that is not blank).
std::vector<std::int64_t> phonemize(std::string_view text);

// The style row used for n token ids (both zeros counted): min(n, 509).
std::size_t style_row(std::size_t n);
// The style table of voice `index` (capped at the pack's last voice) of the pack at `path`; the
// flat style without a pack or with one shorter than a voice. Throws Error "Read voices.bin".
std::vector<float> load_style_table(const std::optional<std::string> &path, std::uint32_t index);

class KokoroTts {
  public:
    // Throws Error "ONNX builder", "Failed to load Kokoro model" or "Read voices.bin" (each with
    // its cause).
    KokoroTts(const std::string &model_path, const std::optional<std::string> &voices_path,
              std::uint32_t voice_index);
    ~KokoroTts();
    KokoroTts(const KokoroTts &) = delete;
    KokoroTts &operator=(const KokoroTts &) = delete;

    // Samples at 24,000 Hz. Throws Error (phonemizer errors, "tokens tensor", "style tensor",
    // "speed tensor", "audio output", or the runtime's text). The engine stays usable.
    // One synthesis at a time per engine: callers sharing one hold it under a lock.
    std::vector<float> synthesize(std::string_view text, float speed) const;
    // The model's samples for token ids already made.
    std::vector<float> run(const std::vector<std::int64_t> &ids, float speed) const;
    const std::vector<float> &style_table() const { return style_; }

  private:
    std::unique_ptr<Ort::Session> session_;
    std::vector<float> style_;
};

// Sentences for piece-by-piece speech: cut after ".", "!", "?", ";" or ":" followed by a space,
// line feed, carriage return or the end ("." before "." never cuts), and after "," so followed
// once the piece holds 60 characters; pieces trimmed, empty ones dropped.
std::vector<std::string> split_sentences(std::string_view text);

} // namespace lumora::kokoro
