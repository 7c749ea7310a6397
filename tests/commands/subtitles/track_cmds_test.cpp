/*
 * Tests the commands for a video's additional subtitle tracks and for exchanging one of them with
 * the main cues. A track keeps its cues as JSON text in its own row, while the main cues are rows
 * of the subtitles table. Promotion parses a track's text, writes its cues as the main ones,
 * removes the track and archives the former main cues as a new track, so promoting the archive
 * undoes the exchange. The tests follow cues through both forms and compare the stored state
 * before and after a refusal.
 */
#include "commands/subtitles/track_cmds.hpp"

#include <filesystem>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "commands/error.hpp"

#include "library/videos.hpp"
#include "subtitles/cue_store.hpp"
#include "support/command_fixture.hpp"

namespace lumora::commands::tracks {
namespace {
namespace fs = std::filesystem;
using db::models::SubtitleTrack;
using nlohmann::json;
using test::error_of;

// Provides two videos, because track names, positions and the second-track flag are kept for each
// video separately.
class Tracks : public test::CommandTest {
  protected:
    void SetUp() override {
        CommandTest::SetUp();
        video_ = db::upsert_video(db(), "/media/lesson.mp4", "lesson").id;
        other_ = db::upsert_video(db(), "/media/other.mp4", "other").id;
    }
    std::int64_t count(const std::string &sql) { return db().locked_conn()->query_int(sql); }
    // Adds a track with the source "translation" and no language; tests that need other values
    // call the command itself. A video of 0 stands for video_.
    SubtitleTrack add(const std::optional<std::string> &name, std::vector<TrackCue> cues = {},
                      bool as_second = false, std::int64_t video = 0) {
        return add_subtitle_track(*state_, video ? video : video_, name, "translation",
                                  std::nullopt, cues, as_second);
    }
    // Returns the names and also checks the order: positions must run 1, 2, 3 and so on without a
    // gap. Calling it on a list is therefore an assertion in itself.
    std::vector<std::string> names(const std::vector<SubtitleTrack> &list) {
        std::vector<std::string> out;
        for (std::size_t i = 0; i < list.size(); ++i) {
            EXPECT_EQ(list[i].position, static_cast<std::int64_t>(i + 1)) << list[i].name;
            out.push_back(list[i].name);
        }
        return out;
    }
    // Counts the flagged tracks, so that a test can require exactly one or none.
    int seconds(const std::vector<SubtitleTrack> &list) {
        int n = 0;
        for (const auto &t : list)
            n += t.is_second;
        return n;
    }

