#include "media/spectrogram.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <functional>
#include <limits>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <utility>

#include <fcntl.h>
#include <unistd.h>

#include <kiss_fftr.h>

#include "base/error.hpp"
#include "media/cache_file.hpp"

namespace lumora::audio_analysis {
namespace fs = std::filesystem;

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

namespace {

// Floats as unsigned keys in the same order (the decibel values are never NaN).
std::uint32_t order_key(float v) {
    auto b = std::bit_cast<std::uint32_t>(v);
    return (b & 0x80000000u) ? ~b : (b | 0x80000000u);
}

float from_order_key(std::uint32_t k) {
    return std::bit_cast<float>((k & 0x80000000u) ? (k & 0x7fffffffu) : ~k);
}

// The histogram's bin of a value is a rising step of the value, so the bin where the running
// count first passes a rank is the bin of the value of that rank. That value is found exactly
// from a count of the values by the upper half of their bits, kept as they come, then one light
// pass counting the lower half inside the one bucket that holds the rank.
class ValueRank {
  public:
    void add(float v) { ++upper_[order_key(v) >> 16]; }

    // The value of ascending rank `rank` (from 0; less than the values added). `each` hands
    // every value added, in pieces, to the function it is given, with the number (below `parts`)
    // of the count it goes to: pieces of different counts may be handed at once.
    template <typename Each> float at(std::uint64_t rank, std::size_t parts, Each &&each) const {
        std::uint32_t bucket = 0;
        for (; bucket < kBuckets - 1 && rank >= upper_[bucket]; ++bucket)
            rank -= upper_[bucket];
        std::vector<std::vector<std::uint64_t>> lower(parts,
                                                      std::vector<std::uint64_t>(kBuckets, 0));
        each([&](std::size_t part, std::span<const float> values) {
            std::vector<std::uint64_t> &count = lower[part];
            for (float v : values) {
                std::uint32_t k = order_key(v);
                if ((k >> 16) == bucket)
                    ++count[k & 0xffffu];
            }
        });
        for (std::size_t p = 1; p < parts; ++p)
            for (std::uint32_t i = 0; i < kBuckets; ++i)
                lower[0][i] += lower[p][i];
        std::uint32_t low = 0;
        for (; low < kBuckets - 1 && rank >= lower[0][low]; ++low)
            rank -= lower[0][low];
        return from_order_key(bucket << 16 | low);
    }

  private:
    static constexpr std::uint32_t kBuckets = 65536;
    std::vector<std::uint64_t> upper_ = std::vector<std::uint64_t>(kBuckets, 0);
};

// The centre of the bin, of kHistogramBins equal bins over lo..hi, where the running count of
// the values first passes the rank of the 99th percentile; hi when lo..hi spans nothing.
template <typename Each>
float percentile_99(const ValueRank &rank, std::uint64_t count, float lo, float hi,
                    std::size_t parts, Each &&each) {
    if (hi - lo < 0.000001f)
        return hi;
    const float width = (hi - lo) / static_cast<float>(kHistogramBins);
    auto target =
        static_cast<std::uint64_t>(std::llround((static_cast<double>(count) - 1.0) * 0.99));
    float pos = std::floor((rank.at(target, parts, each) - lo) / width);
    std::size_t bin = pos <= 0.0f ? 0 : static_cast<std::size_t>(pos);
    bin = std::min(bin, kHistogramBins - 1);
    return lo + width * (static_cast<float>(bin) + 0.5f);
}

} // namespace

float percentile_99_bin_centre(std::span<const float> values) {
    if (values.empty())
        return kFloorDb;
    ValueRank rank;
    float lo = std::numeric_limits<float>::infinity();
    float hi = -std::numeric_limits<float>::infinity();
    for (float v : values) {
        rank.add(v);
        lo = std::min(lo, v);
        hi = std::max(hi, v);
    }
    return percentile_99(rank, values.size(), lo, hi, 1, [&](auto &&f) { f(0, values); });
}

namespace {

// The transform of one frame to its 128 decibel values, with the buffers of one thread.
class FrameMath {
  public:
    FrameMath() : fft_(kiss_fftr_alloc(static_cast<int>(kFftSize), 0, nullptr, nullptr)) {
        if (!fft_)
            throw std::bad_alloc();
    }
    ~FrameMath() { kiss_fftr_free(fft_); }
    FrameMath(const FrameMath &) = delete;
    FrameMath &operator=(const FrameMath &) = delete;

