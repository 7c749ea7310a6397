#pragma once
// The recognizer of short utterances (16 kHz mono float samples): in process when the model can
// be loaded, else through the whisper-cli program on a temporary WAV file. In process, a whisper
// ggml file runs on libwhisper (whisper.cpp), and the PocketSphinx model folder that stands in
// for English when no ggml file is present runs on PocketSphinx (see speech/engine.hpp).
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace lumora::speech {
class Engine;
}

namespace lumora::stt {

inline constexpr std::size_t kMinSamples = 17'600; // 1.1 s
inline constexpr std::size_t kGateBlock = 480;
inline constexpr float kGateRms = 0.004f;

class WhisperContext;

// One loaded model; every call decodes on its own, so one instance serves any number of calls.
class EmbeddedStt {
  public:
    // Throws lumora::Error("Load whisper model {path}: {reason}").
    explicit EmbeddedStt(const std::string &model_path);
    // Throws lumora::Error("Whisper create state: {}" / "Whisper inference: {}").
    std::string transcribe(const std::vector<float> &samples, const std::string &language) const;
    // Whether the model runs on libwhisper (else on PocketSphinx).
    bool is_whisper() const { return whisper_ != nullptr; }

  private:
    std::shared_ptr<WhisperContext> whisper_;
    std::shared_ptr<speech::Engine> engine_;
};

struct Embedded {
    std::string model_path;
    std::shared_ptr<EmbeddedStt> stt;
};
struct Subprocess {
    std::string program;
    std::string model_path;
};

class SttBackend;

// A caller's cache: at most one backend, replaced when another model is wanted.
struct SttSlot {
    std::mutex mu;
    std::shared_ptr<const SttBackend> backend;
};

class SttBackend {
  public:
    // Loads the model in process; when that fails, falls back to the program when one is given.
    // Throws lumora::Error("No whisper-cli found and embedded init failed: {}").
    static std::shared_ptr<const SttBackend> create(const std::string &model_path,
                                                    const std::optional<std::string> &program);
    // The slot's backend when it was built for exactly this model path.
    static std::shared_ptr<const SttBackend> cached_for(SttSlot &slot,
                                                        const std::string &model_path);

    // The empty text for silence or for a result without any letter or digit. Throws
    // lumora::Error with the decoding error.
    std::string transcribe(const std::vector<float> &samples, const std::string &language) const;
    const std::string &model_path() const;
    bool is_embedded() const { return std::holds_alternative<Embedded>(kind_); }

    explicit SttBackend(std::variant<Embedded, Subprocess> kind) : kind_(std::move(kind)) {}

  private:
    std::variant<Embedded, Subprocess> kind_;
};

// What is wrong with a whisper.cpp ggml model file, read as far as its vocabulary ("missing",
// "not a whisper.cpp model file", "truncated" ...); none when it looks whole. libwhisper trusts
// the sizes it reads, so a damaged header must never reach it.
std::optional<std::string> ggml_model_problem(const std::string &path);

// Whether any 480-sample block (the last one over its own length) has an RMS above 0.004.
bool passes_speech_gate(const std::vector<float> &samples);
std::vector<float> pad_for_whisper(const std::vector<float> &samples);
// Any letter or digit (Unicode Alphabetic or Numeric).
bool is_speech(std::string_view text);

// Where a build or an install of whisper.cpp usually leaves its program, in the order searched:
// ~/whisper.cpp/build/bin/whisper-cli, ~/whisper.cpp/build-static/bin/whisper-cli,
// /opt/homebrew/bin/whisper-cli, /usr/local/bin/whisper-cli.
std::vector<std::string> whisper_cli_install_paths();
// WHISPER_CLI_BIN when that file exists, then the first of whisper_cli_install_paths() that does.
std::optional<std::string> find_whisper_cli();
std::vector<std::string> model_names_for(const std::string &language);
// The recognizer's own code for a language code in any letter case, a region or script after "-"
// or "_" set aside ("EN" and "pt-BR" read "en" and "pt"); none when the recognizer has no such
// language ("xx", "english").
std::optional<std::string> recognizer_language(std::string_view code);
// The folders searched, in order: the models folder, ~/whisper.cpp/models, ~/.cache/whisper,
// /opt/homebrew/share/whisper.cpp.
std::vector<std::filesystem::path> model_folders();
// Throws lumora::Error "No Whisper model found" (English) or "multilingual-model-missing: no
// multilingual Whisper model installed (language: {})". For English the PocketSphinx model
// stands in when no whisper file is found.
std::string find_whisper_model_for_in(const std::string &language,
                                      const std::vector<std::filesystem::path> &folders);
std::string find_whisper_model_for(const std::string &language);

// Writes the samples to a private temporary "voice_turn_stt.wav" and runs the program on it.
std::string transcribe_via_subprocess(const std::string &program, const std::string &model_path,
                                      const std::vector<float> &samples,
                                      const std::string &language);

} // namespace lumora::stt
