/*
 * Reports what removing a video would take with it, then removes it fully or strips only its
 * media. The report reads counts and file paths in a scope that holds the connection and measures
 * the files after that scope ends. Both removals first pass the video through
 * videos::require_media_kind, on the same connection they then write with. The full removal
 * gathers speaker ids, moves the cards away and deletes the row; the media-only one is a single
 * UPDATE that keeps the row. Neither touches files on disk here.
 */
#include "library/deletion.hpp"

#include <filesystem>
#include <string>
#include <vector>

#include "library/videos.hpp"

namespace lumora::db {
namespace fs = std::filesystem;

namespace {

// A query that throws SqliteError counts as 0, so one failing count leaves its own figure at 0
// instead of ending the whole report.
std::int64_t count_or_zero(Connection &conn, const char *sql, std::int64_t video_id) {
    try {
        return conn.query_int(sql, video_id);
    } catch (const SqliteError &) {
        return 0;
    }
}

} // namespace

models::DeletionImpact get_deletion_impact(const Database &db, std::int64_t video_id) {
    models::DeletionImpact impact;
    std::optional<std::string> activated, waveform;
    std::vector<std::string> files;
    {
        auto conn = db.locked_conn();
        {
            auto st = conn->prepare(
                "SELECT activated_path, waveform_path, deleted_at FROM videos WHERE id = ?1");
            st.bind_all(video_id);
            if (!st.step())
                throw no_rows_error();
            activated = st.get_optional_text(0);
            waveform = st.get_optional_text(1);
            impact.is_already_media_deleted = !st.is_null(2);
        }
        impact.subtitle_count =
            count_or_zero(*conn, "SELECT COUNT(*) FROM subtitles WHERE video_id = ?1", video_id);
        impact.vocab_card_count =
            count_or_zero(*conn, "SELECT COUNT(*) FROM vocab_cards WHERE media_id = ?1", video_id);
        impact.vocab_cards_with_audio = count_or_zero(
            *conn,
            "SELECT COUNT(*) FROM vocab_cards WHERE media_id = ?1 AND audio_path IS NOT NULL",
            video_id);
        impact.review_log_count =
            count_or_zero(*conn,
                          "SELECT COUNT(*) FROM review_logs WHERE card_id IN "
                          "(SELECT card_id FROM vocab_cards WHERE media_id = ?1)",
                          video_id);
        impact.note_embedding_count = count_or_zero(
            *conn, "SELECT COUNT(*) FROM note_embeddings WHERE video_id = ?1", video_id);

        if (activated)
            files.push_back(*activated);
        if (waveform)
            files.push_back(*waveform);
        auto st = conn->prepare(
            "SELECT audio_path FROM vocab_cards WHERE media_id = ?1 AND audio_path IS NOT NULL");
        st.bind_all(video_id);
        while (st.step()) {
            // A row whose path can't be read as text is skipped, and the loop goes on with the
            // next card.
            try {
                files.push_back(st.get_text(0));
            } catch (const SqliteError &) {
            }
        }
    }
    // Sizes are measured with the connection back in the pool.
    for (const auto &f : files) {
        // The error_code overloads keep a missing or unreadable file from throwing; it simply adds
        // nothing to the total. Directories and other non-regular files add nothing either.
        std::error_code ec;
        auto status = fs::status(f, ec);
        if (ec)
            continue;
        if (fs::is_regular_file(status)) {
            auto size = fs::file_size(f, ec);
            if (!ec)
                impact.total_disk_bytes += static_cast<std::int64_t>(size);
        }
    }
    if (activated) {
        std::error_code ec;
        // A failed status call yields a file_status for which exists() is false, so an error reads
        // as no media file. Only activated_path is looked at: when it is null the flag stays
        // false, whatever the video's original path holds.
        impact.has_media_file = fs::exists(fs::status(*activated, ec));
    }
    return impact;
}

void delete_video(const Database &db, std::int64_t video_id) {
    auto conn = db.locked_conn();
    videos::require_media_kind(*conn, video_id);
    // Read before the delete, because the media_entities rows that tie speakers to this video go
    // with it and the ids could not be found afterwards.
    std::vector<std::string> speaker_ids;
    {
        auto st =
            conn->prepare("SELECT DISTINCT speaker_id FROM media_entities WHERE video_id = ?1");
        st.bind_all(video_id);
        while (st.step()) {
            try {
                speaker_ids.push_back(st.get_text(0));
            } catch (const SqliteError &) {
            }
        }
    }
    Transaction tx(*conn);
    conn->execute("DELETE FROM note_embeddings WHERE video_id = ?1", video_id);
    std::int64_t detached = detached_media_id(*conn);
    // This must come before the row is deleted, so that no card still points at the video when its
    // dependents go.
    conn->execute("UPDATE vocab_cards SET media_id = ?1 WHERE media_id = ?2", detached, video_id);
    conn->execute("DELETE FROM videos WHERE id = ?1", video_id);
    std::int64_t now = chrono_now_ms();
    // The count is taken afresh from the remaining rows, not decremented, so it has to run after
    // the delete. A speaker with three media_entities rows, one of them for this video, ends at 2.
    auto recount =
        conn->prepare("UPDATE speakers SET media_count = (SELECT COUNT(*) FROM media_entities "
                      "WHERE speaker_id = ?1), updated_at = ?2 WHERE id = ?1");
    for (const auto &id : speaker_ids) {
        recount.bind_all(id, now);
        recount.run();
        recount.reset();
    }
    tx.commit();
}

void delete_video_media_only(const Database &db, std::int64_t video_id,
                             std::int64_t deleted_at_ms) {
    auto conn = db.locked_conn();
    videos::require_media_kind(*conn, video_id);
    // The path column is left as it is, so the row still tells which file it was made from.
    conn->execute("UPDATE videos SET activated_path = NULL, enhanced_path = NULL, "
                  "converted_path = NULL, waveform_path = NULL, waveform_data = NULL, "
                  "deleted_at = ?1 WHERE id = ?2",
                  deleted_at_ms, video_id);
}

} // namespace lumora::db