    void run(const float *x, const std::array<float, kSpecWindow> &window,
             const std::vector<MelFilter> &bank, float *db_out) {
        // Positions 400 to 511 stay zero.
        for (std::size_t n = 0; n < kSpecWindow; ++n)
            in_[n] = x[n] * window[n];
        kiss_fftr(fft_, in_.data(), out_.data());
        for (std::size_t b = 0; b < kPowerBins; ++b)
            power_[b] = out_[b].r * out_[b].r + out_[b].i * out_[b].i;
        for (const MelFilter &f : bank) {
            float db = kFloorDb;
            if (!f.weights.empty()) {
                float energy = 0.0f;
                for (std::size_t k = 0; k < f.weights.size(); ++k)
                    energy += f.weights[k] * power_[f.first_bin + k];
                if (energy > 0.000000000001f)
                    db = std::max(10.0f * std::log10(energy), kFloorDb);
            }
            *db_out++ = db;
        }
    }

  private:
    // The input is real, so the real-input transform gives the same bins as a complex FFT of
    // the zero-imaginary buffer at half the work.
    kiss_fftr_cfg fft_;
    std::vector<float> in_ = std::vector<float>(kFftSize, 0.0f);
    std::vector<kiss_fft_cpx> out_ = std::vector<kiss_fft_cpx>(kFftSize / 2 + 1);
    std::array<float, kPowerBins> power_{};
};

// One more thread that runs a share of each piece's frames while the builder's own thread runs
// the rest: the transforms are most of the spectrogram's time, and over a long stream one
// thread takes about as long as the decode itself.
class FrameHelper {
  public:
    FrameHelper() : thread_([this] { work(); }) {}
    ~FrameHelper() {
        {
            std::lock_guard lock(mu_);
            stopping_ = true;
        }
        cv_.notify_all();
        thread_.join();
    }
    FrameHelper(const FrameHelper &) = delete;
    FrameHelper &operator=(const FrameHelper &) = delete;

    FrameMath &math() { return math_; }

    void start(std::function<void()> job) {
        {
            std::lock_guard lock(mu_);
            job_ = std::move(job);
        }
        cv_.notify_all();
    }
    // Until the job has run; answers its failure, if it threw.
    std::exception_ptr wait() {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return !job_; });
        return std::exchange(failure_, nullptr);
    }

  private:
    void work() {
        std::unique_lock lock(mu_);
        for (;;) {
            cv_.wait(lock, [&] { return job_ || stopping_; });
            if (!job_)
                return;
            lock.unlock();
            std::exception_ptr failure;
            try {
                job_();
            } catch (...) {
                failure = std::current_exception();
            }
            lock.lock();
            failure_ = failure;
            job_ = nullptr;
            cv_.notify_all();
        }
    }

    FrameMath math_;
    std::mutex mu_;
    std::condition_variable cv_;
    std::function<void()> job_;
    std::exception_ptr failure_;
    bool stopping_ = false;
    std::thread thread_;
};

