#pragma once
// The log-mel spectrogram of 16 kHz samples: 128 bands every 10 ms, scaled to bytes against the
// whole track's loudness, fed in pieces so that a whole track is never held decoded in memory.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <vector>

namespace lumora::audio_analysis {

// The start of the text of an input or output failure of the analysis files: the cache files,
// and the spectrogram's spill file.
inline constexpr const char *kCacheIo = "analysis cache io: ";

struct SpectrogramData {
    std::vector<std::uint8_t> cells; // frame-major, `bands` bytes per frame
    float frame_ms = 10.0f;
    std::uint32_t bands = 0;
    std::uint32_t frames = 0;
    float top_hz = 0.0f;
};

struct MelFilter {
    std::size_t first_bin = 0;
    std::vector<float> weights;
};

std::vector<MelFilter> build_mel_filterbank();

// Log-mel frames of a 16 kHz stream. The decibel values wait for the whole track (the byte
// scale depends on its 99th percentile); they are kept in memory, or, when a spill folder is
// given, in an unnamed temporary file there so that an hour of audio costs no memory.
class SpectrogramBuilder {
  public:
    explicit SpectrogramBuilder(const std::filesystem::path &spill_folder = {});
    ~SpectrogramBuilder();
    SpectrogramBuilder(const SpectrogramBuilder &) = delete;
    SpectrogramBuilder &operator=(const SpectrogramBuilder &) = delete;

    void push(std::span<const float> samples);
    // Ends the input and fixes the scale; answers the record without its cells.
    SpectrogramData finish();
    // After finish(): the cell bytes in order, in pieces.
    void cells(const std::function<void(std::span<const std::uint8_t>)> &sink);

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// The loudness the byte scale is set against: the centre of the bin, of 4096 equal bins between
// the least and the greatest value, that holds the 99th percentile of the values (the greatest
// value when they are all about equal).
float percentile_99_bin_centre(std::span<const float> values);

SpectrogramData compute_spec_from_pcm16(std::span<const float> samples_16k);

} // namespace lumora::audio_analysis
