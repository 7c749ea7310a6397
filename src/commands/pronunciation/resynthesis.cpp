// Audio re-synthesis (pieces of media joined into one file, for the coach) and enhancement (a
// loudness-normalised playable copy of a library item). Both write every output under a
// temporary name beside it and rename it into place only after a complete run.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <system_error>

#include <sys/stat.h>

#include <fmt/format.h>

#include "base/error.hpp"
#include "base/paths.hpp"
#include "base/random_id.hpp"
#include "base/unicode.hpp"
#include "base/utf8.hpp"
#include "commands/blocking_step.hpp"
#include "commands/error.hpp"
#include "commands/media/conversion.hpp"
#include "commands/pronunciation/recording.hpp"
#include "commands/records.hpp"
#include "library/videos.hpp"
#include "media/ffmpeg.hpp"

namespace lumora::commands {

recording::ResynthPiece Decode<recording::ResynthPiece>::from(const nlohmann::json &v) {
    if (!v.is_object())
        mismatch(v, "struct ResynthPiece");
    return {record_field<std::string>(v, "source_path"), record_field<std::int64_t>(v, "start_ms"),
            record_field<std::int64_t>(v, "end_ms"), record_field<bool>(v, "whole")};
}

} // namespace lumora::commands

namespace lumora::commands::recording {
namespace fs = std::filesystem;

namespace {

// 44.1 kHz stereo 16-bit: the bytes of one second of an intermediate clip.
constexpr double kClipBytesPerSecond = 44100.0 * 2 * 2;
// The pieces come from a coach tool call: each costs a converter run (a tenth of a second and
// more), so a call is bounded in pieces and in the length it cuts.
constexpr std::size_t kMaxPieces = 100;
constexpr std::int64_t kMaxCutMs = 30 * 60 * 1000;

// The length the converter cuts for a piece, as its clip arguments read the times: a negative
// start starts at 0, an end at or before the start gives one millisecond. A whole source is not
// probed here; it counts against the number of pieces only.
std::int64_t cut_ms(const ResynthPiece &piece) {
    if (piece.whole)
        return 0;
    const std::int64_t start = std::max<std::int64_t>(piece.start_ms, 0);
    return piece.end_ms > start ? piece.end_ms - start : 1;
}

void check_bounds(const std::vector<ResynthPiece> &pieces) {
    if (pieces.size() > kMaxPieces)
        throw CommandError::message(fmt::format(
            "too many audio pieces: {} (at most {} in one request)", pieces.size(), kMaxPieces));
    std::int64_t total = 0;
    for (const auto &piece : pieces) {
        const std::int64_t ms = cut_ms(piece);
        if (ms > kMaxCutMs - total) // compared before adding: times from outside may be huge
            throw CommandError::message(fmt::format(
                "the audio pieces are too long: more than {} minutes in all", kMaxCutMs / 60'000));
        total += ms;
    }
}

// The private folder of one re-synthesis, "agent_resynth_{uuid}" in the system temporary folder,
// removed with everything in it whatever the outcome.
class WorkFolder {
  public:
    WorkFolder() {
        std::error_code ec;
        fs::path base = fs::temp_directory_path(ec);
        if (!ec)
            base = fs::absolute(base, ec);
        if (!ec)
            fs::create_directories(base, ec);
        if (ec)
            throw Error("temp dir: " + ec.message());
        fs::path dir = base / ("agent_resynth_" + random_id::uuid_v4());
        // Made by us alone (an existing entry of that name fails), readable by us alone.
        if (::mkdir(dir.c_str(), 0700) != 0)
            throw Error(std::string("temp dir: ") + std::strerror(errno));
        path_ = std::move(dir);
    }
    ~WorkFolder() {
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    WorkFolder(const WorkFolder &) = delete;
    WorkFolder &operator=(const WorkFolder &) = delete;
    const fs::path &path() const { return path_; }

  private:
    fs::path path_;
};

bool is_video_extension(const std::string &ext) {
    for (const char *v : kVideoExtensions)
        if (ext == v)
            return true;
    return false;
}

// The input's extension, lower-cased; "mp4" when it has none or it is not UTF-8.
std::string enhancement_extension(const std::string &input_path) {
    std::string ext = fs::path(input_path).extension().string();
    if (!ext.empty())
        ext.erase(0, 1);
    if (ext.empty() || !utf8::is_valid(ext))
        return "mp4";
    return unicode::to_lower(ext);
}

std::string converter() {
    auto ffmpeg = ffmpeg::find_ffmpeg();
    if (!ffmpeg)
        throw CommandError::message(conversion::kConverterNotFound);
    return *ffmpeg;
}

// Whether `inner` is `outer` or lies below it, compared component by component.
bool within(const fs::path &inner, const fs::path &outer) {
    auto i = inner.begin();
    for (auto o = outer.begin(); o != outer.end(); ++o, ++i)
        if (i == inner.end() || *i != *o)
            return false;
    return true;
}

void resynthesize(const std::string &ffmpeg, const std::vector<ResynthPiece> &pieces,
                  const fs::path &target) {
    WorkFolder work;
    std::vector<fs::path> clips;
    double secs = 0.0;
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        const ResynthPiece &piece = pieces[i];
        std::error_code ec;
        if (piece.source_path.empty() || !fs::exists(fs::status(piece.source_path, ec)) || ec)
            continue; // a source that cannot be examined is left out
        fs::path clip = work.path() / fmt::format("part_{:04}.wav", i);
        ffmpeg::ffmpeg_resynth_clip(ffmpeg, piece.source_path, piece.whole, piece.start_ms,
                                    piece.end_ms, clip);
        auto size = fs::file_size(clip, ec);
        if (!ec)
            secs += static_cast<double>(size) / kClipBytesPerSecond;
        clips.push_back(std::move(clip));
    }
    if (clips.empty())
        throw Error(kNoUsableAudio);
    std::string list;
    for (const auto &clip : clips)
        list += ffmpeg::concat_list_line(clip, "write list: the clip path cannot be listed");
    const fs::path list_path = work.path() / "list.txt";
    {
        std::ofstream out(list_path, std::ios::binary | std::ios::trunc);
        out << list;
        out.close();
        if (!out)
            throw Error(std::string("write list: ") + std::strerror(errno));
    }
    ffmpeg::ffmpeg_concat_audio(ffmpeg, list_path, secs, target);
}

} // namespace

fs::path exports_dir() { return paths::exports_dir(); }

fs::path resynth_target(const picked_files::PickedFiles &picked, const std::string &out_path) {
    const fs::path p(out_path);
    const auto refuse = [&] {
        return CommandError::message(
            fmt::format("{} was not chosen through a save dialog and is not in the exports "
                        "folder, so nothing will be written there.",
                        out_path));
    };
    if (out_path.empty() || !p.is_absolute() || !p.has_filename() || p.filename() == "." ||
        p.filename() == "..")
        throw refuse();
    std::error_code ec;
    const bool chosen = picked.is_save_target(out_path);
    fs::path root;
    if (!chosen) {
        // The exports folder is made before the target's folder is resolved: on a new home a
        // path inside it names a folder that does not exist yet.
        try {
            const fs::path exports = exports_dir();
            fs::create_directories(exports, ec);
            root = fs::canonical(exports, ec);
        } catch (const std::exception &) {
            throw refuse();
        }
        if (ec)
            throw refuse();
    }
    const fs::path folder = fs::canonical(p.parent_path(), ec);
    if (ec || (!chosen && !within(folder, root)))
        throw refuse();
    return folder / p.filename();
}

void agent_resynthesize_audio(picked_files::PickedFiles &picked,
                              const std::vector<ResynthPiece> &pieces,
                              const std::string &out_path) {
    if (pieces.empty())
        throw CommandError::message(kNoPieces);
    check_bounds(pieces);
    // The coach names the output and the run overwrites it: the place is checked before any work.
    const fs::path target = resynth_target(picked, out_path);
    const std::string ffmpeg = converter();
    on_blocking_pool("resynth task", [&] { resynthesize(ffmpeg, pieces, target); });
}

std::string enhance_audio(AppState &state, std::int64_t video_id, const std::string &original_path,
                          const std::string &input_path) {
    const std::string ffmpeg = converter();
    const std::string ext = enhancement_extension(input_path);
    const bool video = is_video_extension(ext);
    const fs::path dir =
        conversion::video_cache_subdir(video_id, "enhanced", "Cannot create enhanced dir");
    const fs::path output = dir / ((video ? "video." : "audio.") + ext);
    const std::string output_text = output.string();
    if (!utf8::is_valid(output_text))
        throw CommandError::message("Invalid output path");
    // The copy replaces the previous one only when the run succeeds, so a failed run (or one that
    // reads the copy itself) never loses the item's playable file.
    on_blocking_pool("Task failed",
                     [&] { ffmpeg::ffmpeg_loudnorm_copy(ffmpeg, input_path, output, video); });
    record_step([&] { db::set_activated_path(state.db, original_path, output_text, true); });
    return output_text;
}

} // namespace lumora::commands::recording