// Cell bytes of decibel values: truncate(clamp((v + 80) / scale, 0, 1) x 255), at most 255.
void to_cells(const float *values, std::uint8_t *bytes, std::size_t n, float scale) {
    std::size_t i = 0;
    // Four at a time in vector registers: the same operations in the same order (the bounds are
    // clamp()'s for the finite values here), so the same bytes.
    using F4 = float __attribute__((vector_size(16)));
    using I4 = std::int32_t __attribute__((vector_size(16)));
    const F4 zero{}, one = zero + 1.0f, top = zero + 255.0f;
    for (; i + 4 <= n; i += 4) {
        F4 v;
        std::memcpy(&v, values + i, sizeof v);
        F4 t = (v + 80.0f) / scale;
        t = t < zero ? zero : t;
        t = t > one ? one : t;
        t = t * 255.0f;
        t = t > top ? top : t;
        I4 k = __builtin_convertvector(t, I4);
        for (int j = 0; j < 4; ++j)
            bytes[i + static_cast<std::size_t>(j)] = static_cast<std::uint8_t>(k[j]);
    }
    for (; i < n; ++i) {
        float t = std::clamp((values[i] + 80.0f) / scale, 0.0f, 1.0f) * 255.0f;
        bytes[i] = static_cast<std::uint8_t>(std::min(t, 255.0f));
    }
}

} // namespace

struct SpectrogramBuilder::Impl {
    std::array<float, kSpecWindow> window{};
    std::vector<MelFilter> bank = build_mel_filterbank();
    FrameMath math;
    // Only a long stream (one that spills) is worth helper threads.
    std::vector<std::unique_ptr<FrameHelper>> helpers;

    std::vector<float> buf;
    std::size_t start = 0;
    // The decibel values of the frames of one push, before they are stored in order.
    std::vector<float> fresh;

    // Values of finished frames: all in `memory`, or blocks appended to `spill_fd`.
    int spill_fd = -1;
    std::vector<float> memory;
    std::vector<float> block;
    std::uint64_t frames = 0;
    float lo = std::numeric_limits<float>::infinity();
    float hi = -std::numeric_limits<float>::infinity();
    float largest = kFloorDb;
    ValueRank rank;

    bool finished = false;
    float span = 0.001f;

    explicit Impl(const fs::path &spill_folder) {
        for (std::size_t n = 0; n < kSpecWindow; ++n)
            window[n] = 0.5f - 0.5f * std::cos(2.0f * static_cast<float>(M_PI) *
                                               static_cast<float>(n) / 399.0f);
        if (!spill_folder.empty()) {
            open_spill(spill_folder);
            const unsigned cores = std::thread::hardware_concurrency();
            for (unsigned i = 0; i < (cores >= 8 ? 2u : cores >= 4 ? 1u : 0u); ++i)
                helpers.push_back(std::make_unique<FrameHelper>());
        }
    }
    ~Impl() {
        if (spill_fd >= 0)
            ::close(spill_fd);
    }

    // Runs job(part, from, to) over 0..n cut into one piece per thread: piece 0 on this thread,
    // the others on the helpers, all at once. Borders fall on multiples of `align`.
    template <typename Job> void share(std::size_t n, std::size_t align, Job &&job) {
        const std::size_t pieces = helpers.size() + 1;
        auto border = [&](std::size_t k) {
            return k == pieces ? n : n * k / pieces / align * align;
        };
        for (std::size_t k = 1; k < pieces; ++k)
            helpers[k - 1]->start([&, k] { job(k, border(k), border(k + 1)); });
        // The helpers use this frame's data: they are waited for even when this piece fails.
        std::exception_ptr failure;
        try {
            job(0, border(0), border(1));
        } catch (...) {
            failure = std::current_exception();
        }
        for (auto &h : helpers)
            if (auto e = h->wait(); e && !failure)
                failure = e;
        if (failure)
            std::rethrow_exception(failure);
    }

    std::size_t parts() const { return spill_fd >= 0 ? helpers.size() + 1 : 1; }

