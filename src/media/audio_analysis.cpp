#include "media/audio_analysis.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <limits>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <kiss_fftr.h>

#include "media/cache_file.hpp"
#include "media/binaries.hpp"
#include "media/ffmpeg.hpp"
#include "base/error.hpp"

namespace lumora::audio_analysis {
namespace fs = std::filesystem;

static_assert(std::endian::native == std::endian::little,
              "cache files and replies are written in the host's byte order");

namespace {

constexpr const char *kCacheIo = "analysis cache io: ";

std::string converter() {
    auto ffmpeg = binaries::find_ffmpeg();
    if (!ffmpeg)
        throw Error(binaries::kFfmpegNotFound);
    return *ffmpeg;
}

// Collects float samples from byte pieces whose boundaries may split a float.
class FloatAssembler {
  public:
    template <typename Sink> void push(const std::uint8_t *data, std::size_t size, Sink &&sink) {
        total_ += size;
        if (carry_len_ > 0) {
            std::size_t take = std::min(size, 4 - carry_len_);
            std::memcpy(carry_ + carry_len_, data, take);
            carry_len_ += take;
            data += take;
            size -= take;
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
            std::memcpy(scratch_.data(), data, whole * 4);
            sink(std::span<const float>(scratch_));
        }
        carry_len_ = size - whole * 4;
        std::memcpy(carry_, data + whole * 4, carry_len_);
    }
    std::uint64_t total_bytes() const { return total_; }

  private:
    std::uint8_t carry_[4]{};
    std::size_t carry_len_ = 0;
    std::vector<float> scratch_;
    std::uint64_t total_ = 0;
};

std::vector<float> run_decode(const std::string &ffmpeg, const std::vector<std::string> &args,
                              const char *empty_text) {
    FloatAssembler floats;
    std::vector<float> out;
    try {
        ffmpeg::stream_program_output(
            ffmpeg, args, [&](const std::uint8_t *d, std::size_t n) {
                floats.push(d, n, [&](std::span<const float> s) {
                    out.insert(out.end(), s.begin(), s.end());
                });
            });
    } catch (const std::system_error &e) {
        throw Error(fmt::format("Failed to run ffmpeg: {}", e.code().message()));
    }
    if (floats.total_bytes() == 0)
        throw Error(empty_text);
    return out;
}

std::string shortest(double v) {
    return fmt::format("{}", v);
}

} // namespace

void to_json(nlohmann::json &j, const PitchContour &c) {
    j = nlohmann::json::object();
    j["frame_ms"] = c.frame_ms;
    j["semitones"] = c.semitones;
    j["min_semi"] = c.min_semi;
    j["max_semi"] = c.max_semi;
}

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
    double offset = static_cast<double>(std::max<std::int64_t>(start_ms, 0)) / 1000.0;
    double duration = static_cast<double>(std::max<std::int64_t>(end_ms - start_ms, 0)) / 1000.0;
    return {"-ss",   shortest(offset),
            "-t",    shortest(duration),
            "-i",    ffmpeg::file_arg(path, "bad media path"),
            "-ac",   "1",
            "-ar",   "8000",
            "-vn",   "-loglevel",
            "quiet", "-f",
            "f32le", "pipe:1"};
}

std::vector<float> decode_pcm_mono(const std::string &path, std::uint32_t rate) {
    std::string ffmpeg = converter();
    return run_decode(ffmpeg, decode_args(path, rate), kNoAudioData);
}

std::vector<float> decode_pcm_16k(const std::string &path) {
    return decode_pcm_mono(path, 16000);
}

std::vector<float> decode_pcm_8k_segment(const std::string &path, std::int64_t start_ms,
                                         std::int64_t end_ms) {
    std::string ffmpeg = converter();
    if (std::max<std::int64_t>(end_ms - start_ms, 0) <= 0)
        throw Error("empty segment");
    return run_decode(ffmpeg, segment_args(path, start_ms, end_ms), kNoAudioDataSegment);
}

