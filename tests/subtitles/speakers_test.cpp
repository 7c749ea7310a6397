/*
 * Tests the speaker records against a real database file. A speaker is shared between videos, an
 * entity ties one speaker to one video with its own copy of the name and other fields, and cues
 * refer to entities. The fixture opens a fresh database with two videos, and its helpers build
 * speakers and cues, using raw SQL for states such as the automatic flag. Tests then call the
 * functions and mostly read the tables directly, because links, counts and flags have to stay in
 * step across several tables.
 */
#include "subtitles/speakers.hpp"

#include <filesystem>

#include <gtest/gtest.h>

#include "library/videos.hpp"
#include "support/test_support.hpp"

namespace lumora::db {
namespace {
namespace fs = std::filesystem;

class SpeakerRecords : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = test::make_temp_dir("lumora-speakers");
        db_.emplace(Database::open((dir_ / "vuverodiv.db").string()));
        v_ = upsert_video(*db_, "/media/v.mp4", "Vee").id;
        w_ = upsert_video(*db_, "/media/w.mp4", "Double-u").id;
    }
    void TearDown() override {
        // The database is closed before its folder is deleted; member destruction would come too
        // late, after `TearDown`.
        db_.reset();
        fs::remove_all(dir_);
    }
    const Database &db() { return *db_; }
    void speaker(const std::string &id, const std::string &name) {
        speakers::Fields f;
        f.name = name;
        // The fixed time 1000 lets tests recognise a later change by `updated_at` being greater.
        create_speaker(db(), id, f, std::nullopt, 1000);
    }
    // `create_speaker` makes a named speaker, so the automatic flag is set afterwards. Flagged
    // speakers do not appear in `list_speakers`.
    void auto_speaker(const std::string &id, const std::string &name) {
        speaker(id, name);
        exec("UPDATE speakers SET auto_generated = 1 WHERE id = '" + id + "'");
    }
    // The entity is bound to both `speaker` and `entity_id`; without one, both are NULL. Tests
    // that need an older cue, with `speaker` alone, add it by a separate UPDATE.
    std::int64_t cue(std::int64_t video, double start, double end,
                     const std::optional<std::string> &entity, const std::string &text = "t") {
        auto conn = db_->locked_conn();
        conn->execute("INSERT INTO subtitles (video_id, start_time, end_time, text, speaker, "
                      "entity_id) VALUES (?1, ?2, ?3, ?4, ?5, ?5)",
                      video, start, end, text, entity);
        return conn->last_insert_rowid();
    }
    // Runs several statements at once and binds nothing, so values are pasted into the SQL; use it
    // with plain test ids.
    void exec(const std::string &sql) { db_->locked_conn()->execute_batch(sql); }
    std::int64_t count(const std::string &sql) { return db_->locked_conn()->query_int(sql); }
    // Flattens two levels: no result and a NULL value both become `nullopt`. A query that must
    // tell them apart wraps its columns in `ifnull`.
    std::optional<std::string> text(const std::string &sql) {
        auto v = db_->locked_conn()->query_optional_text(sql);
        return v ? *v : std::nullopt;
    }
    std::int64_t media_count(const std::string &id) {
        return count("SELECT media_count FROM speakers WHERE id = '" + id + "'");
    }
    // A text snapshot for tests that expect no change. The `ifnull` calls matter: joining with
    // NULL gives NULL, and `group_concat` skips NULLs, so an unattributed cue would vanish from
    // the snapshot. Columns that are not listed, such as hue, role, image and the times, can
    // change unnoticed.
    std::string dump() {
        std::string out;
        for (const char *sql :
             {"SELECT group_concat(id || speaker_id || video_id || name, ';') FROM media_entities",
              "SELECT group_concat(id || ifnull(speaker, '-') || ifnull(entity_id, '-') || "
              "is_edited, ';') FROM subtitles",
              "SELECT group_concat(id || name || media_count || auto_generated, ';') FROM speakers",
              "SELECT group_concat(speaker_id, ';') FROM language_sources"})
            out += text(sql).value_or("") + "|";
        return out;
    }

    fs::path dir_;
    std::optional<Database> db_;
    std::int64_t v_ = 0, w_ = 0;
};

