/*
 * Reduces a media file's sound to min/max pairs at four resolutions, stores them behind a 36-byte
 * header and reads single levels back. build streams the converter's PCM through a PeakBuilder and
 * hands the finished levels to write, which lays them end to end without an index. Readers
 * therefore locate a level by recomputing the sizes of those before it from the header, in
 * level_span. The field offsets used by write, load_meta and cache_is_current must change
 * together, and kVersion with them.
 */
#include "media/peak_file.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <system_error>

#include <fmt/format.h>

#include "base/error.hpp"
#include "media/cache_file.hpp"
#include "media/ffmpeg.hpp"
#include "platform/process.hpp"

namespace lumora::peak_file {
namespace fs = std::filesystem;

// The converter's s16le samples and the file's numbers are copied as raw bytes without swapping,
// so a big-endian host would misread both.
static_assert(std::endian::native == std::endian::little,
              "the peak file is written in the host's byte order");

namespace {
constexpr char kMagic[4] = {'L', 'M', 'E', 'K'};
// Prefix for the messages of reading and writing; load_level builds its own short-read message
// with it too.
constexpr const char *kIo = "peak file io: ";
// More levels than any file of ours has: a header claiming them is damaged.
constexpr std::uint32_t kMaxLevels = 16;

// Copies instead of casting the pointer because fields need not be aligned: the 64-bit duration
// sits at offset 20. The caller keeps offset plus size within the header.
template <typename T> T field(const std::uint8_t *h, std::size_t offset) {
    T v;
    std::memcpy(&v, h + offset, sizeof v);
    return v;
}

// Adding the remainder test, rather than b - 1 before dividing, cannot wrap for a huge `a`. `b`
// must not be zero.
std::uint64_t ceil_div(std::uint64_t a, std::uint64_t b) { return a / b + (a % b != 0 ? 1 : 0); }

// Byte offset and length of a level; false when they do not fit in 64 bits.
bool level_span(const PeakFileMeta &m, std::uint32_t level, std::uint64_t &offset,
                std::uint64_t &length) {
    // Each peak takes 8 bytes, two floats. With 100 samples level 0 has 4 peaks, 32 bytes from
    // offset 36, so level 1 starts at 68.
    offset = kHeaderSize;
    for (std::uint32_t i = 0; i <= level; ++i) {
        std::uint64_t bytes = 0;
        if (__builtin_mul_overflow(m.peak_count(i), std::uint64_t{8}, &bytes))
            return false;
        if (i == level) {
            length = bytes;
            // The end of the level must fit as well, because cache_is_current adds offset and
            // length.
            return offset <= std::numeric_limits<std::uint64_t>::max() - bytes;
        }
        if (__builtin_add_overflow(offset, bytes, &offset))
            return false;
    }
    return false;
}

} // namespace

std::uint32_t PeakFileMeta::samples_per_peak(std::uint32_t level) const {
    // Four times coarser per level: 32 becomes 2,048 at level 3. load_meta refuses headers whose
    // top level exceeds 32 bits, so the narrowing below loses nothing for a loaded file.
    std::uint64_t v = base_samples_per_peak;
    for (std::uint32_t i = 0; i < level; ++i)
        v *= 4;
    return static_cast<std::uint32_t>(v);
}

std::uint32_t PeakFileMeta::best_level_for(std::uint32_t target) const {
    // Testing before decrementing lets the unsigned index reach 0 without wrapping. A target of
    // 600 gives level 2 (512), a target of 20 falls through to 0.
    for (std::uint32_t l = levels; l-- > 0;)
        if (samples_per_peak(l) <= target)
            return l;
    return 0;
}

std::uint64_t PeakFileMeta::peak_count(std::uint32_t level) const {
    std::uint32_t spp = samples_per_peak(level);
    return spp == 0 ? 0 : ceil_div(total_samples, spp);
}

// The open stretch lives in members, so the result does not depend on how the stream is cut into
// pieces.
void PeakBuilder::push(std::span<const std::int16_t> samples) {
    for (std::int16_t s : samples) {
        // The first sample seeds both ends; starting from 0 would give a stretch lying wholly
        // above zero a false minimum.
        if (in_stretch_ == 0) {
            lo_ = hi_ = s;
        } else {
            lo_ = std::min(lo_, s);
            hi_ = std::max(hi_, s);
        }
        if (++in_stretch_ == kBaseSamplesPerPeak) {
            level0_.push_back(lo_);
            level0_.push_back(hi_);
            in_stretch_ = 0;
        }
    }
    total_ += samples.size();
}

// Closes a partial last stretch first, so that level 0 holds the rounded-up number of pairs that
// peak_count computes. The samples' pairs are given up here and total_ is not reset, so a builder
// serves one stream.
std::vector<std::vector<float>> PeakBuilder::finish() {
    if (in_stretch_ > 0) {
        level0_.push_back(lo_);
        level0_.push_back(hi_);
        in_stretch_ = 0;
    }
    std::vector<std::vector<float>> levels(kLevels);
    const float scale = 1.0f / 32767.0f;
    levels[0].reserve(level0_.size());
    for (std::int16_t v : level0_)
        levels[0].push_back(static_cast<float>(v) * scale);
    // Swapping with an empty vector releases the memory, which clear() need not do, before the
    // coarser levels are allocated.
    std::vector<std::int16_t>().swap(level0_);

    // Folds four peaks into one, the last group taking what remains: 5 peaks give 2. Rounding up
    // at each step gives the same count as dividing the samples directly, so the sizes agree with
    // peak_count.
    for (std::uint32_t l = 1; l < kLevels; ++l) {
        const auto &prev = levels[l - 1];
        auto &cur = levels[l];
        std::size_t peaks = prev.size() / 2;
        cur.reserve(2 * ceil_div(peaks, 4));
        for (std::size_t g = 0; g < peaks; g += 4) {
            float lo = std::numeric_limits<float>::infinity();
            float hi = -std::numeric_limits<float>::infinity();
            for (std::size_t k = g; k < std::min(g + 4, peaks); ++k) {
                lo = std::min(lo, prev[2 * k]);
                hi = std::max(hi, prev[2 * k + 1]);
            }
            cur.push_back(lo);
            cur.push_back(hi);
        }
    }

    // Level 0 is enough to find the loudest value, since coarser levels only repeat values from
    // it. Silence stays at zero instead of being divided by zero.
    float loudest = 0.0f;
    for (float v : levels[0])
        loudest = std::max(loudest, std::fabs(v));
    if (loudest > 0.0f) {
        const float inv = 1.0f / loudest;
        for (auto &level : levels)
            for (auto &v : level)
                v *= inv;
    }
    return levels;
}

// The rate must match kSampleRate, from which write derives the duration, and the sample format
// must match the byte pairs that build assembles.
std::vector<std::string> decode_args(const std::string &media) {
    return {"-i",    ffmpeg::file_arg(media, "bad media path"),
            "-ac",   "1",
            "-ar",   "16000",
            "-vn",   "-loglevel",
            "quiet", "-f",
            "s16le", "pipe:1"};
}

PeakFileMeta build(const std::string &ffmpeg, const std::string &media, const fs::path &output) {
    // The whole file is read in order, so nothing waits for a packet of its own.
    auto args = ffmpeg::buffered_pipe_output(decode_args(media));
    PeakBuilder builder;
    std::uint64_t bytes = 0;
    // A piece may end in the middle of a sample. Pieces of 3 and 5 bytes give one sample and a
    // carried byte, then the joined sample and two more. An odd byte at the very end is dropped.
    std::uint8_t carry = 0;
    bool has_carry = false;
    std::vector<std::int16_t> scratch;
    ffmpeg::ConverterLimits limits(media);
    try {
        process::stream_stdout(
            ffmpeg, args,
            [&](const std::uint8_t *d, std::size_t n) {
                bytes += n;
                if (has_carry && n > 0) {
                    std::int16_t s;
                    std::uint8_t pair[2] = {carry, d[0]};
                    std::memcpy(&s, pair, 2);
                    builder.push(std::span<const std::int16_t>(&s, 1));
                    has_carry = false;
                    ++d;
                    --n;
                }
                scratch.resize(n / 2);
                // Copied because the piece may start at an odd address, as it can after the
                // carried byte has been completed.
                std::memcpy(scratch.data(), d, scratch.size() * 2);
                builder.push(scratch);
                if (n % 2 != 0) {
                    carry = d[n - 1];
                    has_carry = true;
                }
            },
            limits.limits());
    } catch (const std::system_error &e) {
        throw Error(fmt::format("ffmpeg spawn: {}", e.code().message()));
    } catch (const process::TimedOut &e) {
        throw Error(e.what());
    }
    if (bytes == 0) {
        // The converter runs quiet: a file it could not open is named here.
        throw Error(
            ffmpeg::unreadable_media(media).value_or("ffmpeg produced no PCM (no audio track?)"));
    }
    // Reached when the output was a single byte: something arrived, but no whole sample.
    if (builder.total_samples() == 0)
        throw Error("decoded PCM is empty");
    std::uint64_t total = builder.total_samples();
    auto levels = builder.finish();

    std::error_code ec;
    if (output.has_parent_path())
        fs::create_directories(output.parent_path(), ec);
    if (ec)
        throw Error(fmt::format("create cache dir: {}", ec.message()));
    return write(output, total, levels);
}

PeakFileMeta write(const fs::path &output, std::uint64_t total_samples,
                   const std::vector<std::vector<float>> &levels) {
    // The header takes its rate, base and level count from the defaults, so `levels` must be
    // shaped as PeakBuilder::finish returns them for `total_samples`.
    PeakFileMeta m;
    m.total_samples = total_samples;
    // Rounded down to whole milliseconds: 16,100 samples give 1,006.
    m.duration_ms = total_samples * 1000 / kSampleRate;
    cache_file::AtomicWriter w(output, kIo);
    // The order of these writes is the layout: magic at 0, version 4, rate 8, base 12, levels 16,
    // duration 20, total 28, and the first level at 36.
    w.write(kMagic, 4);
    w.put<std::uint32_t>(kVersion);
    w.put<std::uint32_t>(m.sample_rate);
    w.put<std::uint32_t>(m.base_samples_per_peak);
    w.put<std::uint32_t>(m.levels);
    w.put<std::uint64_t>(m.duration_ms);
    w.put<std::uint64_t>(m.total_samples);
    for (const auto &level : levels)
        w.write(level.data(), level.size() * sizeof(float));
    w.commit();
    return m;
}

PeakFileMeta load_meta(const fs::path &path) {
    cache_file::Reader r(path, kIo);
    std::uint8_t h[kHeaderSize];
    r.read_at(0, h, kHeaderSize);
    if (std::memcmp(h, kMagic, 4) != 0)
        throw Error("peak file: bad magic");
    auto version = field<std::uint32_t>(h, 4);
    if (version != kVersion)
        throw Error(fmt::format("peak file: unsupported version {}", version));
    PeakFileMeta m;
    m.sample_rate = field<std::uint32_t>(h, 8);
    m.base_samples_per_peak = field<std::uint32_t>(h, 12);
    m.levels = field<std::uint32_t>(h, 16);
    m.duration_ms = field<std::uint64_t>(h, 20);
    m.total_samples = field<std::uint64_t>(h, 28);
    // A damaged header must not divide by zero or claim levels whose sizes overflow.
    std::uint64_t top = m.base_samples_per_peak;
    // Stopping once the value passes 32 bits keeps it from wrapping, however many levels are
    // claimed. With a base of 32, 14 levels pass and 15 do not.
    for (std::uint32_t i = 1; i < m.levels && top <= 0xFFFFFFFFull; ++i)
        top *= 4;
    if (m.base_samples_per_peak == 0 || m.levels == 0 || m.levels > kMaxLevels ||
        top > 0xFFFFFFFFull)
        throw Error("peak file: damaged header");
    return m;
}

PeakLevel load_level(const fs::path &path, std::uint32_t level) {
    PeakFileMeta m = load_meta(path);
    if (level >= m.levels)
        throw Error(fmt::format("peak file: level {} out of range (have {})", level, m.levels));
    std::uint64_t offset = 0, length = 0;
    if (!level_span(m, level, offset, length))
        throw Error("peak file: damaged header");
    cache_file::Reader r(path, kIo);
    // Checked against the file before anything is allocated.
    if (offset > r.size() || length > r.size() - offset)
        throw Error(std::string(kIo) + cache_file::kShortRead);
    PeakLevel out;
    out.samples_per_peak = m.samples_per_peak(level);
    // Four bytes per float, so two entries per peak.
    out.peaks.resize(static_cast<std::size_t>(length / 4));
    r.read_at(offset, out.peaks.data(), static_cast<std::size_t>(length));
    return out;
}

bool cache_is_current(const fs::path &path) {
    std::uint8_t h[kHeaderSize];
    std::uint64_t size = 0;
    if (!cache_file::peek(path, h, kHeaderSize, size))
        return false;
    if (std::memcmp(h, kMagic, 4) != 0 || field<std::uint32_t>(h, 4) != kVersion ||
        field<std::uint32_t>(h, 8) != kSampleRate ||
        field<std::uint32_t>(h, 12) != kBaseSamplesPerPeak ||
        field<std::uint32_t>(h, 16) != kLevels)
        return false;
    // The defaults equal the values just compared, so only the sample count has to be filled in.
    PeakFileMeta m;
    m.total_samples = field<std::uint64_t>(h, 28);
    std::uint64_t offset = 0, length = 0;
    if (!level_span(m, kLevels - 1, offset, length))
        return false;
    // The last level ends the file. For 100 samples the levels hold 4, 1, 1 and 1 peaks, so the
    // size must be 36 + 56 = 92.
    return size == offset + length;
}

} // namespace lumora::peak_file
