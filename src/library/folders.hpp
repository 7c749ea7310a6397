#pragma once
// Folders (an item sits in at most one) and labels (an item carries any number), their order and
// the assignment of items to them. Deleting a folder or label lets the schema's foreign keys
// detach or remove the assignments.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/database.hpp"
#include "library/records.hpp"

namespace lumora::db {

// Folders, by order then creation; counts include items marked deleted.
std::vector<models::FolderInfo> list_folders(const Database &db);
// Ordered after every existing folder; equal names make separate folders.
std::int64_t create_folder(const Database &db, std::string_view name,
                           const std::optional<std::string> &color);
void rename_folder(const Database &db, std::int64_t folder_id, std::string_view name);
void delete_folder(const Database &db, std::int64_t folder_id);
void set_video_folder(const Database &db, std::int64_t video_id,
                      std::optional<std::int64_t> folder_id);
// All or nothing; an empty list is a no-op.
void set_videos_folder(const Database &db, const std::vector<std::int64_t> &video_ids,
                       std::optional<std::int64_t> folder_id);

// Labels, by order then name without regard to case; counts exclude items marked deleted.
std::vector<models::LabelInfo> list_labels(const Database &db);
// The id of the label of that exact name, created when missing (an existing one is unchanged).
std::int64_t create_label(const Database &db, std::string_view name,
                          const std::optional<std::string> &color);
void rename_label(const Database &db, std::int64_t label_id, std::string_view name);
void set_label_color(const Database &db, std::int64_t label_id,
                     const std::optional<std::string> &color);
void delete_label(const Database &db, std::int64_t label_id);
// Each listed label gets its position; unlisted labels keep their order.
void set_label_order(const Database &db, const std::vector<std::int64_t> &label_ids);
void add_label_to_video(const Database &db, std::int64_t video_id, std::int64_t label_id);
void add_label_to_videos(const Database &db, const std::vector<std::int64_t> &video_ids,
                         std::int64_t label_id);
void remove_label_from_video(const Database &db, std::int64_t video_id, std::int64_t label_id);
void remove_label_from_videos(const Database &db, const std::vector<std::int64_t> &video_ids,
                              std::int64_t label_id);

} // namespace lumora::db