std::uint64_t stream_pcm_mono(const std::string &path, std::uint32_t rate,
                              const std::function<void(std::span<const float>)> &on_samples) {
    std::string ffmpeg = converter();
    auto args = decode_args(path, rate);
    FloatAssembler floats;
    std::uint64_t count = 0;
    try {
        ffmpeg::stream_program_output(
            ffmpeg, args, [&](const std::uint8_t *d, std::size_t n) {
                floats.push(d, n, [&](std::span<const float> s) {
                    count += s.size();
                    on_samples(s);
                });
            });
    } catch (const std::system_error &e) {
        throw Error(fmt::format("Failed to run ffmpeg: {}", e.code().message()));
    }
    if (floats.total_bytes() == 0)
        throw Error(kNoAudioData);
    return count;
}

// ---- helpers --------------------------------------------------------------------------------

std::pair<std::size_t, std::size_t> trim_silence(std::span<const float> samples) {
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
    float threshold = std::max(0.04f * loudest, 0.005f);
    std::size_t first = frames, last = 0;
    for (std::size_t f = 0; f < frames; ++f) {
        if (level[f] >= threshold) {
            if (first == frames)
                first = f;
            last = f;
        }
    }
    if (first == frames)
        return {0, len};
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
        std::size_t from = i * len / n;
        std::size_t to = std::min(std::max((i + 1) * len / n, from + 1), len);
        float p = 0.0f;
        for (std::size_t k = from; k < to; ++k)
            p = std::max(p, std::fabs(samples[k]));
        peaks[i] = p;
        top = std::max(top, p);
    }
    if (top > 0.000001f)
        for (auto &p : peaks)
            p /= top;
    return peaks;
}

std::vector<float> decimate2(std::span<const float> samples) {
    std::vector<float> out;
    Decimator2 d;
    d.push(samples, out);
    return out;
}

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

std::vector<float> resample(std::span<const float> series, std::size_t n) {
    std::vector<float> out;
    const std::size_t len = series.size();
    if (n == 0 || len == 0)
        return std::vector<float>(n, 0.0f);
    out.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        float p = n == 1 ? 0.0f
                         : static_cast<float>(i) * static_cast<float>(len - 1) /
                               static_cast<float>(n - 1);
        auto k = static_cast<std::size_t>(std::floor(p));
        if (k + 1 < len)
            out.push_back(series[k] + (p - static_cast<float>(k)) * (series[k + 1] - series[k]));
        else
            out.push_back(series[len - 1]);
    }
    return out;
}

std::vector<float> voiced_semitones(std::span<const float> semitones) {
    std::vector<float> out;
    for (float v : semitones)
        if (v != -1.0f)
            out.push_back(v);
    return out;
}

// ---- pitch ----------------------------------------------------------------------------------

namespace {
constexpr std::size_t kPitchWindow = 200;
constexpr std::size_t kPitchHop = 80;
constexpr int kMinLag = 16;
constexpr int kMaxLag = 133;

// Sum over k < 200 - tau of (x[k] - x[k + tau])^2, in eight independent lanes so the compiler
// can keep it in vector registers.
float difference(const float *x, int tau) {
    const int n = static_cast<int>(kPitchWindow) - tau;
    std::array<float, 8> acc{};
    int k = 0;
    for (; k + 8 <= n; k += 8)
        for (int j = 0; j < 8; ++j) {
            float t = x[k + j] - x[k + j + tau];
            acc[j] += t * t;
        }
    float s = ((acc[0] + acc[1]) + (acc[2] + acc[3])) + ((acc[4] + acc[5]) + (acc[6] + acc[7]));
    for (; k < n; ++k) {
        float t = x[k] - x[k + tau];
        s += t * t;
    }
    return s;
}
} // namespace

