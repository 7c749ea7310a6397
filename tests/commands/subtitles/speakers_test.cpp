// The speaker and entity commands, called by name through the command table as the hosts do.
#include "commands/subtitles/speakers.hpp"

#include <filesystem>

#include <gtest/gtest.h>

#include "base/paths.hpp"
#include "library/videos.hpp"
#include "subtitles/speakers.hpp"
#include "support/command_fixture.hpp"

namespace lumora::commands::speakers {
namespace {
namespace fs = std::filesystem;
using json = nlohmann::json;

// Runs the speaker and entity commands by name and checks both the JSON replies and what they
// leave behind in the database and the picture directory. Each test begins with the two videos
// SetUp inserts, creates speakers, and feeds the returned ids into later calls; attaching a
// speaker to a video yields the entity id that the entity commands take. The tests count rows and
// files outright, so they rely on starting with no speakers and no pictures.
class SpeakerCommands : public test::CommandTest {
  protected:
    void SetUp() override {
        // The override replaces the base SetUp, so it must be called explicitly, before db() is
        // first used.
        CommandTest::SetUp();
        video_ = db::upsert_video(db(), "/m/v.mp4", "v").id;
        other_ = db::upsert_video(db(), "/m/w.mp4", "w").id;
    }
    // Worked out separately from the commands' replies; CreateWithDefaultsAndIds checks that a
    // stored picture really lands here, which the file counts depend on.
    fs::path images() { return paths::app_data_dir() / "speaker_images"; }

    // Counterpart of ok() that returns the error text. An unexpected success is recorded without
    // stopping the test, and non-string values come back as JSON text.
    std::string fails(const std::string &name, json args) {
        auto o = call(name, std::move(args));
        EXPECT_FALSE(o.ok) << name << " succeeded: " << o.value.dump();
        return o.value.is_string() ? o.value.get<std::string>() : o.value.dump();
    }
    // Only the name and the picture operation vary. The other fields are filled in because a patch
    // lacking one, such as tags, is rejected. Note that tags is a string holding JSON, not an
    // array.
    json patch(const std::string &name, json image_op) {
        return {{"name", name},        {"role", "Host"},     {"hue", 12},
                {"imageOp", image_op}, {"description", "d"}, {"tags", "[]"}};
    }
    // A missing directory counts as zero, since directory_iterator throws when the path does not
    // exist.
    std::size_t image_files() {
        if (!fs::exists(images()))
            return 0;
        return static_cast<std::size_t>(std::distance(fs::directory_iterator(images()), {}));
    }

