/*
 * Decodes media into mono float samples by running the converter with raw 32-bit floats on its
 * standard output, and does small numeric work on such samples in memory. A decode finds the
 * converter, builds the arguments and streams the output through a FloatAssembler, which passes
 * whole floats to a callback that either collects them or forwards them to the caller. The
 * assembler's byte count is read once the run has ended: zero bytes becomes an error. The
 * trimming, peak, halving and resampling helpers start no program.
 */
#include "media/pcm.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <system_error>

#include <fmt/format.h>

#include "base/error.hpp"
#include "base/saturating.hpp"
#include "media/binaries.hpp"
#include "media/ffmpeg.hpp"
#include "platform/process.hpp"

namespace lumora::audio_analysis {

namespace {

std::string converter() {
    auto ffmpeg = binaries::find_ffmpeg();
    if (!ffmpeg)
        throw Error(binaries::kFfmpegNotFound);
    return *ffmpeg;
}

// Collects float samples from byte pieces whose boundaries may split a float.
class FloatAssembler {
  public:
    // Between calls the carry holds 0 to 3 bytes. Pieces of 6 and then 2 bytes give one float and
    // 2 carried bytes, then a second float from the filled carry. The span handed to `sink` points
    // at a local or at `scratch_`, so it is valid only during that call.
    template <typename Sink> void push(const std::uint8_t *data, std::size_t size, Sink &&sink) {
        total_ += size;
        if (carry_len_ > 0) {
            std::size_t take = std::min(size, 4 - carry_len_);
            std::memcpy(carry_ + carry_len_, data, take);
            carry_len_ += take;
            data += take;
            size -= take;
            // The piece was used up without completing a float. Falling through would reset
            // `carry_len_` to 0 below and lose the bytes gathered so far.
            if (carry_len_ < 4)
                return;
            float v;
            std::memcpy(&v, carry_, 4);
            carry_len_ = 0;
            sink(std::span<const float>(&v, 1));
        }
        std::size_t whole = size / 4;
        if (whole > 0) {
            scratch_.resize(whole);
            // Copied, not cast, because `data` may sit at any byte offset after the carry has
            // taken its share.
            std::memcpy(scratch_.data(), data, whole * 4);
            sink(std::span<const float>(scratch_));
        }
        carry_len_ = size - whole * 4;
        std::memcpy(carry_, data + whole * 4, carry_len_);
    }
    // Counts raw bytes, including a trailing fragment too short to become a float.
    std::uint64_t total_bytes() const { return total_; }

