#pragma once
// The library memory's bookkeeping rows (`subtitle_memory`, one per embedded subtitle chunk under
// the id of its vector row) and the two study-note listings: the cheap questions about the memory
// answered without opening the vector store. Each call holds one pooled connection of its own and
// runs outside any transaction.
#include <cstdint>
#include <functional>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "db/database.hpp"

namespace lumora::db {

struct MemoryRecordMin {
    std::string id;
    std::int64_t video_id = 0;
    std::string video_title;
    bool operator==(const MemoryRecordMin &) const = default;
};

// A video with cues whose memory is absent ("missing") or predates chunking ("outdated").
struct VideoNeedingIndex {
    std::int64_t video_id = 0;
    std::string title;
    std::int64_t cue_count = 0;
    std::string reason;
    bool operator==(const VideoNeedingIndex &) const = default;
};

struct StudyNoteRow {
    std::int64_t video_id = 0;
    std::string title;
    std::string study_note;
    bool operator==(const StudyNoteRow &) const = default;
};

struct MemoryRecord {
    std::string id;
    std::int64_t video_id = 0;
    std::string video_title;
    double start_time = 0;
    double end_time = 0;
    std::string text;
};

// A row with the same id is replaced whole.
void upsert_memory_record(const Database &db, const std::string &id, std::int64_t video_id,
                          const std::string &video_title, double start_time, double end_time,
                          const std::string &text);
// upsert_memory_record() of every row, in one transaction on one connection: a video's hundreds
// of chunks would otherwise pay one commit each.
void upsert_memory_records(const Database &db, const std::vector<MemoryRecord> &rows);
void delete_memory_records_for_video(const Database &db, std::int64_t video_id);
// The video's rows become exactly `rows`, in one transaction.
void replace_memory_records_for_video(const Database &db, std::int64_t video_id,
                                      const std::vector<MemoryRecord> &rows);
// The same, written while the caller finishes what the rows stand for: `keep` is asked inside
// the transaction once the rows are in, and only when it answers true is it committed.
void replace_memory_records_for_video(const Database &db, std::int64_t video_id,
                                      const std::vector<MemoryRecord> &rows,
                                      const std::function<bool()> &keep);
std::unordered_set<std::string> get_indexed_memory_ids_for_video(const Database &db,
                                                                 std::int64_t video_id);
std::vector<std::int64_t> get_indexed_memory_video_ids(const Database &db);
// (rows, distinct videos); each count that cannot be read is 0, so this never fails once it holds
// a connection.
std::pair<std::uint64_t, std::uint64_t> count_memory_records(const Database &db);
std::vector<MemoryRecordMin> get_all_memory_records_min(const Database &db);
// Most cues first, ties by video id.
std::vector<VideoNeedingIndex> get_videos_needing_index(const Database &db);
// Videos whose study note is not the empty text: by id, and newest video first.
std::vector<StudyNoteRow> get_study_notes_for_index(const Database &db);
std::vector<StudyNoteRow> get_study_notes_for_browser(const Database &db);

} // namespace lumora::db