TEST_F(SpeakerRecords, CreateListUpdateAndPin) {
    speakers::Fields f;
    f.name = "Ann";
    auto s = create_speaker(db(), "s_a", f, std::nullopt, 500);
    // Only the name was set, so role, hue and tags show the defaults.
    EXPECT_EQ(s.role, "Speaker");
    EXPECT_EQ(s.hue, 200);
    EXPECT_EQ(s.tags, "[]");
    EXPECT_EQ(s.created_at, s.updated_at);
    // A second speaker with the same id is an error, not an overwrite.
    EXPECT_THROW(create_speaker(db(), "s_a", f, std::nullopt, 500), SqliteError);

    speaker("s_b", "Bob");
    auto_speaker("auto", "Speaker 1");
    // `s_a` was created at 500 and `s_b` at 1000. Raising `s_a` to 2000 makes it the latest change
    // and puts it in front; the automatic speaker is left out, hence two results.
    exec("UPDATE speakers SET updated_at = 2000 WHERE id = 's_a'");
    auto listed = list_speakers(db());
    ASSERT_EQ(listed.size(), 2u);
    EXPECT_EQ(listed[0].id, "s_a");
    EXPECT_EQ(listed[1].id, "s_b");

    // An update overwrites every entity's copy, also per-video edits.
    attach_speaker(db(), "e_v", "s_a", v_);
    attach_speaker(db(), "e_w", "s_a", w_);
    speakers::Fields edited{"Local", "Guest", 10, "d", "[\"x\"]"};
    update_entity(db(), "e_v", edited);
    speakers::Fields global{"Anna", "Host", 33, "desc", "[\"t\"]"};
    update_speaker(db(), "s_a", global, std::string("s_a_00.jpg"), 3000);
    for (const auto &e : list_entities(db(), v_)) {
        EXPECT_EQ(e.name, "Anna");
        EXPECT_EQ(e.role, "Host");
        EXPECT_EQ(e.hue, 33);
        EXPECT_EQ(e.tags, "[\"t\"]");
        EXPECT_EQ(e.image, "s_a_00.jpg"); // the speaker's image
    }
    EXPECT_EQ(text("SELECT name FROM media_entities WHERE id = 'e_w'"), "Anna");
    update_speaker(db(), "nobody", global, std::nullopt, 1); // no effect, no failure

    auto pinned = set_speaker_pinned(db(), "s_a", 4242);
    EXPECT_EQ(pinned, 4242);
    EXPECT_EQ(count("SELECT pinned_at FROM speakers WHERE id = 's_a'"), 4242);
    // Pinning leaves the time of the last change at the 3000 set by the update above, so it does
    // not pass for an edit.
    EXPECT_EQ(count("SELECT updated_at FROM speakers WHERE id = 's_a'"), 3000);
    EXPECT_EQ(set_speaker_pinned(db(), "s_a", std::nullopt), std::nullopt);
    EXPECT_EQ(count("SELECT COUNT(*) FROM speakers WHERE pinned_at IS NOT NULL"), 0);
}

TEST_F(SpeakerRecords, AttachTwiceKeepsOneEntityAndTheRightCount) {
    speaker("s_a", "Ann");
    auto first = attach_speaker(db(), "e_1", "s_a", v_);
    auto again = attach_speaker(db(), "e_2", "s_a", v_);
    EXPECT_EQ(first.id, "e_1");
    EXPECT_EQ(again.id, "e_1"); // the entity already there
    EXPECT_EQ(count("SELECT COUNT(*) FROM media_entities"), 1);
    // The second attach added no entity, so the count must not rise either; it follows the
    // entities, not the calls.
    EXPECT_EQ(media_count("s_a"), 1);
    attach_speaker(db(), "e_3", "s_a", w_);
    EXPECT_EQ(media_count("s_a"), 2);
    // Attaching also counts as a change to the speaker: the time moves on from the fixture's 1000.
    EXPECT_GT(count("SELECT updated_at FROM speakers WHERE id = 's_a'"), 1000);

    // The messages differ because a missing speaker shows up as a lookup without a row, while an
    // unknown video is stopped by the foreign key.
    try {
        attach_speaker(db(), "e_4", "missing", v_);
        FAIL();
    } catch (const SqliteError &e) {
        EXPECT_EQ(e.message(), "Query returned no rows");
    }
    try {
        attach_speaker(db(), "e_5", "s_a", 9999);
        FAIL();
    } catch (const SqliteError &e) {
        EXPECT_EQ(e.message(), "FOREIGN KEY constraint failed");
    }
}

