#pragma once
// Sound as mono float samples: decoding a media file through the converter (whole, streamed in
// pieces, or one span), and small helpers over sample series. Failures are lumora::Error whose
// text is the message the interface receives.
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace lumora::audio_analysis {

inline constexpr const char *kNoAudioData = "No audio data — does the video have an audio track?";
inline constexpr const char *kNoAudioDataSegment = "No audio data for segment";

// ---- decoding -------------------------------------------------------------------------------

// The whole sound of a media file, mono, at `rate` samples per second.
std::vector<float> decode_pcm_mono(const std::string &path, std::uint32_t rate);
std::vector<float> decode_pcm_16k(const std::string &path);
// The span [start_ms, end_ms) at 8,000 samples per second.
std::vector<float> decode_pcm_8k_segment(const std::string &path, std::int64_t start_ms,
                                         std::int64_t end_ms);
// The converter's arguments for a whole-file decode (the path as its file argument).
std::vector<std::string> decode_args(const std::string &path, std::uint32_t rate);
std::vector<std::string> segment_args(const std::string &path, std::int64_t start_ms,
                                      std::int64_t end_ms);
// Streams the whole-file decode at `rate` into `on_samples` in pieces; answers the number of
// samples delivered. Fails as decode_pcm_mono does (no output at all: kNoAudioData).
std::uint64_t stream_pcm_mono(const std::string &path, std::uint32_t rate,
                              const std::function<void(std::span<const float>)> &on_samples);

// ---- helpers --------------------------------------------------------------------------------

std::pair<std::size_t, std::size_t> trim_silence(std::span<const float> samples);
std::vector<float> downsample_peaks(std::span<const float> samples, std::size_t n);
std::vector<float> decimate2(std::span<const float> samples);
std::vector<float> resample(std::span<const float> series, std::size_t n);

// Halving the rate of a stream: pairs may straddle two pieces.
class Decimator2 {
  public:
    // Appends the half-rate samples of `in` to `out`.
    void push(std::span<const float> in, std::vector<float> &out);

  private:
    bool has_pending_ = false;
    float pending_ = 0.0f;
};

} // namespace lumora::audio_analysis
