#pragma once
// The ECAPA-TDNN speaker-embedding model run through ONNX Runtime.
#include <memory>
#include <string>
#include <vector>

namespace Ort {
struct Session;
}

namespace lumora::diarization::embedding {

inline constexpr std::size_t kEmbeddingSize = 192;

class EcapaTdnn {
  public:
    // Throws lumora::Error "Failed to load ECAPA-TDNN model. Ensure ecapa_tdnn.onnx is present."
    // (with ONNX Runtime's text as the cause), "ECAPA-TDNN model has no inputs" or "... outputs".
    explicit EcapaTdnn(const std::string &model_path);
    ~EcapaTdnn();
    EcapaTdnn(EcapaTdnn &&) noexcept;

    // One unit-length embedding of 16 kHz samples; 192 zeros for no samples.
    std::vector<float> embed(const std::vector<float> &samples);
    bool time_first() const { return time_first_; }

  private:
    std::unique_ptr<Ort::Session> session_;
    std::string input_name_;
    std::string output_name_;
    bool time_first_ = false;
};

} // namespace lumora::diarization::embedding