TEST_F(SpeakerRecords, DetachDeletesOnlyAnAutomaticSpeaker) {
    auto_speaker("auto", "Speaker 1");
    speaker("s_named", "Ann");
    attach_speaker(db(), "e_auto", "auto", v_);
    attach_speaker(db(), "e_named", "s_named", v_);
    auto c = cue(v_, 0, 1, "e_auto");

    detach_entity(db(), "e_auto", v_);
    EXPECT_EQ(count("SELECT COUNT(*) FROM speakers WHERE id = 'auto'"), 0);
    // With `ifnull` on both columns, a surviving cue without attribution gives an empty string,
    // whereas a deleted cue would give `nullopt` and fail. The cue must outlive its entity and
    // speaker.
    EXPECT_EQ(
        text("SELECT ifnull(speaker, '') || ifnull(entity_id, '') FROM subtitles WHERE id = " +
             std::to_string(c)),
        "");

    detach_entity(db(), "e_named", v_);
    // A named speaker stays listed with no media left.
    EXPECT_EQ(media_count("s_named"), 0);
    ASSERT_EQ(list_speakers(db()).size(), 1u);
    detach_entity(db(), "e_gone", v_); // unknown entity: no failure
}

TEST_F(SpeakerRecords, RenamingAnEntityPromotesItsAutomaticSpeaker) {
    auto_speaker("auto", "Speaker 1");
    attach_speaker(db(), "e_1", "auto", v_);

    // The comparison uses the trimmed name: " Speaker 1 " is still an automatic label, so the
    // speaker stays automatic and unlisted, while the entity stores the name with its spaces.
    update_entity(db(), "e_1", {" Speaker 1 ", "Speaker", 5, "", "[]"});
    EXPECT_EQ(text("SELECT name FROM media_entities WHERE id = 'e_1'"), " Speaker 1 ");
    EXPECT_TRUE(list_speakers(db()).empty());

    // "Host" is no automatic label, so the speaker becomes a named one and takes the trimmed name,
    // the role and the hue. The entity again keeps the text as given.
    update_entity(db(), "e_1", {"  Host ", "Anchor", 7, "ignored", "[\"x\"]"});
    auto listed = list_speakers(db());
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].name, "Host");
    EXPECT_EQ(listed[0].role, "Anchor");
    EXPECT_EQ(listed[0].hue, 7);
    EXPECT_EQ(listed[0].description, ""); // never copied from the entity
    EXPECT_EQ(text("SELECT name FROM media_entities WHERE id = 'e_1'"), "  Host ");

    // A named speaker is never changed through an entity.
    update_entity(db(), "e_1", {"Other", "r", 1, "", "[]"});
    EXPECT_EQ(list_speakers(db())[0].name, "Host");
}

TEST_F(SpeakerRecords, DeleteSpeakerClearsItsCues) {
    speaker("s_a", "Ann");
    attach_speaker(db(), "e_1", "s_a", v_);
    auto c = cue(v_, 0, 1, "e_1");
    delete_speaker(db(), "s_a");
    EXPECT_EQ(count("SELECT COUNT(*) FROM media_entities"), 0);
    // Counting by id proves that the cue row itself remains, with both references cleared.
    EXPECT_EQ(count("SELECT COUNT(*) FROM subtitles WHERE speaker IS NULL AND entity_id IS NULL "
                    "AND id = " +
                    std::to_string(c)),
              1);
}

TEST_F(SpeakerRecords, SpeakerMediaSummaries) {
    speaker("s_a", "Ann");
    EXPECT_TRUE(get_speaker_media(db(), "s_a").empty());
    attach_speaker(db(), "e_v", "s_a", v_);
    attach_speaker(db(), "e_w", "s_a", w_);
    // The later cue is inserted first, so the first subtitle has to be chosen by start time and
    // not by row order.
    cue(w_, 5, 7.5, "e_w", "later");
    cue(w_, 1, 2, "e_w", "first");
    auto media = get_speaker_media(db(), "s_a");
    ASSERT_EQ(media.size(), 2u);
    EXPECT_EQ(media[0].entity_id, "e_w");
    EXPECT_EQ(media[0].subtitle_count, 2);
    // Cue lengths are added: 7.5 - 5 = 2.5 and 2 - 1 = 1, together 3.5.
    EXPECT_DOUBLE_EQ(media[0].total_duration_secs, 3.5);
    EXPECT_EQ(media[0].first_subtitle, "first");
    EXPECT_EQ(media[0].video_title, "Double-u");
    // A video in which the speaker has no cues is still reported, with zeros and no first text.
    EXPECT_EQ(media[1].subtitle_count, 0);
    EXPECT_DOUBLE_EQ(media[1].total_duration_secs, 0);
    EXPECT_EQ(media[1].first_subtitle, std::nullopt);
}