float pitch_of_frame(const float *x) {
    float energy = 0.0f;
    for (std::size_t k = 0; k < kPitchWindow; ++k)
        energy += x[k] * x[k];
    if (energy / static_cast<float>(kPitchWindow) < 0.0001f)
        return -1.0f;

    // The normalised difference is computed only as far as the search needs it: lags beyond
    // the chosen dip's successor never change the answer.
    std::array<float, kMaxLag + 1> dn{};
    dn[0] = 1.0f;
    float running = 0.0f;
    int computed = 0;
    auto upto = [&](int tau) {
        while (computed < tau) {
            ++computed;
            float d = difference(x, computed);
            running += d;
            dn[computed] = running > 0.0f ? d * static_cast<float>(computed) / running : 1.0f;
        }
    };
    int tau = -1;
    for (int t = kMinLag; t <= kMaxLag; ++t) {
        upto(t);
        if (dn[t] < 0.15f) {
            tau = t;
            break;
        }
    }
    if (tau < 0)
        return -1.0f;
    int c = tau;
    while (c < kMaxLag) {
        upto(c + 1);
        if (dn[c + 1] < dn[c])
            ++c;
        else
            break;
    }
    float lag = static_cast<float>(c);
    if (c < kMaxLag) {
        upto(c + 1);
        float h = dn[c - 1] + dn[c + 1] - 2.0f * dn[c];
        if (std::fabs(h) > 0.000000001f)
            lag = static_cast<float>(c) + (dn[c - 1] - dn[c + 1]) * 0.5f / h;
    }
    float f0 = 8000.0f / lag;
    return 12.0f * std::log2(f0 / 440.0f);
}

void PitchTracker::push(std::span<const float> samples) {
    buf_.insert(buf_.end(), samples.begin(), samples.end());
    run_frames();
}

void PitchTracker::run_frames() {
    while (buf_.size() - start_ >= kPitchWindow) {
        float v = pitch_of_frame(buf_.data() + start_);
        out_.semitones.push_back(v);
        if (v != -1.0f) {
            if (!any_voiced_) {
                out_.min_semi = out_.max_semi = v;
                any_voiced_ = true;
            } else {
                out_.min_semi = std::min(out_.min_semi, v);
                out_.max_semi = std::max(out_.max_semi, v);
            }
        }
        start_ += kPitchHop;
    }
    // Drop consumed samples now and then; the buffer stays a few thousand samples long.
    if (start_ >= 8192) {
        buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(start_));
        start_ = 0;
    }
}

PitchContour PitchTracker::finish() {
    PitchContour c = std::move(out_);
    if (!any_voiced_) {
        c.min_semi = -12.0f;
        c.max_semi = 12.0f;
    }
    c.frame_ms = 10;
    out_ = PitchContour{};
    buf_.clear();
    start_ = 0;
    any_voiced_ = false;
    return c;
}

PitchContour compute_pitch_from_pcm(std::span<const float> samples_8k) {
    PitchTracker t;
    t.push(samples_8k);
    return t.finish();
}

// ---- spectrogram ----------------------------------------------------------------------------

namespace {
constexpr std::size_t kSpecWindow = 400;
constexpr std::size_t kSpecHop = 160;
constexpr std::size_t kFftSize = 512;
constexpr std::size_t kPowerBins = 256;
constexpr std::uint32_t kBands = 128;
constexpr float kFloorDb = -80.0f;
constexpr std::size_t kHistogramBins = 4096;
// Decibel values are staged in blocks of this many frames.
constexpr std::size_t kBlockFrames = 2048;
} // namespace

std::vector<MelFilter> build_mel_filterbank() {
    constexpr int kEdges = kBands + 2;
    std::array<float, kEdges> hz{};
    for (int i = 0; i < kEdges; ++i) {
        float mel = 2840.0232f * static_cast<float>(i) / static_cast<float>(kEdges - 1);
        hz[i] = 700.0f * (std::pow(10.0f, mel / 2595.0f) - 1.0f);
    }
    std::vector<MelFilter> bank(kBands);
    for (std::uint32_t m = 0; m < kBands; ++m) {
        float p = hz[m], q = hz[m + 1], r = hz[m + 2];
        MelFilter &f = bank[m];
        bool started = false;
        for (std::size_t b = 0; b < kPowerBins; ++b) {
            float freq = static_cast<float>(b) * 31.25f;
            if (!(freq > p && freq < r))
                continue;
            float w = freq <= q ? (freq - p) / std::max(q - p, 0.000000001f)
                                : (r - freq) / std::max(r - q, 0.000000001f);
            if (!started) {
                f.first_bin = b;
                started = true;
            }
            f.weights.push_back(w);
        }
    }
    return bank;
}

