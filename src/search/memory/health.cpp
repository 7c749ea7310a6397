/*
 * Sets the bookkeeping rows in the database against the ids in the vector table and shapes the
 * results for JSON. memory_health reads the rows first, then the ids, and hands both to
 * compute_health, which works on those values alone. The two reads are not one snapshot, so an
 * indexing that writes between them can show as a shortfall. The other queries need only the
 * database.
 */
#include "search/memory/health.hpp"

#include <algorithm>
#include <unordered_map>

#include "search/media_search.hpp"

namespace lumora::memory {

void to_json(nlohmann::ordered_json &j, const MemoryStats &s) {
    // Drops whatever j held before; ordered_json then keeps the keys in the order they are
    // assigned.
    j = nlohmann::ordered_json::object();
    j["total"] = s.total;
    j["videoCount"] = s.video_count;
}

void to_json(nlohmann::ordered_json &j, const VideoMemoryHealth &h) {
    j = nlohmann::ordered_json::object();
    j["videoId"] = h.video_id;
    j["title"] = h.title;
    j["metaCount"] = h.meta_count;
    j["actualCount"] = h.actual_count;
}

void to_json(nlohmann::ordered_json &j, const UnindexedVideo &u) {
    j = nlohmann::ordered_json::object();
    j["videoId"] = u.video_id;
    j["title"] = u.title;
    j["cueCount"] = u.cue_count;
    j["reason"] = u.reason;
}

std::unordered_set<std::string> get_indexed_ids(const std::filesystem::path &folder) {
    return vector_table::ids(media_search::family(), folder);
}

std::vector<VideoMemoryHealth> compute_health(const std::vector<db::MemoryRecordMin> &rows,
                                              const std::unordered_set<std::string> &ids) {
    std::vector<VideoMemoryHealth> out;
    std::unordered_map<std::int64_t, std::size_t> at;
    for (const auto &r : rows) {
        // out.size() is the index the new entry is about to get, so the push must follow at once.
        // Rows of videos 7, 9, 7 give indexes 0, 1, 0. An index stays valid when out reallocates;
        // a pointer would not.
        auto [it, added] = at.try_emplace(r.video_id, out.size());
        if (added)
            out.push_back({r.video_id, r.video_title, 0, 0});
        auto &h = out[it->second];
        ++h.meta_count;
        // Ids without a bookkeeping row are not counted, so actual_count cannot exceed meta_count.
        if (ids.contains(r.id))
            ++h.actual_count;
    }
    // std::string compares bytes as unsigned char, so upper case comes before lower case.
    std::stable_sort(out.begin(), out.end(),
                     [](const VideoMemoryHealth &a, const VideoMemoryHealth &b) {
                         // Only being short counts, not by how much: 3 of 5 sorts before 4 of 4
                         // whatever the titles.
                         const bool short_a = a.actual_count < a.meta_count;
                         const bool short_b = b.actual_count < b.meta_count;
                         if (short_a != short_b)
                             return short_a;
                         return a.title < b.title;
                     });
    return out;
}

MemoryStats memory_stats(const db::Database &db) {
    const auto [total, videos] = db::count_memory_records(db);
    return {total, videos};
}

std::vector<std::int64_t> memory_get_indexed_video_ids(const db::Database &db) {
    return db::get_indexed_memory_video_ids(db);
}

std::vector<VideoMemoryHealth> memory_health(const db::Database &db,
                                             const std::filesystem::path &folder) {
    const auto rows = db::get_all_memory_records_min(db);
    return compute_health(rows, get_indexed_ids(folder));
}

std::vector<UnindexedVideo> memory_unindexed_videos(const db::Database &db) {
    std::vector<UnindexedVideo> out;
    // The reference is non-const so that the strings can be moved out.
    for (auto &v : db::get_videos_needing_index(db))
        out.push_back({v.video_id, std::move(v.title), v.cue_count, std::move(v.reason)});
    return out;
}

} // namespace lumora::memory
