#pragma once
// Voice enrollment: speech runs by voice activity, then speaker embeddings of each run.
#include <filesystem>
#include <optional>
#include <utility>
#include <vector>

#include "speech/diarization/embedding.hpp"
#include "speech/diarization/vad.hpp"

namespace lumora::diarization {

// $HOME/.cache/lumora/models (a relative path without HOME).
std::filesystem::path model_dir();
// The voice-activity model: the learner's own model_dir()/silero_vad.onnx when it exists, else
// the one shipped beside the executables (shipped_vad_model_path()) when that exists, else the
// learner's path, where a missing model is reported.
std::filesystem::path vad_model_path();
std::filesystem::path user_vad_model_path();
// {executable folder}/resources/vad/silero_vad_v5.onnx, whether or not it exists.
std::filesystem::path shipped_vad_model_path();
std::filesystem::path embedding_model_path();

// The stretches [start, end) in seconds that get one embedding each: runs under 1 s are skipped,
// runs up to 5 s are taken whole, longer ones in 5 s windows every 2.5 s.
std::vector<std::pair<double, double>>
embedding_windows(const std::vector<vad::SpeechSegment> &segs);

class Pipeline {
  public:
    // Both files are checked before either is loaded; a missing one is reported with where to get
    // it.
    static Pipeline load();
    Pipeline(vad::SileroVad vad, embedding::EcapaTdnn embedder)
        : vad_(std::move(vad)), embedder_(std::move(embedder)) {}

    // The embeddings of the WAV's speech and the total speech seconds.
    std::pair<std::vector<std::vector<float>>, double>
    extract_enrollment_embeddings(const std::filesystem::path &wav);

  private:
    vad::SileroVad vad_;
    embedding::EcapaTdnn embedder_;
};

} // namespace lumora::diarization
