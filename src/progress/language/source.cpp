/*
 * Maintains the rows that pair one speaker with one video and carry the day of speech, and
 * previews which tracked speakers could be paired. A date starts from the video's creation time
 * and the speaker's earliest cue offset, goes through speech_date, and is stored with the row
 * marked dirty and unprocessed on insert. Full rows are read back through one shared column list
 * and one row reader, whose positions must agree. Lookup failures are absorbed while dates and
 * previews are built, whereas errors from the inserts, deletes and row reads reach the caller.
 */
#include "progress/language/source.hpp"

#include "db/strict_row.hpp"
#include "progress/language/repo.hpp"
#include "progress/language/speech_date.hpp"
#include "progress/language/tracked_speaker.hpp"

namespace lumora::language::source {

namespace strict = db::strict;
using db::Connection;

namespace {

// The order here is the contract with row_to_source, which reads by position: a column added in
// the middle shifts every index after it. The text ends without a WHERE clause, so callers append
// one with a leading space.
constexpr const char *kColumns =
    "SELECT id, speaker_id, video_id, speech_date, context, mood, notes, snapshot_token_count, "
    "snapshot_subtitle_count, is_processed, is_dirty, last_error, added_at, processed_at "
    "FROM language_sources";

// Any std::exception from the lookup gives the fallback, which speech_date parses as a valid
// instant. The resulting date therefore lies around 1970, not today, which is what an unparseable
// text would give.
std::string created_at_or_fallback(const db::Database &db, std::int64_t video_id) {
    try {
        return repo::fetch_video_created_at(db, video_id);
    } catch (const std::exception &) {
        return kFallbackCreatedAt;
    }
}

// The result is 0 or 1, because the ON CONFLICT target in add requires the pair to be unique.
std::int64_t count_sources(Connection &c, std::string_view speaker_id, std::int64_t video_id) {
    return c.query_int("SELECT COUNT(*) FROM language_sources WHERE speaker_id=?1 AND video_id=?2",
                       speaker_id, video_id);
}

} // namespace

// Indexes 0 to 13 follow kColumns. The two flags are stored as integers, and a value other than 0
// reads as true.
mod_types::LanguageSource row_to_source(const db::Statement &st) {
    mod_types::LanguageSource s;
    s.id = strict::int_at(st, 0);
    s.speaker_id = strict::text_at(st, 1);
    s.video_id = strict::int_at(st, 2);
    s.speech_date = strict::text_at(st, 3);
    s.context = strict::optional_text_at(st, 4);
    s.mood = strict::optional_int_at(st, 5);
    s.notes = strict::optional_text_at(st, 6);
    s.snapshot_token_count = strict::optional_int_at(st, 7);
    s.snapshot_subtitle_count = strict::optional_int_at(st, 8);
    s.is_processed = strict::int_at(st, 9) != 0;
    s.is_dirty = strict::int_at(st, 10) != 0;
    s.last_error = strict::optional_text_at(st, 11);
    s.added_at = strict::int_at(st, 12);
    s.processed_at = strict::optional_int_at(st, 13);
    return s;
}

// With a creation time of 2024-03-01 23:50:00 and a first cue at 900 seconds, the instant is 00:05
// UTC on 2 March. The local time zone then decides which date that is.
std::string compute_speech_date_for(const db::Database &db, std::string_view speaker_id,
                                    std::int64_t video_id) {
    const std::string created = created_at_or_fallback(db, video_id);
    double offset = 0.0;
    try {
        // value_or covers a speaker without a cue and the catch covers a failed query; both leave
        // the creation time unshifted.
        offset = repo::fetch_earliest_offset(db, video_id, speaker_id).value_or(0.0);
    } catch (const std::exception &) {
        offset = 0.0;
    }
    return speech_date::compute_speech_date(created, offset);
}

mod_types::LanguageSource add(const db::Database &db, std::string_view speaker_id,
                              std::int64_t video_id, const std::optional<std::string> &context,
                              std::optional<std::int64_t> mood,
                              const std::optional<std::string> &notes, std::int64_t now_ms) {
    // Worked out before with_conn is entered, so the lookups, which take the database themselves,
    // do not run inside the callback.
    const std::string day = compute_speech_date_for(db, speaker_id, video_id);
    return db.with_conn([&](Connection &c) {
        // On conflict, added_at, is_processed and the snapshot columns keep their stored values;
        // is_dirty=1 alone records that the row needs work again. COALESCE keeps an old annotation
        // when the new one is NULL: a stored mood of 3 stays 3 if no mood is passed. It follows
        // that add cannot reset an annotation to NULL.
        c.execute("INSERT INTO language_sources (speaker_id, video_id, speech_date, context, "
                  "mood, notes, is_processed, is_dirty, added_at) "
                  "VALUES (?1, ?2, ?3, ?4, ?5, ?6, 0, 1, ?7) "
                  "ON CONFLICT(speaker_id, video_id) DO UPDATE SET "
                  "speech_date=excluded.speech_date, context=COALESCE(?4, context), "
                  "mood=COALESCE(?5, mood), notes=COALESCE(?6, notes), is_dirty=1",
                  speaker_id, video_id, day, context, mood, notes, now_ms);
        // Read back rather than assembled from the arguments, since after a conflict the id,
        // added_at and kept annotations come from the existing row.
        auto st = c.prepare(std::string(kColumns) + " WHERE speaker_id=?1 AND video_id=?2");
        st.bind_all(speaker_id, video_id);
        if (!st.step())
            throw db::no_rows_error();
        return row_to_source(st);
    });
}

// A pair that has no row deletes nothing and raises no error.
void remove(const db::Database &db, std::string_view speaker_id, std::int64_t video_id) {
    db.with_conn([&](Connection &c) {
        c.execute("DELETE FROM language_sources WHERE speaker_id=?1 AND video_id=?2", speaker_id,
                  video_id);
    });
}

// The query has no ORDER BY, so callers must not rely on the order of the rows.
std::vector<mod_types::LanguageSource> list_for_video(const db::Database &db,
                                                      std::int64_t video_id) {
    return db.with_conn([&](Connection &c) {
        auto st = c.prepare(std::string(kColumns) + " WHERE video_id=?1");
        st.bind_all(video_id);
        std::vector<mod_types::LanguageSource> out;
        while (st.step())
            out.push_back(row_to_source(st));
        return out;
    });
}

// The length with spaces minus the length without them is the number of spaces: "a b c" gives 5 -
// 3 + 1 = 3. Double spaces raise the count, and an empty text still counts 1. COALESCE turns the
// NULL sum of no cues into 0. The shared FROM clause must supply the alias s and take the video as
// ?1 and the speaker as ?2.
std::int64_t estimate_token_count(const db::Database &db, std::int64_t video_id,
                                  std::string_view speaker_id) {
    return db.with_conn([&](Connection &c) {
        return c.query_int(
            std::string("SELECT COALESCE(SUM(LENGTH(s.text) - LENGTH(REPLACE(s.text, ' ', '')) "
                        "+ 1), 0)") +
                repo::kSpeakerCuesFrom,
            video_id, speaker_id);
    });
}

std::vector<mod_types::SpeakerPreview> preview_for_video(const db::Database &db,
                                                         std::int64_t video_id) {
    const auto tracked = tracked_speaker::list(db);
    std::vector<mod_types::SpeakerPreview> out;
    if (tracked.empty())
        return out;
    // Read once for all speakers, since it depends on the video alone.
    const std::string created = created_at_or_fallback(db, video_id);
    for (const auto &t : tracked) {
        if (!t.tracked.is_active)
            continue;
        const auto &speaker = t.tracked.speaker_id;
        // Kept optional, unlike in compute_speech_date_for: a speaker with no cue, or whose lookup
        // fails, is left out instead of being dated with offset 0.
        std::optional<double> offset;
        try {
            offset = repo::fetch_earliest_offset(db, video_id, speaker);
        } catch (const std::exception &) {
            offset.reset();
        }
        if (!offset)
            continue;
        mod_types::SpeakerPreview p;
        p.speaker_id = speaker;
        // A label that is present wins even if it is empty; the speaker's name stands in when none
        // is stored.
        p.display_label = t.tracked.display_label.value_or(t.speaker_name);
        // Uses the same inputs as compute_speech_date_for, so the preview shows the date that add
        // would store while the data stays unchanged.
        p.auto_speech_date = speech_date::compute_speech_date(created, *offset);
        p.first_utterance_offset_secs = *offset;
        // One failed count only empties its own field.
        try {
            p.subtitle_count = repo::fetch_subtitle_count_for_speaker(db, video_id, speaker);
        } catch (const std::exception &) {
        }
        try {
            p.estimated_token_count = estimate_token_count(db, video_id, speaker);
        } catch (const std::exception &) {
        }
        try {
            p.is_already_added = db.with_conn([&](Connection &c) {
                return count_sources(c, speaker, video_id);
            }) > 0;
        } catch (const std::exception &) {
        }
        out.push_back(std::move(p));
    }
    return out;
}

std::int64_t add_all_videos_for_speaker(const db::Database &db, std::string_view speaker_id,
                                        std::int64_t now_ms) {
    // The ids are collected before any insert, so the select is finished when the writes start.
    // DISTINCT is needed because a speaker may have several entities in one video, and EXISTS
    // drops entities without subtitles.
    const auto videos = db.with_conn([&](Connection &c) {
        auto st = c.prepare("SELECT DISTINCT e.video_id FROM media_entities e WHERE "
                            "e.speaker_id = ?1 AND EXISTS (SELECT 1 FROM subtitles s WHERE "
                            "s.entity_id = e.id)");
        st.bind_all(speaker_id);
        std::vector<std::int64_t> ids;
        while (st.step())
            ids.push_back(strict::int_at(st, 0));
        return ids;
    });
    std::int64_t added = 0;
    for (auto video_id : videos) {
        // An existing source is skipped untouched; unlike add, this neither refreshes its date nor
        // marks it dirty.
        const bool exists =
            db.with_conn([&](Connection &c) { return count_sources(c, speaker_id, video_id); }) > 0;
        if (exists)
            continue;
        const std::string day = compute_speech_date_for(db, speaker_id, video_id);
        // OR IGNORE covers a row for the same pair that appears between the check and this insert.
        // Each video has its own with_conn call, so an exception midway leaves the earlier inserts
        // in place.
        db.with_conn([&](Connection &c) {
            c.execute("INSERT OR IGNORE INTO language_sources (speaker_id, video_id, speech_date, "
                      "is_processed, is_dirty, added_at) VALUES (?1, ?2, ?3, 0, 1, ?4)",
                      speaker_id, video_id, day, now_ms);
        });
        ++added;
    }
    return added;
}

} // namespace lumora::language::source
