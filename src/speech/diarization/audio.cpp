/*
 * Turns speech samples into the feature matrix the speaker-embedding model takes; WAV reading and
 * resampling are left to wav_io. kaldi_fbank cuts the signal into overlapping frames, takes each
 * frame's power spectrum through KISS FFT and weighs it with the triangles from mel_filterbank.
 * The frequency scale is fixed to 16 kHz, so samples at another rate have to pass through
 * ensure_16k first.
 */
#include "speech/diarization/audio.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

#include <kiss_fft.h>

#include "media/wav_io.hpp"

namespace lumora::diarization::audio {

namespace {
constexpr std::size_t kFrame = 400, kShift = 160, kFft = 512, kBins = kFft / 2 + 1;
} // namespace

std::pair<std::vector<float>, int> load_wav_f32(const std::filesystem::path &path) {
    return wav_io::load_mono_f32(path);
}

std::vector<float> ensure_16k(const std::vector<float> &samples, int rate) {
    return wav_io::ensure_16k(samples, rate);
}

std::vector<float> mel_filterbank() {
    constexpr double kMaxMel = 2840.0232;
    double bins[kMelBins + 2];
    for (std::size_t i = 0; i < kMelBins + 2; ++i) {
        double mel = kMaxMel * static_cast<double>(i) / 81.0;
        double hz = 700.0 * (std::pow(10.0, mel / 2595.0) - 1.0);
        bins[i] = 513.0 * hz / 16000.0;
    }
    std::vector<float> w(kMelBins * kBins, 0.0f);
    for (std::size_t r = 0; r < kMelBins; ++r) {
        // Edges are evenly spaced in mel and stay fractional bin positions, so a peak can fall
        // between bins. Row 0 has edges near 0, 0.71 and 1.44: bin 1 lies on the falling side and
        // gets (1.44 - 1) / (1.44 - 0.71), about 0.60.
        double left = bins[r], centre = bins[r + 1], right = bins[r + 2];
        for (std::size_t j = 0; j < kBins; ++j) {
            double x = static_cast<double>(j), v = 0.0;
            if (centre > left && x >= left && x <= centre)
                v = (x - left) / (centre - left);
            else if (right > centre && x > centre && x <= right)
                v = (right - x) / (right - centre);
            w[r * kBins + j] = static_cast<float>(v);
        }
    }
    return w;
}

Features kaldi_fbank(const std::vector<float> &s) {
    const std::size_t n = s.size();
    // Only whole frames count: 16000 samples give 15600 / 160 + 1 = 98. The test for short input
    // keeps the unsigned subtraction from wrapping and yields one zero-padded frame, even for no
    // samples.
    const std::size_t frames = n < kFrame ? 1 : (n - kFrame) / kShift + 1;
    static const std::vector<float> weights = mel_filterbank();
    double window[kFrame];
    for (std::size_t k = 0; k < kFrame; ++k)
        window[k] = std::pow(0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * k / 399.0), 0.85);

    kiss_fft_cfg cfg = kiss_fft_alloc(static_cast<int>(kFft), 0, nullptr, nullptr);
    std::vector<kiss_fft_cpx> in(kFft), out(kFft);
    Features f;
    f.frames = frames;
    f.values.assign(kMelBins * frames, 0.0f);
    auto sample = [&](std::size_t i) { return i < n ? static_cast<double>(s[i]) : 0.0; };
    double power[kBins];
    for (std::size_t t = 0; t < frames; ++t) {
        for (std::size_t k = 0; k < kFft; ++k)
            in[k] = {0.0f, 0.0f};
        for (std::size_t k = 0; k < kFrame; ++k) {
            std::size_t i = kShift * t + k;
            double x = sample(i);
            // Pre-emphasis looks back into the signal, not the frame: frame 1 starts at sample 160
            // and uses sample 159. Sample 0 has no predecessor and uses itself.
            double p = i > 0 ? sample(i - 1) : x;
            in[k].r = static_cast<float>(window[k] * (x - 0.97 * p));
        }
        kiss_fft(cfg, in.data(), out.data());
        for (std::size_t j = 0; j < kBins; ++j)
            power[j] =
                static_cast<double>(out[j].r) * out[j].r + static_cast<double>(out[j].i) * out[j].i;
        for (std::size_t r = 0; r < kMelBins; ++r) {
            double e = 0.0;
            for (std::size_t j = 0; j < kBins; ++j)
                e += weights[r * kBins + j] * power[j];
            // The floor keeps silence finite: log(1e-10) is about -23.03 instead of minus
            // infinity.
            f.values[r * frames + t] = static_cast<float>(std::log(std::max(e, 1e-10)));
        }
    }
    kiss_fft_free(cfg);
    // A single frame is its own mean, so subtracting it would leave nothing but zeros.
    if (frames >= 2)
        for (std::size_t r = 0; r < kMelBins; ++r) {
            double mean = 0.0;
            for (std::size_t t = 0; t < frames; ++t)
                mean += f.values[r * frames + t];
            mean /= static_cast<double>(frames);
            for (std::size_t t = 0; t < frames; ++t)
                f.values[r * frames + t] = static_cast<float>(f.values[r * frames + t] - mean);
        }
    return f;
}

} // namespace lumora::diarization::audio
