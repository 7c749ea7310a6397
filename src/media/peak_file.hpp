#pragma once
// The waveform peak file of one library item ("waveform.pek"): min/max pairs of its 16 kHz mono
// sound at four resolutions (32, 128, 512 and 2,048 samples per peak), normalised so the loudest
// peak reaches magnitude 1. Failures are lumora::Error with the message the interface receives.
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

namespace lumora::peak_file {

inline constexpr std::uint32_t kVersion = 2;
inline constexpr std::uint32_t kSampleRate = 16000;
inline constexpr std::uint32_t kBaseSamplesPerPeak = 32;
inline constexpr std::uint32_t kLevels = 4;
inline constexpr std::uint64_t kHeaderSize = 36;

struct PeakFileMeta {
    std::uint64_t duration_ms = 0;
    std::uint64_t total_samples = 0;
    std::uint32_t sample_rate = kSampleRate;
    std::uint32_t base_samples_per_peak = kBaseSamplesPerPeak;
    std::uint32_t levels = kLevels;

    std::uint32_t samples_per_peak(std::uint32_t level) const;
    // The highest level whose samples per peak are at most `target`; level 0 when none is.
    std::uint32_t best_level_for(std::uint32_t target) const;
    // ceil(total samples / samples per peak of `level`).
    std::uint64_t peak_count(std::uint32_t level) const;
};

struct PeakLevel {
    std::vector<float> peaks; // min, max, min, max ...
    std::uint32_t samples_per_peak = 0;
};

// Builds the levels of a stream of signed 16-bit samples without keeping the samples.
class PeakBuilder {
  public:
    void push(std::span<const std::int16_t> samples);
    std::uint64_t total_samples() const { return total_; }
    // The four normalised levels (level 0 first).
    std::vector<std::vector<float>> finish();

  private:
    std::vector<std::int16_t> level0_; // integer min, max pairs
    std::int16_t lo_ = 0, hi_ = 0;
    std::uint32_t in_stretch_ = 0;
    std::uint64_t total_ = 0;
};

// The converter's arguments for the 16 kHz 16-bit decode of `media`.
std::vector<std::string> decode_args(const std::string &media);

// Decodes the media through `ffmpeg`, computes the levels and writes the file; answers the
// header written.
PeakFileMeta build(const std::string &ffmpeg, const std::string &media,
                   const std::filesystem::path &output);
// Writes the file from computed levels (under a temporary name, renamed into place).
PeakFileMeta write(const std::filesystem::path &output, std::uint64_t total_samples,
                   const std::vector<std::vector<float>> &levels);

PeakFileMeta load_meta(const std::filesystem::path &path);
PeakLevel load_level(const std::filesystem::path &path, std::uint32_t level);

// True when the header reads "LMEK" version 2 with the fixed layout values and the file is
// exactly as long as its levels: a truncated or padded file is rebuilt.
bool cache_is_current(const std::filesystem::path &path);

} // namespace lumora::peak_file
