/*
 * Finds the two model files and turns an enrollment recording into speaker embeddings.
 * Pipeline::load checks and opens the models; extract_enrollment_embeddings then reads the WAV,
 * brings it to 16 kHz, lets the VAD mark speech, splits that through embedding_windows and embeds
 * each piece. Slicing counts 16000 samples per second, so resampling has to stay ahead of it.
 */
#include "speech/diarization/pipeline.hpp"

#include <cmath>
#include <cstdlib>

#include <fmt/format.h>

#include "base/error.hpp"
#include "base/logging.hpp"
#include "base/paths.hpp"
#include "speech/diarization/audio.hpp"

namespace lumora::diarization {
namespace fs = std::filesystem;

fs::path model_dir() { return fs::path(paths::home_env()) / ".cache" / "lumora" / "models"; }

fs::path user_vad_model_path() { return model_dir() / "silero_vad.onnx"; }
fs::path shipped_vad_model_path() {
    return paths::executable_dir() / "resources" / "vad" / "silero_vad_v5.onnx";
}
fs::path vad_model_path() {
    // With an error_code, exists reports a failed lookup as false instead of throwing, so a path
    // that cannot be inspected falls through to the next choice.
    std::error_code ec;
    fs::path user = user_vad_model_path();
    if (fs::exists(user, ec))
        return user;
    if (fs::path shipped = shipped_vad_model_path(); fs::exists(shipped, ec))
        return shipped;
    return user;
}
fs::path embedding_model_path() { return model_dir() / "ecapa_tdnn.onnx"; }

std::vector<std::pair<double, double>>
embedding_windows(const std::vector<vad::SpeechSegment> &segs) {
    std::vector<std::pair<double, double>> out;
    for (const auto &s : segs) {
        const double start = s.start, end = s.end, d = end - start;
        if (d < 1.0)
            continue;
        if (d <= 5.0) {
            out.emplace_back(start, end);
            continue;
        }
        // A 0-12 s run gives 0-5, 2.5-7.5, 5-10, 7.5-12 and 10-12, as windows are cut at the run's
        // end. A 0-10.5 s run drops its last one, 10-10.5, as shorter than 1 s.
        for (double t = start; t < end - 0.1; t += 2.5) {
            double w = std::min(t + 5.0, end);
            if (w - t >= 1.0)
                out.emplace_back(t, w);
        }
    }
    return out;
}

Pipeline Pipeline::load() {
    const fs::path vad = vad_model_path(), emb = embedding_model_path();
    std::error_code ec;
    if (!fs::exists(vad, ec))
        throw Error(fmt::format(
            "Silero VAD model not found at {}.\nThe voice-activity model ships with the program "
            "as {}, which is missing too.\nReinstall the program, or place silero_vad.onnx in "
            "~/.cache/lumora/models/",
            vad.string(), shipped_vad_model_path().string()));
    if (!fs::exists(emb, ec))
        throw Error(fmt::format(
            "ECAPA-TDNN model not found at {}.\nExport ecapa_tdnn.onnx from:\n  the WeSpeaker "
            "toolkit  (wespeaker ResNet/ECAPA ONNX)\nand place it in ~/.cache/lumora/models/",
            emb.string()));
    // The local path named vad does not hide the namespace, since lookup before :: skips
    // variables.
    vad::SileroVad v(vad.string());
    embedding::EcapaTdnn e(emb.string());
    return Pipeline(std::move(v), std::move(e));
}

std::pair<std::vector<std::vector<float>>, double>
Pipeline::extract_enrollment_embeddings(const fs::path &wav) {
    std::vector<float> samples;
    try {
        auto [mono, rate] = audio::load_wav_f32(wav);
        samples = audio::ensure_16k(mono, rate);
    } catch (const std::exception &e) {
        throw Error::with_context("Failed to read enrollment audio", e);
    }
    std::vector<vad::SpeechSegment> segs;
    try {
        segs = vad_.detect(samples);
    } catch (const std::exception &e) {
        throw Error::with_context("VAD failed", e);
    }
    if (segs.empty())
        throw Error("No speech detected in enrollment audio");
    // Counts each segment, also those under 1 s that embedding_windows skips, so the total can be
    // positive while the list of embeddings is empty.
    double total = 0.0;
    for (const auto &s : segs)
        total += static_cast<double>(s.end) - static_cast<double>(s.start);
    std::vector<std::vector<float>> embeddings;
    for (const auto &[a, b] : embedding_windows(segs)) {
        auto from = static_cast<std::size_t>(a * 16000.0);
        // The VAD rounds up to whole windows, so a segment can end past the audio: 16000 samples
        // make 32 windows, ending at 1.024 s or sample 16384, and the cut goes back to 16000.
        auto to = std::min(samples.size(), static_cast<std::size_t>(b * 16000.0));
        std::vector<float> piece =
            from < to ? std::vector<float>(samples.begin() + from, samples.begin() + to)
                      : std::vector<float>(160, 0.0f);
        embeddings.push_back(embedder_.embed(piece));
    }
    logging::logger("lumora_lib::diarization")
        ->info("Enrollment: {} VAD segs → {} embeddings, {:.1f}s speech", segs.size(),
               embeddings.size(), total);
    return {std::move(embeddings), total};
}

} // namespace lumora::diarization
