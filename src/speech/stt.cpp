#include "speech/stt.hpp"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include <unicode/uchar.h>
#include <unistd.h>

#include <fmt/format.h>

#include "base/error.hpp"
#include "base/paths.hpp"
#include "base/utf8.hpp"
#include "media/wav_io.hpp"
#include "model_catalog/catalog.hpp"
#include "platform/process.hpp"
#include "speech/engine.hpp"
#include "speech/voice_input.hpp"

namespace lumora::stt {
namespace fs = std::filesystem;

namespace {

bool path_exists(const fs::path &p) {
    std::error_code ec;
    return fs::exists(p, ec);
}

std::string clean(const std::string &decoded) {
    std::string cleaned = voice_input::clean_voice_input(decoded);
    return is_speech(cleaned) ? cleaned : std::string();
}

} // namespace

EmbeddedStt::EmbeddedStt(const std::string &model_path) {
    try {
        engine_ = speech::Engine::load(model_path);
    } catch (const std::exception &e) {
        throw Error(fmt::format("Load whisper model {}: {}", model_path, e.what()));
    }
}

std::string EmbeddedStt::transcribe(const std::vector<float> &samples, const std::string &) const {
    return std::string(utf8::trim(engine_->transcribe(samples)));
}

std::shared_ptr<const SttBackend> SttBackend::create(const std::string &model_path,
                                                     const std::optional<std::string> &program) {
    try {
        auto stt = std::make_shared<EmbeddedStt>(model_path);
        std::fprintf(stderr, "[stt] in-process recognizer loaded from %s\n", model_path.c_str());
        return std::make_shared<const SttBackend>(Embedded{model_path, std::move(stt)});
    } catch (const Error &e) {
        std::fprintf(stderr, "[stt] embedded init failed: %s; falling back to subprocess\n",
                     e.what());
        if (program)
            return std::make_shared<const SttBackend>(Subprocess{*program, model_path});
        throw Error(std::string("No whisper-cli found and embedded init failed: ") + e.what());
    }
}

std::shared_ptr<const SttBackend> SttBackend::cached_for(SttSlot &slot,
                                                         const std::string &model_path) {
    std::lock_guard lock(slot.mu);
    if (slot.backend && slot.backend->model_path() == model_path)
        return slot.backend;
    return nullptr;
}

const std::string &SttBackend::model_path() const {
    return std::visit([](const auto &k) -> const std::string & { return k.model_path; }, kind_);
}

std::string SttBackend::transcribe(const std::vector<float> &samples,
                                   const std::string &language) const {
    if (!passes_speech_gate(samples))
        return "";
    std::vector<float> padded = pad_for_whisper(samples);
    std::string decoded;
    if (const auto *e = std::get_if<Embedded>(&kind_))
        decoded = e->stt->transcribe(padded, language);
    else {
        const auto &s = std::get<Subprocess>(kind_);
        decoded = transcribe_via_subprocess(s.program, s.model_path, padded, language);
    }
    return clean(decoded);
}

bool passes_speech_gate(const std::vector<float> &samples) {
    for (std::size_t b = 0; b < samples.size(); b += kGateBlock) {
        std::size_t e = std::min(samples.size(), b + kGateBlock);
        double sum = 0;
        for (std::size_t i = b; i < e; ++i)
            sum += static_cast<double>(samples[i]) * samples[i];
        if (std::sqrt(sum / static_cast<double>(e - b)) > kGateRms)
            return true;
    }
    return false;
}

std::vector<float> pad_for_whisper(const std::vector<float> &samples) {
    if (samples.size() >= kMinSamples)
        return samples;
    std::vector<float> out(samples);
    out.resize(kMinSamples, 0.0f);
    return out;
}

bool is_speech(std::string_view text) {
    for (char32_t cp : utf8::code_points(text)) {
        auto c = static_cast<UChar32>(cp);
        if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC))
            return true;
        auto type = u_charType(c);
        if (type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER)
            return true;
    }
    return false;
}

