#pragma once
// Trigram full-text indexes over the texts, second-language texts and notes of `subtitles`
// ("subtitles_fts_text", "subtitles_fts_secondary", "subtitles_fts_note"; external content), so the
// library's keyword search reads candidate lines instead of scanning every cue. Triggers keep it in
// step within the transaction of every cue write. They are made and filled in one transaction, so
// they exist only when complete; until then (and in a database restored without it) the search
// scans the table.
#include "db/database.hpp"

namespace lumora::db {

// Made last, so its presence means the three are there.
inline constexpr const char *kSubtitleSearchTable = "subtitles_fts_note";

// Creates and fills the index when it is missing; nothing when it exists. Throws SqliteError.
void ensure_subtitle_search_index(const Database &db);
// Whether the index exists (and so is complete).
bool subtitle_search_index_ready(Connection &conn);
// Drops the indexes and their triggers (benchmarks compare writes without them).
void drop_subtitle_search_index(const Database &db);

} // namespace lumora::db
