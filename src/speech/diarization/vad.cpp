/*
 * Turns 16 kHz samples into speech segments in two stages. SileroVad::probabilities feeds the
 * model 512 samples at a time and gets one probability per window; segments_from_probabilities
 * then joins windows into padded runs. Windows have to run in order, since each takes the
 * recurrent state and the last 64 samples left by the one before. Both are local to the call, so
 * nothing carries over between recordings.
 */
#include "speech/diarization/vad.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>

#include "base/error.hpp"
#include "speech/onnx_runtime.hpp"

namespace lumora::diarization::vad {

namespace {
constexpr std::size_t kWindow = 512;
constexpr std::size_t kContext = 64;
constexpr float kThreshold = 0.75f;
// 512 samples / 16000 Hz; has to change together with kWindow.
constexpr float kWindowSecs = 0.032f;
} // namespace

// A run opens at the first window that reaches the threshold and closes at the fourth quiet one in
// a row, so gaps of up to three are bridged. Padding adds up to 8 windows on each side and is not
// merged, so neighbouring segments can overlap.
std::vector<SpeechSegment> segments_from_probabilities(const std::vector<float> &p) {
    const long w = static_cast<long>(p.size());
    std::vector<SpeechSegment> out;
    auto push = [&](long first, long end_window) {
        out.push_back({static_cast<float>(std::max(first - 8, 0L)) * kWindowSecs,
                       static_cast<float>(end_window) * kWindowSecs});
    };
    bool in_run = false;
    long first = 0;
    int quiet = 0;
    for (long j = 0; j < w; ++j) {
        bool speech = p[j] >= kThreshold; // NaN compares false: non-speech
        if (!in_run) {
            if (speech) {
                in_run = true;
                first = j;
                quiet = 0;
            }
            continue;
        }
        if (speech) {
            quiet = 0;
        } else if (quiet < 3) {
            ++quiet;
        } else {
            // The fourth quiet window is j, so j - 4 is the last speech window. With speech in
            // 20-29, j = 33 gives last = 29; 29 - 20 passes, and windows 12 to 37 become
            // 0.384-1.216 s if the audio is that long.
            long last = j - 4;
            if (last - first >= 5)
                push(first, std::min(w - 1, last + 8) + 1);
            in_run = false;
            quiet = 0;
        }
    }
    // A run still open at the end reaches to the last window, trailing quiet included. Five
    // windows suffice here, while a closed run needs six from first to last speech.
    if (in_run && w - first > 4)
        push(first, w);
    return out;
}

SileroVad::SileroVad(const std::string &model_path)
    : session_(onnx_runtime::open_session(
          model_path, "Failed to load Silero VAD model. Ensure silero_vad.onnx is present.")) {}

SileroVad::~SileroVad() = default;
SileroVad::SileroVad(SileroVad &&) noexcept = default;
SileroVad &SileroVad::operator=(SileroVad &&) noexcept = default;

std::vector<float> SileroVad::probabilities(std::span<const float> samples) {
    // Rounds up: 1000 samples make 2 windows, the second with 488 samples and 24 zeros.
    const std::size_t windows = (samples.size() + kWindow - 1) / kWindow;
    std::vector<float> probs;
    probs.reserve(windows);
    std::vector<float> state(2 * 1 * 128, 0.0f);
    std::array<float, kContext + kWindow> input{};
    std::int64_t rate = 16000;
    auto mem = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
    const std::array<std::int64_t, 2> input_shape{1, static_cast<std::int64_t>(input.size())};
    const std::array<std::int64_t, 3> state_shape{2, 1, 128};
    const char *input_names[] = {"input", "state", "sr"};
    auto out_names = session_->GetOutputNames();
    std::vector<const char *> outputs;
    for (const auto &n : out_names)
        outputs.push_back(n.c_str());
    if (outputs.size() < 2)
        throw Error("VAD: failed to extract state", {"the model has no state output"});

    for (std::size_t wdx = 0; wdx < windows; ++wdx) {
        std::size_t begin = wdx * kWindow;
        std::size_t n = std::min(kWindow, samples.size() - begin);
        std::fill(input.begin() + kContext, input.end(), 0.0f);
        std::copy_n(samples.data() + begin, n, input.begin() + kContext);
        // These tensors wrap the local buffers, so each Run sees the state and context written by
        // the round before. The null shape with 0 dimensions makes the rate a scalar.
        std::array<Ort::Value, 3> values{
            Ort::Value::CreateTensor<float>(mem, input.data(), input.size(), input_shape.data(),
                                            input_shape.size()),
            Ort::Value::CreateTensor<float>(mem, state.data(), state.size(), state_shape.data(),
                                            state_shape.size()),
            Ort::Value::CreateTensor<std::int64_t>(mem, &rate, 1, nullptr, 0)};
        auto result = session_->Run(Ort::RunOptions{nullptr}, input_names, values.data(), 3,
                                    outputs.data(), outputs.size());
        // Results follow the model's own output order: the first is read as the probability, the
        // second as the next state.
        auto &prob = result[0];
        if (!prob.IsTensor() ||
            prob.GetTensorTypeAndShapeInfo().GetElementType() !=
                ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT ||
            prob.GetTensorTypeAndShapeInfo().GetElementCount() == 0)
            throw Error("VAD: failed to extract probability", {"not a float tensor"});
        probs.push_back(prob.GetTensorData<float>()[0]);
        auto &next = result[1];
        if (!next.IsTensor() || next.GetTensorTypeAndShapeInfo().GetElementType() !=
                                    ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT)
            throw Error("VAD: failed to extract state", {"not a float tensor"});
        std::size_t count = next.GetTensorTypeAndShapeInfo().GetElementCount();
        const float *data = next.GetTensorData<float>();
        std::copy_n(data, std::min(count, state.size()), state.begin());
        // The next context is the end of this (padded) window.
        std::copy(input.end() - kContext, input.end(), input.begin());
    }
    return probs;
}

std::vector<SpeechSegment> SileroVad::detect(std::span<const float> samples) {
    return segments_from_probabilities(probabilities(samples));
}

} // namespace lumora::diarization::vad