std::vector<std::string> whisper_cli_install_paths() {
    const std::string home = paths::home_env();
    return {home + "/whisper.cpp/build/bin/whisper-cli",
            home + "/whisper.cpp/build-static/bin/whisper-cli", "/opt/homebrew/bin/whisper-cli",
            "/usr/local/bin/whisper-cli"};
}

std::optional<std::string> find_whisper_cli() {
    if (const char *v = std::getenv("WHISPER_CLI_BIN"); v && *v && path_exists(v))
        return std::string(v);
    for (const std::string &c : whisper_cli_install_paths())
        if (path_exists(c))
            return c;
    return std::nullopt;
}

std::vector<std::string> model_names_for(const std::string &language) {
    if (language == "en")
        return {"ggml-large-v3-turbo-q5_0.bin",
                "ggml-large-v3-turbo.bin",
                "ggml-large-v3.bin",
                "ggml-small.en.bin",
                "ggml-base.en.bin",
                "ggml-tiny.en.bin",
                "ggml-medium.bin",
                "ggml-small.bin",
                "ggml-base.bin"};
    return {"ggml-large-v3-turbo-q5_0.bin",
            "ggml-large-v3-turbo.bin",
            "ggml-large-v3.bin",
            "ggml-medium.bin",
            "ggml-small.bin",
            "ggml-base.bin"};
}

std::vector<fs::path> model_folders() {
    const std::string home = paths::home_env();
    return {model_catalog::models_dir(), home + "/whisper.cpp/models", home + "/.cache/whisper",
            "/opt/homebrew/share/whisper.cpp"};
}

std::string find_whisper_model_for_in(const std::string &language,
                                      const std::vector<fs::path> &folders) {
    const auto names = model_names_for(language);
    for (const auto &folder : folders)
        for (const auto &name : names)
            if (path_exists(folder / name))
                return utf8::lossy((folder / name).native());
    if (language == "en") {
        fs::path stand_in = speech::default_model_dir();
        if (speech::is_model_dir(stand_in))
            return utf8::lossy(stand_in.native());
        throw Error("No Whisper model found");
    }
    throw Error(fmt::format(
        "multilingual-model-missing: no multilingual Whisper model installed (language: {})",
        language));
}

std::string find_whisper_model_for(const std::string &language) {
    return find_whisper_model_for_in(language, model_folders());
}

std::string transcribe_via_subprocess(const std::string &program, const std::string &model_path,
                                      const std::vector<float> &samples,
                                      const std::string &language) {
    // A private folder per call: concurrent calls never share the file, and nobody else can
    // plant one under the fixed name.
    std::error_code ec;
    fs::path tmp = fs::temp_directory_path(ec);
    if (ec)
        tmp = "/tmp";
    std::string tmpl = (tmp / "lumora-stt-XXXXXX").string();
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (!::mkdtemp(buf.data()))
        throw Error(std::string("WAV create: ") + std::strerror(errno));
    fs::path dir(buf.data());
    struct Cleanup {
        fs::path dir;
        ~Cleanup() {
            std::error_code e;
            fs::remove_all(dir, e);
        }
    } cleanup{dir};
    fs::path wav = dir / "voice_turn_stt.wav";
    wav_io::save_wav_16k(samples, wav);
    process::Output out;
    try {
        out = process::capture(program, {"-m", model_path, "-f", wav.string(), "-l", language,
                                         "--no-timestamps", "--no-prints", "--threads", "8",
                                         "--processors", "1", "--beam-size", "1", "--best-of", "1",
                                         "--temperature", "0.0", "--suppress-nst"});
    } catch (const std::system_error &e) {
        throw Error("whisper-cli: " + e.code().message());
    }
    return std::string(utf8::trim(utf8::lossy(out.stdout_text)));
}

} // namespace lumora::stt