    std::int64_t video_ = 0, other_ = 0;
};

TEST_F(SpeakerCommands, CreateWithDefaultsAndIds) {
    auto s = ok("create_speaker", {{"input", {{"name", "Ann"}}}});
    // Comparing dumped text also catches number types: 200 and 200.0 compare equal as JSON values
    // but print differently. The id and creation time are copied from the reply, so of these only
    // updated_at matching created_at is tested.
    EXPECT_EQ(s.dump(), json({{"id", s["id"]},
                              {"name", "Ann"},
                              {"role", "Speaker"},
                              {"hue", 200},
                              {"image", nullptr},
                              {"description", ""},
                              {"tags", "[]"},
                              {"media_count", 0},
                              {"created_at", s["created_at"]},
                              {"updated_at", s["created_at"]},
                              {"pinned_at", nullptr}})
                            .dump());
    // Random, not clock-derived: two ids made back to back share no long prefix.
    auto id = s["id"].get<std::string>();
    auto id2 = ok("create_speaker", {{"input", {{"name", "Bob"}}}})["id"].get<std::string>();
    // 34 is the two characters of "s_" plus 32 more.
    ASSERT_EQ(id.size(), 34u);
    EXPECT_TRUE(id.starts_with("s_"));
    // Ten characters cover the shared "s_" and the eight that follow it.
    EXPECT_NE(id.substr(0, 10), id2.substr(0, 10));

    // The array form, an empty role kept, and an empty picture still stored as a file.
    auto t = ok("create_speaker",
                {{"input", json::array({"Cy", "", 7, json::array(), nullptr, nullptr})}});
    // Array input is read by position: name, role, hue, picture bytes. The given empty role is not
    // replaced by the default "Speaker".
    EXPECT_EQ(t["role"], "");
    EXPECT_EQ(t["hue"], 7);
    ASSERT_TRUE(t["image"].is_string());
    EXPECT_TRUE(fs::exists(t["image"].get<std::string>()));
    EXPECT_EQ(fs::path(t["image"].get<std::string>()).parent_path(), images());

    // Arguments that do not decode never reach the command.
    for (const json &bad :
         {json{{"role", "x"}}, json{{"name", "x"}, {"hue", 1.5}},
          json{{"name", "x"}, {"imageBytes", {1, 256}}}, json::array({"x", nullptr})})
        fails("create_speaker", {{"input", bad}});
    // Ann, Bob and Cy only. The rejected inputs, such as a missing name, a fractional hue or a
    // byte of 256, added no row.
    EXPECT_EQ(db::list_speakers(db()).size(), 3u);
}

TEST_F(SpeakerCommands, UpdateSettlesThePictureByItsOperation) {
    auto id = ok("create_speaker", {{"input", {{"name", "Ann"}, {"imageBytes", {1, 2, 3}}}}})["id"]
                  .get<std::string>();
    auto stored = db::get_speaker_image_filename(db(), id);
    // Fatal, because with no stored name the "keep" comparison below would pass by matching
    // nothing with nothing.
    ASSERT_TRUE(stored);

    ok("update_speaker", {{"id", id}, {"patch", patch("Anna", {{"kind", "keep"}})}});
    EXPECT_EQ(db::get_speaker_image_filename(db(), id), stored);
    EXPECT_EQ(db::list_speakers(db())[0].name, "Anna");

    ok("update_speaker", {{"id", id}, {"patch", patch("Anna", {{"kind", "set"}, {"bytes", {9}}})}});
    auto replaced = db::get_speaker_image_filename(db(), id);
    EXPECT_NE(replaced, stored);
    // One file, not two: setting a new picture also removes the one it replaces.
    EXPECT_EQ(image_files(), 1u);

    ok("update_speaker", {{"id", id}, {"patch", patch("Anna", {{"kind", "clear"}})}});
    EXPECT_EQ(db::get_speaker_image_filename(db(), id), std::nullopt);
    EXPECT_EQ(image_files(), 0u);

    json no_tags = patch("x", {{"kind", "keep"}});
    no_tags.erase("tags");
    // In turn: a missing field, a kind in the wrong case, "set" without bytes, and no kind at all.
    for (const json &bad : {no_tags, patch("x", {{"kind", "Keep"}}), patch("x", {{"kind", "set"}}),
                            patch("x", json::object())})
        fails("update_speaker", {{"id", id}, {"patch", bad}});

    // An id that is not a plain file-name part never reaches the file system.
    for (const char *bad_id : {"../../escape", "a/b", "..", ""}) {
        // Uses "set" with real bytes, so an id that got through would lead to a write. Joined to
        // images(), "../../escape" would climb out of both speaker_images and the app data
        // directory.
        auto msg =
            fails("update_speaker",
                  {{"id", bad_id}, {"patch", patch("x", {{"kind", "set"}, {"bytes", {1}}})}});
        EXPECT_TRUE(msg.starts_with("invalid speaker id")) << msg;
        msg = fails("set_speaker_image", {{"speakerId", bad_id}, {"bytes", {1}}});
        EXPECT_TRUE(msg.starts_with("invalid speaker id")) << msg;
    }
    EXPECT_EQ(image_files(), 0u);
    EXPECT_FALSE(fs::exists(paths::app_data_dir().parent_path() / "escape_"));
}

TEST_F(SpeakerCommands, PictureCommandsPinningAndDeletion) {
    auto id = ok("create_speaker", {{"input", {{"name", "Ann"}}}})["id"].get<std::string>();
    auto path = ok("set_speaker_image", {{"speakerId", id}, {"bytes", {1, 2}}}).get<std::string>();
    EXPECT_TRUE(fs::exists(path));
    EXPECT_EQ(ok("list_speakers")[0]["image"], path);
    ok("clear_speaker_image", {{"speakerId", id}});
    EXPECT_FALSE(fs::exists(path));
    EXPECT_TRUE(ok("list_speakers")[0]["image"].is_null());

    auto pinned = ok("set_speaker_pinned", {{"id", id}, {"pinned", true}});
    ASSERT_TRUE(pinned.is_number_integer());
    EXPECT_EQ(ok("list_speakers")[0]["pinned_at"], pinned);
    EXPECT_TRUE(ok("set_speaker_pinned", {{"id", id}, {"pinned", false}}).is_null());

    // The earlier picture was cleared, so a new one is needed to show that deletion removes the
    // file too.
    ok("set_speaker_image", {{"speakerId", id}, {"bytes", {5}}});
    ok("delete_speaker", {{"id", id}});
    EXPECT_TRUE(ok("list_speakers").empty());
    EXPECT_EQ(image_files(), 0u);
    ok("delete_speaker", {{"id", "s_unknown"}}); // unknown ids succeed
}

TEST_F(SpeakerCommands, PicturesForNobodyAreRefusedBeforeWriting) {
    for (auto msg :
         {fails("set_speaker_image", {{"speakerId", "s_nobody"}, {"bytes", {1, 2}}}),
          fails("update_speaker",
                {{"id", "s_nobody"}, {"patch", patch("x", {{"kind", "set"}, {"bytes", {1}}})}})})
        EXPECT_EQ(msg, "unknown speaker: s_nobody");
    // Stricter than image_files() being zero, which cannot tell an empty directory from a missing
    // one: the refusal comes before the directory is even created.
    EXPECT_FALSE(fs::exists(images()));
}

TEST_F(SpeakerCommands, EntitiesThroughTheCommands) {
    auto id = ok("create_speaker", {{"input", {{"name", "Ann"}, {"imageBytes", {1}}}}})["id"];
    auto first = ok("attach_speaker_to_media", {{"videoId", video_}, {"speakerId", id}});
    auto second = ok("attach_speaker_to_media", {{"videoId", video_}, {"speakerId", id}});
    EXPECT_TRUE(first["id"].get<std::string>().starts_with("e_"));
    // Attaching the same speaker twice is harmless and returns the existing entity.
    EXPECT_EQ(second["id"], first["id"]);
    auto listed = ok("list_entities", {{"videoId", video_}});
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0]["image"], ok("list_speakers")[0]["image"]);
    EXPECT_EQ(ok("list_speakers")[0]["media_count"], 1);
    EXPECT_TRUE(ok("list_entities", {{"videoId", other_}}).empty());
    EXPECT_EQ(fails("attach_speaker_to_media", {{"videoId", video_}, {"speakerId", "s_none"}}),
              "Query returned no rows");
    // SQLite's own message for a video id with no row; it appears only while foreign key
    // enforcement is on.
    EXPECT_EQ(fails("attach_speaker_to_media", {{"videoId", 999}, {"speakerId", id}}),
              "FOREIGN KEY constraint failed");