struct SpectrogramBuilder::Impl {
    std::array<float, kSpecWindow> window{};
    std::vector<MelFilter> bank = build_mel_filterbank();
    // The input is real, so the real-input transform gives the same bins as a complex FFT of
    // the zero-imaginary buffer at half the work.
    kiss_fftr_cfg fft = nullptr;
    std::vector<float> fft_in = std::vector<float>(kFftSize, 0.0f);
    std::vector<kiss_fft_cpx> fft_out = std::vector<kiss_fft_cpx>(kFftSize / 2 + 1);
    std::array<float, kPowerBins> power{};

    std::vector<float> buf;
    std::size_t start = 0;

    // Values of finished frames: all in `memory`, or blocks appended to `spill_fd`.
    int spill_fd = -1;
    std::vector<float> memory;
    std::vector<float> block;
    std::uint64_t frames = 0;
    float lo = std::numeric_limits<float>::infinity();
    float hi = -std::numeric_limits<float>::infinity();
    float largest = kFloorDb;

    bool finished = false;
    float span = 0.001f;

    explicit Impl(const fs::path &spill_folder) {
        for (std::size_t n = 0; n < kSpecWindow; ++n)
            window[n] = 0.5f - 0.5f * std::cos(2.0f * static_cast<float>(M_PI) *
                                               static_cast<float>(n) / 399.0f);
        fft = kiss_fftr_alloc(static_cast<int>(kFftSize), 0, nullptr, nullptr);
        if (!fft)
            throw std::bad_alloc();
        if (!spill_folder.empty())
            open_spill(spill_folder);
    }
    ~Impl() {
        if (fft)
            kiss_fftr_free(fft);
        if (spill_fd >= 0)
            ::close(spill_fd);
    }

    void open_spill(const fs::path &folder) {
        spill_fd = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
        if (spill_fd < 0) {
            // File systems without unnamed files: a named one, unlinked at once.
            std::string tmpl = (folder / ".spec-values-XXXXXX").string();
            spill_fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
            if (spill_fd < 0)
                throw Error(kCacheIo + std::system_category().message(errno));
            ::unlink(tmpl.c_str());
        }
        block.reserve(kBlockFrames * kBands);
    }

    void frame(const float *x) {
        // Positions 400 to 511 stay zero.
        for (std::size_t n = 0; n < kSpecWindow; ++n)
            fft_in[n] = x[n] * window[n];
        kiss_fftr(fft, fft_in.data(), fft_out.data());
        for (std::size_t b = 0; b < kPowerBins; ++b)
            power[b] = fft_out[b].r * fft_out[b].r + fft_out[b].i * fft_out[b].i;
        std::vector<float> &dest = spill_fd >= 0 ? block : memory;
        for (const MelFilter &f : bank) {
            float db = kFloorDb;
            if (!f.weights.empty()) {
                float energy = 0.0f;
                for (std::size_t k = 0; k < f.weights.size(); ++k)
                    energy += f.weights[k] * power[f.first_bin + k];
                if (energy > 0.000000000001f)
                    db = std::max(10.0f * std::log10(energy), kFloorDb);
            }
            lo = std::min(lo, db);
            hi = std::max(hi, db);
            largest = std::max(largest, db);
            dest.push_back(db);
        }
        ++frames;
        if (spill_fd >= 0 && block.size() >= kBlockFrames * kBands)
            flush_block();
    }