  private:
    std::uint8_t carry_[4]{};
    std::size_t carry_len_ = 0;
    std::vector<float> scratch_;
    std::uint64_t total_ = 0;
};

// Streams the converter's float output over `media` into `floats`, within the converter's limits.
void stream_floats(const std::string &ffmpeg, const std::string &media,
                   const std::vector<std::string> &args, FloatAssembler &floats,
                   const std::function<void(std::span<const float>)> &on_samples) {
    // Built outside the try, so its refusal of a path reaches the caller unchanged, and kept alive
    // through the run because dropping it ends the length probe.
    ffmpeg::ConverterLimits limits(media);
    try {
        process::stream_stdout(
            ffmpeg, args,
            [&](const std::uint8_t *d, std::size_t n) { floats.push(d, n, on_samples); },
            limits.limits());
    } catch (const std::system_error &e) {
        throw Error(fmt::format("Failed to run ffmpeg: {}", e.code().message()));
    } catch (const process::TimedOut &e) {
        throw Error(e.what());
    }
}

// Why a decode that wrote nothing failed: the converter runs quiet, so a file it could not open
// is named here; otherwise the media has no sound there (`empty_text`).
std::string nothing_decoded(const std::string &media, const char *empty_text) {
    return ffmpeg::unreadable_media(media).value_or(empty_text);
}

std::vector<float> run_decode(const std::string &ffmpeg, const std::string &media,
                              const std::vector<std::string> &args, const char *empty_text) {
    FloatAssembler floats;
    std::vector<float> out;
    stream_floats(ffmpeg, media, args, floats,
                  [&](std::span<const float> s) { out.insert(out.end(), s.begin(), s.end()); });
    if (floats.total_bytes() == 0)
        throw Error(nothing_decoded(media, empty_text));
    return out;
}

std::string shortest(double v) { return fmt::format("{}", v); }

} // namespace

// ---- decoding -------------------------------------------------------------------------------

std::vector<std::string> decode_args(const std::string &path, std::uint32_t rate) {
    return {"-i",    ffmpeg::file_arg(path, "bad media path"),
            "-ac",   "1",
            "-ar",   std::to_string(rate),
            "-vn",   "-loglevel",
            "quiet", "-f",
            "f32le", "pipe:1"};
}

std::vector<std::string> segment_args(const std::string &path, std::int64_t start_ms,
                                      std::int64_t end_ms) {
    // For 1500 to 4000 ms this gives an offset of 1.5 and a duration of 2.5. The subtraction
    // saturates, so extreme bounds cannot overflow.
    double offset = static_cast<double>(std::max<std::int64_t>(start_ms, 0)) / 1000.0;
    double duration =
        static_cast<double>(std::max<std::int64_t>(saturating::sub(end_ms, start_ms), 0)) / 1000.0;
    // "-ss" and "-t" stand before "-i" so that they apply to the input: the converter seeks to the
    // offset instead of decoding and discarding everything before it.
    return {"-ss",   shortest(offset),
            "-t",    shortest(duration),
            "-i",    ffmpeg::file_arg(path, "bad media path"),
            "-ac",   "1",
            "-ar",   "8000",
            "-vn",   "-loglevel",
            "quiet", "-f",
            "f32le", "pipe:1"};
}

// Holds the whole decode in memory: an hour at 16 kHz is 57.6 million floats, about 230 MB.
std::vector<float> decode_pcm_mono(const std::string &path, std::uint32_t rate) {
    std::string ffmpeg = converter();
    return run_decode(ffmpeg, path, decode_args(path, rate), kNoAudioData);
}

std::vector<float> decode_pcm_16k(const std::string &path) { return decode_pcm_mono(path, 16000); }

std::vector<float> decode_pcm_8k_segment(const std::string &path, std::int64_t start_ms,
                                         std::int64_t end_ms) {
    std::string ffmpeg = converter();
    // Equal or reversed bounds are refused before a run starts, but after the converter lookup, so
    // a missing converter is reported first.
    if (std::max<std::int64_t>(saturating::sub(end_ms, start_ms), 0) <= 0)
        throw Error("empty segment");
    return run_decode(ffmpeg, path, segment_args(path, start_ms, end_ms), kNoAudioDataSegment);
}

std::uint64_t stream_pcm_mono(const std::string &path, std::uint32_t rate,
                              const std::function<void(std::span<const float>)> &on_samples) {
    std::string ffmpeg = converter();
    // The whole file is read in order, so nothing waits for a packet of its own.
    auto args = ffmpeg::buffered_pipe_output(decode_args(path, rate));
    FloatAssembler floats;
    std::uint64_t count = 0;
    stream_floats(ffmpeg, path, args, floats, [&](std::span<const float> s) {
        count += s.size();
        on_samples(s);
    });
    if (floats.total_bytes() == 0)
        throw Error(nothing_decoded(path, kNoAudioData));
    return count;
}

// ---- helpers --------------------------------------------------------------------------------

std::pair<std::size_t, std::size_t> trim_silence(std::span<const float> samples) {
    // The answer is a half-open range of sample indexes; nothing is copied. Loudness is judged by
    // the RMS of 160-sample frames.
    const std::size_t len = samples.size();
    constexpr std::size_t kFrame = 160;
    if (len <= 2 * kFrame)
        return {0, len};
    std::size_t frames = len / kFrame;
    std::vector<float> level(frames);
    float loudest = 0.0f;
    for (std::size_t f = 0; f < frames; ++f) {
        float sum = 0.0f;
        for (std::size_t k = 0; k < kFrame; ++k) {
            float v = samples[f * kFrame + k];
            sum += v * v;
        }
        level[f] = std::sqrt(sum / static_cast<float>(kFrame));
        loudest = std::max(loudest, level[f]);
    }
    // A loudest frame of 0.5 gives a threshold of 0.02; one of 0.05 would give 0.002 and is raised
    // to 0.005, so faint noise does not count as sound.
    float threshold = std::max(0.04f * loudest, 0.005f);
    std::size_t first = frames, last = 0;
    for (std::size_t f = 0; f < frames; ++f) {
        if (level[f] >= threshold) {
            if (first == frames)
                first = f;
            last = f;
        }
    }
    // Reached when even the loudest frame is below 0.005: the whole range is kept, not an empty
    // one.
    if (first == frames)
        return {0, len};
    // Keeps four frames of margin on each side, within the measured frames. With first 10, last 20
    // and at least 25 frames, the range is 960 to 4000. The test on `first` prevents unsigned
    // wrap-around.
    std::size_t start = (first >= 4 ? first - 4 : 0) * kFrame;
    std::size_t end = std::min(std::min(last + 5, frames) * kFrame, len);
    return {start, end};
}

std::vector<float> downsample_peaks(std::span<const float> samples, std::size_t n) {
    std::vector<float> peaks(n, 0.0f);
    const std::size_t len = samples.size();
    if (len == 0 || n == 0)
        return peaks;
    float top = 0.0f;
    for (std::size_t i = 0; i < n; ++i) {
        // Multiplying before dividing spreads the remainder: 10 samples in 4 buckets start at 0,
        // 2, 5 and 7. With more buckets than samples, `from + 1` keeps each bucket at one sample
        // or more, so samples repeat.
        std::size_t from = i * len / n;
        std::size_t to = std::min(std::max((i + 1) * len / n, from + 1), len);
        float p = 0.0f;
        for (std::size_t k = from; k < to; ++k)
            p = std::max(p, std::fabs(samples[k]));
        peaks[i] = p;
        top = std::max(top, p);
    }
    // Scales the largest peak to 1, but leaves near-zero input alone to avoid dividing by zero or
    // magnifying noise.
    if (top > 0.000001f)
        for (auto &p : peaks)
            p /= top;
    return peaks;
}

// An unpaired last sample stays in the local decimator and is dropped: 5 samples give 2.
std::vector<float> decimate2(std::span<const float> samples) {
    std::vector<float> out;
    Decimator2 d;
    d.push(samples, out);
    return out;
}

// Averages pairs across calls, so the result does not depend on how the input is split. Pushing
// {1, 2, 3} and then {5, 7} appends 1.5, then 4, and leaves 7 pending.
void Decimator2::push(std::span<const float> in, std::vector<float> &out) {
    std::size_t i = 0;
    if (has_pending_ && !in.empty()) {
        out.push_back((pending_ + in[0]) * 0.5f);
        has_pending_ = false;
        i = 1;
    }
    for (; i + 1 < in.size(); i += 2)
        out.push_back((in[i] + in[i + 1]) * 0.5f);
    if (i < in.size()) {
        pending_ = in[i];
        has_pending_ = true;
    }
}

// Linear interpolation with both end points kept: {0, 10, 20} at n = 5 gives 0, 5, 10, 15, 20. An
// empty series gives `n` zeros.
std::vector<float> resample(std::span<const float> series, std::size_t n) {
    std::vector<float> out;
    const std::size_t len = series.size();
    if (n == 0 || len == 0)
        return std::vector<float>(n, 0.0f);
    out.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        // A single output point takes the first sample, which also avoids dividing by n - 1 = 0.
        float p = n == 1 ? 0.0f
                         : static_cast<float>(i) * static_cast<float>(len - 1) /
                               static_cast<float>(n - 1);
        auto k = static_cast<std::size_t>(std::floor(p));
        // The last position has no right-hand neighbour to blend with, so it takes the final
        // sample as it is.
        if (k + 1 < len)
            out.push_back(series[k] + (p - static_cast<float>(k)) * (series[k + 1] - series[k]));
        else
            out.push_back(series[len - 1]);
    }
    return out;
}

} // namespace lumora::audio_analysis