TEST_F(SpeakerRecords, CueAttribution) {
    speaker("s_a", "Ann");
    attach_speaker(db(), "e_1", "s_a", v_);
    auto a = cue(v_, 0, 1, std::nullopt);
    auto b = cue(v_, 1, 2, std::nullopt);
    set_subtitle_entity(db(), a, "e_1");
    // The joined text is "e_1" from `speaker`, "e_1" from `entity_id` and the edited flag 1.
    EXPECT_EQ(text("SELECT speaker || entity_id || is_edited FROM subtitles WHERE id = " +
                   std::to_string(a)),
              "e_1e_11");
    set_subtitle_entity(db(), a, std::nullopt);
    // Removing the attribution is an edit too, so the flag stays at 1.
    EXPECT_EQ(count("SELECT COUNT(*) FROM subtitles WHERE speaker IS NULL AND entity_id IS NULL "
                    "AND is_edited = 1"),
              1);
    // An unknown entity is an error, while an unknown cue just matches no row.
    EXPECT_THROW(set_subtitle_entity(db(), a, std::string("nope")), SqliteError);
    set_subtitle_entity(db(), 9999, std::string("e_1")); // unknown cue: no effect

    // Bulk attribution is all or nothing and leaves the edited flag alone.
    EXPECT_THROW(set_cue_entities_bulk(db(), {{b, "e_1"}, {a, "nope"}}), SqliteError);
    EXPECT_EQ(count("SELECT COUNT(*) FROM subtitles WHERE entity_id IS NOT NULL"), 0);
    set_cue_entities_bulk(db(), {{b, "e_1"}});
    EXPECT_EQ(count("SELECT is_edited FROM subtitles WHERE entity_id = 'e_1'"), 0);
    // An empty list is accepted and does nothing.
    set_cue_entities_bulk(db(), {});
}