    void flush_block() {
        const auto *p = reinterpret_cast<const std::uint8_t *>(block.data());
        std::size_t left = block.size() * sizeof(float);
        while (left > 0) {
            ssize_t n = ::write(spill_fd, p, left);
            if (n < 0) {
                if (errno == EINTR)
                    continue;
                throw Error(kCacheIo + std::system_category().message(errno));
            }
            p += n;
            left -= static_cast<std::size_t>(n);
        }
        block.clear();
    }

    void push(std::span<const float> samples) {
        buf.insert(buf.end(), samples.begin(), samples.end());
        while (buf.size() - start >= kSpecWindow) {
            frame(buf.data() + start);
            start += kSpecHop;
        }
        if (start >= 16384) {
            buf.erase(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(start));
            start = 0;
        }
    }

    // Every stored value in order, block by block.
    template <typename F> void each_block(F &&f) {
        if (spill_fd < 0) {
            f(std::span<const float>(memory));
            return;
        }
        std::vector<float> chunk(kBlockFrames * kBands);
        std::uint64_t total = frames * kBands;
        std::uint64_t offset = 0;
        while (offset < total) {
            std::size_t count =
                static_cast<std::size_t>(std::min<std::uint64_t>(chunk.size(), total - offset));
            auto *p = reinterpret_cast<std::uint8_t *>(chunk.data());
            std::size_t want = count * sizeof(float);
            std::size_t got = 0;
            while (got < want) {
                ssize_t n = ::pread(spill_fd, p + got, want - got,
                                    static_cast<off_t>(offset * sizeof(float) + got));
                if (n < 0 && errno == EINTR)
                    continue;
                if (n <= 0)
                    throw Error(
                        std::string(kCacheIo) +
                        (n == 0 ? cache_file::kShortRead : std::system_category().message(errno)));
                got += static_cast<std::size_t>(n);
            }
            f(std::span<const float>(chunk.data(), count));
            offset += count;
        }
    }

    void finish() {
        finished = true;
        if (frames == 0)
            return;
        if (spill_fd >= 0 && !block.empty())
            flush_block();
        float percentile = hi;
        if (hi - lo >= 0.000001f) {
            std::vector<std::uint64_t> hist(kHistogramBins, 0);
            const float width = (hi - lo) / static_cast<float>(kHistogramBins);
            each_block([&](std::span<const float> values) {
                for (float v : values) {
                    float pos = std::floor((v - lo) / width);
                    std::size_t bin = pos <= 0.0f ? 0 : static_cast<std::size_t>(pos);
                    hist[std::min(bin, kHistogramBins - 1)] += 1;
                }
            });
            double count = static_cast<double>(frames * kBands);
            auto target = static_cast<std::uint64_t>(std::llround((count - 1.0) * 0.99));
            std::uint64_t running = 0;
            std::size_t k = 0;
            for (; k < kHistogramBins; ++k) {
                running += hist[k];
                if (running > target)
                    break;
            }
            k = std::min(k, kHistogramBins - 1);
            percentile = lo + width * (static_cast<float>(k) + 0.5f);
        }
        float top = percentile > -79.0f ? percentile : largest;
        span = std::max(top + 80.0f, 0.001f);
    }

    void cells(const std::function<void(std::span<const std::uint8_t>)> &sink) {
        if (frames == 0)
            return;
        std::vector<std::uint8_t> bytes;
        each_block([&](std::span<const float> values) {
            bytes.resize(values.size());
            for (std::size_t i = 0; i < values.size(); ++i) {
                float t = std::clamp((values[i] + 80.0f) / span, 0.0f, 1.0f) * 255.0f;
                bytes[i] = static_cast<std::uint8_t>(std::min(t, 255.0f));
            }
            sink(std::span<const std::uint8_t>(bytes));
        });
    }
};

SpectrogramBuilder::SpectrogramBuilder(const fs::path &spill_folder)
    : impl_(std::make_unique<Impl>(spill_folder)) {}
SpectrogramBuilder::~SpectrogramBuilder() = default;

void SpectrogramBuilder::push(std::span<const float> samples) {
    impl_->push(samples);
}

