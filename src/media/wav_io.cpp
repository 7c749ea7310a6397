/*
 * Reads audio files through libsndfile as mono floats, whole or a stretch at a time, and writes
 * mono 16-bit files at 16 kHz. Both readers take the same path: open_for_reading checks the file
 * and settles the sample width, read_items uses that width to pick the read call and the divisor,
 * and mix_down averages the channels. The width and the handle belong together, because the float
 * setting made at opening stays on the handle for later reads. Writing goes to a temporary sibling
 * that takes the target's name only after a clean close.
 */
#include "media/wav_io.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>

#include <sndfile.h>
#include <unistd.h>

#include "base/atomic_file.hpp"
#include "base/error.hpp"
#include "base/regular_file.hpp"

namespace lumora::wav_io {
namespace fs = std::filesystem;

namespace {

// Closes the handle when the scope ends, also when reading throws. A failed open leaves the
// pointer null and there is nothing to close.
struct SndFile {
    SNDFILE *f = nullptr;
    ~SndFile() {
        if (f)
            sf_close(f);
    }
};

// The mask drops the container and byte-order bits, so only the sample encoding decides. The 0
// doubles as the switch to the float path in read_items and open_for_reading.
int bits_of(int format) {
    switch (format & SF_FORMAT_SUBMASK) {
    case SF_FORMAT_PCM_S8:
    case SF_FORMAT_PCM_U8:
        return 8;
    case SF_FORMAT_PCM_16:
        return 16;
    case SF_FORMAT_PCM_24:
        return 24;
    case SF_FORMAT_PCM_32:
        return 32;
    default:
        return 0; // float, double or compressed: read as float
    }
}

// Up to `items` interleaved samples from the file's position, as floats: integer samples of at
// most 16 bits divided by 2^15, wider ones by 2^31, float samples as they are.
std::vector<float> read_items(SNDFILE *f, int bits, std::size_t items) {
    // Sized for the whole request, then cut to what the library delivered, so the size of the
    // result is the true count after a short read.
    std::vector<float> out(items);
    if (bits > 0 && bits <= 16) {
        // 8-bit samples arrive scaled up to 16 bits, which is why one divisor serves both widths:
        // an 8-bit 64 is delivered as 16384 and becomes 0.5.
        std::vector<short> raw(items);
        auto got =
            static_cast<std::size_t>(sf_read_short(f, raw.data(), static_cast<sf_count_t>(items)));
        out.resize(got);
        for (std::size_t i = 0; i < got; ++i)
            out[i] = static_cast<float>(raw[i]) / 32768.0f;
    } else if (bits > 16) {
        // A 24-bit sample of 4194304 (2^22) arrives shifted up by 8 bits as 2^30, and divided by
        // 2^31 gives 0.5.
        std::vector<int> raw(items);
        auto got =
            static_cast<std::size_t>(sf_read_int(f, raw.data(), static_cast<sf_count_t>(items)));
        out.resize(got);
        // libsndfile left-aligns into 32 bits, so the 32-bit divisor applies to every width.
        for (std::size_t i = 0; i < got; ++i)
            out[i] = static_cast<float>(static_cast<double>(raw[i]) / 2147483648.0);
    } else {
        auto got =
            static_cast<std::size_t>(sf_read_float(f, out.data(), static_cast<sf_count_t>(items)));
        out.resize(got);
    }
    return out;
}

// The channels of each frame averaged (a trailing incomplete group over all the channels too).
std::vector<float> mix_down(std::vector<float> interleaved, std::size_t channels) {
    // The channel count must not be 0, or the loop below would never advance; open_for_reading
    // refuses such files.
    if (channels == 1)
        return interleaved;
    std::vector<float> mono;
    // The extra place is for an incomplete last group: 5 samples in 2 channels give 3 values.
    mono.reserve(interleaved.size() / channels + 1);
    for (std::size_t i = 0; i < interleaved.size(); i += channels) {
        std::size_t n = std::min(channels, interleaved.size() - i);
        float sum = 0;
        for (std::size_t c = 0; c < n; ++c)
            sum += interleaved[i + c];
        // Divides by the full channel count even for a short last group, so a lone 0.8 at the end
        // of a stereo stretch becomes 0.4.
        mono.push_back(sum / static_cast<float>(channels));
    }
    return mono;
}

// Opens the file for reading; the float normalisation is off, since sf_read_float would
// otherwise normalise by the integer width, not the division the readers expect.
SNDFILE *open_for_reading(const fs::path &path, SF_INFO &info, int &bits) {
    // A FIFO would hold the reader for ever.
    regular_file::refuse_other_kinds(path);
    // libsndfile expects a zeroed info when it opens for reading, so callers pass theirs
    // value-initialised.
    SNDFILE *f = sf_open(path.c_str(), SFM_READ, &info);
    if (!f)
        throw Error(sf_strerror(nullptr));
    if (info.channels <= 0) {
        // The caller does not own the handle yet, so it has to be closed here before the throw.
        sf_close(f);
        throw Error("WAV has no channels");
    }
    bits = bits_of(info.format);
    if (bits == 0)
        sf_command(f, SFC_SET_NORM_FLOAT, nullptr, SF_FALSE);
    return f;
}

} // namespace

std::pair<std::vector<float>, int> load_mono_f32(const fs::path &path) {
    SF_INFO info{};
    int bits = 0;
    SndFile file;
    file.f = open_for_reading(path, info, bits);
    const auto channels = static_cast<std::size_t>(info.channels);
    const auto total = static_cast<std::size_t>(info.frames) * channels;
    return {mix_down(read_items(file.f, bits, total), channels), info.samplerate};
}

// When opening throws, the destructor does not run, so file_ is a valid handle whenever the
// destructor closes it.
MonoReader::MonoReader(const fs::path &path) {
    SF_INFO info{};
    file_ = open_for_reading(path, info, bits_);
    rate_ = info.samplerate;
    channels_ = static_cast<std::size_t>(info.channels);
    // A negative frame count is taken as 0, which makes every read answer empty.
    frames_ = static_cast<std::uint64_t>(std::max<sf_count_t>(info.frames, 0));
}

MonoReader::~MonoReader() { sf_close(static_cast<SNDFILE *>(file_)); }

// Seeks on each call, so stretches may be asked for in any order and may overlap.
std::vector<float> MonoReader::read(std::uint64_t first, std::size_t count) {
    auto *f = static_cast<SNDFILE *>(file_);
    // A start at or past the end answers empty rather than failing, and it keeps the subtraction
    // below from wrapping round.
    if (first >= frames_ || count == 0)
        return {};
    if (sf_seek(f, static_cast<sf_count_t>(first), SEEK_SET) < 0)
        throw Error(sf_strerror(f));
    // With 1000 frames, a request for 300 from 900 is cut to 100 before the buffer is sized.
    count = static_cast<std::size_t>(std::min<std::uint64_t>(count, frames_ - first));
    return mix_down(read_items(f, bits_, count * channels_), channels_);
}

// The samples are taken to be at 16 kHz already; nothing is resampled here.
void save_wav_16k(const std::vector<float> &samples, const fs::path &path) {
    fs::path tmp = path;
    // The process id keeps two processes that save to the same target from sharing a temporary
    // file.
    tmp += ".tmp-" + std::to_string(::getpid());
    atomic_file::TempSibling file(tmp, path);
    SF_INFO info{};
    info.samplerate = 16000;
    info.channels = 1;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    SNDFILE *f = sf_open(tmp.c_str(), SFM_WRITE, &info);
    if (!f)
        throw Error(std::string("WAV create: ") + sf_strerror(nullptr));
    std::vector<short> pcm(samples.size());
    for (std::size_t i = 0; i < samples.size(); ++i) {
        // 0.5 gives 16383.5 and rounds to 16384; 1.2 gives about 39320 and is clamped to 32767.
        // The clamp must come before the cast, since a float outside the range of short has no
        // defined conversion.
        float v = std::round(samples[i] * 32767.0f);
        pcm[i] = static_cast<short>(std::clamp(v, -32768.0f, 32767.0f));
    }
    auto wrote = sf_write_short(f, pcm.data(), static_cast<sf_count_t>(pcm.size()));
    if (wrote != static_cast<sf_count_t>(pcm.size())) {
        // The text is fetched through the handle, so it is copied before the handle is closed.
        std::string text = sf_strerror(f);
        sf_close(f);
        throw Error("WAV write: " + text);
    }
    // Closing completes the header and the data on disk, so it must succeed before commit() gives
    // the file its final name.
    if (sf_close(f) != 0)
        throw Error("WAV finalize: close failed");
    try {
        file.commit();
    } catch (const atomic_file::Failure &e) {
        throw Error("WAV finalize: " + e.code().message());
    }
}

// Empty input returns before the rate is checked, so it never throws, even with a rate of 0.
std::vector<float> ensure_16k(const std::vector<float> &s, int rate) {
    if (rate == 16000 || s.empty())
        return s;
    if (rate <= 0)
        throw Error("WAV sample rate is 0");
    double ratio = 16000.0 / rate;
    // Three samples at 8000 Hz (ratio 2) give 6. A very short input can round to nothing: one
    // sample at 48000 Hz gives 0.33, hence an empty result.
    auto n = static_cast<std::size_t>(std::llround(ratio * static_cast<double>(s.size())));
    std::vector<float> out(n);
    for (std::size_t i = 0; i < n; ++i) {
        double x = static_cast<double>(i) / ratio;
        auto k = static_cast<std::size_t>(std::floor(x));
        if (k >= s.size())
            k = s.size() - 1;
        double f = x - static_cast<double>(k);
        // The last input sample has no right neighbour and is blended with itself. In the 8000 Hz
        // case the sixth output lies at 2.5, where both indexes are 2, so it repeats the last
        // sample.
        std::size_t k1 = std::min(k + 1, s.size() - 1);
        out[i] = static_cast<float>((1.0 - f) * s[k] + f * s[k1]);
    }
    return out;
}

} // namespace lumora::wav_io
