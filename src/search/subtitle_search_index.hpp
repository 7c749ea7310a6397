#pragma once
// Trigram full-text indexes over the texts, second-language texts and notes of `subtitles`
// ("subtitles_fts_text", "subtitles_fts_secondary", "subtitles_fts_note"; external content), so the
// library's keyword search reads candidate lines instead of scanning every cue. A cue write only
// notes the cue's id (and the texts the index holds for it) in "subtitles_fts_pending", so an
// import pays for a row per cue, not for splitting every line into trigrams; the search brings the
// index up to date before it reads it, so it always answers from every line. The indexes are made
// and filled in one transaction, so they exist only when complete; until then (and in a database
// restored without them) the search scans the table.
#include "db/database.hpp"

namespace lumora::db {

// Made last, so its presence means the three are there.
inline constexpr const char *kSubtitleSearchTable = "subtitles_fts_note";

// Creates and fills the index when it is missing; nothing when it exists. Throws SqliteError.
void ensure_subtitle_search_index(const Database &db);
// Whether the index exists (and so is complete once caught up).
bool subtitle_search_index_ready(Connection &conn);
// Applies the pending cue writes to the index, in a transaction of its own (so not inside the
// caller's); nothing when none are pending or there is no index. Throws SqliteError.
void catch_up_subtitle_search_index(Connection &conn);
// Drops the indexes and their triggers (benchmarks compare writes without them).
void drop_subtitle_search_index(const Database &db);

} // namespace lumora::db