SpectrogramData SpectrogramBuilder::finish() {
    impl_->finish();
    SpectrogramData d;
    if (impl_->frames == 0)
        return d;
    d.bands = kBands;
    d.frames = static_cast<std::uint32_t>(impl_->frames);
    d.top_hz = 8000.0f;
    return d;
}

void SpectrogramBuilder::cells(const std::function<void(std::span<const std::uint8_t>)> &sink) {
    impl_->cells(sink);
}

SpectrogramData compute_spec_from_pcm16(std::span<const float> samples_16k) {
    SpectrogramBuilder b;
    b.push(samples_16k);
    SpectrogramData d = b.finish();
    d.cells.reserve(static_cast<std::size_t>(d.frames) * d.bands);
    b.cells([&](std::span<const std::uint8_t> c) {
        d.cells.insert(d.cells.end(), c.begin(), c.end());
    });
    return d;
}

// ---- cache files ----------------------------------------------------------------------------

namespace {

constexpr char kPitchMagic[4] = {'S', 'P', 'I', 'T'};
constexpr std::uint32_t kPitchVersion = 2;
constexpr char kSpecMagic[4] = {'S', 'P', 'S', 'P'};
constexpr std::uint32_t kSpecVersion = 3;
constexpr std::size_t kHeader = 24;

void make_parent(const fs::path &path) {
    if (!path.has_parent_path())
        return;
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    if (ec)
        throw Error(kCacheIo + ec.message());
}

template <typename T> T field(const std::uint8_t *header, std::size_t offset) {
    T v;
    std::memcpy(&v, header + offset, sizeof v);
    return v;
}

void write_spec_header(cache_file::AtomicWriter &w, const SpectrogramData &s) {
    w.write(kSpecMagic, 4);
    w.put<std::uint32_t>(kSpecVersion);
    w.put<float>(s.frame_ms);
    w.put<std::uint32_t>(s.bands);
    w.put<std::uint32_t>(s.frames);
    w.put<float>(s.top_hz);
}

} // namespace

void save_pitch_cache(const fs::path &path, const PitchContour &contour) {
    make_parent(path);
    cache_file::AtomicWriter w(path, kCacheIo);
    w.write(kPitchMagic, 4);
    w.put<std::uint32_t>(kPitchVersion);
    w.put<std::uint32_t>(contour.frame_ms);
    w.put<float>(contour.min_semi);
    w.put<float>(contour.max_semi);
    w.put<std::uint32_t>(static_cast<std::uint32_t>(contour.semitones.size()));
    w.write(contour.semitones.data(), contour.semitones.size() * sizeof(float));
    w.commit();
}

PitchContour load_pitch_cache(const fs::path &path) {
    cache_file::Reader r(path, kCacheIo);
    std::uint8_t h[kHeader];
    r.read_at(0, h, kHeader);
    if (std::memcmp(h, kPitchMagic, 4) != 0)
        throw Error("pitch cache: bad magic");
    auto version = field<std::uint32_t>(h, 4);
    if (version != kPitchVersion)
        throw Error(fmt::format("pitch cache: unsupported version {}", version));
    PitchContour c;
    c.frame_ms = field<std::uint32_t>(h, 8);
    c.min_semi = field<float>(h, 12);
    c.max_semi = field<float>(h, 16);
    auto n = field<std::uint32_t>(h, 20);
    // The size is checked before the values are allocated.
    if (r.size() < kHeader + std::uint64_t{n} * 4)
        throw Error(std::string(kCacheIo) + cache_file::kShortRead);
    c.semitones.resize(n);
    r.read_at(kHeader, c.semitones.data(), std::size_t{n} * 4);
    return c;
}

bool pitch_cache_is_current(const fs::path &path) {
    std::uint8_t h[kHeader];
    std::uint64_t size = 0;
    if (!cache_file::peek(path, h, kHeader, size))
        return false;
    return std::memcmp(h, kPitchMagic, 4) == 0 && field<std::uint32_t>(h, 4) == kPitchVersion &&
           size == kHeader + std::uint64_t{field<std::uint32_t>(h, 20)} * 4;
}

