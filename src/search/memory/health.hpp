#pragma once
// What the library memory holds, read without changing it: the bookkeeping counts, the indexed
// videos, per video how many bookkeeping rows really have their vector row (the two halves can
// drift apart when an indexing fails half-way), and the videos with subtitles still to index.
#include <cstdint>
#include <filesystem>
#include <string>
#include <unordered_set>
#include <vector>

#include <nlohmann/json.hpp>

#include "search/memory/bookkeeping.hpp"

namespace lumora::memory {

struct MemoryStats {
    std::uint64_t total = 0;       // bookkeeping rows
    std::uint64_t video_count = 0; // distinct videos among them
    bool operator==(const MemoryStats &) const = default;
};
void to_json(nlohmann::ordered_json &j, const MemoryStats &s);

struct VideoMemoryHealth {
    std::int64_t video_id = 0;
    std::string title; // of the first bookkeeping row read for the video
    std::uint64_t meta_count = 0;
    std::uint64_t actual_count = 0; // of those rows, the ones with a vector row
    bool operator==(const VideoMemoryHealth &) const = default;
};
void to_json(nlohmann::ordered_json &j, const VideoMemoryHealth &h);

struct UnindexedVideo {
    std::int64_t video_id = 0;
    std::string title;
    std::int64_t cue_count = 0;
    std::string reason; // "missing" or "outdated"
    bool operator==(const UnindexedVideo &) const = default;
};
void to_json(nlohmann::ordered_json &j, const UnindexedVideo &u);

// Every id of the "media_search" table of the store; none without the table.
std::unordered_set<std::string> get_indexed_ids(const std::filesystem::path &folder);
// One entry per video of the rows: videos short of vector rows first, then by title in byte
// order.
std::vector<VideoMemoryHealth> compute_health(const std::vector<db::MemoryRecordMin> &rows,
                                              const std::unordered_set<std::string> &ids);

MemoryStats memory_stats(const db::Database &db);
std::vector<std::int64_t> memory_get_indexed_video_ids(const db::Database &db);
std::vector<VideoMemoryHealth> memory_health(const db::Database &db,
                                             const std::filesystem::path &folder);
std::vector<UnindexedVideo> memory_unindexed_videos(const db::Database &db);

} // namespace lumora::memory