    std::int64_t video_ = 0, other_ = 0;
};

TEST_F(Tracks, NamesPositionsAndTheSecondTrack) {
    EXPECT_TRUE(list_subtitle_tracks(*state_, video_).empty());
    const std::string today = db::tracks::today_local();
    // Without a name the track is called after the video's title, its language and the day, as in
    // "lesson.ko (...)". For the source "main" the name says "original" in place of the language.
    auto first = add_subtitle_track(*state_, video_, std::nullopt, "translation", std::string("ko"),
                                    {}, false);
    EXPECT_EQ(first.name, "lesson.ko (" + today + ")");
    EXPECT_EQ(first.position, 1);
    EXPECT_EQ(
        add_subtitle_track(*state_, video_, std::nullopt, "main", std::nullopt, {}, false).name,
        "lesson (original, " + today + ")");
    add(std::string("Notes"), {}, false, other_); // another video's names do not count
    add(std::string("Notes"));
    EXPECT_EQ(add(std::string("Notes")).name, "Notes (2)");
    // "Notes" and "Notes (2)" are taken in this video, so the number goes on to 3. This track also
    // becomes the second one.
    auto third = add(std::string("Notes"), {}, true);
    EXPECT_EQ(third.name, "Notes (3)");
    EXPECT_TRUE(third.is_second);
    EXPECT_EQ(add(std::string("   ")).name, "   "); // a given name is stored as given

    auto list = list_subtitle_tracks(*state_, video_);
    EXPECT_EQ(names(list).size(), 6u);
    EXPECT_EQ(seconds(list), 1);
    // Moving the second-track flag leaves exactly one track flagged.
    list = set_second_subtitle_track(*state_, first.id);
    EXPECT_EQ(seconds(list), 1);
    EXPECT_TRUE(list[0].is_second);

    // Deleting position 2 closes the gap, in the former order.
    list = delete_subtitle_track(*state_, list[1].id);
    EXPECT_EQ(names(list), (std::vector<std::string>{"lesson.ko (" + today + ")", "Notes",
                                                     "Notes (2)", "Notes (3)", "   "}));
    // Deleting the second track leaves none flagged.
    list = delete_subtitle_track(*state_, first.id);
    EXPECT_EQ(seconds(list), 0);
    // The second track is a pointer on the video's row, and deleting the track it points to must
    // reset it to null.
    EXPECT_EQ(count("SELECT COUNT(*) FROM videos WHERE second_track_id IS NOT NULL"), 0);
    set_second_subtitle_track(*state_, list[0].id);
    EXPECT_EQ(seconds(clear_second_subtitle_track(*state_, video_)), 0);
    EXPECT_TRUE(clear_second_subtitle_track(*state_, 999).empty());

    // Moves swap neighbours; the ends stay where they are.
    list = move_subtitle_track(*state_, list[0].id, true);
    // `true` moves a track towards position 1. "Notes" is there already, so nothing changes;
    // moving it the other way swaps it with "Notes (2)".
    EXPECT_EQ(list[0].name, "Notes");
    list = move_subtitle_track(*state_, list[0].id, false);
    EXPECT_EQ(names(list)[1], "Notes");
    list = move_subtitle_track(*state_, list.back().id, false);
    EXPECT_EQ(list.back().name, "   ");

    EXPECT_EQ(error_of([&] { rename_subtitle_track(*state_, list[0].id, " \t "); }),
              "a track name cannot be blank");
    // Renaming is stricter than adding in one way and looser in another: blank names are refused
    // and outer spaces trimmed, but a name already in use gets no number.
    list = rename_subtitle_track(*state_, list[0].id, "  Notes (3) ");
    EXPECT_EQ(list[0].name, "Notes (3)"); // trimmed; duplicates allowed on rename
    // The plus sign turns each lambda into a plain function pointer, which gives the list a single
    // element type.
    for (auto op : {+[](AppState &s) { delete_subtitle_track(s, 999); },
                    +[](AppState &s) { rename_subtitle_track(s, 999, "x"); },
                    +[](AppState &s) { move_subtitle_track(s, 999, true); },
                    +[](AppState &s) { set_second_subtitle_track(s, 999); }})
        EXPECT_EQ(error_of([&] { op(*state_); }), "Query returned no rows");
    EXPECT_EQ(error_of([&] { add_subtitle_track(*state_, 999, std::nullopt, "x", {}, {}, false); }),
              "Query returned no rows");
    // With a name given the video's title is not needed, so the unknown video is first noticed by
    // the foreign key at the insert. Without a name, as above, the title lookup fails earlier.
    EXPECT_EQ(error_of([&] { add(std::string("n"), {}, false, 999); }),
              "FOREIGN KEY constraint failed");
    // Adding a track with the source "main" does not name the main track; that name stays null
    // until one is recorded. An unknown video also gives null and no error.
    EXPECT_EQ(get_main_track_name(*state_, video_), json(nullptr));
    EXPECT_EQ(get_main_track_name(*state_, 999), json(nullptr));
}

TEST_F(Tracks, CuesAreCheckedAndStoredInDeclarationOrder) {
    // The keys come in another order, with a null note and an unknown key, to show that the stored
    // text depends on the record and not on how it arrived.
    auto cue = Decode<TrackCue>::from(json::parse(
        R"({"text":"hi","end":2,"start":1,"note":null,"confidence":0.9,"speaker_hue":10,
            "highlights":[{"exact":"hi","prefix":"","suffix":"","color":"#123456"}]})"));
    auto track = add(std::string("t"), {cue});
    // The cue's own keys follow the record's order, and absent ones are left out. Inside
    // highlights the keys are alphabetical, because that part is a json object, which sorts its
    // keys.
    EXPECT_EQ(
        track.cues_json,
        R"([{"start":1.0,"end":2.0,"text":"hi","speaker_hue":10,"highlights":[{"color":"#123456","exact":"hi","prefix":"","suffix":""}]}])");
    EXPECT_THROW(Decode<TrackCue>::from(json{{"start", 1}, {"end", 2}}), DecodeError);
    // A track cue names its own record, and keeps no secondary text (whatever its type).
    EXPECT_EQ(error_of([] { Decode<TrackCue>::from(json::array()); }),
              "invalid type: sequence, expected struct TrackCue");
    // The wrongly typed text_secondary causes no error because a track cue does not read it; an
    // imported cue would be refused for the same value.
    auto kept =
        Decode<TrackCue>::from({{"start", 1}, {"end", 2}, {"text", "t"}, {"text_secondary", 5}});
    EXPECT_EQ(kept.text_secondary, std::nullopt);

    // Built as a struct and so never decoded, which means the commands have to check the
    // highlights themselves before storing them.
    TrackCue bad{
        .start = 0, .end = 1, .text = "x", .highlights = json::array({json{{"exact", 5}}})};
    EXPECT_EQ(error_of([&] {
                  // The good cue comes first, so this also shows that one bad cue stops the whole
                  // list.
                  update_subtitle_track_cues(*state_, track.id, {cue, bad});
              }),
              "highlights: `exact` must be a string");
    EXPECT_EQ(error_of([&] { add(std::string("u"), {bad}); }),
              "highlights: `exact` must be a string");
    // The refused add left no row behind: "t" is still the only track.
    EXPECT_EQ(list_subtitle_tracks(*state_, video_).size(), 1u);
    auto changed = update_subtitle_track_cues(*state_, track.id, {});
    EXPECT_EQ(changed.cues_json, "[]");
    // An unknown track has a message of its own here, unlike the other track commands, which pass
    // on the failed query's text.
    EXPECT_EQ(error_of([&] { update_subtitle_track_cues(*state_, 999, {}); }),
              "subtitle track 999 no longer exists");
}

TEST(TrackHelpers, NamesOfFiles) {
    // Characters other than letters, digits and hyphens are dropped, so "pt_BR" becomes "ptBR". If
    // nothing is left the result is "translation", and the 20 letters below are cut to 16.
    EXPECT_EQ(sanitize_lang("pt_BR"), "ptBR");
    EXPECT_EQ(sanitize_lang("zh-Hant-TW"), "zh-Hant-TW");
    EXPECT_EQ(sanitize_lang("日本語"), "translation");
    EXPECT_EQ(sanitize_lang(""), "translation");
    EXPECT_EQ(sanitize_lang("abcdefghijklmnopqrst"), "abcdefghijklmnop");
    // Just the last extension is removed, so the dot inside the name stays. A path without a file
    // name gives "media".
    EXPECT_EQ(media_stem("/videos/talk.final.mp4"), "talk.final");
    EXPECT_EQ(media_stem("/"), "media");
    EXPECT_EQ(stash_file_name("talk", "ko", 17), "talk.ko.17.json");
}

// Adds a main track of three cues, each there for a reason: one with everything filled in, one
// with nothing but times and text, and one whose highlights cannot be parsed.
class Promotion : public Tracks {
  protected:
    void SetUp() override {
        // Has to come first, because the rows below refer to video_.
        Tracks::SetUp();
        auto conn = db().locked_conn();
        // The speaker and its entity have different names, which lets the archive show that it is
        // the entity's name, "Ann", that is kept with the cue.
        conn->execute("INSERT INTO speakers (id, name) VALUES ('sp', 'Global Ann')");
        conn->execute("INSERT INTO media_entities (id, speaker_id, video_id, name, hue, role) "
                      "VALUES ('e_ann', 'sp', ?1, 'Ann', 30, 'Host')",
                      video_);
        // Former main cues: an annotated one with an entity, and a bare one.
        conn->execute("INSERT INTO subtitles (video_id, start_time, end_time, text, note, "
                      "marker_color, highlights, entity_id, speaker, is_edited, text_secondary) "
                      "VALUES (?1, 1.5, 2.5, 'annotated', 'a note', '', ?2, 'e_ann', 'e_ann', 1, "
                      "'second line')",
                      video_, kStroke);
        // Inserted after the annotated cue but starting earlier, so that order by start time and
        // order by id differ. Sorted by start the cues are bare, annotated, broken.
        conn->execute("INSERT INTO subtitles (video_id, start_time, end_time, text) "
                      "VALUES (?1, 0.5, 1.0, 'bare')",
                      video_);
        conn->execute("INSERT INTO subtitles (video_id, start_time, end_time, text, highlights) "
                      "VALUES (?1, 3.0, 4.0, 'broken', 'not json')",
                      video_);
    }
    // The cues for promotion, out of order on purpose: by start time they are "early", "auto",
    // "blank", "late". Both spellings of Bea must lead to one entity, and the name of blanks to
    // none.
    std::vector<TrackCue> incoming() {
        return {
            {.start = 9, .end = 10, .text = "late", .speaker_name = " Bea "},
            {.start = 5,
             .end = 6,
             .text = "early",
             .note = "n",
             .marker_color = "red",
             .speaker_name = "Bea",
             .speaker_hue = 90},
            {.start = 7, .end = 8, .text = "auto", .speaker_name = "Speaker 4"},
            {.start = 8,
             .end = 9,
             .text = "blank",
             .speaker_name = "   ",
             .highlights = json::parse(kStroke)},
        };
    }
    std::string snapshot() {
        json j;
        j["cues"] = db::get_subtitles(db(), video_);
        j["tracks"] = db::list_subtitle_tracks(db(), video_);
        j["speakers"] = count("SELECT COUNT(*) FROM speakers");
        j["entities"] = count("SELECT COUNT(*) FROM media_entities");
        j["second"] = db::second_track_id(db(), video_).value_or(-1);
        j["main"] = db::main_track_name(db(), video_).value_or("<none>");
        return j.dump();
    }
    // The keys are in alphabetical order, as json writes them, so the text is the same after being
    // parsed and written again.
    static constexpr const char *kStroke =
        R"([{"color":"#ff0000","exact":"an","prefix":"","suffix":"notated"}])";
};

TEST_F(Promotion, RoundTripRestoresTheFormerCues) {
    const std::string today = db::tracks::today_local();
    auto before = db::get_subtitles(db(), video_);
    add(std::string("other track"));
    // The track to be promoted is also the second track, so the pointer has to move when the track
    // disappears.
    auto track = add_subtitle_track(*state_, video_, std::string("Korean"), "ai", std::string("ko"),
                                    incoming(), true);

    auto out = promote_track_to_main(*state_, track.id);
    ASSERT_EQ(out.subtitles.size(), 4u);
    EXPECT_EQ(out.subtitles[0].text, "early"); // by start time
    EXPECT_EQ(out.subtitles[0].note, "n");
    EXPECT_EQ(out.subtitles[0].marker_color, "red");
    EXPECT_EQ(out.subtitles[3].text, "late");
    EXPECT_EQ(out.subtitles[0].entity_id, out.subtitles[3].entity_id); // " Bea " is "Bea"
    EXPECT_EQ(out.subtitles[0].speaker, out.subtitles[0].entity_id);
    EXPECT_EQ(out.subtitles[2].entity_id, std::nullopt);
    EXPECT_EQ(out.subtitles[2].highlights, kStroke);
    EXPECT_EQ(out.subtitles[3].highlights, "[]");
    for (const auto &c : out.subtitles)
        EXPECT_FALSE(c.is_edited);
    EXPECT_EQ(
        count("SELECT COUNT(*) FROM speakers WHERE name = 'Speaker 4' AND auto_generated = 1"), 1);
    // Bea's first cue in the given order has no hue, and the entity gets 200. The 90 on her other
    // cue does not replace it, even though that cue starts earlier.
    EXPECT_EQ(count("SELECT hue FROM media_entities WHERE name = 'Bea'"), 200); // first cue's

    // The archive comes last, named by default, and is the new second track.
    ASSERT_EQ(out.tracks.size(), 2u);
    EXPECT_EQ(out.tracks[0].name, "other track");
    const auto &archive = out.tracks[1];
    EXPECT_EQ(archive.name, "lesson (original, " + today + ")");
    EXPECT_EQ(archive.source, "main");
    EXPECT_EQ(archive.lang, std::nullopt);
    EXPECT_EQ(out.second_track_id, archive.id);
    EXPECT_TRUE(archive.is_second);
    // The archive's keys are alphabetical and values at their defaults are left out, so "bare" has
    // just its times, text and id. The empty marker colour is written because it differs from the
    // default, and the unreadable highlights are dropped. Doubled braces stand in the pieces that
    // go through fmt::format; the plain piece between them uses single ones.
    EXPECT_EQ(
        archive.cues_json,
        fmt::format(R"([{{"end":1.0,"id":{},"start":0.5,"text":"bare"}},)", before[0].id) +
            fmt::format(
                R"({{"end":2.5,"highlights":[{{"color":"#ff0000","exact":"an","prefix":"","suffix":"notated"}}],"id":{},"is_edited":true,)",
                before[1].id) +
            R"("marker_color":"","note":"a note","speaker_hue":30,"speaker_name":"Ann","speaker_role":"Host","start":1.5,"text":"annotated","text_secondary":"second line"},)" +
            fmt::format(R"({{"end":4.0,"id":{},"start":3.0,"text":"broken"}}])", before[2].id));
    // The main track takes its name from the promoted track, which keeps that name when it becomes
    // a track again.
    EXPECT_EQ(get_main_track_name(*state_, video_), json("Korean"));

    // Back again: the former cues return by value, entity name and id; the identity too.
    auto back = promote_track_to_main(*state_, archive.id);
    ASSERT_EQ(back.subtitles.size(), before.size());
    for (std::size_t i = 0; i < before.size(); ++i) {
        // The old ids can be used again because the first promotion deleted their rows. Whatever
        // refers to a cue by id finds it again.
        EXPECT_EQ(back.subtitles[i].id, before[i].id);
        EXPECT_EQ(back.subtitles[i].start_time, before[i].start_time);
        EXPECT_EQ(back.subtitles[i].end_time, before[i].end_time);
        EXPECT_EQ(back.subtitles[i].text, before[i].text);
        EXPECT_EQ(back.subtitles[i].note, before[i].note);
        EXPECT_EQ(back.subtitles[i].marker_color, before[i].marker_color);
        EXPECT_EQ(back.subtitles[i].entity_id, before[i].entity_id);
        // The edit flag comes back, so the next transcription keeps the corrected cue, and so
        // does the second line.
        EXPECT_EQ(back.subtitles[i].is_edited, before[i].is_edited);
        EXPECT_EQ(back.subtitles[i].text_secondary, before[i].text_secondary);
    }
    EXPECT_EQ(back.subtitles[1].highlights, kStroke);
    EXPECT_EQ(back.subtitles[2].highlights, "[]"); // an unreadable text is not kept
    ASSERT_EQ(back.tracks.size(), 2u);
    // The Korean cues were archived in turn, with the name, source and language that the video's
    // row had kept for them.
    EXPECT_EQ(back.tracks[1].name, "Korean");
    EXPECT_EQ(back.tracks[1].source, "ai");
    EXPECT_EQ(back.tracks[1].lang, "ko");
    EXPECT_EQ(back.second_track_id, back.tracks[1].id);
    auto conn = db().locked_conn();
    auto st = conn->prepare(
        "SELECT main_track_name, main_track_lang, main_track_source FROM videos WHERE id = ?1");
    st.bind_all(video_);
    ASSERT_TRUE(st.step());
    // The main track's identity now comes from the archive, including its missing language, so the
    // "ko" of the promoted track must not stay behind.
    EXPECT_EQ(st.get_optional_text(0), "lesson (original, " + today + ")");
    EXPECT_EQ(st.get_optional_text(1), std::nullopt);
    EXPECT_EQ(st.get_optional_text(2), "main");
}

// The interface writes a kept track back with the keys the track gave each cue, or without them:
// either way its cues come back under their ids, with their edit flags and second lines. An id the
// track never gave, and the kept keys of a track the interface adds, are dropped.
TEST_F(Promotion, AKeptTrackWrittenBackKeepsWhatItKeptOfEachCue) {
    const auto before = db::get_subtitles(db(), video_); // bare, annotated, broken
    const auto track = add_subtitle_track(*state_, video_, std::string("Korean"), "ai",
                                          std::string("ko"), incoming(), false);
    // Takes a copy of the last track, the archive, since the returned list is gone at the end of
    // this statement.
    const auto archive = promote_track_to_main(*state_, track.id).tracks.back();
    std::vector<TrackCue> sent;
    for (const auto &v : json::parse(archive.cues_json))
        sent.push_back(db::tracks::cue_from_json<db::tracks::CueUse::Track>(v));
    ASSERT_EQ(sent.size(), 3u);
    // This cue keeps its times and text but loses the kept keys, and its former id must come back
    // all the same.
    sent[0] = db::tracks::without_kept_keys({sent[0]})[0]; // built afresh
    sent[1].text = "annotated!";                           // corrected, sent with its id only
    // Without the flag and the second line, the id alone has to lead to what the track kept for
    // this cue.
    sent[1].is_edited.reset();
    sent[1].text_secondary.reset();
    // An id the track did not give is dropped, so this cue must end up with a new one: neither its
    // former id nor the number sent.
    sent[2].id = 999'999; // an id of no cue of the track
    sent[2].text = "fixed";
    update_subtitle_track_cues(*state_, archive.id, sent);

    const auto back = promote_track_to_main(*state_, archive.id).subtitles;
    ASSERT_EQ(back.size(), 3u);
    EXPECT_EQ(back[0].id, before[0].id);
    EXPECT_EQ(back[1].id, before[1].id);
    EXPECT_EQ(back[1].text, "annotated!");
    EXPECT_TRUE(back[1].is_edited);
    EXPECT_EQ(back[1].text_secondary, "second line");
    EXPECT_EQ(back[2].text, "fixed");
    EXPECT_NE(back[2].id, before[2].id);
    EXPECT_NE(back[2].id, 999'999);

    // The same cues are now sent as a new track, which has no earlier record to match them with,
    // so ids and second lines must not be stored.
    const auto added =
        add_subtitle_track(*state_, video_, std::string("copy"), "ai", std::nullopt, sent, false);
    EXPECT_EQ(added.cues_json.find(R"("id")"), std::string::npos);
    EXPECT_EQ(added.cues_json.find("second line"), std::string::npos);
}

TEST_F(Promotion, ArchiveNamesAndTheSecondPointer) {
    // A recorded main-track name is reused as it is, even when a track has it.
    db().locked_conn()->execute("UPDATE videos SET main_track_name = 'Orig', main_track_lang = "
                                "'en', main_track_source = 'file' WHERE id = ?1",
                                video_);
    // Has the same name as the main track, so a numbering rule applied to the archive would show
    // up as "Orig (2)".
    auto second = add(std::string("Orig"), {}, true);
    auto track = add(std::string("T"), incoming());
    auto out = promote_track_to_main(*state_, track.id);
    ASSERT_EQ(out.tracks.size(), 2u);
    EXPECT_EQ(out.tracks[1].name, "Orig");
    // The archive takes source and language from the video's row as well, not just the name.
    EXPECT_EQ(out.tracks[1].source, "file");
    EXPECT_EQ(out.tracks[1].lang, "en");
    EXPECT_EQ(out.second_track_id, second.id); // another track stays second

    // No main cues: no archive, and promoting the second track leaves none.
    auto lone = add(std::string("lone"), incoming(), true, other_);
    auto other_out = promote_track_to_main(*state_, lone.id);
    EXPECT_TRUE(other_out.tracks.empty());
    EXPECT_EQ(other_out.second_track_id, std::nullopt);
    EXPECT_EQ(other_out.subtitles.size(), 4u);
}

TEST_F(Promotion, EmptyOrMalformedTracksChangeNothing) {
    auto empty = add(std::string("empty"));
    auto bad = add(std::string("bad"));
    auto no_text = add(std::string("no text"));
    auto conn = db().locked_conn();
    // The malformed texts are written by SQL, since the commands check cues before storing them.
    // One is an object in place of an array, the other a cue without its text.
    conn->execute("UPDATE subtitle_tracks SET cues_json = '{\"start\":1}' WHERE id = ?1", bad.id);
    conn->execute(
        "UPDATE subtitle_tracks SET cues_json = '[{\"start\":1,\"end\":2}]' WHERE id = ?1",
        no_text.id);
    // Taken after the malformed rows are in place, so the later comparison shows just what the
    // refused promotions did.
    const std::string was = snapshot();
    EXPECT_EQ(error_of([&] { promote_track_to_main(*state_, empty.id); }),
              fmt::format("track {} has no cues; nothing to promote", empty.id));
    EXPECT_EQ(error_of([&] {
                  // Searching backwards from position 0 tests whether the message starts with this
                  // text. The rest comes from the JSON reader and is left open.
                  promote_track_to_main(*state_, bad.id);
              }).rfind(fmt::format("track {}: bad cues_json: ", bad.id), 0),
              0u);
    EXPECT_EQ(error_of([&] { promote_track_to_main(*state_, no_text.id); }),
              fmt::format("track {}: bad cues_json: missing field `text`", no_text.id));
    EXPECT_EQ(error_of([&] { promote_track_to_main(*state_, 999); }), "Query returned no rows");
    EXPECT_EQ(snapshot(), was);

    // Stored cues are held to the rules of cues from outside: impossible times and nesting too
    // deep to copy are refused with the reader's message, and nothing changes.
    const std::string deep = std::string(70'000, '[') + std::string(70'000, ']');
    const std::pair<std::string, std::string> stored[] = {
        {R"([{"start":2,"end":1,"text":"x"}])",
         "invalid cue times 2 --> 1: the start is after the end"},
        {R"([{"start":-1,"end":1,"text":"x"}])",
         "invalid cue times -1 --> 1: times must not be negative"},
        {R"([{"start":0,"end":1,"text":"x","highlights":)" + deep + "}]",
         "JSON nested deeper than 128 levels"},
        {deep, "JSON nested deeper than 128 levels"},
    };
    auto odd = add(std::string("odd"));
    // Taken while the track still holds "[]". The loop overwrites that text, so it is put back
    // before the comparison.
    const std::string with_odd = snapshot();
    for (const auto &[cues_json, why] : stored) {
        conn->execute("UPDATE subtitle_tracks SET cues_json = ?1 WHERE id = ?2", cues_json, odd.id);
        EXPECT_EQ(error_of([&] { promote_track_to_main(*state_, odd.id); }),
                  fmt::format("track {}: bad cues_json: {}", odd.id, why));
    }
    conn->execute("UPDATE subtitle_tracks SET cues_json = '[]' WHERE id = ?1", odd.id);
    EXPECT_EQ(snapshot(), with_odd);

    // A failure while storing the new cues rolls back the speakers made on the way too.
    conn->execute_batch("CREATE TRIGGER boom BEFORE INSERT ON subtitles WHEN NEW.text = 'auto' "
                        "BEGIN SELECT RAISE(ABORT, 'boom refused'); END;");
    // "auto" is the third cue in the list. Its failure must also undo the speakers made for the
    // promotion, which the snapshot counts.
    auto track = add(std::string("T"), incoming());
    const std::string with_track = snapshot();
    EXPECT_EQ(error_of([&] { promote_track_to_main(*state_, track.id); }), "boom refused");
    EXPECT_EQ(snapshot(), with_track);
}

// A cue takes back the id it kept only while no cue has it; any other "id" is no id.
TEST_F(Promotion, KeptIdsAreTakenBackOnlyWhenFree) {
    auto conn = db().locked_conn();
    conn->execute("INSERT INTO subtitles (video_id, start_time, end_time, text) "
                  "VALUES (?1, 0, 1, 'elsewhere')",
                  other_);
    const std::int64_t taken = conn->last_insert_rowid();
    // This row is inserted and deleted to obtain an id that was once in use and is now free; the
    // row before it stays and keeps its id taken.
    conn->execute("INSERT INTO subtitles (video_id, start_time, end_time, text) "
                  "VALUES (?1, 0, 1, 'gone')",
                  other_);
    const std::int64_t free_id = conn->last_insert_rowid();
    conn->execute("DELETE FROM subtitles WHERE id = ?1", free_id);
    auto track = add(std::string("T"));
    // The text is written directly, because adding a track through the command drops the ids. {0}
    // appears twice, so two cues claim the free id.
    conn->execute("UPDATE subtitle_tracks SET cues_json = ?1 WHERE id = ?2",
                  fmt::format(R"([{{"start":0,"end":1,"text":"kept","id":{0}}},)"
                              R"({{"start":1,"end":2,"text":"twice","id":{0}}},)"
                              R"({{"start":2,"end":3,"text":"taken","id":{1}}},)"
                              R"({{"start":3,"end":4,"text":"odd","id":"7"}},)"
                              R"({{"start":4,"end":5,"text":"negative","id":-1}},)"
                              R"({{"start":5,"end":6,"text":"fraction","id":1.5}},)"
                              R"({{"start":6,"end":7,"text":"none"}}])",
                              free_id, taken),
                  track.id);
    auto out = promote_track_to_main(*state_, track.id).subtitles;
    ASSERT_EQ(out.size(), 7u);
    // The first cue to claim the free id gets it. For the second claimant the id is already in
    // use, so it is given a new one like the rest.
    EXPECT_EQ(out[0].id, free_id);
    // A string, a negative number and a fraction are treated as no id at all; they do not make the
    // track malformed.
    for (std::size_t i = 1; i < out.size(); ++i)
        EXPECT_GT(out[i].id, free_id) << out[i].text; // new ids
    // The cue in the other video still has its row, text and id, so a claim from a track cannot
    // take over a cue that exists.
    EXPECT_EQ(count(fmt::format("SELECT COUNT(*) FROM subtitles WHERE id = {} AND text = "
                                "'elsewhere' AND video_id = {}",
                                taken, other_)),
              1);
}

TEST_F(Promotion, DeeplyNestedStoredHighlightsAreLeftOutOfTheArchive) {
    // Written straight into the column, past the check in the highlights command. In an archive
    // such a value counts as unreadable and does not stop the promotion.
    db().locked_conn()->execute("UPDATE subtitles SET highlights = ?1 WHERE text = 'broken'",
                                "[" + std::string(70'000, '[') + std::string(70'000, ']') + "]");
    auto out = promote_track_to_main(*state_, add(std::string("T"), incoming()).id);
    ASSERT_EQ(out.tracks.size(), 1u);
    // The cue itself is still archived with its time and text. On failure only the start of the
    // text is printed, as it could be very long.
    EXPECT_NE(out.tracks[0].cues_json.find(R"(,"start":3.0,"text":"broken"})"), std::string::npos)
        << out.tracks[0].cues_json.substr(0, 300);
}

} // namespace
} // namespace lumora::commands::tracks
