/*
 * Turns a media file into waveform, pitch and spectrogram replies, going through cache files kept
 * per item. A data request first derives the cache path from the item and the media file, then
 * makes sure that file is current, and only then loads it and packs it into a binary Value. The
 * ensure functions check the cache once without a lock and again under a gate, so requests for a
 * finished cache never wait and concurrent first requests build it once. Building and loading run
 * through on_blocking_pool. The view mode is separate from all this and is read from and written
 * to the database.
 */
#include "commands/media/waveform.hpp"

#include <cstring>
#include <memory>
#include <mutex>
#include <variant>

#include <fmt/format.h>

#include "base/keyed_locks.hpp"
#include "base/paths.hpp"
#include "base/runtime.hpp"
#include "commands/blocking_step.hpp"
#include "commands/error.hpp"
#include "commands/records.hpp"
#include "db/sqlite.hpp"
#include "library/videos.hpp"
#include "media/audio_analysis.hpp"
#include "media/binaries.hpp"
#include "media/ffmpeg.hpp"
#include "media/source_key.hpp"

namespace lumora::commands::waveform {
namespace fs = std::filesystem;

namespace {

// One lock per cache target, so concurrent first requests for an item build it once. Entries
// live as long as the process, one per item asked for.
std::shared_ptr<std::mutex> build_gate(const std::string &key) {
    // The function-local static is shared by all callers and is initialised safely even when the
    // first calls arrive together.
    static KeyedLocks<std::string> gates;
    return gates.entry(key);
}

Value bytes_reply(std::vector<std::uint8_t> bytes) { return Value::binary(std::move(bytes)); }

} // namespace

fs::path item_cache_dir(std::int64_t video_id) {
    fs::path base;
    try {
        base = paths::cache_dir();
    } catch (const std::exception &e) {
        throw CommandError::message(fmt::format("app cache dir: {}", e.what()));
    }
    fs::path dir = base / "media-cache" / std::to_string(video_id);
    std::error_code ec;
    // A folder that already exists is not an error here, so the call can be repeated for every
    // request. Item 7 gets "media-cache/7" under the base folder.
    fs::create_directories(dir, ec);
    if (ec)
        throw CommandError::message(fmt::format("create cache dir: {}", ec.message()));
    return dir;
}

namespace {

constexpr const char *kPeakStem = "waveform";
constexpr const char *kPeakExtension = ".pek";
constexpr const char *kPitchStem = "pitch";
constexpr const char *kSpecStem = "spec";
constexpr const char *kAnalysisExtension = ".bin";

fs::path keyed_path(std::int64_t video_id, const char *stem, const char *extension,
                    const std::string &media_path) {
    // The source key is worked out again on each call, so the name follows the file as it is now.
    // Asking for a path also creates the item's folder, and throws when that fails.
    return item_cache_dir(video_id) /
           source_key::keyed_name(stem, source_key::of(media_path), extension);
}

} // namespace

fs::path peak_cache_path(std::int64_t video_id, const std::string &media_path) {
    return keyed_path(video_id, kPeakStem, kPeakExtension, media_path);
}

std::pair<fs::path, fs::path> analysis_cache_paths(std::int64_t video_id,
                                                   const std::string &media_path) {
    return {keyed_path(video_id, kPitchStem, kAnalysisExtension, media_path),
            keyed_path(video_id, kSpecStem, kAnalysisExtension, media_path)};
}

void ensure_peak_cache(const fs::path &peak_path, const std::string &media_path) {
    // This check takes no lock and comes before the search for ffmpeg, so a current cache is
    // answered even when the converter is not installed.
    if (peak_file::cache_is_current(peak_path))
        return;
    auto ffmpeg = binaries::find_ffmpeg();
    if (!ffmpeg)
        throw CommandError::message(binaries::kFfmpegNotFound);
    // The gate is keyed by the peak file's path, while the analysis build uses the pitch file's
    // path, so the two kinds of build do not wait for each other.
    auto gate = build_gate(peak_path.string());
    std::lock_guard lock(*gate);
    // Another request may have built it while this one waited.
    if (peak_file::cache_is_current(peak_path))
        return;
    on_blocking_pool("peak build task", [&] { peak_file::build(*ffmpeg, media_path, peak_path); });
    // Reached only after a build that did not throw, so a failed build leaves the item's older
    // peak files in place. The path just built is passed as the one to keep.
    source_key::remove_others(peak_path.parent_path(), kPeakStem, kPeakExtension, peak_path);
}

std::pair<fs::path, fs::path> ensure_analysis_caches(std::int64_t video_id,
                                                     const std::string &media_path) {
    auto paths = analysis_cache_paths(video_id, media_path);
    const auto &[pitch_path, spec_path] = paths;
    // Gives {pitch stale, spectrogram stale}. It is a lambda because the answer is needed twice:
    // once before the gate, and again under it, when another request may have built either file.
    auto stale = [&] {
        return std::pair{!audio_analysis::pitch_cache_is_current(pitch_path),
                         !audio_analysis::spec_cache_is_current(spec_path)};
    };
    if (stale() == std::pair{false, false})
        return paths;
    // One gate for both files: a pitch request and a spectrogram request arriving together share
    // the one build instead of decoding the media each.
    auto gate = build_gate(pitch_path.string());
    std::lock_guard lock(*gate);
    auto [pitch_stale, spec_stale] = stale();
    if (!pitch_stale && !spec_stale)
        return paths;
    // Only the stale files are written: a current one keeps its bytes and its time.
    on_blocking_pool("analysis build task", [&] {
        audio_analysis::build_analysis_caches(media_path, pitch_stale ? &pitch_path : nullptr,
                                              spec_stale ? &spec_path : nullptr);
    });
    const fs::path dir = pitch_path.parent_path();
    source_key::remove_others(dir, kPitchStem, kAnalysisExtension, pitch_path);
    source_key::remove_others(dir, kSpecStem, kAnalysisExtension, spec_path);
    return paths;
}

// Walks from the highest level down and takes the first with enough peaks. With three levels of
// 120000, 60000 and 30000 peaks, level 2 falls short of 50000 and level 1 is chosen. Short media,
// where no level reaches the minimum, gets level 0, as does a file with no levels. The test reads
// l before lowering it, so the body never sees a wrapped unsigned value.
std::uint32_t pick_overview_level(const peak_file::PeakFileMeta &meta) {
    for (std::uint32_t l = meta.levels; l-- > 0;)
        if (meta.peak_count(l) >= kOverviewMinPeaks)
            return l;
    return 0;
}

std::vector<std::uint8_t> encode_waveform_response(std::uint64_t duration_ms,
                                                   std::uint32_t samples_per_peak,
                                                   std::uint32_t base_samples_per_peak,
                                                   const std::vector<float> &peaks) {
    // A 24-byte header comes before the floats: duration at 0, samples per peak at 8, level 0's
    // samples per peak at 12, peak count at 16 and a zero word at 20. Each peak takes two floats,
    // so 6 floats give a count of 3 and a reply of 24 + 24 = 48 bytes. Values are copied in the
    // machine's own byte order, and a reader must use the same offsets.
    std::vector<std::uint8_t> out(24 + peaks.size() * sizeof(float));
    auto n = static_cast<std::uint32_t>(peaks.size() / 2);
    std::uint32_t reserved = 0;
    std::memcpy(out.data(), &duration_ms, 8);
    std::memcpy(out.data() + 8, &samples_per_peak, 4);
    std::memcpy(out.data() + 12, &base_samples_per_peak, 4);
    std::memcpy(out.data() + 16, &n, 4);
    std::memcpy(out.data() + 20, &reserved, 4);
    std::memcpy(out.data() + 24, peaks.data(), peaks.size() * sizeof(float));
    return out;
}

Value get_waveform(AppState &state, std::int64_t video_id, const std::string &video_path) {
    fs::path path = peak_cache_path(video_id, video_path);
    ensure_peak_cache(path, video_path);
    auto meta = on_blocking_pool("peak meta task", [&] { return peak_file::load_meta(path); });
    try {
        db::set_audio_duration_ms(state.db, video_id, static_cast<std::int64_t>(meta.duration_ms));
    } catch (const std::exception &) {
        // The duration is a convenience for the library listing; the waveform still answers.
    }
    std::uint32_t level = pick_overview_level(meta);
    auto peaks =
        on_blocking_pool("peak load task", [&] { return peak_file::load_level(path, level); });
    // The chosen level's samples per peak travel beside level 0's, so their ratio tells how much
    // coarser the overview is than the finest data.
    return bytes_reply(encode_waveform_response(meta.duration_ms, peaks.samples_per_peak,
                                                meta.samples_per_peak(0), peaks.peaks));
}

Value get_waveform_zoom(std::int64_t video_id, const std::string &video_path,
                        std::uint32_t target_samples_per_peak) {
    fs::path path = peak_cache_path(video_id, video_path);
    ensure_peak_cache(path, video_path);
    // The level can only be chosen once the metadata is read, so both reads share one blocking
    // task. The level is moved into the pair to avoid copying its peaks.
    auto [meta, peaks] = on_blocking_pool("peak zoom task", [&] {
        auto m = peak_file::load_meta(path);
        auto level = peak_file::load_level(path, m.best_level_for(target_samples_per_peak));
        return std::make_pair(m, std::move(level));
    });
    return bytes_reply(encode_waveform_response(meta.duration_ms, peaks.samples_per_peak,
                                                meta.samples_per_peak(0), peaks.peaks));
}

nlohmann::json get_waveform_view_mode(AppState &state, std::int64_t video_id) {
    auto mode = record_step([&] { return state.db.get_waveform_view_mode(video_id); });
    // An item with no stored mode is answered with JSON null, not with an error.
    return mode ? nlohmann::json(*mode) : nlohmann::json(nullptr);
}

void set_waveform_view_mode(AppState &state, std::int64_t video_id, const std::string &mode) {
    record_step([&] { state.db.set_waveform_view_mode(video_id, mode); });
}

Value get_pitch_contour(std::int64_t video_id, const std::string &video_path) {
    // Asking for the pitch alone may also build the spectrogram, since the ensure step brings both
    // files up to date.
    fs::path path = ensure_analysis_caches(video_id, video_path).first;
    return bytes_reply(on_blocking_pool("pitch load task", [&] {
        return audio_analysis::encode_pitch_response(audio_analysis::load_pitch_cache(path));
    }));
}

Value get_spectrogram(std::int64_t video_id, const std::string &video_path) {
    fs::path path = ensure_analysis_caches(video_id, video_path).second;
    return bytes_reply(on_blocking_pool(
        "spec load task", [&] { return audio_analysis::load_spectrogram_response(path); }));
}

} // namespace lumora::commands::waveform
