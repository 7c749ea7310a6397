#pragma once
// Local audio analysis for the player: the cache files of the pitch contour and the spectrogram,
// the one streamed decode that builds both, and the binary replies the player reads. The
// analyses themselves live in pcm (decoding and sample helpers), pitch and spectrogram.
//
// Failures are lumora::Error whose text is the message the interface receives.
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "media/pcm.hpp"
#include "media/pitch.hpp"
#include "media/spectrogram.hpp"

namespace lumora::audio_analysis {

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
// The reply of a spectrogram cache, the same bytes as encode_spectrogram_response over
// load_spec_cache, read into the reply itself; fails as load_spec_cache does.
std::vector<std::uint8_t> load_spectrogram_response(const std::filesystem::path &path);

} // namespace lumora::audio_analysis