// Covers both outcomes of a merge. In the first video both speakers have an entity, so the
// source's cues move to the target's entity; in the second only the source has one, so that entity
// changes owner. The language tables follow the same pattern of clash or move.
TEST_F(SpeakerRecords, MergeSpeakersAcrossTwoVideos) {
    speaker("src", "Source");
    speaker("dst", "Target");
    attach_speaker(db(), "es_v", "src", v_);
    attach_speaker(db(), "es_w", "src", w_);
    attach_speaker(db(), "et_v", "dst", v_);
    auto c1 = cue(v_, 0, 1, "es_v");
    auto c2 = cue(w_, 0, 1, "es_w");
    auto c3 = cue(v_, 2, 3, std::nullopt);
    // This cue names the entity in `speaker` alone, so the merge has to rewrite that column by
    // itself and not just where `entity_id` matches.
    exec("UPDATE subtitles SET speaker = 'es_v' WHERE id = " + std::to_string(c3)); // older cue
    // Sources 1 and 3 clash because both speakers have the first video, while source 2 has no
    // rival. In the weekly rows `w1` clashes and `w2` does not. Both speakers are tracked, so one
    // of those rows has to go.
    exec("INSERT INTO language_tracked_speakers (speaker_id, created_at, updated_at) VALUES "
         "('src', 0, 0), ('dst', 0, 0);"
         "INSERT INTO language_sources (id, speaker_id, video_id, speech_date, added_at) VALUES "
         "(1, 'src', " +
         std::to_string(v_) + ", 'd', 0), (2, 'src', " + std::to_string(w_) +
         ", 'd', 0), (3, 'dst', " + std::to_string(v_) +
         ", 'd', 0);"
         "INSERT INTO language_metrics_daily (source_id, speaker_id, speech_date, tokens, types, "
         "ttr, computed_at) VALUES (1, 'src', 'd', 1, 1, 1, 0), (2, 'src', 'd', 1, 1, 1, 0);"
         "INSERT INTO language_metrics_aggregated (speaker_id, period_type, period_key, "
         "period_start, period_end, source_count, total_tokens, total_types, ttr, computed_at) "
         "VALUES ('src', 'week', 'w1', '', '', 0, 0, 0, 0, 0), ('src', 'week', 'w2', '', '', 0, "
         "0, 0, 0, 0), ('dst', 'week', 'w1', '', '', 0, 0, 0, 0, 0);");

    // With itself: nothing changes.
    auto before = dump();
    // A merge ends with the source deleted, so merging a speaker into itself must stop before
    // that.
    merge_speakers(db(), "src", "src");
    EXPECT_EQ(dump(), before);

    merge_speakers(db(), "src", "dst");
    EXPECT_EQ(count("SELECT COUNT(*) FROM speakers WHERE id = 'src'"), 0);
    // Counted from the entities left after the merge, one in each video; adding the old counts
    // would give 3.
    EXPECT_EQ(media_count("dst"), 2);
    // One entity per video: the target's in v, the source's former entity (old name) in w.
    EXPECT_EQ(count("SELECT COUNT(*) FROM media_entities"), 2);
    // "dst" is the new owner and "Source" the old name: the entity moves without taking the
    // target's name.
    EXPECT_EQ(text("SELECT speaker_id || name FROM media_entities WHERE id = 'es_w'"), "dstSource");
    for (auto c : {c1, c3})
        EXPECT_EQ(text("SELECT speaker FROM subtitles WHERE id = " + std::to_string(c)), "et_v");
    EXPECT_EQ(text("SELECT entity_id FROM subtitles WHERE id = " + std::to_string(c1)), "et_v");
    EXPECT_EQ(text("SELECT entity_id FROM subtitles WHERE id = " + std::to_string(c2)), "es_w");
    // Metrics rows: moved where the target has none, dropped where it has its own.
    EXPECT_EQ(count("SELECT COUNT(*) FROM language_tracked_speakers"), 1);
    // The ordered subquery fixes the order in which ids are joined. Source 1 gave way to source 3,
    // and its daily metrics go with it, as the next check shows.
    EXPECT_EQ(text("SELECT group_concat(id || speaker_id, ',') FROM (SELECT * FROM "
                   "language_sources ORDER BY id)"),
              "2dst,3dst");
    EXPECT_EQ(text("SELECT group_concat(source_id || speaker_id, ',') FROM "
                   "language_metrics_daily"),
              "2dst");
    EXPECT_EQ(text("SELECT group_concat(period_key || speaker_id, ',') FROM (SELECT * FROM "
                   "language_metrics_aggregated ORDER BY period_key, id)"),
              "w1dst,w2dst");
}

TEST_F(SpeakerRecords, FailedMergeLeavesEverythingAsItWas) {
    speaker("src", "Source");
    attach_speaker(db(), "es_v", "src", v_);
    cue(v_, 0, 1, "es_v");
    auto before = dump();
    // A target that does not exist cannot take the entities: the whole merge is undone.
    EXPECT_THROW(merge_speakers(db(), "src", "ghost"), SqliteError);
    EXPECT_EQ(dump(), before);
}