void save_spec_cache(const fs::path &path, const SpectrogramData &spec) {
    make_parent(path);
    cache_file::AtomicWriter w(path, kCacheIo);
    write_spec_header(w, spec);
    w.write(spec.cells.data(), spec.cells.size());
    w.commit();
}

void save_spec_cache(const fs::path &path, SpectrogramBuilder &builder,
                     const SpectrogramData &layout) {
    make_parent(path);
    cache_file::AtomicWriter w(path, kCacheIo);
    write_spec_header(w, layout);
    builder.cells([&](std::span<const std::uint8_t> c) { w.write(c.data(), c.size()); });
    w.commit();
}

SpectrogramData load_spec_cache(const fs::path &path) {
    cache_file::Reader r(path, kCacheIo);
    std::uint8_t h[kHeader];
    r.read_at(0, h, kHeader);
    if (std::memcmp(h, kSpecMagic, 4) != 0)
        throw Error("spec cache: bad magic");
    auto version = field<std::uint32_t>(h, 4);
    if (version != kSpecVersion)
        throw Error(fmt::format("spec cache: unsupported version {}", version));
    SpectrogramData s;
    s.frame_ms = field<float>(h, 8);
    s.bands = field<std::uint32_t>(h, 12);
    s.frames = field<std::uint32_t>(h, 16);
    s.top_hz = field<float>(h, 20);
    std::uint64_t count = std::uint64_t{s.bands} * s.frames;
    if (r.size() < kHeader || count > r.size() - kHeader)
        throw Error(std::string(kCacheIo) + cache_file::kShortRead);
    s.cells.resize(static_cast<std::size_t>(count));
    r.read_at(kHeader, s.cells.data(), s.cells.size());
    return s;
}

bool spec_cache_is_current(const fs::path &path) {
    std::uint8_t h[kHeader];
    std::uint64_t size = 0;
    if (!cache_file::peek(path, h, kHeader, size))
        return false;
    std::uint64_t count = std::uint64_t{field<std::uint32_t>(h, 12)} * field<std::uint32_t>(h, 16);
    return std::memcmp(h, kSpecMagic, 4) == 0 && field<std::uint32_t>(h, 4) == kSpecVersion &&
           size == kHeader + count;
}

namespace {

// Pieces of the decoded stream handed from the reading thread to one analysis thread. Bounded,
// so a slow consumer holds the converter back instead of letting the stream pile up in memory.
class PieceQueue {
  public:
    using Piece = std::shared_ptr<const std::vector<float>>;
    void push(Piece p) {
        std::unique_lock lock(mu_);
        not_full_.wait(lock, [&] { return q_.size() < kMaxPieces || stopped_; });
        if (stopped_)
            return;
        q_.push_back(std::move(p));
        not_empty_.notify_one();
    }
    // Null at the end of the stream.
    Piece pop() {
        std::unique_lock lock(mu_);
        not_empty_.wait(lock, [&] { return !q_.empty() || closed_; });
        if (q_.empty())
            return nullptr;
        Piece p = std::move(q_.front());
        q_.pop_front();
        not_full_.notify_one();
        return p;
    }
    void close() {
        std::lock_guard lock(mu_);
        closed_ = true;
        not_empty_.notify_all();
    }
    // The consumer gave up: producers stop waiting.
    void stop() {
        std::lock_guard lock(mu_);
        stopped_ = true;
        q_.clear();
        not_full_.notify_all();
    }

  private:
    static constexpr std::size_t kMaxPieces = 32;
    std::mutex mu_;
    std::condition_variable not_empty_, not_full_;
    std::deque<Piece> q_;
    bool closed_ = false;
    bool stopped_ = false;
};

// One analysis running on its own thread over the pieces of the stream.
class Stage {
  public:
    explicit Stage(std::function<void(std::span<const float>)> consume)
        : consume_(std::move(consume)), thread_([this] { run(); }) {}
    ~Stage() {
        queue_.close();
        if (thread_.joinable())
            thread_.join();
    }
    void push(PieceQueue::Piece p) { queue_.push(std::move(p)); }
    // Waits for every piece to be consumed; a failure of the analysis passes up here.
    void finish() {
        queue_.close();
        thread_.join();
        if (failure_)
            std::rethrow_exception(failure_);
    }

