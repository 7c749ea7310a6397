// Every path that replaces a video's cues keeps the learner's work on them: local, cloud and
// diarized generation keep such cues in place; re-opening with a subtitle file and importing one
// keep a cue the file repeats in place and the others as a track that promotion brings back.
// Afterwards no card, take or dictation names a cue that is neither a cue nor kept in a track.
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>

#include <gtest/gtest.h>

#include "commands/media/media.hpp"
#include "commands/speech/generation.hpp"
#include "commands/subtitles/subtitles.hpp"
#include "library/videos.hpp"
#include "speech/generation/cloud_generation.hpp"
#include "speech/generation/generation.hpp"
#include "subtitles/cue_store.hpp"
#include "subtitles/speakers.hpp"
#include "subtitles/tracks.hpp"
#include "support/command_fixture.hpp"
#include "support/fake_http_server.hpp"
#include "support/fake_whisper.hpp"
#include "support/media_fixtures.hpp"

namespace lumora::commands {
namespace {
namespace fs = std::filesystem;
using Cue = db::models::Subtitle;

// The cue the learner worked on, and the other one, as the first subtitle file gives them.
constexpr const char *kFirstFile = "1\n00:00:00,500 --> 00:00:01,500\nHello there\n\n"
                                   "2\n00:00:02,000 --> 00:00:03,000\nSecond line\n";
constexpr const char *kOtherFile = "1\n00:00:00,200 --> 00:00:01,400\nSomething else\n";

class LearnersWork : public test::CommandTest {
  protected:
    static void SetUpTestSuite() {
        fixtures_ = test::make_temp_dir("lumora-work-fixtures");
        test::make_audio_only(fixtures_ / "tone.m4a", 3);
    }
    static void TearDownTestSuite() { fs::remove_all(fixtures_); }

    void SetUp() override {
        CommandTest::SetUp();
        dir_ = home_.path() / "media";
        fs::create_directories(dir_);
        first_srt_ = write("first.srt", kFirstFile);
        other_srt_ = write("other.srt", kOtherFile);
        // The cloud service: one segment over the whole clip, from one speaker.
        const std::string segment =
            R"({"start":0.0,"end":3.0,"text":" All new words ","speaker":"A"})";
        fake_.post("/v1/transcriptions", [](const httplib::Request &, httplib::Response &res) {
            res.set_content(R"({"id":"t1"})", "application/json");
        });
        fake_.get("/v1/transcriptions/t1", [=](const httplib::Request &, httplib::Response &res) {
            res.set_content(R"({"status":"done","result":{"segments":[)" + segment + "]}}",
                            "application/json");
        });
        fake_.post("/v1/diarizations", [](const httplib::Request &, httplib::Response &res) {
            res.set_content(R"({"id":"d1"})", "application/json");
        });
        fake_.get("/v1/diarizations/d1", [=](const httplib::Request &, httplib::Response &res) {
            res.set_content(R"({"status":"done","result":{"segments":[)" + segment + "]}}",
                            "application/json");
        });
        deps_.clock.sleep = [](std::chrono::milliseconds) {};
        deps_.meter = [](usage_reporter::UsageEvent, std::optional<std::string>) {};
    }

