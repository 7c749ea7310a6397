/*
 * Keeps speakers, their entities in videos and the cues attributed to them in step in the
 * database. A speaker row holds the shared profile; an entity row is the speaker's appearance in
 * one video, with its own copy of name, role, hue, description and tags. Cues refer to the entity
 * through both `entity_id` and `speaker`. Detaching or merging entities recounts the speaker's
 * videos and drops an automatic speaker left without entities. Functions taking a Database lock
 * the connection themselves; those taking a Connection leave the lock and the transaction to their
 * caller.
 */
#include "subtitles/speakers.hpp"

#include <fmt/format.h>

#include "base/error.hpp"
#include "base/random_id.hpp"
#include "base/utf8.hpp"
#include "db/sqlite.hpp"

namespace lumora::db {

namespace speakers {

std::string not_in_video_text(std::string_view entity_id, std::int64_t video_id) {
    return fmt::format("entity {} not in video {}", entity_id, video_id);
}

// Accepts "Speaker " followed by digits alone, after trimming. "Speaker 12" passes; "Speaker A"
// fails on the letter, "speaker 1" on the prefix, and "Speaker " on its length, since trimming
// takes the final space.
bool is_auto_label(std::string_view label) {
    constexpr std::string_view kPrefix = "Speaker ";
    std::string_view t = utf8::trim(label);
    if (t.size() <= kPrefix.size() || t.substr(0, kPrefix.size()) != kPrefix)
        return false;
    for (char c : t.substr(kPrefix.size()))
        if (c < '0' || c > '9')
            return false;
    return true;
}

} // namespace speakers

namespace {

// read_speaker takes these columns by position, so a change of order or number has to be made in
// both. The space at the end separates the clause that a caller appends.
constexpr const char *kSpeakerColumns =
    "SELECT id, name, role, hue, image, description, tags, media_count, created_at, updated_at, "
    "pinned_at FROM speakers ";

models::Speaker read_speaker(const Statement &st) {
    models::Speaker s;
    s.id = st.get_text(0);
    s.name = st.get_text(1);
    s.role = st.get_text(2);
    s.hue = st.get_int(3);
    s.image = st.get_optional_text(4);
    s.description = st.get_text(5);
    s.tags = st.get_text(6);
    s.media_count = st.get_int(7);
    s.created_at = st.get_int(8);
    s.updated_at = st.get_int(9);
    s.pinned_at = st.get_optional_int(10);
    return s;
}

// Counts afresh instead of adding or subtracting one, so it gives the right number only when it
// runs after the entity rows have changed. An unknown id updates nothing.
void recount_media(Connection &conn, std::string_view speaker_id) {
    conn.execute("UPDATE speakers SET media_count = (SELECT COUNT(DISTINCT video_id) FROM "
                 "media_entities WHERE speaker_id = ?1) WHERE id = ?1",
                 speaker_id);
}

// An automatic speaker exists only through its entities.
void delete_if_orphaned_auto(Connection &conn, std::string_view speaker_id) {
    // Both conditions are part of the statement, so callers can run it after any removal: a
    // speaker that is not automatic, or still has an entity somewhere, stays.
    conn.execute("DELETE FROM speakers WHERE id = ?1 AND auto_generated = 1 AND NOT EXISTS "
                 "(SELECT 1 FROM media_entities WHERE speaker_id = ?1)",
                 speaker_id);
}

// Ties the id to the video, so that an entity of another video is refused before any cue is moved.
// Callers run it inside their transaction, which keeps the check and the change together.
void require_entity_in_video(Connection &conn, std::string_view entity_id, std::int64_t video_id) {
    if (conn.query_int("SELECT COUNT(*) FROM media_entities WHERE id = ?1 AND video_id = ?2",
                       entity_id, video_id) == 0)
        throw Error(speakers::not_in_video_text(entity_id, video_id));
}

std::optional<std::string> speaker_of_entity(Connection &conn, std::string_view entity_id) {
    auto v =
        conn.query_optional_text("SELECT speaker_id FROM media_entities WHERE id = ?1", entity_id);
    // A missing row and a NULL column both count as no speaker.
    if (!v || !*v)
        return std::nullopt;
    return **v;
}

// For follow-up work whose failure must not make the main change look failed. Only exceptions
// derived from std::exception are swallowed.
template <typename F> void ignore_failure(F &&f) {
    try {
        std::forward<F>(f)();
    } catch (const std::exception &) {
    }
}

} // namespace

// ---- speakers --------------------------------------------------------------------------------

std::vector<models::Speaker> list_speakers(const Database &db) {
    auto conn = db.locked_conn();
    // Automatic speakers are left out until they are given a name. Among equal update times the
    // higher rowid comes first, which keeps the order stable.
    auto st = conn->prepare(std::string(kSpeakerColumns) +
                            "WHERE auto_generated = 0 ORDER BY updated_at DESC, rowid DESC");
    std::vector<models::Speaker> out;
    while (st.step())
        out.push_back(read_speaker(st));
    return out;
}

// The answer is built from the arguments and not read back, so it has to mirror the insert: a
// media count of 0, no pin, and `now` as both times. A column added to the insert needs its
// counterpart below.
models::Speaker create_speaker(const Database &db, std::string_view id,
                               const speakers::Fields &fields,
                               const std::optional<std::string> &image, std::int64_t now) {
    auto conn = db.locked_conn();
    conn->execute("INSERT INTO speakers (id, name, role, hue, image, description, tags, "
                  "media_count, created_at, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, 0, "
                  "?8, ?8)",
                  id, fields.name, fields.role, fields.hue, image, fields.description, fields.tags,
                  now);
    models::Speaker s;
    s.id = std::string(id);
    s.name = fields.name;
    s.role = fields.role;
    s.hue = fields.hue;
    s.image = image;
    s.description = fields.description;
    s.tags = fields.tags;
    s.created_at = now;
    s.updated_at = now;
    return s;
}

// Copies the profile into the speaker's entities in all videos, replacing what update_entity may
// have set for a single one. The picture goes to the speaker row alone, because entities show the
// speaker's picture. An unknown id changes nothing.
void update_speaker(const Database &db, std::string_view id, const speakers::Fields &fields,
                    const std::optional<std::string> &image, std::int64_t now) {
    auto conn = db.locked_conn();
    conn->execute("UPDATE media_entities SET name = ?1, role = ?2, hue = ?3, description = ?4, "
                  "tags = ?5 WHERE speaker_id = ?6",
                  fields.name, fields.role, fields.hue, fields.description, fields.tags, id);
    conn->execute("UPDATE speakers SET name = ?1, role = ?2, hue = ?3, image = ?4, "
                  "description = ?5, tags = ?6, updated_at = ?7 WHERE id = ?8",
                  fields.name, fields.role, fields.hue, image, fields.description, fields.tags, now,
                  id);
}

void delete_speaker(const Database &db, std::string_view id) {
    auto conn = db.locked_conn();
    // Runs before the delete, while the subquery can still find the speaker's entities.
    conn->execute("UPDATE subtitles SET speaker = NULL WHERE speaker IN "
                  "(SELECT id FROM media_entities WHERE speaker_id = ?1)",
                  id);
    conn->execute("DELETE FROM speakers WHERE id = ?1", id);
}

// None unpins by storing NULL. The answer is the value passed in, not one read back, and
// `updated_at` is left alone, so pinning does not reorder list_speakers.
std::optional<std::int64_t> set_speaker_pinned(const Database &db, std::string_view id,
                                               std::optional<std::int64_t> pinned_at) {
    auto conn = db.locked_conn();
    conn->execute("UPDATE speakers SET pinned_at = ?1 WHERE id = ?2", pinned_at, id);
    return pinned_at;
}

std::vector<models::SpeakerMediaSummary> get_speaker_media(const Database &db,
                                                           std::string_view speaker_id) {
    auto conn = db.locked_conn();
    // Gives one row for each entity of the speaker, those with the most cues first. The LEFT JOIN
    // keeps an entity without cues: its count is 0, COALESCE turns the NULL sum into 0, and the
    // first text is none. Cues from 1.0 to 3.5 and from 4.0 to 5.0 seconds give a count of 2 and a
    // total of 3.5.
    auto st = conn->prepare(
        "SELECT v.id, v.title, v.path, v.activated_path, e.id, COUNT(s.id), "
        "COALESCE(SUM(s.end_time - s.start_time), 0), "
        "(SELECT f.text FROM subtitles f WHERE f.entity_id = e.id "
        " ORDER BY f.start_time, f.id LIMIT 1) "
        "FROM media_entities e JOIN videos v ON v.id = e.video_id "
        "LEFT JOIN subtitles s ON s.entity_id = e.id "
        "WHERE e.speaker_id = ?1 GROUP BY e.id ORDER BY COUNT(s.id) DESC, v.title ASC");
    st.bind_all(speaker_id);
    std::vector<models::SpeakerMediaSummary> out;
    while (st.step()) {
        models::SpeakerMediaSummary m;
        m.video_id = st.get_int(0);
        m.video_title = st.get_text(1);
        m.video_path = st.get_text(2);
        m.video_activated_path = st.get_optional_text(3);
        m.entity_id = st.get_text(4);
        m.subtitle_count = st.get_int(5);
        m.total_duration_secs = st.get_double(6);
        m.first_subtitle = st.get_optional_text(7);
        out.push_back(std::move(m));
    }
    return out;
}

bool speaker_exists(const Database &db, std::string_view id) {
    auto conn = db.locked_conn();
    return conn->query_int("SELECT COUNT(*) FROM speakers WHERE id = ?1", id) > 0;
}

// ---- entities --------------------------------------------------------------------------------

std::vector<models::Entity> list_entities(const Database &db, std::int64_t video_id) {
    auto conn = db.locked_conn();
    // The picture comes from the speaker and the other fields from the entity's own copy. With the
    // LEFT JOIN an entity whose speaker row is missing is still listed, without a picture.
    auto st = conn->prepare("SELECT e.id, e.speaker_id, e.video_id, e.name, e.role, e.hue, "
                            "s.image, e.description, e.tags FROM media_entities e "
                            "LEFT JOIN speakers s ON s.id = e.speaker_id "
                            "WHERE e.video_id = ?1 ORDER BY e.rowid");
    st.bind_all(video_id);
    std::vector<models::Entity> out;
    while (st.step()) {
        models::Entity e;
        e.id = st.get_text(0);
        e.speaker_id = st.get_text(1);
        e.video_id = st.get_int(2);
        e.name = st.get_text(3);
        e.role = st.get_text(4);
        e.hue = st.get_int(5);
        e.image = st.get_optional_text(6);
        e.description = st.get_text(7);
        e.tags = st.get_text(8);
        out.push_back(std::move(e));
    }
    return out;
}

// Gives the speaker an entity in the video, or answers the one already there, in which case
// `entity_id` goes unused. A new entity copies the speaker's profile as it is now; an existing one
// keeps its own name, role and other fields.
models::Entity attach_speaker(const Database &db, std::string_view entity_id,
                              std::string_view speaker_id, std::int64_t video_id) {
    auto conn = db.locked_conn();
    std::optional<std::string> image;
    {
        // This statement stays on its row until the insert below has run, because the insert takes
        // its values straight from the columns.
        auto st = conn->prepare(
            "SELECT name, role, hue, image, description, tags FROM speakers WHERE id = ?1");
        st.bind_all(speaker_id);
        if (!st.step())
            throw no_rows_error();
        image = st.get_optional_text(3);
        // Ignored when the speaker already appears in the video; a missing video still fails.
        conn->execute("INSERT OR IGNORE INTO media_entities (id, speaker_id, video_id, name, role, "
                      "hue, description, tags) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)",
                      entity_id, speaker_id, video_id, st.get_text(0), st.get_text(1),
                      st.get_int(2), st.get_text(4), st.get_text(5));
    }
    // The entity as stored: after an ignored insert it is the one already there.
    models::Entity e;
    {
        // Looks up by speaker and video, not by `entity_id`. No row here means that the insert was
        // ignored for a clash on the id alone, so the id belongs to some other entity.
        auto st = conn->prepare("SELECT id, name, role, hue, description, tags FROM "
                                "media_entities WHERE speaker_id = ?1 AND video_id = ?2");
        st.bind_all(speaker_id, video_id);
        if (!st.step())
            throw Error(fmt::format("entity id {} is already in use", entity_id));
        e.id = st.get_text(0);
        e.speaker_id = std::string(speaker_id);
        e.video_id = video_id;
        e.name = st.get_text(1);
        e.role = st.get_text(2);
        e.hue = st.get_int(3);
        e.image = image;
        e.description = st.get_text(4);
        e.tags = st.get_text(5);
    }
    recount_media(*conn, speaker_id);
    // Done even when the entity already existed, so attaching moves the speaker up in
    // list_speakers.
    conn->execute("UPDATE speakers SET updated_at = ?1 WHERE id = ?2", chrono_now_ms(), speaker_id);
    return e;
}

// The speaker id is read before the entity row that holds it is deleted, and the count and the
// orphan check follow the delete, since both look at the entities that remain. If the lookup
// fails, the entity is still removed and only the follow-up is skipped. An automatic speaker goes
// with its last entity; any other stays with a count of 0.
void detach_entity(const Database &db, std::string_view entity_id, std::int64_t video_id) {
    auto conn = db.locked_conn();
    conn->execute("UPDATE subtitles SET speaker = NULL WHERE video_id = ?1 AND speaker = ?2",
                  video_id, entity_id);
    std::optional<std::string> speaker;
    ignore_failure([&] { speaker = speaker_of_entity(*conn, entity_id); });
    conn->execute("DELETE FROM media_entities WHERE id = ?1", entity_id);
    if (speaker) {
        ignore_failure([&] { recount_media(*conn, *speaker); });
        ignore_failure([&] { delete_if_orphaned_auto(*conn, *speaker); });
    }
}

void update_entity(const Database &db, std::string_view entity_id, const speakers::Fields &fields) {
    auto conn = db.locked_conn();
    conn->execute("UPDATE media_entities SET name = ?1, role = ?2, hue = ?3, description = ?4, "
                  "tags = ?5 WHERE id = ?6",
                  fields.name, fields.role, fields.hue, fields.description, fields.tags, entity_id);
    // Naming an entity of an automatic speaker names the speaker; the same name (after
    // trimming) keeps it automatic.
    std::string trimmed(utf8::trim(fields.name));
    // Only an automatic speaker with a different name is touched. Renaming "Speaker 2" to "
    // Speaker 2 " leaves its row alone, role and hue included. Renaming it to "Host" clears the
    // flag, after which list_speakers shows the speaker and it outlives its last entity.
    conn->execute(
        "UPDATE speakers SET name = ?1, role = ?2, hue = ?3, auto_generated = 0, "
        "updated_at = ?4 WHERE id = (SELECT speaker_id FROM media_entities WHERE id = ?5) "
        "AND auto_generated = 1 AND name <> ?1",
        trimmed, fields.role, fields.hue, chrono_now_ms(), entity_id);
}

bool entity_exists(const Database &db, std::string_view id) {
    auto conn = db.locked_conn();
    return conn->query_int("SELECT COUNT(*) FROM media_entities WHERE id = ?1", id) > 0;
}

// ---- attributing cues ------------------------------------------------------------------------

void set_subtitle_entity(const Database &db, std::int64_t cue_id,
                         const std::optional<std::string> &entity_id) {
    auto conn = db.locked_conn();
    // Both links get the same id, or NULL to clear them. The cue is marked as edited, which is
    // what purge_auto_entities looks at when it spares edited cues.
    conn->execute("UPDATE subtitles SET speaker = ?1, entity_id = ?1, is_edited = 1 WHERE id = ?2",
                  entity_id, cue_id);
}

// One transaction covers the whole batch, so a failure partway leaves no cue changed.
void set_cue_entities_bulk(const Database &db,
                           const std::vector<std::pair<std::int64_t, std::string>> &pairs) {
    auto conn = db.locked_conn();
    Transaction tx(*conn);
    set_cue_entities_bulk(*conn, pairs);
    tx.commit();
}

// For callers that already hold the connection. Unlike set_subtitle_entity it leaves `is_edited`
// alone, so cues attributed in bulk do not count as edited by it.
void set_cue_entities_bulk(Connection &conn,
                           const std::vector<std::pair<std::int64_t, std::string>> &pairs) {
    auto st = conn.prepare("UPDATE subtitles SET entity_id = ?1, speaker = ?1 WHERE id = ?2");
    for (const auto &[cue_id, entity_id] : pairs) {
        // One prepared statement serves the whole list; SQLite refuses new bindings on a statement
        // that has been stepped and not reset.
        st.reset();
        st.bind_all(entity_id, cue_id);
        st.run();
    }
}

// ---- merging and moving ----------------------------------------------------------------------

void merge_speakers(const Database &db, std::string_view source_id, std::string_view target_id) {
    // Merged with itself, a speaker would lose its entities and then its own row to the deletes
    // below.
    if (source_id == target_id)
        return;
    auto conn = db.locked_conn();
    Transaction tx(*conn);
    // Cues of the source's entities in videos the target shares go to the target's entity there,
    // first by `entity_id`, then by the older `speaker` column.
    conn->execute(
        "UPDATE subtitles SET entity_id = (SELECT t.id FROM media_entities s JOIN media_entities t "
        "ON t.video_id = s.video_id AND t.speaker_id = ?2 WHERE s.id = subtitles.entity_id) "
        "WHERE entity_id IN (SELECT s.id FROM media_entities s WHERE s.speaker_id = ?1 AND EXISTS "
        "(SELECT 1 FROM media_entities t WHERE t.speaker_id = ?2 AND t.video_id = s.video_id))",
        source_id, target_id);
    conn->execute(
        "UPDATE subtitles SET speaker = (SELECT t.id FROM media_entities s JOIN media_entities t "
        "ON t.video_id = s.video_id AND t.speaker_id = ?2 WHERE s.id = subtitles.speaker) "
        "WHERE speaker IN (SELECT s.id FROM media_entities s WHERE s.speaker_id = ?1 AND EXISTS "
        "(SELECT 1 FROM media_entities t WHERE t.speaker_id = ?2 AND t.video_id = s.video_id))",
        source_id, target_id);
    // Runs after the cues have moved, since the updates above find the target's entity through
    // these rows. With the source in videos 1 and 2 and the target in 2 and 3, the source's entity
    // in 2 goes here and the one in 1 changes owner next, so the target ends with three videos.
    conn->execute("DELETE FROM media_entities WHERE speaker_id = ?1 AND video_id IN "
                  "(SELECT video_id FROM media_entities WHERE speaker_id = ?2)",
                  source_id, target_id);
    // The remaining entities keep their ids, so the cues that refer to them need no change.
    conn->execute("UPDATE media_entities SET speaker_id = ?2 WHERE speaker_id = ?1", source_id,
                  target_id);

    // Language metrics rows follow the speaker; where the target has its own, the source's go.
    conn->execute("DELETE FROM language_tracked_speakers WHERE speaker_id = ?1 AND EXISTS "
                  "(SELECT 1 FROM language_tracked_speakers WHERE speaker_id = ?2)",
                  source_id, target_id);
    conn->execute("UPDATE language_tracked_speakers SET speaker_id = ?2 WHERE speaker_id = ?1",
                  source_id, target_id);
    // Sources are compared video by video: only those for a video the target also has are dropped,
    // and the rest move.
    conn->execute("DELETE FROM language_sources WHERE speaker_id = ?1 AND video_id IN "
                  "(SELECT video_id FROM language_sources WHERE speaker_id = ?2)",
                  source_id, target_id);
    conn->execute("UPDATE language_sources SET speaker_id = ?2 WHERE speaker_id = ?1", source_id,
                  target_id);
    conn->execute("UPDATE language_metrics_daily SET speaker_id = ?2 WHERE speaker_id = ?1",
                  source_id, target_id);
    // Two aggregates clash only when both the period type and the period key agree. The target's
    // row is then kept as it is; the two are not added up.
    conn->execute("DELETE FROM language_metrics_aggregated WHERE speaker_id = ?1 AND EXISTS "
                  "(SELECT 1 FROM language_metrics_aggregated a WHERE a.speaker_id = ?2 AND "
                  "a.period_type = language_metrics_aggregated.period_type AND "
                  "a.period_key = language_metrics_aggregated.period_key)",
                  source_id, target_id);
    conn->execute("UPDATE language_metrics_aggregated SET speaker_id = ?2 WHERE speaker_id = ?1",
                  source_id, target_id);

    // Comes after the moves, when the entities and metrics rows handled above no longer refer to
    // the source. The source's own profile is not carried over.
    conn->execute("DELETE FROM speakers WHERE id = ?1", source_id);
    recount_media(*conn, target_id);
    conn->execute("UPDATE speakers SET updated_at = ?1 WHERE id = ?2", chrono_now_ms(), target_id);
    tx.commit();
}

// Moves the source entity's cues to the target within one video, removes the source entity and
// answers how many cues moved. The target keeps its profile, and the cues are not marked as
// edited. Both ids are checked inside the transaction, so a refused id leaves everything as it
// was.
std::int64_t merge_entities(const Database &db, std::int64_t video_id, std::string_view source_id,
                            std::string_view target_id) {
    if (source_id == target_id)
        throw Error(speakers::kSameSpeakerText);
    auto conn = db.locked_conn();
    Transaction tx(*conn);
    require_entity_in_video(*conn, source_id, video_id);
    require_entity_in_video(*conn, target_id, video_id);
    std::int64_t moved = conn->execute("UPDATE subtitles SET entity_id = ?1, speaker = ?1 "
                                       "WHERE video_id = ?2 AND entity_id = ?3",
                                       target_id, video_id, source_id);
    // Read before the delete, because the speaker id is held in the row about to go.
    auto speaker = speaker_of_entity(*conn, source_id);
    if (!speaker)
        throw no_rows_error();
    conn->execute("DELETE FROM media_entities WHERE id = ?1", source_id);
    // Only the source's speaker can lose a video here; the target's entity was already in this
    // one, so its speaker's count stands.
    recount_media(*conn, *speaker);
    delete_if_orphaned_auto(*conn, *speaker);
    tx.commit();
    return moved;
}

// Moves the cues but leaves the source entity in place, so neither a recount nor an orphan check
// is needed. Unlike merge_entities it takes cues linked through either column and marks them as
// edited.
std::int64_t reassign_entity_cues(const Database &db, std::int64_t video_id,
                                  std::string_view source_id, std::string_view target_id) {
    if (source_id == target_id)
        throw Error(speakers::kSameSpeakerText);
    auto conn = db.locked_conn();
    Transaction tx(*conn);
    require_entity_in_video(*conn, source_id, video_id);
    require_entity_in_video(*conn, target_id, video_id);
    std::int64_t moved =
        conn->execute("UPDATE subtitles SET entity_id = ?1, speaker = ?1, is_edited = 1 "
                      "WHERE video_id = ?2 AND (entity_id = ?3 OR speaker = ?3)",
                      target_id, video_id, source_id);
    tx.commit();
    return moved;
}

// ---- entities made from labels ---------------------------------------------------------------

std::optional<std::string> find_or_create_entity(Connection &conn, std::int64_t video_id,
                                                 std::string_view label, std::int64_t hue,
                                                 std::string_view role) {
    // The trimmed name is both searched for and stored, so "Speaker 1 " finds an existing "Speaker
    // 1". A blank label makes no entity.
    const std::string name(utf8::trim(label));
    if (name.empty())
        return std::nullopt;
    {
        // The match is exact and limited to this video, and the lowest rowid wins among equal
        // names. The same label in another video therefore gets a speaker of its own.
        auto st = conn.prepare("SELECT id FROM media_entities WHERE video_id = ?1 AND name = ?2 "
                               "ORDER BY rowid LIMIT 1");
        st.bind_all(video_id, name);
        if (st.step())
            return st.get_text(0);
    }
    // A label such as "Speaker 3" makes an automatic speaker with the default role, whatever role
    // was passed in. Any other name makes an ordinary speaker, which stays when its entities go.
    const bool automatic = speakers::is_auto_label(name);
    if (automatic)
        role = speakers::kDefaultRole;
    const std::int64_t now = chrono_now_ms();
    // A clash of random UUIDs fails on the primary key rather than sharing an id.
    const std::string speaker_id = random_id::uuid_v4();
    // The media count starts at 1 for the entity inserted below, which saves a recount. The two
    // inserts belong together, so the caller needs a transaction around them to avoid keeping a
    // speaker without its entity.
    conn.execute("INSERT INTO speakers (id, name, role, hue, image, description, tags, "
                 "media_count, auto_generated, created_at, updated_at) "
                 "VALUES (?1, ?2, ?3, ?4, NULL, '', ?5, 1, ?6, ?7, ?7)",
                 speaker_id, name, role, hue, speakers::kDefaultTags,
                 std::int64_t{automatic ? 1 : 0}, now);
    const std::string entity_id = random_id::uuid_v4();
    conn.execute("INSERT INTO media_entities (id, speaker_id, video_id, name, role, hue, image, "
                 "description, tags) VALUES (?1, ?2, ?3, ?4, ?5, ?6, NULL, '', ?7)",
                 entity_id, speaker_id, video_id, name, role, hue, speakers::kDefaultTags);
    return entity_id;
}

std::optional<std::string> find_or_create_entity(const Database &db, std::int64_t video_id,
                                                 std::string_view label, std::int64_t hue,
                                                 std::string_view role) {
    // A blank label is settled before the lock and the transaction are taken.
    if (utf8::trim(label).empty())
        return std::nullopt;
    auto conn = db.locked_conn();
    Transaction tx(*conn);
    auto id = find_or_create_entity(*conn, video_id, label, hue, role);
    tx.commit();
    return id;
}

std::int64_t purge_auto_entities(const Database &db, std::int64_t video_id) {
    auto conn = db.locked_conn();
    Transaction tx(*conn);
    auto purged = purge_auto_entities(*conn, video_id);
    tx.commit();
    return purged;
}

// Removes the video's automatic entities that carry no description or tags and answers how many
// there were. With `spare_edited` an entity stays when an edited cue refers to it through either
// column. The pairs are collected first, so that no SELECT is still walking the rows while they
// are deleted.
std::int64_t purge_auto_entities(Connection &conn, std::int64_t video_id, bool spare_edited) {
    std::vector<std::pair<std::string, std::string>> pairs;
    {
        // Empty tags may be stored as '[]' or as ''. When ?2 is 0 the bracketed test is false, its
        // NOT is true, and edited cues play no part.
        auto st = conn.prepare(
            "SELECT e.id, e.speaker_id FROM media_entities e JOIN speakers s ON s.id = "
            "e.speaker_id WHERE e.video_id = ?1 AND s.auto_generated = 1 AND e.description = '' "
            "AND (e.tags = '[]' OR e.tags = '') AND NOT (?2 AND EXISTS (SELECT 1 FROM subtitles c "
            "WHERE c.video_id = ?1 AND c.is_edited <> 0 AND (c.entity_id = e.id OR "
            "c.speaker = e.id))) ORDER BY e.rowid");
        st.bind_all(video_id, std::int64_t{spare_edited ? 1 : 0});
        while (st.step())
            pairs.emplace_back(st.get_text(0), st.get_text(1));
    }
    for (const auto &[entity_id, speaker_id] : pairs) {
        // The two columns are cleared one by one, because a cue may name the entity in only one of
        // them and its other link must survive.
        conn.execute("UPDATE subtitles SET entity_id = NULL WHERE video_id = ?1 AND entity_id = ?2",
                     video_id, entity_id);
        conn.execute("UPDATE subtitles SET speaker = NULL WHERE video_id = ?1 AND speaker = ?2",
                     video_id, entity_id);
        conn.execute("DELETE FROM media_entities WHERE id = ?1", entity_id);
        // Runs after the entity is gone, so the speaker is removed only if this was its last one
        // in any video.
        delete_if_orphaned_auto(conn, speaker_id);
    }
    return static_cast<std::int64_t>(pairs.size());
}

// ---- image column ----------------------------------------------------------------------------

std::optional<std::string> get_speaker_image_filename(const Database &db,
                                                      std::string_view speaker_id) {
    auto conn = db.locked_conn();
    auto v = conn->query_optional_text("SELECT image FROM speakers WHERE id = ?1", speaker_id);
    // An unknown speaker, a NULL and an empty text all mean no picture.
    if (!v || !*v || (*v)->empty())
        return std::nullopt;
    return **v;
}

void set_speaker_image_filename(const Database &db, std::string_view speaker_id,
                                const std::optional<std::string> &file_name) {
    const std::int64_t now = chrono_now_ms();
    auto conn = db.locked_conn();
    // None stores NULL and so removes the picture's name; the file itself is not touched here.
    conn->execute("UPDATE speakers SET image = ?1, updated_at = ?2 WHERE id = ?3", file_name, now,
                  speaker_id);
}

void clear_all_entity_images(const Database &db) {
    auto conn = db.locked_conn();
    // The condition keeps rows that are already empty from being written again on a later run.
    conn->execute("UPDATE media_entities SET image = NULL WHERE image IS NOT NULL");
}

std::vector<std::pair<std::string, std::string>>
list_speakers_with_data_url_image(const Database &db) {
    auto conn = db.locked_conn();
    // Wider than the conversion needs: it takes data URLs of any kind, and LIKE in SQLite ignores
    // ASCII case, so the caller checks the exact prefix itself. Names made by file_name_for from a
    // valid id contain no colon and never match.
    auto st = conn->prepare("SELECT id, image FROM speakers WHERE image LIKE 'data:%'");
    std::vector<std::pair<std::string, std::string>> out;
    while (st.step())
        out.emplace_back(st.get_text(0), st.get_text(1));
    return out;
}

} // namespace lumora::db
