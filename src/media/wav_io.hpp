#pragma once
// Reading and writing the WAV files of speech work (libsndfile underneath).
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <utility>
#include <vector>

namespace lumora::wav_io {

// Mono float samples and the file's sample rate. Integer samples of at most 16 bits are read as
// 16-bit values, wider ones as 32-bit values, each divided by 2^(bits-1); float samples pass as
// they are. Several channels are averaged (a trailing incomplete group too). Throws lumora::Error
// with libsndfile's text.
std::pair<std::vector<float>, int> load_mono_f32(const std::filesystem::path &path);

// The same samples a stretch at a time, so a long recording is never held whole. Not for use
// from two threads at once.
class MonoReader {
  public:
    // Throws lumora::Error as load_mono_f32 does.
    explicit MonoReader(const std::filesystem::path &path);
    ~MonoReader();
    MonoReader(const MonoReader &) = delete;
    MonoReader &operator=(const MonoReader &) = delete;

    int rate() const { return rate_; }
    // Mono samples (frames) the header announces.
    std::uint64_t frames() const { return frames_; }
    // Up to `count` mono samples from sample `first` on, converted as load_mono_f32 converts
    // them; fewer where the data ends. Throws lumora::Error when the file cannot be read there.
    std::vector<float> read(std::uint64_t first, std::size_t count);

  private:
    void *file_ = nullptr;
    int bits_ = 0;
    int rate_ = 0;
    std::size_t channels_ = 1;
    std::uint64_t frames_ = 0;
};

// 16 kHz mono 16-bit PCM; each sample scaled by 32767 and clamped. Written to a temporary name
// beside the target and renamed over it. Throws lumora::Error "WAV create: {}", "WAV write: {}"
// or "WAV finalize: {}".
void save_wav_16k(const std::vector<float> &samples, const std::filesystem::path &path);

// Linear-interpolation resampling to 16 kHz (unchanged at 16000 Hz).
std::vector<float> ensure_16k(const std::vector<float> &samples, int rate);

} // namespace lumora::wav_io
