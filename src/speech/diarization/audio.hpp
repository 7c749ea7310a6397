#pragma once
// Audio helpers of the speaker-embedding model: WAV loading, resampling and the 80-bin log-mel
// filterbank (Kaldi style, as the embedding model was trained with).
#include <filesystem>
#include <utility>
#include <vector>

namespace lumora::diarization::audio {

inline constexpr std::size_t kMelBins = 80;

// Mono float samples and the sample rate; the WAV reader's error is thrown as lumora::Error.
std::pair<std::vector<float>, int> load_wav_f32(const std::filesystem::path &path);
std::vector<float> ensure_16k(const std::vector<float> &samples, int rate);

// 80 x 257 triangle weights over the 512-point power spectrum, row-major.
std::vector<float> mel_filterbank();

// 80 rows (mel bins) by T columns (frames), row-major, mean-normalised per row when T >= 2.
struct Features {
    std::size_t frames = 0;
    std::vector<float> values; // values[m * frames + t]
};
Features kaldi_fbank(const std::vector<float> &samples);

} // namespace lumora::diarization::audio
