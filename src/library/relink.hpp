#pragma once
// Finding the library item a moved file belongs to, and pointing the item at its new path. Every
// record attached to the video id (cues, cards, labels, folder) stays with it.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/database.hpp"
#include "library/records.hpp"

namespace lumora::db {

inline constexpr const char *kAlreadyInLibrary = "That file is already in the library.";

// Library items missing their media whose file name equals `file_name` exactly (letter case
// matters) and whose stored size, when both sizes are known, equals `size`. Items deleted in
// media-only mode are never candidates. Ascending id.
std::vector<models::RelinkCandidate> find_relink_candidates(const Database &db,
                                                            std::string_view file_name,
                                                            std::optional<std::int64_t> size);

// Points the item at `new_path` in one transaction: the playable replacement is repointed to a
// copy moved along or dropped when its file is gone, and the stored size becomes `new_size` when
// given. Fails with kAlreadyInLibrary when another row holds the path; an unknown id changes
// nothing.
void relink_video(const Database &db, std::int64_t video_id, std::string_view new_path,
                  std::optional<std::int64_t> new_size);

namespace videos {

// The final component of a path text, as a path reads its file name: separators and "."
// components at the end are skipped; none for a root or a path ending in "..".
std::optional<std::string> file_name_of(std::string_view path);

// The replacement file that moved along with the media: a regular file in the new path's folder
// whose name is the old replacement's name, which begins with "{new stem}_".
std::optional<std::string> moved_legacy_copy(std::string_view new_path,
                                             std::string_view old_replacement);

} // namespace videos
} // namespace lumora::db