    // f(part, values) over every stored value, part below parts(); different parts at once.
    template <typename F> void each_part(F &&f) {
        if (parts() > 1) {
            share(static_cast<std::size_t>(frames * kBands), 1,
                  [&](std::size_t part, std::size_t from, std::size_t to) {
                      each_in(from, to, [&](std::span<const float> values) { f(part, values); });
                  });
            return;
        }
        each_block([&](std::span<const float> values) { f(std::size_t{0}, values); });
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

    // The values of `count` frames from buf[start], frame f at fresh[f * kBands].
    void transform(std::size_t count) {
        fresh.resize(count * kBands);
        auto run = [&](FrameMath &m, std::size_t from, std::size_t to) {
            for (std::size_t f = from; f < to; ++f)
                m.run(buf.data() + start + f * kSpecHop, window, bank, fresh.data() + f * kBands);
        };
        // A few frames are not worth the hand-over.
        if (helpers.empty() || count < 16) {
            run(math, 0, count);
            return;
        }
        share(count, 1, [&](std::size_t part, std::size_t from, std::size_t to) {
            run(part == 0 ? math : helpers[part - 1]->math(), from, to);
        });
    }

    void store(const float *db) {
        std::vector<float> &dest = spill_fd >= 0 ? block : memory;
        for (std::size_t b = 0; b < kBands; ++b) {
            lo = std::min(lo, db[b]);
            hi = std::max(hi, db[b]);
            largest = std::max(largest, db[b]);
            rank.add(db[b]);
            dest.push_back(db[b]);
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
        if (buf.size() - start >= kSpecWindow) {
            const std::size_t count = (buf.size() - start - kSpecWindow) / kSpecHop + 1;
            transform(count);
            for (std::size_t f = 0; f < count; ++f)
                store(fresh.data() + f * kBands);
            start += count * kSpecHop;
        }
        if (start >= 16384) {
            buf.erase(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(start));
            start = 0;
        }
    }

    // Every stored value in order, block by block.
    template <typename F> void each_block(F &&f) {
        if (spill_fd < 0)
            f(std::span<const float>(memory));
        else
            each_in(0, frames * kBands, f);
    }

    // The spilled values from..to in order, block by block, read into a buffer of this call's
    // own, so calls from several threads at once read apart.
    template <typename F> void each_in(std::uint64_t from, std::uint64_t to, F &&f) {
        std::vector<float> chunk(
            static_cast<std::size_t>(std::min<std::uint64_t>(kBlockFrames * kBands, to - from)));
        std::uint64_t offset = from;
        while (offset < to) {
            std::size_t count =
                static_cast<std::size_t>(std::min<std::uint64_t>(chunk.size(), to - offset));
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
        float percentile =
            percentile_99(rank, frames * kBands, lo, hi, parts(), [&](auto &&f) { each_part(f); });
        float top = percentile > -79.0f ? percentile : largest;
        span = std::max(top + 80.0f, 0.001f);
    }

    void cells(const std::function<void(std::span<const std::uint8_t>)> &sink) {
        if (frames == 0)
            return;
        std::vector<std::uint8_t> bytes;
        const float scale = span;
        each_block([&](std::span<const float> values) {
            bytes.resize(values.size());
            const std::size_t n = values.size();
            // Long stretches are shared with the helper threads; the bytes go out in order.
            if (!helpers.empty() && n >= 2 * kBands * 64)
                share(n, 4, [&](std::size_t, std::size_t from, std::size_t to) {
                    to_cells(values.data() + from, bytes.data() + from, to - from, scale);
                });
            else
                to_cells(values.data(), bytes.data(), n, scale);
            sink(std::span<const std::uint8_t>(bytes));
        });
    }
};
SpectrogramBuilder::SpectrogramBuilder(const fs::path &spill_folder)
    : impl_(std::make_unique<Impl>(spill_folder)) {}
SpectrogramBuilder::~SpectrogramBuilder() = default;

void SpectrogramBuilder::push(std::span<const float> samples) { impl_->push(samples); }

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

} // namespace lumora::audio_analysis