    std::string write(const std::string &name, const std::string &body) {
        test::write_file(dir_ / name, body);
        return (dir_ / name).string();
    }
    // A new item opened with the first subtitle file. Its row and length are made first, as an
    // earlier opening leaves them: the converter need not be asked twice for each of the many
    // items, whose first opening other tests cover.
    std::int64_t new_item() {
        media_ = (dir_ / ("item" + std::to_string(++items_) + ".m4a")).string();
        fs::copy_file(fixtures_ / "tone.m4a", media_);
        db::upsert_video(state_->db, media_, "item");
        db::set_duration(state_->db, media_, 3.0);
        return media::open_video(*state_, media_, first_srt_)[0].get<std::int64_t>();
    }
    std::vector<Cue> cues(std::int64_t video) { return db::get_subtitles(state_->db, video); }
    Cue cue_with_text(std::int64_t video, const std::string &text) {
        for (const auto &c : cues(video))
            if (c.text == text)
                return c;
        ADD_FAILURE() << "no cue reads " << text;
        return {};
    }
    std::int64_t count(const std::string &sql, std::int64_t video) {
        return state_->db.locked_conn()->query_int(sql, video);
    }
    // The records of the video (cards, takes, dictations) whose cue is not among its cues.
    std::int64_t records_off_the_cues(std::int64_t video) {
        std::int64_t n = 0;
        for (const char *sql :
             {"SELECT COUNT(*) FROM vocab_cards r WHERE r.media_id = ?1 AND NOT EXISTS "
              "(SELECT 1 FROM subtitles s WHERE s.id = r.subtitle_id AND s.video_id = ?1)",
              "SELECT COUNT(*) FROM sentence_cards r WHERE r.video_id = ?1 AND NOT EXISTS "
              "(SELECT 1 FROM subtitles s WHERE s.id = r.subtitle_id AND s.video_id = ?1)",
              "SELECT COUNT(*) FROM pronunciation_attempts r WHERE r.video_id = ?1 AND NOT "
              "EXISTS (SELECT 1 FROM subtitles s WHERE s.id = r.subtitle_id AND s.video_id = ?1)",
              "SELECT COUNT(*) FROM dictation_attempts r WHERE r.video_id = ?1 AND NOT EXISTS "
              "(SELECT 1 FROM subtitles s WHERE s.id = r.subtitle_id AND s.video_id = ?1)"})
            n += count(sql, video);
        return n;
    }
    // The same, but a cue kept in one of the video's tracks (under its id) counts as reachable.
    std::int64_t records_lost(std::int64_t video) {
        std::int64_t n = 0;
        const std::string kept = "SELECT json_extract(j.value, '$.id') FROM subtitle_tracks t, "
                                 "json_each(t.cues_json) j WHERE t.video_id = ?1";
        for (const char *table :
             {"vocab_cards", "sentence_cards", "pronunciation_attempts", "dictation_attempts"}) {
            const std::string owner = std::string(table) == "vocab_cards" ? "media_id" : "video_id";
            n += count(std::string("SELECT COUNT(*) FROM ") + table + " r WHERE r." + owner +
                           " = ?1 AND r.subtitle_id NOT IN (SELECT id FROM subtitles WHERE "
                           "video_id = ?1) AND r.subtitle_id NOT IN (" +
                           kept + ")",
                       video);
        }
        return n;
    }

    // The paths that replace the cues.
    void generate_locally(std::int64_t video) {
        test::FakeWhisper whisper(
            "printf '1\\n00:00:00,000 --> 00:00:03,000\\nAll new words\\n\\n' > \"$OUT.srt\"");
        test::ScopedEnv bin("WHISPER_CLI_BIN", whisper.path().string());
        generation::generate_subtitles(app_.app, *state_, video, media_, "en");
    }
    void transcribe_in_the_cloud(std::int64_t video) {
        test::write_silent_wav_16k(generation::cached_16k_wav_path(video, media_), 3);
        generation::run_cloud_transcription(app_.app, state_->db, video, media_, "tok",
                                            std::nullopt, deps_);
    }
    void diarize_in_the_cloud(std::int64_t video) {
        test::write_silent_wav_16k(generation::cached_16k_wav_path(video, media_), 3);
        generation::run_cloud_diarization(app_.app, state_->db, video, media_, "tok", std::nullopt,
                                          std::nullopt, deps_);
    }
    void reopen(const std::string &srt) { media::open_video(*state_, media_, srt); }
    void import(std::int64_t video, bool same_file) {
        std::vector<subtitles::ImportCue> file;
        auto add = [&](double start, double end, const char *text) {
            subtitles::ImportCue c;
            c.start = start;
            c.end = end;
            c.text = text;
            file.push_back(std::move(c));
        };
        if (same_file) {
            add(0.5, 1.5, "Hello there");
            add(2.0, 3.0, "Second line");
        } else {
            add(0.2, 1.4, "Something else");
        }
        subtitles::import_subtitles(*state_, video, file, std::nullopt);
    }

