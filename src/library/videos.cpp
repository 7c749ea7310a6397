/*
 * Runs the SQL behind library items and turns result rows into records. Full items come from one
 * shared column list and one reader that addresses columns by number, so the two must change
 * together; labels and the missing-media flag are added afterwards, the flag from the disk as it
 * is at that moment. Sentinel rows live in the same table: the item queries keep them out by kind,
 * while lookups and updates by id or path do not look at the kind.
 */
#include "library/videos.hpp"

#include <unordered_map>

#include <sys/stat.h>

#include "base/utf8.hpp"

namespace lumora::db {
namespace fs = std::filesystem;

namespace {

// The reader addresses these columns by position, 0 to 14, so a new one belongs at the end. The
// LEFT JOIN keeps items without subtitles, and COUNT(s.id) skips their NULL row and gives 0 where
// COUNT(*) would give 1. A query built on this must add GROUP BY v.id, or the count folds all
// items into one row.
constexpr const char *kVideoInfoColumns =
    "SELECT v.id, v.path, v.title, COALESCE(v.created_at, '') as created_at, "
    "COUNT(s.id) as subtitle_count, v.activated_path, v.is_enhanced, v.duration_secs, "
    "v.whisper_model, v.deleted_at, v.folder_id, v.norvane_import_title, v.norvane_import_at, "
    "v.norvane_import_cue_count, v.last_opened_at "
    "FROM videos v LEFT JOIN subtitles s ON s.video_id = v.id ";

// NULL is tested first, so an unknown duration stays distinct from a stored 0.
std::optional<double> optional_double(const Statement &st, int col) {
    if (st.is_null(col))
        return std::nullopt;
    return st.get_double(col);
}

// Expects a row of kVideoInfoColumns. Labels and media_missing are not filled here; both callers
// set them afterwards.
models::VideoInfo read_video_info(const Statement &st) {
    models::VideoInfo v;
    v.id = st.get_int(0);
    v.path = st.get_text(1);
    v.title = st.get_text(2);
    v.created_at = st.get_text(3);
    v.subtitle_count = st.get_int(4);
    v.activated_path = st.get_optional_text(5);
    v.is_enhanced = st.get_int(6) != 0;
    v.duration_secs = optional_double(st, 7);
    v.whisper_model = st.get_optional_text(8);
    v.deleted_at = st.get_optional_int(9);
    v.folder_id = st.get_optional_int(10);
    v.norvane_import_title = st.get_optional_text(11);
    v.norvane_import_at = st.get_optional_int(12);
    v.norvane_import_cue_count = st.get_optional_int(13);
    v.last_opened_at = st.get_optional_int(14);
    return v;
}

// Takes id, name and color from three neighbouring columns. `first` is 1 in the query for all
// items, whose column 0 is the video id, and 0 in the query for one item.
models::MediaLabel read_label(const Statement &st, int first) {
    return {st.get_int(first), st.get_text(first + 1), st.get_optional_text(first + 2)};
}

// Looks the row up by kind, not by path, so `path` and `title` matter only when the row is
// created; an existing row keeps its own.
std::int64_t sentinel_id(Connection &conn, const char *kind, const char *path, const char *title) {
    try {
        auto st = conn.prepare("SELECT id FROM videos WHERE kind = ?1 LIMIT 1");
        st.bind_all(kind);
        if (st.step())
            return st.get_int(0);
    } catch (const SqliteError &) {
        // A failed lookup falls through to the insert, whose failure is the error.
    }
    // The new id belongs to this connection's latest insert, so it has to be read on the same
    // connection before anything else is inserted.
    conn.execute("INSERT INTO videos (path, title, kind) VALUES (?1, ?2, ?3)", path, title, kind);
    return conn.last_insert_rowid();
}

// Path elements without empty ones, so repeated and trailing separators make no difference.
bool same_path(const fs::path &a, const fs::path &b) {
    // The two paths are walked in step. "/a//b/" and "/a/b" both yield "/", "a", "b" once empty
    // elements are skipped, so they are equal.
    auto ia = a.begin(), ib = b.begin();
    auto skip = [](fs::path::iterator &it, const fs::path::iterator &end) {
        while (it != end && it->empty())
            ++it;
    };
    while (true) {
        skip(ia, a.end());
        skip(ib, b.end());
        // With one path used up, they match only if the other is used up too: "/a" against "/a/b"
        // ends here with false.
        if (ia == a.end() || ib == b.end())
            return ia == a.end() && ib == b.end();
        if (ia->native() != ib->native())
            return false;
        ++ia, ++ib;
    }
}

} // namespace

// The row is read back by path rather than by last inserted id, because an ignored insert leaves
// that id pointing at some earlier row.
UpsertedVideo upsert_video(const Database &db, std::string_view path, std::string_view title) {
    auto conn = db.locked_conn();
    conn->execute("INSERT OR IGNORE INTO videos (path, title) VALUES (?1, ?2)", path, title);
    auto st = conn->prepare(
        "SELECT id, activated_path, is_enhanced, duration_secs FROM videos WHERE path = ?1");
    st.bind_all(path);
    // OR IGNORE also passes over a row that breaks a NOT NULL or CHECK constraint, so the row can
    // still be absent here.
    if (!st.step())
        throw no_rows_error();
    return {st.get_int(0), st.get_optional_text(1), st.get_int(2) != 0, optional_double(st, 3)};
}

std::optional<std::int64_t> video_id_by_path(const Database &db, std::string_view path) {
    auto conn = db.locked_conn();
    auto st = conn->prepare("SELECT id FROM videos WHERE path = ?1");
    st.bind_all(path);
    if (!st.step())
        return std::nullopt;
    return st.get_int(0);
}

// Uses two queries however many items there are, then joins labels to items by id in memory.
std::vector<models::VideoInfo> get_all_videos(const Database &db) {
    auto conn = db.locked_conn();
    std::vector<models::VideoInfo> items;
    {
        // The inner scope ends this statement before the next one is prepared on the same
        // connection.
        auto st = conn->prepare(std::string(kVideoInfoColumns) +
                                "WHERE v.kind = 'media' GROUP BY v.id ORDER BY v.created_at DESC");
        while (st.step())
            items.push_back(read_video_info(st));
    }
    // All attachments in one query, grouped in memory.
    std::unordered_map<std::int64_t, std::vector<models::MediaLabel>> labels;
    {
        // Rows arrive sorted by name without regard to ASCII case, and appending keeps that order
        // within each video's list.
        auto st =
            conn->prepare("SELECT vl.video_id, l.id, l.name, l.color FROM video_labels vl "
                          "JOIN labels l ON l.id = vl.label_id ORDER BY l.name COLLATE NOCASE");
        while (st.step())
            labels[st.get_int(0)].push_back(read_label(st, 1));
    }
    for (auto &item : items) {
        // Grouping by v.id gives each id one item, so its label list can be moved out without
        // another item needing it.
        if (auto it = labels.find(item.id); it != labels.end())
            item.labels = std::move(it->second);
        // This reads file status for each item not marked deleted, while the connection is still
        // held, so slow storage delays the whole list.
        item.media_missing =
            videos::media_is_missing(item.deleted_at, item.activated_path, item.path);
    }
    return items;
}

std::optional<models::VideoInfo> get_video_by_id(const Database &db, std::int64_t video_id) {
    auto conn = db.locked_conn();
    models::VideoInfo item;
    {
        // GROUP BY does more than group here: without it the count would yield one row even when
        // nothing matches, and an unknown id would look like an item.
        auto st = conn->prepare(std::string(kVideoInfoColumns) +
                                "WHERE v.id = ?1 AND v.kind = 'media' GROUP BY v.id");
        st.bind_all(video_id);
        if (!st.step())
            return std::nullopt;
        item = read_video_info(st);
    }
    auto st = conn->prepare("SELECT l.id, l.name, l.color FROM video_labels vl "
                            "JOIN labels l ON l.id = vl.label_id WHERE vl.video_id = ?1 "
                            "ORDER BY l.name COLLATE NOCASE");
    st.bind_all(video_id);
    while (st.step())
        item.labels.push_back(read_label(st, 0));
    item.media_missing = videos::media_is_missing(item.deleted_at, item.activated_path, item.path);
    return item;
}

// Gives the original path even when that file is gone too; none means an absent row or an
// exception, not missing media.
std::optional<std::string> get_video_path(const Database &db, std::int64_t video_id) {
    try {
        std::optional<std::string> activated;
        std::string path;
        {
            // Both paths are copied out so that the statement and the connection are released
            // before the disk is consulted.
            auto conn = db.locked_conn();
            auto st = conn->prepare("SELECT activated_path, path FROM videos WHERE id = ?1");
            st.bind_all(video_id);
            if (!st.step())
                return std::nullopt;
            activated = st.get_optional_text(0);
            path = st.get_text(1);
        }
        return videos::playable_path(activated, path);
    } catch (const std::exception &) {
        return std::nullopt;
    }
}

VideoPaths get_video_paths(const Database &db, std::int64_t video_id) {
    auto conn = db.locked_conn();
    // The result is filled by position and all four members have the same type, so a swapped
    // column would still compile. Keep this order equal to that of VideoPaths.
    auto st = conn->prepare("SELECT activated_path, enhanced_path, converted_path, waveform_path "
                            "FROM videos WHERE id = ?1");
    st.bind_all(video_id);
    if (!st.step())
        throw no_rows_error();
    return {st.get_optional_text(0), st.get_optional_text(1), st.get_optional_text(2),
            st.get_optional_text(3)};
}

std::optional<std::string> get_media_title(const Database &db, std::int64_t video_id) {
    try {
        return get_video_title(db, video_id);
    } catch (const std::exception &) {
        return std::nullopt;
    }
}

std::string get_video_title(const Database &db, std::int64_t video_id) {
    auto conn = db.locked_conn();
    auto st = conn->prepare("SELECT title FROM videos WHERE id = ?1");
    st.bind_all(video_id);
    if (!st.step())
        throw no_rows_error();
    return st.get_text(0);
}

std::optional<std::string> get_prosody_norm_bounds(const Database &db, std::int64_t video_id) {
    auto conn = db.locked_conn();
    // The result is nested: the outer level is empty without a row, the inner one when the column
    // is NULL. Both end up as none for the caller.
    auto v =
        conn->query_optional_text("SELECT prosody_norm_bounds FROM videos WHERE id = ?1", video_id);
    if (!v)
        return std::nullopt;
    return *v;
}

std::vector<VideoWithoutSubtitles> videos_missing_subtitles(const Database &db,
                                                            std::int64_t limit) {
    auto conn = db.locked_conn();
    // NOT EXISTS yields each item once without grouping. SQLite reads a negative limit as no
    // limit, and 0 gives an empty list.
    auto st = conn->prepare("SELECT v.id, v.title, v.path FROM videos v WHERE v.kind = 'media' "
                            "AND NOT EXISTS (SELECT 1 FROM subtitles s WHERE s.video_id = v.id) "
                            "ORDER BY v.id ASC LIMIT ?1");
    st.bind_all(limit);
    std::vector<VideoWithoutSubtitles> rows;
    while (st.step())
        rows.push_back({st.get_int(0), st.get_text(1), st.get_text(2)});
    return rows;
}

// Tries a cheap text match in SQL first and resolves stored paths on disk only when that finds
// nothing. An unknown path is therefore the costly case: each stored path is resolved while the
// connection is held. Neither step filters by kind or deletion mark.
bool is_known_media_path(const Database &db, const fs::path &canonical) {
    try {
        const std::string &text = canonical.native();
        // File names on disk can be arbitrary bytes; one that is not valid UTF-8 is refused before
        // it is bound as text.
        if (!utf8::is_valid(text))
            return false;
        auto conn = db.locked_conn();
        try {
            auto st = conn->prepare("SELECT 1 FROM videos WHERE path = ?1 OR activated_path = ?1 "
                                    "OR enhanced_path = ?1 OR converted_path = ?1 LIMIT 1");
            st.bind_all(text);
            if (st.step())
                return true;
        } catch (const std::exception &) {
            // Undecided: the scan below answers.
        }
        // Catches rows stored through a symbolic link: if /media/x points to /data, a stored
        // "/media/x/a.mp4" resolves to "/data/a.mp4" and matches that canonical path.
        auto st =
            conn->prepare("SELECT path, activated_path, enhanced_path, converted_path FROM videos");
        while (true) {
            bool row = false;
            // A failed step ends the scan with false, whereas a column that cannot be read is
            // passed over below and the row's other paths still count.
            try {
                row = st.step();
            } catch (const std::exception &) {
                return false;
            }
            if (!row)
                return false;
            for (int col = 0; col < 4; ++col) {
                std::optional<std::string> stored;
                try {
                    stored = st.get_optional_text(col);
                } catch (const std::exception &) {
                    continue;
                }
                if (!stored)
                    continue;
                std::error_code ec;
                // The error_code form reports a file that no longer exists without throwing, so
                // one stale path does not end the scan.
                fs::path resolved = fs::canonical(fs::path(*stored), ec);
                if (ec)
                    continue;
                if (same_path(resolved, canonical))
                    return true;
            }
        }
    } catch (const std::exception &) {
        return false;
    }
}

void set_video_title(const Database &db, std::int64_t video_id, std::string_view title) {
    db.locked_conn()->execute("UPDATE videos SET title = ?1 WHERE id = ?2", title, video_id);
}

void set_duration(const Database &db, std::string_view path, double secs) {
    db.locked_conn()->execute(
        "UPDATE videos SET duration_secs = ?1 WHERE path = ?2 AND duration_secs IS NULL", secs,
        path);
}

void set_file_size(const Database &db, std::int64_t video_id, std::int64_t bytes) {
    db.locked_conn()->execute(
        "UPDATE videos SET file_size_bytes = ?1 WHERE id = ?2 AND file_size_bytes IS NULL", bytes,
        video_id);
}

// Replaces the value on each call, unlike the two fill-once updates above, and is in milliseconds
// where duration_secs is in seconds.
void set_audio_duration_ms(const Database &db, std::int64_t video_id, std::int64_t ms) {
    db.locked_conn()->execute("UPDATE videos SET audio_duration_ms = ?1 WHERE id = ?2", ms,
                              video_id);
}

void set_whisper_model(const Database &db, std::int64_t video_id, std::string_view model) {
    // The temporary connection lives until the end of the full expression, so the reference stays
    // valid throughout the call.
    set_whisper_model(*db.locked_conn(), video_id, model);
}

void set_whisper_model(Connection &conn, std::int64_t video_id, std::string_view model) {
    conn.execute("UPDATE videos SET whisper_model = ?1 WHERE id = ?2", model, video_id);
}

void touch_last_opened(const Database &db, std::int64_t video_id, std::int64_t unix_ms) {
    db.locked_conn()->execute("UPDATE videos SET last_opened_at = ?1 WHERE id = ?2", unix_ms,
                              video_id);
}

// `path` is the item's original path, not a former replacement. Going from an enhanced copy to a
// plain one leaves is_enhanced at 1; forget_replacement is what resets it.
void set_activated_path(const Database &db, std::string_view path, std::string_view replacement,
                        bool enhanced) {
    if (enhanced) {
        db.locked_conn()->execute(
            "UPDATE videos SET activated_path = ?1, is_enhanced = 1 WHERE path = ?2", replacement,
            path);
    } else {
        db.locked_conn()->execute("UPDATE videos SET activated_path = ?1 WHERE path = ?2",
                                  replacement, path);
    }
}

void set_norvane_import(const Database &db, std::int64_t video_id, std::string_view title,
                        std::int64_t cue_count) {
    set_norvane_import(*db.locked_conn(), video_id, title, cue_count);
}

// The import time is taken here, when the update runs, while touch_last_opened gets its time from
// the caller.
void set_norvane_import(Connection &conn, std::int64_t video_id, std::string_view title,
                        std::int64_t cue_count) {
    conn.execute("UPDATE videos SET norvane_import_title = ?1, norvane_import_at = ?2, "
                 "norvane_import_cue_count = ?3 WHERE id = ?4",
                 title, chrono_now_ms(), cue_count, video_id);
}

void set_prosody_norm_bounds(const Database &db, std::int64_t video_id, std::string_view text) {
    db.locked_conn()->execute("UPDATE videos SET prosody_norm_bounds = ?1 WHERE id = ?2", text,
                              video_id);
}

void clear_deleted_at(const Database &db, std::int64_t video_id) {
    db.locked_conn()->execute("UPDATE videos SET deleted_at = NULL WHERE id = ?1", video_id);
}

// Because it runs on the caller's connection, a row created here disappears again if the caller's
// transaction rolls back.
std::int64_t notebook_media_id(Connection &conn) {
    return sentinel_id(conn, "notebook", kNotebookPath, kNotebookTitle);
}

std::int64_t detached_media_id(Connection &conn) {
    return sentinel_id(conn, "detached", kDetachedPath, "");
}

namespace videos {

void require_media_kind(Connection &conn, std::int64_t video_id) {
    auto kind = conn.query_optional_text("SELECT kind FROM videos WHERE id = ?1", video_id);
    // An empty outer optional is a missing row and passes; an empty inner one is a NULL kind and
    // is refused like any kind other than "media".
    if (kind && (!*kind || **kind != "media"))
        throw Error(kSentinelRefused);
}

std::string playable_path(const std::optional<std::string> &activated_path,
                          const std::string &path) {
    struct stat st {};
    // Any entry whose status can be read counts as present, a directory included. The original is
    // returned without a check.
    if (activated_path && ::stat(activated_path->c_str(), &st) == 0)
        return *activated_path;
    return path;
}

// Only the row changes: files stay on disk, and enhanced_path and converted_path keep their
// values.
void forget_replacement(const Database &db, std::int64_t video_id) {
    db.locked_conn()->execute(
        "UPDATE videos SET activated_path = NULL, is_enhanced = 0 WHERE id = ?1", video_id);
}

// With the replacement gone but the original present the answer is false; with both gone it is
// true. A deletion mark answers false without touching the disk.
bool media_is_missing(std::optional<std::int64_t> deleted_at,
                      const std::optional<std::string> &activated_path, const std::string &path) {
    if (deleted_at)
        return false;
    struct stat st {};
    return ::stat(playable_path(activated_path, path).c_str(), &st) != 0;
}

} // namespace videos
} // namespace lumora::db