    auto media = ok("get_speaker_media", {{"speakerId", id}});
    ASSERT_EQ(media.size(), 1u);
    EXPECT_EQ(media[0]["entity_id"], first["id"]);

    // Entity moves and their messages.
    auto entity = first["id"].get<std::string>();
    EXPECT_EQ(
        fails("merge_entities", {{"videoId", video_}, {"sourceId", entity}, {"targetId", entity}}),
        "source and target are the same speaker");
    // The target "e_x" does not exist either, yet the error names the source, which belongs to
    // video_ and not other_.
    EXPECT_EQ(fails("reassign_entity_cues",
                    {{"videoId", other_}, {"sourceId", entity}, {"targetId", "e_x"}}),
              "entity " + entity + " not in video " + std::to_string(other_));

    std::int64_t cue_id = 0;
    {
        // Inserted by SQL directly. The enclosing block ends the handle's lifetime before the next
        // command uses the same database.
        auto conn = db().locked_conn();
        conn->execute("INSERT INTO subtitles (video_id, start_time, end_time, text) VALUES (?1, 0, "
                      "1, 'hi')",
                      video_);
        cue_id = conn->last_insert_rowid();
    }
    ok("set_subtitle_entity", {{"subtitleId", cue_id}, {"entityId", entity}});
    EXPECT_EQ(ok("get_speaker_media", {{"speakerId", id}})[0]["subtitle_count"], 1);
    ok("set_subtitle_entity", {{"subtitleId", cue_id}, {"entityId", nullptr}});
    // One query checks three effects: the WHERE clause finds the cue only if entity and speaker
    // are both null, and the value shows it was marked edited.
    EXPECT_EQ(db().locked_conn()->query_int(
                  "SELECT is_edited FROM subtitles WHERE entity_id IS NULL AND speaker IS NULL"),
              1);

    ok("update_entity", {{"id", entity}, {"patch", patch("Local", {{"kind", "keep"}})}});
    EXPECT_EQ(ok("list_entities", {{"videoId", video_}})[0]["name"], "Local");
    EXPECT_EQ(ok("list_speakers")[0]["name"], "Ann"); // a listed speaker is not renamed

    // Detaching drops the entity from the video but leaves the speaker listed, now with no media.
    ok("detach_entity", {{"videoId", video_}, {"entityId", entity}});
    EXPECT_TRUE(ok("list_entities", {{"videoId", video_}}).empty());
    EXPECT_EQ(ok("list_speakers")[0]["media_count"], 0);
}

TEST_F(SpeakerCommands, MergeSpeakersDropsTheSourceAndItsPicture) {
    // Only the source gets a picture, so any file counted below is its own.
    auto src = ok("create_speaker", {{"input", {{"name", "Src"}, {"imageBytes", {1}}}}})["id"];
    auto dst = ok("create_speaker", {{"input", {{"name", "Dst"}}}})["id"];
    ok("attach_speaker_to_media", {{"videoId", video_}, {"speakerId", src}});
    ok("attach_speaker_to_media", {{"videoId", video_}, {"speakerId", dst}});
    ok("attach_speaker_to_media", {{"videoId", other_}, {"speakerId", src}});

    // Merging a speaker into itself is accepted and changes nothing, unlike merge_entities, which
    // refuses it. Dropping the source here would lose the target as well.
    ok("merge_speakers", {{"sourceId", src}, {"targetId", src}});
    EXPECT_EQ(ok("list_speakers").size(), 2u);
    EXPECT_EQ(image_files(), 1u);

    ok("merge_speakers", {{"sourceId", src}, {"targetId", dst}});
    auto listed = ok("list_speakers");
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0]["id"], dst);
    // The target was attached only to video_, and gains other_ from the source. In video_, where
    // both were attached, the two entities become one.
    EXPECT_EQ(listed[0]["media_count"], 2);
    EXPECT_EQ(ok("list_entities", {{"videoId", video_}}).size(), 1u);
    EXPECT_EQ(image_files(), 0u);
}

} // namespace
} // namespace lumora::commands::speakers