TEST_F(SpeakerRecords, MergeAndReassignEntities) {
    auto_speaker("auto", "Speaker 1");
    speaker("s_a", "Ann");
    speaker("s_b", "Bob");
    attach_speaker(db(), "ea", "auto", v_);
    attach_speaker(db(), "e1", "s_a", v_);
    attach_speaker(db(), "e2", "s_b", v_);
    attach_speaker(db(), "ew", "s_b", w_);
    auto c1 = cue(v_, 0, 1, "ea");
    auto c2 = cue(v_, 1, 2, std::nullopt);
    // `c1` names its entity in both columns, but `c2` names `e1` in `speaker` alone. Merging and
    // reassigning treat such a cue differently below.
    exec("UPDATE subtitles SET speaker = 'e1' WHERE id = " + std::to_string(c2));

    struct Case {
        std::string source, target, message;
    };
    // Both functions share a signature and these checks. The source or the target may be the
    // entity from the other video, and the message names whichever is wrong. The snapshot proves
    // that a refusal comes without lasting changes.
    for (const auto &c : std::vector<Case>{
             {"e1", "e1", "source and target are the same speaker"},
             {"ew", "e1", "entity ew not in video " + std::to_string(v_)},
             {"e1", "ew", "entity ew not in video " + std::to_string(v_)},
         }) {
        auto before = dump();
        for (auto op : {&merge_entities, &reassign_entity_cues}) {
            try {
                op(db(), v_, c.source, c.target);
                ADD_FAILURE() << c.source << " -> " << c.target;
            } catch (const Error &e) {
                EXPECT_EQ(e.message(), c.message);
            }
        }
        EXPECT_EQ(dump(), before);
    }

    // Merging matches `entity_id` only, keeps the edited flag and removes the automatic speaker.
    EXPECT_EQ(merge_entities(db(), v_, "ea", "e2"), 1);
    // Reads as "e2", "e2" and the flag 0, since a merge does not count as an edit of the cue.
    EXPECT_EQ(text("SELECT speaker || entity_id || is_edited FROM subtitles WHERE id = " +
                   std::to_string(c1)),
              "e2e20");
    EXPECT_EQ(count("SELECT COUNT(*) FROM speakers WHERE id = 'auto'"), 0);
    EXPECT_EQ(merge_entities(db(), v_, "e1", "e2"), 0); // c2 names e1 in `speaker` only
    EXPECT_EQ(count("SELECT COUNT(*) FROM media_entities WHERE id = 'e1'"), 0);
    // Losing its last entity leaves the named speaker in place with a count of 0, unlike the
    // automatic one above.
    EXPECT_EQ(media_count("s_a"), 0);

    // Reassigning also matches the older column, marks cues edited and keeps the source.
    attach_speaker(db(), "e3", "s_a", v_);
    exec("UPDATE subtitles SET speaker = 'e3' WHERE id = " + std::to_string(c2));
    EXPECT_EQ(reassign_entity_cues(db(), v_, "e3", "e2"), 1);
    // The cue now has "e2" in both columns and the flag 1, so an older cue also gains its missing
    // `entity_id`.
    EXPECT_EQ(text("SELECT speaker || entity_id || is_edited FROM subtitles WHERE id = " +
                   std::to_string(c2)),
              "e2e21");
    // The first call rewrote both columns, so a repeat finds no cue that still names `e3`.
    EXPECT_EQ(reassign_entity_cues(db(), v_, "e3", "e2"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM media_entities WHERE id = 'e3'"), 1);
}

// The rule is exact after trimming: "Speaker" with a capital, one space, then digits to the end.
// "Speaker " fails because trimming leaves no number. The promotion of renamed entities and the
// purge depend on what counts as automatic.
TEST_F(SpeakerRecords, AutomaticLabels) {
    for (const auto &[label, automatic] : std::vector<std::pair<std::string, bool>>{
             {"Speaker 1", true},
             {"  Speaker 12 ", true},
             {"Speaker", false},
             {"Speaker ", false},
             {"Speaker 2a", false},
             {"speaker 2", false},
             {"Speaker  2", false},
         })
        EXPECT_EQ(speakers::is_auto_label(label), automatic) << "'" << label << "'";
}

TEST_F(SpeakerRecords, FindOrCreateEntitiesFromLabels) {
    // A label of nothing but spaces yields no entity and must not leave a speaker behind.
    EXPECT_EQ(find_or_create_entity(db(), v_, "   ", 200, "Host"), std::nullopt);
    EXPECT_EQ(count("SELECT COUNT(*) FROM speakers"), 0);

    // For an automatic label the given role is ignored in favour of "Speaker", while the hue of 40
    // is kept.
    auto a = find_or_create_entity(db(), v_, "  Speaker 3 ", 40, "Host");
    ASSERT_TRUE(a);
    EXPECT_EQ(a->size(), 36u); // a random UUID
    EXPECT_EQ(text("SELECT s.name || '|' || s.role || '|' || s.auto_generated || '|' || "
                   "s.media_count || '|' || s.hue FROM speakers s JOIN media_entities e ON "
                   "e.speaker_id = s.id WHERE e.id = '" +
                   *a + "'"),
              "Speaker 3|Speaker|1|1|40");
    EXPECT_TRUE(list_speakers(db()).empty());
    // Found again by the trimmed name, whatever the hue and role now given.
    EXPECT_EQ(find_or_create_entity(db(), v_, "Speaker 3", 99), a);
    EXPECT_EQ(count("SELECT hue FROM media_entities WHERE id = '" + *a + "'"), 40);
    // The same label in another video is another speaker.
    EXPECT_NE(find_or_create_entity(db(), w_, "Speaker 3", 40), a);

    // Any other label creates a named speaker, which takes the given role and is listed at once.
    auto b = find_or_create_entity(db(), v_, "Speaker Three", 200, "Host");
    ASSERT_TRUE(b);
    auto listed = list_speakers(db());
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].name, "Speaker Three");
    EXPECT_EQ(listed[0].role, "Host");
    EXPECT_NE(*a, *b);
}

