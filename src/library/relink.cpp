/*
 * Matches a file to videos whose media can no longer be found, and moves a video's row to a new
 * path. The search walks the media rows in id order and drops each one that fails a test. The move
 * checks that the path is free, then updates path, size and replacement file in one transaction,
 * asking moved_legacy_copy whether the replacement moved along. Both sides compare file names
 * through file_name_of, so they agree on what a path's name is.
 */
#include "library/relink.hpp"

#include <filesystem>

#include <sys/stat.h>

#include "base/error.hpp"
#include "base/utf8.hpp"

namespace lumora::db {
namespace fs = std::filesystem;

namespace {

// Any failure counts as absent, a denied folder as much as a missing file. Links are followed, and
// a directory passes too.
bool can_stat(const std::string &path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

} // namespace

std::vector<models::RelinkCandidate> find_relink_candidates(const Database &db,
                                                            std::string_view file_name,
                                                            std::optional<std::int64_t> size) {
    auto conn = db.locked_conn();
    auto st = conn->prepare("SELECT id, title, path, activated_path, deleted_at, file_size_bytes "
                            "FROM videos WHERE kind = 'media' ORDER BY id");
    std::vector<models::RelinkCandidate> out;
    while (st.step()) {
        std::int64_t id = st.get_int(0);
        std::string title = st.get_text(1);
        std::string path = st.get_text(2);
        auto activated = st.get_optional_text(3);
        auto deleted_at = st.get_optional_int(4);
        auto stored_size = st.get_optional_int(5);
        if (deleted_at)
            continue;
        // Only the file that stands for the video now is tested. If the original is gone but its
        // activated copy is still there, the video is not missing and is passed over.
        if (can_stat(activated ? *activated : path))
            continue;
        // The name comes from the original path, not from the activated copy. A name that is not
        // valid UTF-8 never matches.
        auto name = videos::file_name_of(path);
        if (!name || !utf8::is_valid(*name) || *name != file_name)
            continue;
        // If either size is unknown the name alone decides.
        if (size && stored_size && *size != *stored_size)
            continue;
        out.push_back({id, std::move(title), std::move(path)});
    }
    return out;
}

void relink_video(const Database &db, std::int64_t video_id, std::string_view new_path,
                  std::optional<std::int64_t> new_size) {
    auto conn = db.locked_conn();
    {
        auto st = conn->prepare("SELECT id FROM videos WHERE path = ?1");
        st.bind_all(new_path);
        // A row that already holds this path is accepted when it is the same video, so relinking
        // to the current path is allowed.
        if (st.step() && st.get_int(0) != video_id)
            throw Error(kAlreadyInLibrary);
    }
    std::optional<std::string> replacement;
    if (auto v =
            conn->query_optional_text("SELECT activated_path FROM videos WHERE id = ?1", video_id))
        replacement = *v;

    Transaction tx(*conn);
    conn->execute("UPDATE videos SET path = ?1 WHERE id = ?2", new_path, video_id);
    if (new_size)
        conn->execute("UPDATE videos SET file_size_bytes = ?1 WHERE id = ?2", *new_size, video_id);
    // A replacement that can still be reached is kept as it is. Otherwise the row is pointed at
    // the moved copy or, when there is none, loses both the path and is_enhanced, so that it does
    // not claim an enhanced file it no longer has.
    if (replacement && !can_stat(*replacement)) {
        if (auto moved = videos::moved_legacy_copy(new_path, *replacement))
            conn->execute("UPDATE videos SET activated_path = ?1 WHERE id = ?2", *moved, video_id);
        else
            conn->execute("UPDATE videos SET activated_path = NULL, is_enhanced = 0 WHERE id = ?1",
                          video_id);
    }
    tx.commit();
}

namespace videos {

std::optional<std::string> file_name_of(std::string_view path) {
    std::string_view name;
    std::size_t pos = 0;
    // Keeps the last component that is neither empty nor ".". For "/a/b.mp4/./" the parts are "",
    // "a", "b.mp4", "." and "", so the name is "b.mp4". Using <= lets the part after a final slash
    // be read as empty before the loop ends.
    while (pos <= path.size()) {
        std::size_t slash = path.find('/', pos);
        if (slash == std::string_view::npos)
            slash = path.size();
        std::string_view part = path.substr(pos, slash - pos);
        if (!part.empty() && part != ".")
            name = part;
        pos = slash + 1;
    }
    if (name.empty() || name == "..")
        return std::nullopt;
    return std::string(name);
}

std::optional<std::string> moved_legacy_copy(std::string_view new_path,
                                             std::string_view old_replacement) {
    fs::path np{std::string(new_path)};
    auto new_name = file_name_of(new_path);
    auto old_name = file_name_of(old_replacement);
    if (!new_name || !old_name)
        return std::nullopt;
    // stem() drops only the last extension: "talk.v2.mp4" gives "talk.v2".
    std::string stem = fs::path(*new_name).stem().native();
    if (!utf8::is_valid(stem) || !utf8::is_valid(*old_name) || stem.empty())
        return std::nullopt;
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    // With the stem "talk", "talk_x.mp4" passes, while "talks_x.mp4" fails on the underscore.
    if (old_name->rfind(stem + "_", 0) != 0)
        return std::nullopt;
    // A bare file name has no folder in which to look for the copy.
    if (!np.has_parent_path())
        return std::nullopt;
    fs::path candidate = np.parent_path() / *old_name;
    std::error_code ec;
    // With the error_code overload a failed lookup gives false, so it ends as no copy instead of
    // an exception.
    if (!fs::is_regular_file(candidate, ec) || !utf8::is_valid(candidate.native()))
        return std::nullopt;
    return candidate.native();
}

} // namespace videos
} // namespace lumora::db
