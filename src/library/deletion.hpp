#pragma once
// Deleting library items: the impact report, the media-only mark and the removal of a row with
// everything that depends on it, its vocabulary cards moving to the "detached" sentinel row.
#include <cstdint>

#include "db/database.hpp"
#include "library/records.hpp"

namespace lumora::db {

// A missing row is "Query returned no rows".
models::DeletionImpact get_deletion_impact(const Database &db, std::int64_t video_id);

// One transaction: note embeddings go, cards move to the detached row (their review logs stay
// with them), the row goes with its cascades and the speakers' media counts are recounted.
// Sentinel rows are refused; a missing row changes nothing.
void delete_video(const Database &db, std::int64_t video_id);

// Clears the derived paths and the waveform and marks the row deleted at `deleted_at_ms`.
void delete_video_media_only(const Database &db, std::int64_t video_id, std::int64_t deleted_at_ms);

} // namespace lumora::db
