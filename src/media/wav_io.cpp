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

struct SndFile {
    SNDFILE *f = nullptr;
    ~SndFile() {
        if (f)
            sf_close(f);
    }
};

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

} // namespace

std::pair<std::vector<float>, int> load_mono_f32(const fs::path &path) {
    // A FIFO would hold the reader for ever.
    regular_file::refuse_other_kinds(path);
    SF_INFO info{};
    SndFile file;
    file.f = sf_open(path.c_str(), SFM_READ, &info);
    if (!file.f)
        throw Error(sf_strerror(nullptr));
    if (info.channels <= 0)
        throw Error("WAV has no channels");
    const auto channels = static_cast<std::size_t>(info.channels);
    const auto total = static_cast<std::size_t>(info.frames) * channels;
    std::vector<float> interleaved(total);
    // sf_read_float normalises by the integer width, which is the division the readers expect.
    int bits = bits_of(info.format);
    if (bits > 0 && bits <= 16) {
        std::vector<short> raw(total);
        auto got = static_cast<std::size_t>(
            sf_read_short(file.f, raw.data(), static_cast<sf_count_t>(total)));
        interleaved.resize(got);
        for (std::size_t i = 0; i < got; ++i)
            interleaved[i] = static_cast<float>(raw[i]) / 32768.0f;
    } else if (bits > 16) {
        std::vector<int> raw(total);
        auto got = static_cast<std::size_t>(
            sf_read_int(file.f, raw.data(), static_cast<sf_count_t>(total)));
        interleaved.resize(got);
        // libsndfile left-aligns into 32 bits, so the 32-bit divisor applies to every width.
        for (std::size_t i = 0; i < got; ++i)
            interleaved[i] = static_cast<float>(static_cast<double>(raw[i]) / 2147483648.0);
    } else {
        sf_command(file.f, SFC_SET_NORM_FLOAT, nullptr, SF_FALSE);
        auto got = static_cast<std::size_t>(
            sf_read_float(file.f, interleaved.data(), static_cast<sf_count_t>(total)));
        interleaved.resize(got);
    }
    if (channels == 1)
        return {std::move(interleaved), info.samplerate};
    std::vector<float> mono;
    mono.reserve(interleaved.size() / channels + 1);
    for (std::size_t i = 0; i < interleaved.size(); i += channels) {
        std::size_t n = std::min(channels, interleaved.size() - i);
        float sum = 0;
        for (std::size_t c = 0; c < n; ++c)
            sum += interleaved[i + c];
        mono.push_back(sum / static_cast<float>(channels));
    }
    return {std::move(mono), info.samplerate};
}

void save_wav_16k(const std::vector<float> &samples, const fs::path &path) {
    fs::path tmp = path;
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
        float v = std::round(samples[i] * 32767.0f);
        pcm[i] = static_cast<short>(std::clamp(v, -32768.0f, 32767.0f));
    }
    auto wrote = sf_write_short(f, pcm.data(), static_cast<sf_count_t>(pcm.size()));
    if (wrote != static_cast<sf_count_t>(pcm.size())) {
        std::string text = sf_strerror(f);
        sf_close(f);
        throw Error("WAV write: " + text);
    }
    if (sf_close(f) != 0)
        throw Error("WAV finalize: close failed");
    try {
        file.commit();
    } catch (const atomic_file::Failure &e) {
        throw Error("WAV finalize: " + e.code().message());
    }
}

std::vector<float> ensure_16k(const std::vector<float> &s, int rate) {
    if (rate == 16000 || s.empty())
        return s;
    if (rate <= 0)
        throw Error("WAV sample rate is 0");
    double ratio = 16000.0 / rate;
    auto n = static_cast<std::size_t>(std::llround(ratio * static_cast<double>(s.size())));
    std::vector<float> out(n);
    for (std::size_t i = 0; i < n; ++i) {
        double x = static_cast<double>(i) / ratio;
        auto k = static_cast<std::size_t>(std::floor(x));
        if (k >= s.size())
            k = s.size() - 1;
        double f = x - static_cast<double>(k);
        std::size_t k1 = std::min(k + 1, s.size() - 1);
        out[i] = static_cast<float>((1.0 - f) * s[k] + f * s[k1]);
    }
    return out;
}

} // namespace lumora::wav_io
