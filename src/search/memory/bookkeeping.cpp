/*
 * Keeps the subtitle_memory table in step with what has been embedded and answers listing and
 * counting queries over it and over the videos' study notes. Public functions obtain the
 * connection and, for multi-row writes, open the transaction; the insert and delete helpers work
 * on the connection they are given, so both can run inside one transaction. A write made under a
 * Transaction takes effect only when commit() is reached.
 */
#include "search/memory/bookkeeping.hpp"

#include <exception>

namespace lumora::db {

namespace {

// Columns are read by position, so the query must select video id, title and note in that order.
std::vector<StudyNoteRow> study_notes(const Database &db, const char *sql) {
    auto conn = db.locked_conn();
    auto st = conn->prepare(sql);
    std::vector<StudyNoteRow> out;
    while (st.step())
        out.push_back({st.get_int(0), st.get_text(1), st.get_text(2)});
    return out;
}

// An error reads as 0, so a failed count looks the same as an empty table. A negative value is
// also cut to 0, since the cast would turn it into a huge unsigned number.
std::uint64_t count_or_zero(Connection &conn, const char *sql) {
    try {
        const auto n = conn.query_int(sql);
        return n < 0 ? 0 : static_cast<std::uint64_t>(n);
    } catch (const std::exception &) {
        return 0;
    }
}

} // namespace

void upsert_memory_record(const Database &db, const std::string &id, std::int64_t video_id,
                          const std::string &video_title, double start_time, double end_time,
                          const std::string &text) {
    auto conn = db.locked_conn();
    conn->execute("INSERT OR REPLACE INTO subtitle_memory (id, video_id, video_title, start_time, "
                  "end_time, text) VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
                  id, video_id, video_title, start_time, end_time, text);
}

namespace {

// Works inside the caller's transaction with one prepared statement for all rows. When an id
// occurs twice in the list, the later row wins.
void insert_memory_records(Connection &conn, const std::vector<MemoryRecord> &rows) {
    auto st = conn.prepare("INSERT OR REPLACE INTO subtitle_memory (id, video_id, video_title, "
                           "start_time, end_time, text) VALUES (?1, ?2, ?3, ?4, ?5, ?6)");
    for (const auto &r : rows) {
        // SQLite refuses new bindings on a statement that has been stepped and not reset, so this
        // has to come before bind_all. On the first row it changes nothing.
        st.reset();
        st.bind_all(r.id, r.video_id, r.video_title, r.start_time, r.end_time, r.text);
        st.run();
    }
}

void delete_video_rows(Connection &conn, std::int64_t video_id) {
    conn.execute("DELETE FROM subtitle_memory WHERE video_id = ?1", video_id);
}

} // namespace

void upsert_memory_records(const Database &db, const std::vector<MemoryRecord> &rows) {
    if (rows.empty())
        return;
    // Taken only after the empty check, so a call without rows needs no connection.
    auto conn = db.locked_conn();
    Transaction tx(*conn);
    insert_memory_records(*conn, rows);
    tx.commit();
}

void replace_memory_records_for_video(const Database &db, std::int64_t video_id,
                                      const std::vector<MemoryRecord> &rows) {
    replace_memory_records_for_video(db, video_id, rows, [] { return true; });
}

// Each row is stored under its own video_id, not the parameter. Rows of another video would
// therefore be inserted but missed by the delete here, so callers must pass rows of this video
// only. An empty list leaves the video without rows.
void replace_memory_records_for_video(const Database &db, std::int64_t video_id,
                                      const std::vector<MemoryRecord> &rows,
                                      const std::function<bool()> &keep) {
    auto conn = db.locked_conn();
    Transaction tx(*conn);
    // Must precede the insert, as it removes everything under the video, new rows included.
    delete_video_rows(*conn, video_id);
    insert_memory_records(*conn, rows);
    // Asked while the connection and the open transaction are still held, so a slow callback
    // prolongs both. If it answers false or throws, the commit is not reached.
    if (keep())
        tx.commit();
}

void delete_memory_records_for_video(const Database &db, std::int64_t video_id) {
    auto conn = db.locked_conn();
    delete_video_rows(*conn, video_id);
}

std::unordered_set<std::string> get_indexed_memory_ids_for_video(const Database &db,
                                                                 std::int64_t video_id) {
    auto conn = db.locked_conn();
    auto st = conn->prepare("SELECT id FROM subtitle_memory WHERE video_id = ?1");
    st.bind_all(video_id);
    std::unordered_set<std::string> out;
    while (st.step())
        out.insert(st.get_text(0));
    return out;
}

std::vector<std::int64_t> get_indexed_memory_video_ids(const Database &db) {
    auto conn = db.locked_conn();
    auto st = conn->prepare("SELECT DISTINCT video_id FROM subtitle_memory");
    std::vector<std::int64_t> out;
    while (st.step())
        out.push_back(st.get_int(0));
    return out;
}

// The two counts fail separately, so one can be 0 while the other is right.
std::pair<std::uint64_t, std::uint64_t> count_memory_records(const Database &db) {
    auto conn = db.locked_conn();
    return {count_or_zero(*conn, "SELECT COUNT(*) FROM subtitle_memory"),
            count_or_zero(*conn, "SELECT COUNT(DISTINCT video_id) FROM subtitle_memory")};
}

std::vector<MemoryRecordMin> get_all_memory_records_min(const Database &db) {
    auto conn = db.locked_conn();
    auto st = conn->prepare("SELECT id, video_id, video_title FROM subtitle_memory");
    std::vector<MemoryRecordMin> out;
    while (st.step())
        out.push_back({st.get_text(0), st.get_int(1), st.get_text(2)});
    return out;
}

std::vector<VideoNeedingIndex> get_videos_needing_index(const Database &db) {
    auto conn = db.locked_conn();
    // The join leaves out videos without cues. Memory rows are tested in subqueries, since joining
    // them would multiply the cue count: 100 cues and 5 chunks would count as 500. LIKE treats a
    // bare underscore as any character, hence the escape: an id such as 7_c3 passes as a chunk,
    // while 7_3 marks its video outdated, even if all its other ids are chunks. The newline after
    // the SQL comment is needed, or the rest of the query would become part of it.
    auto st = conn->prepare(
        "SELECT v.id, v.title, COUNT(s.id) AS subs,\n"
        "CASE WHEN (SELECT COUNT(*) FROM subtitle_memory m WHERE m.video_id = v.id) = 0\n"
        "THEN 'missing' ELSE 'outdated' END AS reason\n"
        "FROM videos v\n"
        "JOIN subtitles s ON s.video_id = v.id\n"
        "WHERE NOT EXISTS (SELECT 1 FROM subtitle_memory m WHERE m.video_id = v.id)\n"
        "-- any surviving per-cue id means the video predates chunking\n"
        "OR EXISTS (SELECT 1 FROM subtitle_memory m\n"
        "WHERE m.video_id = v.id\n"
        "AND m.id NOT LIKE '%\\_c%' ESCAPE '\\')\n"
        "GROUP BY v.id\n"
        "ORDER BY subs DESC, v.id");
    std::vector<VideoNeedingIndex> out;
    while (st.step())
        out.push_back({st.get_int(0), st.get_text(1), st.get_int(2), st.get_text(3)});
    return out;
}

std::vector<StudyNoteRow> get_study_notes_for_index(const Database &db) {
    return study_notes(db, "SELECT id, title, study_note FROM videos WHERE study_note IS NOT NULL "
                           "AND study_note != '' ORDER BY id");
}

// The id breaks ties between equal creation times, so the order is the same on each call. A NULL
// title is listed as empty text.
std::vector<StudyNoteRow> get_study_notes_for_browser(const Database &db) {
    return study_notes(db,
                       "SELECT id, COALESCE(title, ''), study_note FROM videos WHERE study_note IS "
                       "NOT NULL AND study_note != '' ORDER BY created_at DESC, id DESC");
}

} // namespace lumora::db