TEST_F(SpeakerRecords, PurgeKeepsDescribedAndTaggedAutomaticEntities) {
    // A video without entities is no failure.
    EXPECT_EQ(purge_auto_entities(db(), v_), 0);
    // Six entities are made and two should go. `plain` and `empty_tags` carry nothing a person
    // added; an empty tags text counts as no tags, like "[]". `other` has an automatic label too,
    // but lies in the other video.
    auto plain = *find_or_create_entity(db(), v_, "Speaker 1", 200);
    auto described = *find_or_create_entity(db(), v_, "Speaker 2", 200);
    auto tagged = *find_or_create_entity(db(), v_, "Speaker 3", 200);
    auto empty_tags = *find_or_create_entity(db(), v_, "Speaker 4", 200);
    auto named = *find_or_create_entity(db(), v_, "Ann", 200, "Host");
    auto other = *find_or_create_entity(db(), w_, "Speaker 1", 200);
    exec("UPDATE media_entities SET description = 'the host' WHERE id = '" + described + "';" +
         "UPDATE media_entities SET tags = '[\"x\"]' WHERE id = '" + tagged + "';" +
         "UPDATE media_entities SET tags = '' WHERE id = '" + empty_tags + "';");
    auto c = cue(v_, 0, 1, plain);

    EXPECT_EQ(purge_auto_entities(db(), v_), 2);
    // The ids are random, so each kept id is searched for instead of comparing the joined text.
    std::string remaining = text("SELECT group_concat(id, ',') FROM media_entities").value_or("");
    for (const auto &kept : {described, tagged, named, other})
        EXPECT_NE(remaining.find(kept), std::string::npos) << kept;
    EXPECT_EQ(count("SELECT COUNT(*) FROM media_entities"), 4);
    // Every label above made its own speaker, so the speakers of the purged entities must be gone
    // as well: 6 - 2 = 4.
    EXPECT_EQ(count("SELECT COUNT(*) FROM speakers"), 4);
    // The cue of the purged entity stays and loses its attribution.
    EXPECT_EQ(count("SELECT COUNT(*) FROM subtitles WHERE speaker IS NULL AND entity_id IS NULL "
                    "AND id = " +
                    std::to_string(c)),
              1);
}

TEST_F(SpeakerRecords, ImageColumns) {
    speaker("s_a", "Ann");
    EXPECT_EQ(get_speaker_image_filename(db(), "s_a"), std::nullopt);
    // An unknown speaker and one without a picture give the same answer, so callers cannot tell
    // them apart here.
    EXPECT_EQ(get_speaker_image_filename(db(), "missing"), std::nullopt);
    set_speaker_image_filename(db(), "s_a", std::string("s_a_0011.jpg"));
    EXPECT_EQ(get_speaker_image_filename(db(), "s_a"), "s_a_0011.jpg");
    EXPECT_GT(count("SELECT updated_at FROM speakers WHERE id = 's_a'"), 1000);
    exec("UPDATE speakers SET image = '' WHERE id = 's_a'");
    // An empty text in the column reads as no picture.
    EXPECT_EQ(get_speaker_image_filename(db(), "s_a"), std::nullopt);

    speaker("s_b", "Bob");
    speaker("s_c", "Cy");
    // The scheme is in capitals on purpose: the search for inline pictures ignores case, and a
    // plain file name is not reported.
    exec("UPDATE speakers SET image = 'DATA:image/png;base64,AAAA' WHERE id = 's_b';"
         "UPDATE speakers SET image = 'x.jpg' WHERE id = 's_c';");
    auto inline_images = list_speakers_with_data_url_image(db());
    ASSERT_EQ(inline_images.size(), 1u);
    EXPECT_EQ(inline_images[0].first, "s_b");

    attach_speaker(db(), "e_1", "s_b", v_);
    exec("UPDATE media_entities SET image = 'old'");
    clear_all_entity_images(db());
    EXPECT_EQ(count("SELECT COUNT(*) FROM media_entities WHERE image IS NOT NULL"), 0);
}

} // namespace
} // namespace lumora::db
