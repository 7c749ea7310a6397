/*
 * Turns float samples into 16-bit WAV files through libsndfile, and keeps the chosen archive
 * folder in a small text file. Short audio goes through write_wav, which converts it all in memory
 * first; a conversation goes through write_session_wav, which pulls its input from a reader, so a
 * vector and a track share one resampling loop. A folder is checked before it is stored and
 * trimmed when read back. The timestamp label and the JSON cutter stand alone and touch no files.
 */
#include "voice/recording.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <functional>
#include <span>
#include <system_error>

#include <fmt/format.h>
#include <sndfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/atomic_file.hpp"
#include "base/error.hpp"
#include "base/paths.hpp"
#include "base/store_files.hpp"
#include "base/utf8.hpp"
#include "voice/resample.hpp"

namespace lumora::voice_chat {
namespace fs = std::filesystem;

std::int16_t to_pcm16(float value) {
    // NaN passes through std::clamp unchanged, and converting it to an integer is undefined.
    if (std::isnan(value))
        return 0;
    // The scale is 32,767 on both sides: 1.0 gives 32,767 and -1.0 gives -32,767; -32,768 needs
    // input below -1.0. 0.5 gives 16,383.5, truncated to 16,383.
    const float scaled = std::clamp(value * 32767.0f, -32768.0f, 32767.0f);
    return static_cast<std::int16_t>(std::trunc(scaled));
}

namespace {

void write_wav(const std::vector<float> &samples, std::uint32_t rate, int channels,
               const fs::path &path) {
    SF_INFO info{};
    info.samplerate = static_cast<int>(rate);
    info.channels = channels;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    SNDFILE *f = sf_open(path.c_str(), SFM_WRITE, &info);
    if (!f)
        throw Error(fmt::format("WAV create: {}", sf_strerror(nullptr)));
    // Converted here rather than by the library, whose rounding differs from truncation.
    std::vector<short> frames;
    frames.reserve(samples.size() * static_cast<std::size_t>(channels));
    for (float s : samples)
        for (int c = 0; c < channels; ++c)
            frames.push_back(to_pcm16(s));
    const auto want = static_cast<sf_count_t>(frames.size());
    // Empty input skips the write and leaves a WAV with a header and no frames.
    if (want > 0 && sf_write_short(f, frames.data(), want) != want) {
        // The message is copied before sf_close, which frees the handle it is read from.
        std::string text = sf_strerror(f);
        sf_close(f);
        throw Error(fmt::format("WAV write: {}", text));
    }
    sf_write_sync(f);
    if (int err = sf_close(f); err != 0)
        throw Error(fmt::format("WAV finalize: {}", sf_error_number(err)));
}

} // namespace

fs::path voice_config_folder() {
    const std::string home = paths::home_env();
    return (home.empty() ? fs::path() : fs::path(home)) / ".config" / "lumora";
}

void save_wav_16k(const std::vector<float> &samples, const fs::path &path) {
    write_wav(samples, 16000, 1, path);
}

void save_wav_at_sr(const std::vector<float> &samples, std::uint32_t rate, const fs::path &path) {
    write_wav(samples, rate, 1, path);
}

void save_clip_wav(const std::vector<float> &samples, std::uint32_t rate, const fs::path &path) {
    atomic_file::Options o;
    o.suffix = ".part";
    o.mode = 0600;
    o.exact_mode = true;
    auto part = atomic_file::TempSibling::create(path, o);
    // write_wav has closed the file before commit() runs, so a finished header is what gets
    // renamed. If it throws, commit() is not reached and the target path is not replaced.
    write_wav(samples, rate, 1, part.path());
    try {
        part.commit();
    } catch (const std::system_error &e) {
        throw Error(fmt::format("WAV finalize: {}", e.code().message()));
    }
}

namespace {

// Samples [begin, begin + out.size()) of the input into `out`.
using SampleReader = std::function<void(std::size_t begin, std::span<float> out)>;

void write_session_wav(std::size_t count, const SampleReader &read, const fs::path &path) {
    // An hour of conversation is 57.6 million samples at 16 kHz: the 48 kHz stereo frames are
    // made and written a block at a time, from the stretch of input each block needs, with the
    // same arithmetic as resample_linear, instead of holding the input, a threefold copy of it
    // and then its 16-bit twin.
    SF_INFO info{};
    info.samplerate = 48000;
    info.channels = 2;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    SNDFILE *f = sf_open(path.c_str(), SFM_WRITE, &info);
    if (!f)
        throw Error(fmt::format("WAV create: {}", sf_strerror(nullptr)));
    constexpr std::size_t kBlockFrames = 16384;
    // Three frames per input sample: 4 samples give 12 frames. No samples give none, so the loop
    // is skipped.
    const std::size_t out_len = count * 3;
    const double step = 16000.0 / 48000.0;
    const std::size_t last = count == 0 ? 0 : count - 1;
    // Input index of an output frame. It must be computed exactly as j is in the inner loop,
    // because the buffer is sized from it; another rounding could index outside the buffer.
    auto source = [&](std::size_t i) {
        return std::min(static_cast<std::size_t>(static_cast<double>(i) * step), last);
    };
    std::vector<short> block;
    block.reserve(kBlockFrames * 2);
    std::vector<float> input;
    for (std::size_t begin = 0; begin < out_len; begin += kBlockFrames) {
        block.clear();
        const std::size_t end = std::min(out_len, begin + kBlockFrames);
        // The input indices this block reads, j of its first frame to k of its last.
        const std::size_t first = source(begin);
        // Interpolation needs one sample past the last frame's position, capped at the end of the
        // input. In a long track the first block ends with frame 16,383 at position 5,461, so it
        // reads samples 0 to 5,462; the next block starts at 5,461 again, and the reads overlap.
        input.resize(std::min(source(end - 1) + 1, last) - first + 1);
        try {
            read(first, input);
        } catch (const std::exception &e) {
            sf_close(f);
            throw Error(fmt::format("WAV write: {}", e.what()));
        }
        for (std::size_t i = begin; i < end; ++i) {
            const double x = static_cast<double>(i) * step;
            const auto j = std::min(static_cast<std::size_t>(x), last);
            const std::size_t k = std::min(j + 1, last);
            // Frame 4 lies at 1.333: j is 1, k is 2, and the value is two thirds of sample 1 plus
            // one third of sample 2. At the end of the input k equals j, so the last sample is
            // held.
            const auto frac = static_cast<float>(x - static_cast<double>(j));
            const short v = to_pcm16((1.0f - frac) * input[j - first] + frac * input[k - first]);
            block.push_back(v);
            block.push_back(v);
        }
        const auto want = static_cast<sf_count_t>(block.size());
        if (sf_write_short(f, block.data(), want) != want) {
            std::string text = sf_strerror(f);
            sf_close(f);
            throw Error(fmt::format("WAV write: {}", text));
        }
    }
    sf_write_sync(f);
    if (int err = sf_close(f); err != 0)
        throw Error(fmt::format("WAV finalize: {}", sf_error_number(err)));
}

} // namespace

void save_session_wav(const std::vector<float> &samples, const fs::path &path) {
    write_session_wav(
        samples.size(),
        [&](std::size_t begin, std::span<float> out) {
            std::copy_n(samples.begin() + static_cast<std::ptrdiff_t>(begin), out.size(),
                        out.begin());
        },
        path);
}

void save_session_wav(const TrackSnapshot &track, const fs::path &path) {
    write_session_wav(
        track.size(), [&](std::size_t begin, std::span<float> out) { track.read(begin, out); },
        path);
}

std::string utc_timestamp_label() { return utc_timestamp_label(std::time(nullptr)); }

std::string utc_timestamp_label(std::time_t at) {
    // Times before 1970 become 1970-01-01 00:00:00, which keeps the divisions below on
    // non-negative numbers.
    std::int64_t secs = std::max<std::int64_t>(static_cast<std::int64_t>(at), 0);
    std::int64_t days = secs / 86400;
    const std::int64_t rem = secs % 86400;
    // Civil date from a day count (proleptic Gregorian), after Howard Hinnant's algorithm.
    days += 719468;
    // Day zero is now 0000-03-01 and an era is 400 years. Years starting in March put the leap day
    // last, so the month arithmetic needs no leap-year case. 2000-02-29 is day 11,016 since 1970,
    // here 730,484: era 4, doe 146,096, yoe 399, doy 365.
    const std::int64_t era = days / 146097;
    const std::int64_t doe = days - era * 146097;
    const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    // Months count from March as 0. For doy 365, mp is 11, d is 365 - 337 + 1 = 29 and m is 2.
    const std::int64_t mp = (5 * doy + 2) / 153;
    const std::int64_t d = doy - (153 * mp + 2) / 5 + 1;
    const std::int64_t m = mp < 10 ? mp + 3 : mp - 9;
    // January and February belong to the year begun the March before, so they add one: 399 + 1,600
    // + 1 = 2000.
    const std::int64_t y = yoe + era * 400 + (m <= 2 ? 1 : 0);
    return fmt::format("{:04}{:02}{:02}_{:02}{:02}{:02}", y, m, d, rem / 3600, rem % 3600 / 60,
                       rem % 60);
}

fs::path voice_save_path_config() {
    const fs::path dir = voice_config_folder();
    // A caller that only reads can go on without the folder; voice_set_save_path tries again to
    // report the failure.
    try {
        paths::create_private_dirs(dir);
    } catch (const std::exception &) {
    }
    return dir / "voice_save_path.txt";
}

std::optional<std::string> voice_get_save_path() {
    const auto stored = store_files::read_or_set_aside(voice_save_path_config());
    if (!stored)
        return std::nullopt;
    std::string text(utf8::trim(*stored));
    if (text.empty())
        return std::nullopt;
    return text;
}

void check_save_folder(std::string_view path) {
    const std::string_view folder = utf8::trim(path);
    if (folder.empty())
        return;
    const fs::path p(folder);
    if (!p.is_absolute())
        throw Error(fmt::format("Save folder must be an absolute path: {}", folder));
    struct stat st {};
    // stat follows symbolic links, so a link to a folder passes. A failure is not sorted out here:
    // the loop below asks again for the same path and looks at errno.
    if (::stat(p.c_str(), &st) == 0) {
        if (!S_ISDIR(st.st_mode))
            throw Error(fmt::format("Save folder is not a folder: {}", folder));
        return;
    }
    // Not there yet: the sessions' save makes it, inside the nearest folder that is there.
    fs::path up = p;
    // Climbs until something exists: for /data/a/b with only /data there, it stops at /data, and
    // at the root at the latest. Only ENOENT keeps it climbing; a file in the middle of the path
    // (ENOTDIR) is refused at once.
    while (::stat(up.c_str(), &st) != 0) {
        if (errno != ENOENT)
            throw Error(
                fmt::format("Save folder cannot be made: {}: {}", folder, std::strerror(errno)));
        up = up.parent_path();
    }
    if (!S_ISDIR(st.st_mode))
        throw Error(fmt::format("Save folder cannot be made: {}: {} is not a folder", folder,
                                utf8::lossy(up.native())));
    // Making an entry in a folder takes both write and search permission on it.
    if (::access(up.c_str(), W_OK | X_OK) != 0)
        throw Error(
            fmt::format("Save folder cannot be made: {}: {}", folder, std::strerror(errno)));
}

void voice_set_save_path(const std::string &path) {
    check_save_folder(path);
    const fs::path file = voice_save_path_config();
    try {
        paths::create_private_dirs(file.parent_path());
    } catch (const std::system_error &e) {
        throw Error(fmt::format("Config dir: {}", e.code().message()));
    }
    try {
        store_files::save(file, path);
    } catch (const atomic_file::Failure &f) {
        throw Error(fmt::format("Write path: {}", store_files::failure_text(f)));
    } catch (const Error &e) {
        throw Error(fmt::format("Write path: {}", e.what()));
    }
}

std::optional<std::string> extract_json_object(std::string_view text) {
    const auto start = text.find('{');
    if (start == std::string_view::npos)
        return std::nullopt;
    // Depth is 1 after the first brace, and the close that would bring it back to 0 returns
    // instead, so it cannot go negative. In x{a{b}c}y the inner close takes it from 2 to 1 and the
    // outer one ends the result {a{b}c}. Text that ends with a brace still open gives nothing.
    int depth = 0;
    for (std::size_t i = start; i < text.size(); ++i) {
        if (text[i] == '{') {
            ++depth;
        } else if (text[i] == '}') {
            if (depth == 1)
                return std::string(text.substr(start, i - start + 1));
            --depth;
        }
    }
    return std::nullopt;
}

std::string default_missing_feedback() {
    return "(LLM\uC774 \uC774 \uD56D\uBAA9 \uD53C\uB4DC\uBC31\uC744 \uB204\uB77D\uD568)";
}

} // namespace lumora::voice_chat
