/*
 * Runs the speaker model on one stretch of audio at a time. The constructor opens the session and
 * reads from it the tensor names and the axis order, which embed then relies on. Samples become
 * log-mel features, are laid out as the model takes them, and the output is scaled to unit length.
 * embed has no rate parameter, so resampling comes before it.
 */
#include "speech/diarization/embedding.hpp"

#include <array>
#include <cmath>

#include "base/error.hpp"
#include "base/logging.hpp"
#include "speech/diarization/audio.hpp"
#include "speech/onnx_runtime.hpp"

namespace lumora::diarization::embedding {

EcapaTdnn::EcapaTdnn(const std::string &model_path)
    : session_(onnx_runtime::open_session(
          model_path, "Failed to load ECAPA-TDNN model. Ensure ecapa_tdnn.onnx is present.")) {
    auto inputs = session_->GetInputNames();
    if (inputs.empty())
        throw Error("ECAPA-TDNN model has no inputs");
    auto outputs = session_->GetOutputNames();
    if (outputs.empty())
        throw Error("ECAPA-TDNN model has no outputs");
    input_name_ = inputs.front();
    output_name_ = outputs.front();
    // The input's name picks the axis order: "feats" means [1, frames, 80], another name [1, 80,
    // frames].
    time_first_ = input_name_ == "feats";
    logging::logger("lumora_lib::diarization::embedding")
        ->debug("ECAPA-TDNN: input={}, output={}, time_first={}", input_name_, output_name_,
                time_first_);
}

// Defined here because unique_ptr needs the complete Ort::Session to delete it, and the header
// just declares that type.
EcapaTdnn::~EcapaTdnn() = default;
EcapaTdnn::EcapaTdnn(EcapaTdnn &&) noexcept = default;

std::vector<float> EcapaTdnn::embed(const std::vector<float> &samples) {
    if (samples.empty())
        return std::vector<float>(kEmbeddingSize, 0.0f);
    auto feats = audio::kaldi_fbank(samples);
    const std::size_t t = feats.frames, m = audio::kMelBins;
    std::vector<float> input(m * t);
    std::array<std::int64_t, 3> shape{};
    if (time_first_) {
        // Transposes bins-by-frames to frames-by-bins: with t = 98, frame 1 of bin 2 moves from
        // values[2 * 98 + 1 = 197] to input[1 * 80 + 2 = 82].
        for (std::size_t f = 0; f < t; ++f)
            for (std::size_t b = 0; b < m; ++b)
                input[f * m + b] = feats.values[b * t + f];
        shape = {1, static_cast<std::int64_t>(t), static_cast<std::int64_t>(m)};
    } else {
        input = feats.values;
        shape = {1, static_cast<std::int64_t>(m), static_cast<std::int64_t>(t)};
    }
    auto mem = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
    // The tensor wraps input's memory without copying it, so input has to stay alive and keep its
    // size until Run returns.
    Ort::Value value = Ort::Value::CreateTensor<float>(mem, input.data(), input.size(),
                                                       shape.data(), shape.size());
    const char *in_names[] = {input_name_.c_str()};
    const char *out_names[] = {output_name_.c_str()};
    auto result = session_->Run(Ort::RunOptions{nullptr}, in_names, &value, 1, out_names, 1);
    auto &out = result.front();
    if (!out.IsTensor() ||
        out.GetTensorTypeAndShapeInfo().GetElementType() != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT)
        throw Error("Failed to extract ECAPA-TDNN embedding", {"not a float tensor"});
    std::size_t count = out.GetTensorTypeAndShapeInfo().GetElementCount();
    const float *data = out.GetTensorData<float>();
    std::vector<float> emb(data, data + count);
    double norm = 0.0;
    for (float v : emb)
        norm += static_cast<double>(v) * v;
    norm = std::sqrt(norm);
    // A near-zero vector stays unscaled, which avoids a division by zero; such a result is not
    // unit length.
    if (norm > 1e-8)
        for (float &v : emb)
            v = static_cast<float>(v / norm);
    return emb;
}

} // namespace lumora::diarization::embedding