    static fs::path fixtures_;
    fs::path dir_;
    std::string first_srt_, other_srt_, media_;
    int items_ = 0;
    test::FakeHttpServer fake_;
    test::ScopedEnv base_{"PROSODY_API_BASE_URL", fake_.url()};
    generation::CloudDeps deps_;
};
fs::path LearnersWork::fixtures_;

TEST_F(LearnersWork, EveryPathThatReplacesCuesKeepsEveryKindOfWork) {
    struct Kind {
        const char *name;
        std::function<void(const Cue &)> make;
        // Whether the video's cues show the work.
        std::function<bool(const std::vector<Cue> &)> shown;
    };
    auto on_the_cue = [&](const char *sql) {
        // The record names a cue of the video that still reads as it did.
        return [this, sql](const std::vector<Cue> &now) {
            if (now.empty())
                return false;
            return count(std::string("SELECT COUNT(*) FROM ") + sql, now.front().video_id) == 1;
        };
    };
    const Kind kinds[] = {
        {"edit",
         [&](const Cue &c) {
             db::update_subtitle_content(state_->db, c.id, "Hello, mine", std::nullopt, 0.5, 1.5);
         },
         [](const std::vector<Cue> &now) {
             for (const auto &c : now)
                 if (c.text == "Hello, mine" && c.is_edited)
                     return true;
             return false;
         }},
        {"note", [&](const Cue &c) { db::update_note(state_->db, c.id, "mine"); },
         [](const std::vector<Cue> &now) {
             for (const auto &c : now)
                 if (c.note == "mine")
                     return true;
             return false;
         }},
        {"marker", [&](const Cue &c) { db::update_marker(state_->db, c.id, "red"); },
         [](const std::vector<Cue> &now) {
             for (const auto &c : now)
                 if (c.marker_color == "red")
                     return true;
             return false;
         }},
        {"highlight",
         [&](const Cue &c) {
             db::update_highlights(state_->db, c.id, R"([{"exact":"Hello","color":"#ff0"}])");
         },
         [](const std::vector<Cue> &now) {
             for (const auto &c : now)
                 if (c.highlights.find("#ff0") != std::string::npos)
                     return true;
             return false;
         }},
        {"speaker set by hand",
         [&](const Cue &c) {
             // An automatic speaker, as a diarization names them: the learner chose it.
             auto entity = db::find_or_create_entity(state_->db, c.video_id, "Speaker 7", 10);
             db::set_subtitle_entity(state_->db, c.id, entity);
         },
         [&](const std::vector<Cue> &now) {
             if (now.empty())
                 return false;
             return count("SELECT COUNT(*) FROM subtitles s JOIN media_entities e ON e.id = "
                          "s.entity_id WHERE s.video_id = ?1 AND e.name = 'Speaker 7' AND "
                          "s.speaker = e.id AND s.text = 'Hello there'",
                          now.front().video_id) == 1;
         }},
        {"vocabulary card",
         [&](const Cue &c) {
             state_->db.locked_conn()->execute(
                 "INSERT INTO vocab_cards (card_id, media_id, subtitle_id, sentence, target_word, "
                 "surface_form, target_start, target_end, start_ms, end_ms, created_at) VALUES "
                 "(?1, ?2, ?3, ?4, 'hello', 'Hello', 0, 5, 500, 1500, 1)",
                 "vc_" + std::to_string(c.id), c.video_id, c.id, c.text);
         },
         on_the_cue("vocab_cards r JOIN subtitles s ON s.id = r.subtitle_id WHERE "
                    "s.video_id = ?1 AND s.text = r.sentence")},
        {"sentence card",
         [&](const Cue &c) {
             state_->db.locked_conn()->execute(
                 "INSERT INTO sentence_cards (card_id, video_id, subtitle_id, text, start_ms, "
                 "end_ms, created_at) VALUES (?1, ?2, ?3, ?4, 500, 1500, 1)",
                 "sc_" + std::to_string(c.id), c.video_id, c.id, c.text);
         },
         on_the_cue("sentence_cards r JOIN subtitles s ON s.id = r.subtitle_id WHERE "
                    "s.video_id = ?1 AND s.text = r.text")},
        {"take",
         [&](const Cue &c) {
             state_->db.locked_conn()->execute(
                 "INSERT INTO pronunciation_attempts (subtitle_id, video_id, created_at, "
                 "language, reference_text, raw_json) VALUES (?1, ?2, 1, 'en', ?3, '{}')",
                 c.id, c.video_id, c.text);
         },
         on_the_cue("pronunciation_attempts r JOIN subtitles s ON s.id = r.subtitle_id WHERE "
                    "s.video_id = ?1 AND s.text = r.reference_text")},
        {"dictation",
         [&](const Cue &c) {
             state_->db.locked_conn()->execute(
                 "INSERT INTO dictation_attempts (subtitle_id, video_id, created_at, "
                 "reference_text, typed_text, accuracy_score, word_diff_json) VALUES "
                 "(?1, ?2, 1, ?3, 'hello', 0.5, '[]')",
                 c.id, c.video_id, c.text);
         },
         on_the_cue("dictation_attempts r JOIN subtitles s ON s.id = r.subtitle_id WHERE "
                    "s.video_id = ?1 AND s.text = r.reference_text")},
    };
    struct Path {
        const char *name;
        std::function<void(std::int64_t)> replace;
        // Whether the cue's work has a place among the new cues (a file that repeats it):
        // then no track is added, unless the work changed the cue's text.
        bool repeats;
        bool generated;
    };
    const Path paths[] = {
        {"local generation", [&](std::int64_t v) { generate_locally(v); }, false, true},
        {"cloud generation", [&](std::int64_t v) { transcribe_in_the_cloud(v); }, false, true},
        {"diarized generation", [&](std::int64_t v) { diarize_in_the_cloud(v); }, false, true},
        {"re-open with another file", [&](std::int64_t) { reopen(other_srt_); }, false, false},
        {"re-open with the same file", [&](std::int64_t) { reopen(first_srt_); }, true, false},
        {"import of another file", [&](std::int64_t v) { import(v, false); }, false, false},
        {"import of the same file", [&](std::int64_t v) { import(v, true); }, true, false},
    };
    for (const auto &path : paths) {
        for (const auto &kind : kinds) {
            SCOPED_TRACE(std::string(path.name) + " x " + kind.name);
            const std::int64_t video = new_item();
            kind.make(cue_with_text(video, "Hello there"));
            ASSERT_TRUE(kind.shown(cues(video)));

            path.replace(video);
            EXPECT_EQ(records_lost(video), 0);
            const auto tracks = db::list_subtitle_tracks(state_->db, video);
            if (path.generated) {
                // Kept in place, under its id; the new cues fill the rest of the clip.
                EXPECT_TRUE(kind.shown(cues(video)));
                EXPECT_TRUE(tracks.empty());
                EXPECT_EQ(cue_with_text(video, "All new words").start_time, 1.5);
                EXPECT_EQ(records_off_the_cues(video), 0);
                continue;
            }
            const bool text_changed = std::string(kind.name) == "edit";
            if (path.repeats && !text_changed) {
                EXPECT_TRUE(kind.shown(cues(video)));
                EXPECT_TRUE(tracks.empty());
                EXPECT_EQ(cues(video).size(), 2u);
                EXPECT_EQ(records_off_the_cues(video), 0);
                continue;
            }
            // Kept as a track; promoting it brings the work back with every record.
            EXPECT_FALSE(kind.shown(cues(video)));
            ASSERT_EQ(tracks.size(), 1u);
            db::promote_track_to_main(state_->db, tracks.back().id);
            EXPECT_TRUE(kind.shown(cues(video)));
            EXPECT_EQ(records_off_the_cues(video), 0);
        }
    }
}

// A corrected cue kept as a track by a re-open comes back edited, with the speaker typed on it,
// so the next transcription keeps it again.
TEST_F(LearnersWork, AnEditSurvivesReopeningPromotionAndTranscription) {
    const std::int64_t video = new_item();
    const Cue hello = cue_with_text(video, "Hello there");
    db::update_subtitle_content(state_->db, hello.id, "Hello, mine", std::string("Narrator"), 0.5,
                                1.5);
    reopen(other_srt_);
    const auto tracks = db::list_subtitle_tracks(state_->db, video);
    ASSERT_EQ(tracks.size(), 1u);
    const auto back = db::promote_track_to_main(state_->db, tracks[0].id).subtitles;
    ASSERT_EQ(back.size(), 2u);
    EXPECT_EQ(back[0].id, hello.id);
    EXPECT_TRUE(back[0].is_edited);
    EXPECT_EQ(back[0].speaker, "Narrator");
    EXPECT_FALSE(back[1].is_edited);

    transcribe_in_the_cloud(video);
    const auto now = cues(video);
    ASSERT_EQ(now.size(), 2u);
    EXPECT_EQ(now[0].id, hello.id);
    EXPECT_EQ(now[0].text, "Hello, mine");
    EXPECT_TRUE(now[0].is_edited);
    EXPECT_EQ(now[0].speaker, "Narrator");
    EXPECT_EQ(now[1].text, "All new words");
}

// Practising on a file's cues and re-opening with the same file, again and again, adds no track
// and keeps each record on its cue; an import of that file keeps the learner's note where the
// file has none, and takes the file's where it has one.
TEST_F(LearnersWork, ReopeningWithTheSameFileAddsNoTrack) {
    const std::int64_t video = new_item();
    const Cue hello = cue_with_text(video, "Hello there");
    const Cue second = cue_with_text(video, "Second line");
    db::update_note(state_->db, hello.id, "mine");
    db::update_note(state_->db, second.id, "also mine");
    state_->db.locked_conn()->execute(
        "INSERT INTO dictation_attempts (subtitle_id, video_id, created_at, reference_text, "
        "typed_text, accuracy_score, word_diff_json) VALUES (?1, ?2, 1, 'Hello there', 'hello', "
        "0.5, '[]')",
        hello.id, video);
    for (int i = 0; i < 3; ++i)
        reopen(first_srt_);
    EXPECT_TRUE(db::list_subtitle_tracks(state_->db, video).empty());
    auto now = cues(video);
    ASSERT_EQ(now.size(), 2u);
    EXPECT_EQ(now[0].id, hello.id);
    EXPECT_EQ(now[0].note, "mine");
    EXPECT_EQ(records_off_the_cues(video), 0);

    std::vector<subtitles::ImportCue> file(2);
    file[0].start = 0.5, file[0].end = 1.5, file[0].text = "Hello there";
    file[1].start = 2.0, file[1].end = 3.0, file[1].text = "Second line";
    file[1].note = "from the file";
    subtitles::import_subtitles(*state_, video, file, std::nullopt);
    now = cues(video);
    ASSERT_EQ(now.size(), 2u);
    EXPECT_EQ(now[0].id, hello.id);
    EXPECT_EQ(now[0].note, "mine");
    EXPECT_EQ(now[1].id, second.id);
    EXPECT_EQ(now[1].note, "from the file");
    EXPECT_TRUE(db::list_subtitle_tracks(state_->db, video).empty());
}

} // namespace
} // namespace lumora::commands
