#pragma once
// Local audio analysis: decoding media to mono float samples through the converter, small signal
// helpers, the YIN pitch tracker and the log-mel spectrogram, with their cache files and the
// binary replies the player reads.
//
// The whole-track builds are incremental (PitchTracker, SpectrogramBuilder fed from a streamed
// decode), so a long item is never held decoded in memory. Failures are lumora::Error whose text
// is the message the interface receives.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace lumora::audio_analysis {

inline constexpr const char *kNoAudioData = "No audio data — does the video have an audio track?";
inline constexpr const char *kNoAudioDataSegment = "No audio data for segment";

struct PitchContour {
    std::uint32_t frame_ms = 10;
    std::vector<float> semitones; // -1.0 marks an unvoiced frame
    float min_semi = -12.0f;
    float max_semi = 12.0f;
};
void to_json(nlohmann::json &j, const PitchContour &c);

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
std::vector<float> voiced_semitones(std::span<const float> semitones);

// Halving the rate of a stream: pairs may straddle two pieces.
class Decimator2 {
  public:
    // Appends the half-rate samples of `in` to `out`.
    void push(std::span<const float> in, std::vector<float> &out);

  private:
    bool has_pending_ = false;
    float pending_ = 0.0f;
};

// ---- pitch ----------------------------------------------------------------------------------

// YIN over 8 kHz samples: 200-sample frames every 80 samples.
class PitchTracker {
  public:
    void push(std::span<const float> samples);
    PitchContour finish();

  private:
    void run_frames();
    std::vector<float> buf_;
    std::size_t start_ = 0; // the next frame's first sample in buf_
    PitchContour out_;
    bool any_voiced_ = false;
};

PitchContour compute_pitch_from_pcm(std::span<const float> samples_8k);
// The semitone value of one 200-sample frame, or -1.0 when it carries no pitch.
float pitch_of_frame(const float *frame);

// ---- spectrogram ----------------------------------------------------------------------------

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

SpectrogramData compute_spec_from_pcm16(std::span<const float> samples_16k);

// ---- cache files and replies ----------------------------------------------------------------

void save_pitch_cache(const std::filesystem::path &path, const PitchContour &contour);
PitchContour load_pitch_cache(const std::filesystem::path &path);
// True when the header carries "SPIT" version 2 and the file holds exactly its values, so a
// cut-short or padded file is rebuilt.
bool pitch_cache_is_current(const std::filesystem::path &path);

void save_spec_cache(const std::filesystem::path &path, const SpectrogramData &spec);
// Writes the cache from a finished builder without gathering its cells in memory.
void save_spec_cache(const std::filesystem::path &path, SpectrogramBuilder &builder,
                     const SpectrogramData &layout);
SpectrogramData load_spec_cache(const std::filesystem::path &path);
bool spec_cache_is_current(const std::filesystem::path &path);

// One streamed decode of `media` at 16 kHz feeding the pitch tracker (when `pitch_out` is given)
// and the spectrogram (when `spec_out` is given); then "pitch.bin" is written, then "spec.bin".
// A pitch write failure ends the build before the spectrogram is written.
void build_analysis_caches(const std::string &media, const std::filesystem::path *pitch_out,
                           const std::filesystem::path *spec_out);

std::vector<std::uint8_t> encode_pitch_response(const PitchContour &contour);
std::vector<std::uint8_t> encode_spectrogram_response(const SpectrogramData &spec);

} // namespace lumora::audio_analysis
