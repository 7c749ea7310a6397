#pragma once
// What a mining that never finished leaves (the process killed while it cut the clips): its
// pending draft row, hidden from every list, and the clips and frame named after the draft in the
// mining folder, which every backup would otherwise carry. The start-up sweep removes them.
//
// Safe from any thread; failures to remove are skipped.
#include <cstdint>
#include <filesystem>
#include <string_view>
#include <vector>

#include "db/database.hpp"

namespace lumora::sentence_srs {

// A draft younger than this may still be materialising in another process of the program.
inline constexpr std::int64_t kDraftLeftoverAgeMs = 60 * 60 * 1000;

// Removes the files in `mines` named after the draft ("{id}.mp3", "{id}.jpg", "{id}_{cue}.mp3")
// that no other card names (a finished card keeps the clips it was made with), then its row.
// Answers the files removed.
std::vector<std::filesystem::path>
remove_draft(const db::Database &db, const std::filesystem::path &mines, std::string_view draft_id);

// remove_draft for every pending draft made before `before_ms`; answers the files removed.
std::vector<std::filesystem::path>
sweep_drafts(const db::Database &db, const std::filesystem::path &mines, std::int64_t before_ms);

} // namespace lumora::sentence_srs
