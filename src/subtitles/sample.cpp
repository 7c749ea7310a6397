/*
 * Puts the bundled sample video and its subtitles into the library and answers one record that can
 * be sent as JSON. The order is fixed: the media is on disk before a library row points at it, and
 * the row exists before cues are stored under its id. A repeated import reuses the copied file,
 * upserts the same path and resets the cues again. Failures of the file steps reach the caller as
 * Error.
 */
#include "subtitles/sample.hpp"

#include <sys/stat.h>

#include "base/atomic_file.hpp"
#include "base/error.hpp"
#include "base/paths.hpp"
#include "base/utf8.hpp"
#include "library/videos.hpp"
#include "subtitles/cue_store.hpp"
#include "subtitles/srt.hpp"
#include "subtitles/tracks.hpp"

#ifndef LUMORA_DEV_SAMPLE_DIR
// Used when the build defines no folder; being relative, it resolves against the working
// directory.
#define LUMORA_DEV_SAMPLE_DIR "resources/sample"
#endif

namespace lumora::sample {
namespace fs = std::filesystem;

void to_json(nlohmann::ordered_json &j, const SampleImport &v) {
    j = nlohmann::ordered_json::object();
    j["videoId"] = v.video_id;
    auto cues = nlohmann::ordered_json::array();
    for (const auto &c : v.subtitles)
        cues.push_back(nlohmann::ordered_json(c));
    j["subtitles"] = std::move(cues);
    j["path"] = v.path;
    j["title"] = v.title;
    // An absent path is written as null, so the key is there in either case.
    j["activatedPath"] =
        v.activated_path ? nlohmann::ordered_json(*v.activated_path) : nlohmann::ordered_json();
    j["isEnhanced"] = v.is_enhanced;
}

SampleImport import_sample_into_db(const db::Database &db, const fs::path &source,
                                   const fs::path &dest_dir, const fs::path &srt_path,
                                   const std::string &title) {
    struct stat st {};
    if (::stat(source.c_str(), &st) != 0)
        throw Error("sample video not found: " + source.string());
    std::error_code ec;
    fs::create_directories(dest_dir, ec);
    if (ec)
        throw Error(ec.message());
    if (!source.has_filename())
        throw Error("sample has no file name");
    fs::path dest = dest_dir / source.filename();
    // An existing file is kept without comparing it with the source.
    if (::stat(dest.c_str(), &st) != 0) {
        // Copied under a temporary name first, so an interrupted copy is never taken as the
        // sample by a later run.
        atomic_file::TempSibling temp(dest_dir / (".copy-" + source.filename().string()), dest);
        fs::copy_file(source, temp.path(), fs::copy_options::overwrite_existing, ec);
        if (ec)
            throw Error(ec.message());
        try {
            temp.commit();
        } catch (const atomic_file::Failure &e) {
            throw Error(e.code().message());
        }
    }
    std::string library_path = utf8::lossy(dest.native());
    auto row = db::upsert_video(db, library_path, title);
    db::clear_deleted_at(db, row.id);

    auto entries = srt::parse_srt(srt_path);
    std::vector<db::subtitles::PlainCue> cues;
    cues.reserve(entries.size());
    for (auto &e : entries)
        cues.push_back({e.start, e.end, std::move(e.text)});
    // Reset to the shipped cues by the one rule of the learner's work: what they did on the
    // sample's lines is kept for undo, and cues the file repeats stay as they are.
    db::replace_subtitles_keeping_work(db, row.id, cues);

    SampleImport out;
    out.video_id = row.id;
    // Read back rather than built from the parsed entries, because cues that were kept carry their
    // own ids and edits.
    out.subtitles = db::get_subtitles(db, row.id);
    out.path = library_path;
    out.title = title;
    out.activated_path = row.activated_path;
    out.is_enhanced = row.is_enhanced;
    return out;
}

fs::path sample_folder() {
    // The error_code form makes a failed check count as absent, and the catch covers an executable
    // folder that cannot be determined; both end at the build's folder.
    try {
        fs::path shipped = paths::executable_dir() / "resources" / "sample";
        std::error_code ec;
        if (fs::exists(shipped / kSampleMedia, ec))
            return shipped;
    } catch (const std::exception &) {
    }
    return fs::path(LUMORA_DEV_SAMPLE_DIR);
}

} // namespace lumora::sample