  private:
    void run() {
        try {
            while (auto p = queue_.pop())
                consume_(*p);
        } catch (...) {
            failure_ = std::current_exception();
            queue_.stop();
        }
    }
    std::function<void(std::span<const float>)> consume_;
    PieceQueue queue_;
    std::exception_ptr failure_;
    std::thread thread_;
};

} // namespace

void build_analysis_caches(const std::string &media, const fs::path *pitch_out,
                           const fs::path *spec_out) {
    if (!pitch_out && !spec_out)
        return;
    std::optional<PitchTracker> pitch;
    std::optional<SpectrogramBuilder> spec;
    Decimator2 halve;
    std::vector<float> half;
    if (pitch_out)
        pitch.emplace();
    if (spec_out) {
        make_parent(*spec_out);
        spec.emplace(spec_out->parent_path().empty() ? fs::path(".") : spec_out->parent_path());
    }
    {
        // The pitch track and the spectrogram run on threads of their own beside the reading
        // thread, so the build takes about as long as the decode itself.
        std::optional<Stage> pitch_stage, spec_stage;
        if (pitch)
            pitch_stage.emplace([&](std::span<const float> s) {
                half.clear();
                halve.push(s, half);
                pitch->push(half);
            });
        if (spec)
            spec_stage.emplace([&](std::span<const float> s) { spec->push(s); });
        auto piece = std::make_shared<std::vector<float>>();
        auto flush = [&] {
            if (piece->empty())
                return;
            PieceQueue::Piece shared = std::move(piece);
            if (pitch_stage)
                pitch_stage->push(shared);
            if (spec_stage)
                spec_stage->push(shared);
            piece = std::make_shared<std::vector<float>>();
        };
        stream_pcm_mono(media, 16000, [&](std::span<const float> s) {
            piece->insert(piece->end(), s.begin(), s.end());
            if (piece->size() >= 32768)
                flush();
        });
        flush();
        if (pitch_stage)
            pitch_stage->finish();
        if (spec_stage)
            spec_stage->finish();
    }
    if (pitch)
        save_pitch_cache(*pitch_out, pitch->finish());
    if (spec) {
        SpectrogramData layout = spec->finish();
        save_spec_cache(*spec_out, *spec, layout);
    }
}

// ---- replies --------------------------------------------------------------------------------

namespace {
template <typename T> void append(std::vector<std::uint8_t> &out, T v) {
    std::uint8_t b[sizeof v];
    std::memcpy(b, &v, sizeof v);
    out.insert(out.end(), b, b + sizeof v);
}
} // namespace

std::vector<std::uint8_t> encode_pitch_response(const PitchContour &c) {
    std::vector<std::uint8_t> out;
    out.reserve(16 + 4 * c.semitones.size());
    append<std::uint32_t>(out, c.frame_ms);
    append<float>(out, c.min_semi);
    append<float>(out, c.max_semi);
    append<std::uint32_t>(out, static_cast<std::uint32_t>(c.semitones.size()));
    const auto *p = reinterpret_cast<const std::uint8_t *>(c.semitones.data());
    out.insert(out.end(), p, p + c.semitones.size() * sizeof(float));
    return out;
}

std::vector<std::uint8_t> encode_spectrogram_response(const SpectrogramData &s) {
    std::vector<std::uint8_t> out;
    out.reserve(20 + s.cells.size());
    append<float>(out, s.frame_ms);
    append<std::uint32_t>(out, s.bands);
    append<std::uint32_t>(out, s.frames);
    append<float>(out, s.top_hz);
    append<std::uint32_t>(out, static_cast<std::uint32_t>(s.cells.size()));
    out.insert(out.end(), s.cells.begin(), s.cells.end());
    return out;
}

} // namespace lumora::audio_analysis
