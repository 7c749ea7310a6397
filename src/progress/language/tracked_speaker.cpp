/*
 * Stores which speakers are followed, whether each is active, and which one is marked as self.
 * Adding is an upsert that also resumes a paused row, while pausing changes the active flag and
 * keeps the row. The self mark is moved by clearing it everywhere before the new row is written,
 * and both steps share one transaction. Full rows are read through one column list and one
 * positional reader, which the joined listing extends with speaker data.
 */
#include "progress/language/tracked_speaker.hpp"

#include "db/strict_row.hpp"

namespace lumora::language::tracked_speaker {

namespace strict = db::strict;
using db::Connection;

namespace {
// Each query must alias the table as t. The order matches the offsets in row_to_tracked, and
// SELECT is left out so that list can append its own columns.
constexpr const char *kColumns =
    "t.id, t.speaker_id, t.display_label, t.is_self, t.color_hint, t.is_active, t.created_at, "
    "t.updated_at";
}

// `first` shifts all eight reads, so the same reader works when these columns do not open the
// select list.
mod_types::TrackedSpeaker row_to_tracked(const db::Statement &st, int first) {
    mod_types::TrackedSpeaker t;
    t.id = strict::int_at(st, first);
    t.speaker_id = strict::text_at(st, first + 1);
    t.display_label = strict::optional_text_at(st, first + 2);
    t.is_self = strict::int_at(st, first + 3) != 0;
    t.color_hint = strict::optional_text_at(st, first + 4);
    t.is_active = strict::int_at(st, first + 5) != 0;
    t.created_at = strict::int_at(st, first + 6);
    t.updated_at = strict::int_at(st, first + 7);
    return t;
}

mod_types::TrackedSpeaker add(const db::Database &db, std::string_view speaker_id,
                              const std::optional<std::string> &display_label, bool is_self,
                              std::int64_t now_ms) {
    return db.with_conn([&](Connection &c) {
        // Clearing the self marks and the upsert stand or fall together: a failed add must not
        // leave the learner without their own speaker.
        db::Transaction tx(c);
        // Clears the speaker's own row too; the upsert below sets it again. When is_self is false,
        // other rows keep their marks.
        if (is_self)
            c.execute("UPDATE language_tracked_speakers SET is_self=0, updated_at=?1", now_ms);
        // On conflict created_at is not updated, so re-adding a speaker keeps its place in list.
        // color_hint is left as stored as well.
        c.execute("INSERT INTO language_tracked_speakers (speaker_id, display_label, is_self, "
                  "is_active, created_at, updated_at) VALUES (?1, ?2, ?3, 1, ?4, ?4) "
                  "ON CONFLICT(speaker_id) DO UPDATE SET "
                  "display_label=COALESCE(?2, display_label), "
                  "is_self=?3, is_active=1, updated_at=?4",
                  speaker_id, display_label, is_self ? 1 : 0, now_ms);
        auto st = c.prepare(std::string("SELECT ") + kColumns +
                            " FROM language_tracked_speakers t WHERE t.speaker_id = ?1");
        st.bind_all(speaker_id);
        if (!st.step())
            throw db::no_rows_error();
        auto row = row_to_tracked(st);
        // Drops the select before the commit, so no read is still open on the connection at that
        // point. The row must be copied out first.
        st = db::Statement();
        tx.commit();
        return row;
    });
}

// The joined speaker columns sit at 8, 9 and 10, straight after the eight of kColumns; a column
// added there moves them.
std::vector<mod_types::TrackedSpeakerWithSpeaker> list(const db::Database &db) {
    return db.with_conn([&](Connection &c) {
        auto st = c.prepare(std::string("SELECT ") + kColumns +
                            ", s.name, s.image, s.media_count FROM language_tracked_speakers t "
                            "JOIN speakers s ON s.id = t.speaker_id "
                            "ORDER BY t.is_self DESC, t.created_at ASC");
        std::vector<mod_types::TrackedSpeakerWithSpeaker> out;
        while (st.step())
            out.push_back({row_to_tracked(st), strict::text_at(st, 8),
                           strict::optional_text_at(st, 9), strict::int_at(st, 10)});
        return out;
    });
}

void remove(const db::Database &db, std::string_view speaker_id) {
    db.with_conn([&](Connection &c) {
        c.execute("DELETE FROM language_tracked_speakers WHERE speaker_id=?1", speaker_id);
    });
}

// The self mark is untouched, so a paused self speaker counts as self again once reactivated. An
// unknown speaker matches no row and changes nothing.
void set_active(const db::Database &db, std::string_view speaker_id, bool active,
                std::int64_t now_ms) {
    db.with_conn([&](Connection &c) {
        c.execute("UPDATE language_tracked_speakers SET is_active=?1, updated_at=?2 "
                  "WHERE speaker_id=?3",
                  active ? 1 : 0, now_ms, speaker_id);
    });
}

// Should several active rows carry the mark, the one tracked first wins.
std::optional<std::string> self_speaker_id(const db::Database &db) {
    return db.with_conn([&](Connection &c) -> std::optional<std::string> {
        auto st = c.prepare("SELECT speaker_id FROM language_tracked_speakers WHERE is_self = 1 "
                            "AND is_active = 1 ORDER BY created_at ASC LIMIT 1");
        if (!st.step())
            return std::nullopt;
        return strict::text_at(st, 0);
    });
}

} // namespace lumora::language::tracked_speaker
