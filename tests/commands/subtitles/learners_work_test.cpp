// Every path that changes a video's cues keeps the learner's work on them and can be undone
// exactly: generation keeps worked cues in place; re-opening with a subtitle file, importing one
// and resetting the sample keep a cue the file repeats in place, and when anything would be lost
// keep the whole former main as a track whose promotion gives it back, row for row. Merging and
// deleting keep every record on a cue. Afterwards the word analysis is true of the cues.
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>

#include <gtest/gtest.h>

#include "commands/media/media.hpp"
#include "commands/speech/generation.hpp"
#include "commands/subtitles/subtitles.hpp"
#include "commands/subtitles/track_cmds.hpp"
#include "library/videos.hpp"
#include "speech/generation/cloud_generation.hpp"
#include "speech/generation/generation.hpp"
#include "subtitles/cue_store.hpp"
#include "subtitles/sample.hpp"
#include "subtitles/speakers.hpp"
#include "subtitles/tracks.hpp"
#include "support/command_fixture.hpp"
#include "support/dictionary_fixture.hpp"
#include "support/fake_http_server.hpp"
#include "support/fake_whisper.hpp"
#include "support/media_fixtures.hpp"
#include "words/nlp.hpp"

namespace lumora::commands {
namespace {
namespace fs = std::filesystem;
using Cue = db::models::Subtitle;

// The cue the learner works on ("Hello there"), one before it and one after it, as the first
// subtitle file gives them.
constexpr const char *kFirstFile = "1\n00:00:00,000 --> 00:00:00,400\nWell,\n\n"
                                   "2\n00:00:00,500 --> 00:00:01,500\nHello there\n\n"
                                   "3\n00:00:02,000 --> 00:00:03,000\nSecond line\n";
constexpr const char *kOtherFile = "1\n00:00:00,200 --> 00:00:01,400\nSomething else\n";
// The first two lines again, and another third one.
constexpr const char *kPartlySharedFile = "1\n00:00:00,000 --> 00:00:00,400\nWell,\n\n"
                                          "2\n00:00:00,500 --> 00:00:01,500\nHello there\n\n"
                                          "3\n00:00:02,000 --> 00:00:03,000\nA third line\n";
// The worked line's text and start, but another end.
constexpr const char *kMovedEndFile = "1\n00:00:00,000 --> 00:00:00,400\nWell,\n\n"
                                      "2\n00:00:00,500 --> 00:00:01,600\nHello there\n\n"
                                      "3\n00:00:02,000 --> 00:00:03,000\nSecond line\n";

const std::vector<test::DictRow> kDictionary{
    {"hello", "a1", "interjection"}, {"there", "a1", "adverb"},  {"second", "a1", "adjective"},
    {"line", "a1", "noun"},          {"new", "a1", "adjective"}, {"word", "a1", "noun"},
    {"mine", "a2", "pronoun"},       {"well", "a1", "adverb"},   {"third", "a1", "adjective"},
};

// The tables of the records made from a cue, with the column naming their item.
const std::pair<const char *, const char *> kRecordTables[] = {
    {"vocab_cards", "media_id"},
    {"sentence_cards", "video_id"},
    {"pronunciation_attempts", "video_id"},
    {"dictation_attempts", "video_id"},
};

class LearnersWork : public test::CommandTest {
  protected:
    static void SetUpTestSuite() {
        fixtures_ = test::make_temp_dir("lumora-work-fixtures");
        test::make_audio_only(fixtures_ / "tone.m4a", 3);
    }
    static void TearDownTestSuite() { fs::remove_all(fixtures_); }

    void SetUp() override {
        CommandTest::SetUp();
        test::write_dictionary(test::app_dictionary(), kDictionary);
        dir_ = home_.path() / "media";
        fs::create_directories(dir_);
        first_srt_ = write("first.srt", kFirstFile);
        other_srt_ = write("other.srt", kOtherFile);
        partly_shared_srt_ = write("partly.srt", kPartlySharedFile);
        moved_end_srt_ = write("moved.srt", kMovedEndFile);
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
    void TearDown() override {
        vocabulary::nlp::testing::reset_cache();
        CommandTest::TearDown();
    }

    std::string write(const std::string &name, const std::string &body) {
        test::write_file(dir_ / name, body);
        return (dir_ / name).string();
    }
    // A new item opened with the first subtitle file, its words analysed. Its row and length are
    // made first, as an earlier opening leaves them: the converter need not be asked twice for
    // each of the many items, whose first opening other tests cover.
    std::int64_t new_item() {
        media_ = (dir_ / ("item" + std::to_string(++items_) + ".m4a")).string();
        fs::copy_file(fixtures_ / "tone.m4a", media_);
        db::upsert_video(state_->db, media_, "item");
        db::set_duration(state_->db, media_, 3.0);
        const auto video = media::open_video(*state_, media_, first_srt_)[0].get<std::int64_t>();
        vocabulary::nlp::run_for_video(state_->db, video);
        return video;
    }
    // The sample, with the first subtitle file as its shipped cues; each in a folder of its own,
    // so each is an item of its own.
    std::int64_t import_sample() {
        const auto out = sample::import_sample_into_db(state_->db, fixtures_ / "tone.m4a",
                                                       dir_ / ("samples" + std::to_string(items_)),
                                                       first_srt_, "Sample");
        media_ = out.path;
        return out.video_id;
    }
    std::int64_t new_sample() {
        ++items_;
        const auto video = import_sample();
        vocabulary::nlp::run_for_video(state_->db, video);
        return video;
    }
    std::vector<Cue> cues(std::int64_t video) { return db::get_subtitles(state_->db, video); }
    Cue cue_at(std::int64_t video, double start) {
        for (const auto &c : cues(video))
            if (c.start_time == start)
                return c;
        ADD_FAILURE() << "no cue starts at " << start;
        return {};
    }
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
    std::size_t track_count(std::int64_t video) {
        return db::list_subtitle_tracks(state_->db, video).size();
    }
    // Everything of the main cues, row for row, and which cue each record names: what an undo
    // must give back exactly. Highlights compare as the strokes they hold.
    std::string state_of(std::int64_t video) {
        std::ostringstream out;
        out.precision(17);
        for (const auto &c : cues(video)) {
            std::string strokes = c.highlights;
            try {
                strokes = nlohmann::json::parse(c.highlights).dump();
            } catch (const std::exception &) {
            }
            out << c.id << " [" << c.start_time << ", " << c.end_time << "] " << c.text
                << " | speaker " << c.speaker.value_or("-") << " | edited " << c.is_edited
                << " | note " << c.note << " | marker " << c.marker_color << " | entity "
                << c.entity_id.value_or("-") << " | second " << c.text_secondary.value_or("-")
                << " | highlights " << strokes << "\n";
        }
        auto conn = state_->db.locked_conn();
        for (const auto &[table, owner] : kRecordTables) {
            auto st = conn->prepare(std::string("SELECT rowid, subtitle_id FROM ") + table +
                                    " WHERE " + owner + " = ?1 ORDER BY rowid");
            st.bind_all(video);
            while (st.step())
                out << table << " " << st.get_int(0) << " on " << st.get_int(1) << "\n";
        }
        return out.str();
    }
    // The records of the video (cards, takes, dictations) whose cue is not among its cues.
    std::int64_t records_off_the_cues(std::int64_t video) {
        std::int64_t n = 0;
        for (const auto &[table, owner] : kRecordTables)
            n += count(std::string("SELECT COUNT(*) FROM ") + table + " r WHERE r." + owner +
                           " = ?1 AND NOT EXISTS (SELECT 1 FROM subtitles s WHERE s.id = "
                           "r.subtitle_id AND s.video_id = ?1)",
                       video);
        return n;
    }
    // The same, but a cue kept in one of the video's tracks (under its id) counts as reachable.
    std::int64_t records_lost(std::int64_t video) {
        std::int64_t n = 0;
        const std::string kept = "SELECT json_extract(j.value, '$.id') FROM subtitle_tracks t, "
                                 "json_each(t.cues_json) j WHERE t.video_id = ?1";
        for (const auto &[table, owner] : kRecordTables)
            n += count(std::string("SELECT COUNT(*) FROM ") + table + " r WHERE r." + owner +
                           " = ?1 AND r.subtitle_id NOT IN (SELECT id FROM subtitles WHERE "
                           "video_id = ?1) AND r.subtitle_id NOT IN (" +
                           kept + ")",
                       video);
        return n;
    }
    // The coverage report and the word list as the interface gets them: the coverage first, as
    // it analyses a video that has no analysis.
    std::string word_analysis(std::int64_t video) {
        const std::string coverage = ok("vocab_coverage", {{"videoId", video}}).dump();
        return coverage + "\n" + ok("get_vocabulary", {{"videoId", video}}).dump();
    }
    // Whatever the path left, the word list and coverage read as a fresh analysis of the cues.
    void expect_true_word_analysis(std::int64_t video) {
        const std::string now = word_analysis(video);
        {
            auto conn = state_->db.locked_conn();
            db::invalidate_lemma_tokens(*conn, video);
        }
        vocabulary::nlp::run_for_video(state_->db, video);
        EXPECT_EQ(now, word_analysis(video));
    }

    // The paths that change the cues.
    void generate_locally(std::int64_t video) {
        test::FakeWhisper whisper(
            "printf '1\\n00:00:00,000 --> 00:00:03,000\\nAll new words\\n\\n' > \"$OUT.srt\"");
        test::ScopedEnv bin("WHISPER_CLI_BIN", whisper.path().string());
        test::write_silent_wav_16k(generation::cached_16k_wav_path(video, media_), 3);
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
    enum class File { Same, Other, SameWithItsOwnValues };
    void import(std::int64_t video, File which) {
        std::vector<subtitles::ImportCue> file;
        file.reserve(3); // the cues added stay where they are
        auto add = [&](double start, double end, const char *text) -> subtitles::ImportCue & {
            subtitles::ImportCue c;
            c.start = start;
            c.end = end;
            c.text = text;
            file.push_back(std::move(c));
            return file.back();
        };
        if (which == File::Other) {
            add(0.2, 1.4, "Something else");
        } else {
            add(0.0, 0.4, "Well,");
            auto &hello = add(0.5, 1.5, "Hello there");
            add(2.0, 3.0, "Second line");
            if (which == File::SameWithItsOwnValues) {
                hello.note = "the file's";
                hello.marker_color = "blue";
                hello.text_secondary = "the file's line";
                hello.speaker_name = "Reader";
            }
        }
        subtitles::import_subtitles(*state_, video, file, std::nullopt);
    }
    // The cues the interface shows for a track, sent back as it sends them: without the keys the
    // track keeps of each cue.
    void write_back_track(std::int64_t track_id) {
        const auto track = db::get_subtitle_track(state_->db, track_id);
        std::vector<tracks::TrackCue> shown;
        for (const auto &v : nlohmann::json::parse(track.cues_json))
            shown.push_back(db::tracks::cue_from_json<db::tracks::CueUse::Track>(v));
        tracks::update_subtitle_track_cues(*state_, track_id, db::tracks::without_kept_keys(shown));
    }

    static fs::path fixtures_;
    fs::path dir_;
    std::string first_srt_, other_srt_, partly_shared_srt_, moved_end_srt_, media_;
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
        bool changes_text = false;
        // A value an imported file can give the cue too.
        bool file_gives = false;
    };
    auto some_cue = [](std::function<bool(const Cue &)> has) {
        return
            [has](const std::vector<Cue> &now) { return std::any_of(now.begin(), now.end(), has); };
    };
    auto on_the_cue = [&](const char *sql) {
        // The record names a cue of the video that still holds its words.
        return [this, sql](const std::vector<Cue> &now) {
            if (now.empty())
                return false;
            return count(std::string("SELECT COUNT(*) FROM ") + sql, now.front().video_id) == 1;
        };
    };
    auto insert = [&](const char *sql, const Cue &c) {
        state_->db.locked_conn()->execute(sql, c.id, c.video_id, c.text);
    };
    const Kind kinds[] = {
        {"edit",
         [&](const Cue &c) {
             db::update_subtitle_content(state_->db, c.id, "Hello, mine", std::nullopt, 0.5, 1.5);
         },
         some_cue([](const Cue &c) {
             return c.text.find("Hello, mine") != std::string::npos && c.is_edited;
         }),
         true},
        {"note", [&](const Cue &c) { db::update_note(state_->db, c.id, "mine"); },
         some_cue([](const Cue &c) { return c.note == "mine"; }), false, true},
        {"marker", [&](const Cue &c) { db::update_marker(state_->db, c.id, "red"); },
         some_cue([](const Cue &c) { return c.marker_color == "red"; }), false, true},
        {"highlight",
         [&](const Cue &c) {
             db::update_highlights(
                 state_->db, c.id,
                 R"([{"exact":"Hello","prefix":"","suffix":" there","color":"#ffee00"}])");
         },
         some_cue([](const Cue &c) { return c.highlights.find("#ffee00") != std::string::npos; })},
        {"second line",
         [&](const Cue &c) {
             db::set_secondary_subtitles(state_->db, c.video_id, {{c.id, "Hallo"}}, false);
         },
         some_cue([](const Cue &c) { return c.text_secondary == "Hallo"; }), false, true},
        {"typed speaker",
         [&](const Cue &c) {
             db::update_subtitle_content(state_->db, c.id, c.text, std::string("Narrator"),
                                         c.start_time, c.end_time);
         },
         some_cue([](const Cue &c) { return c.speaker == "Narrator" && !c.entity_id; }), false,
         true},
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
                          "s.speaker = e.id AND instr(s.text, 'Hello there') > 0",
                          now.front().video_id) == 1;
         },
         false, true},
        {"vocabulary card",
         [&](const Cue &c) {
             insert("INSERT INTO vocab_cards (card_id, media_id, subtitle_id, sentence, "
                    "target_word, surface_form, target_start, target_end, start_ms, end_ms, "
                    "created_at) VALUES ('vc_' || ?1, ?2, ?1, ?3, 'hello', 'Hello', 0, 5, 500, "
                    "1500, 1)",
                    c);
         },
         on_the_cue("vocab_cards r JOIN subtitles s ON s.id = r.subtitle_id WHERE "
                    "s.video_id = ?1 AND instr(s.text, r.sentence) > 0")},
        {"sentence card",
         [&](const Cue &c) {
             insert("INSERT INTO sentence_cards (card_id, video_id, subtitle_id, text, start_ms, "
                    "end_ms, created_at) VALUES ('sc_' || ?1, ?2, ?1, ?3, 500, 1500, 1)",
                    c);
         },
         on_the_cue("sentence_cards r JOIN subtitles s ON s.id = r.subtitle_id WHERE "
                    "s.video_id = ?1 AND instr(s.text, r.text) > 0")},
        {"take",
         [&](const Cue &c) {
             insert("INSERT INTO pronunciation_attempts (subtitle_id, video_id, created_at, "
                    "language, reference_text, raw_json) VALUES (?1, ?2, 1, 'en', ?3, '{}')",
                    c);
         },
         on_the_cue("pronunciation_attempts r JOIN subtitles s ON s.id = r.subtitle_id WHERE "
                    "s.video_id = ?1 AND instr(s.text, r.reference_text) > 0")},
        {"dictation",
         [&](const Cue &c) {
             insert("INSERT INTO dictation_attempts (subtitle_id, video_id, created_at, "
                    "reference_text, typed_text, accuracy_score, word_diff_json) VALUES "
                    "(?1, ?2, 1, ?3, 'hello', 0.5, '[]')",
                    c);
         },
         on_the_cue("dictation_attempts r JOIN subtitles s ON s.id = r.subtitle_id WHERE "
                    "s.video_id = ?1 AND instr(s.text, r.reference_text) > 0")},
    };
    // What the main was before the path, or, for a path that ends in a promotion, before that.
    std::string undo_state;
    enum class Keeps { Never, WhenEdited, WhenTheFileGivesValues, WhenSecondLine, Always };
    struct Path {
        const char *name;
        std::function<void(std::int64_t)> change;
        // When the path keeps the former main as a track.
        Keeps track;
        bool generated = false;
        bool sample = false;
        // The path ends by promoting a track back: the main is as it was before it.
        bool restores = false;
    };
    const Path paths[] = {
        {"local generation", [&](std::int64_t v) { generate_locally(v); }, Keeps::WhenSecondLine,
         true},
        {"cloud generation", [&](std::int64_t v) { transcribe_in_the_cloud(v); },
         Keeps::WhenSecondLine, true},
        {"diarized generation", [&](std::int64_t v) { diarize_in_the_cloud(v); },
         Keeps::WhenSecondLine, true},
        {"re-open with the same file", [&](std::int64_t) { reopen(first_srt_); },
         Keeps::WhenEdited},
        {"re-open with another file", [&](std::int64_t) { reopen(other_srt_); }, Keeps::Always},
        {"re-open with a partly shared file", [&](std::int64_t) { reopen(partly_shared_srt_); },
         Keeps::WhenEdited},
        {"re-open with a file that moves the line's end",
         [&](std::int64_t) { reopen(moved_end_srt_); }, Keeps::Always},
        {"import of the same file", [&](std::int64_t v) { import(v, File::Same); },
         Keeps::WhenEdited},
        {"import of the same file with values of its own",
         [&](std::int64_t v) { import(v, File::SameWithItsOwnValues); },
         Keeps::WhenTheFileGivesValues},
        {"import of another file", [&](std::int64_t v) { import(v, File::Other); }, Keeps::Always},
        {"the sample again", [&](std::int64_t) { import_sample(); }, Keeps::WhenEdited, false,
         true},
        {"merge into the line before",
         [&](std::int64_t v) {
             db::merge_subtitles(state_->db, {cue_at(v, 0.0).id, cue_at(v, 0.5).id});
         },
         Keeps::Never},
        {"delete of another line",
         [&](std::int64_t v) { db::delete_subtitle_by_id(state_->db, cue_at(v, 2.0).id); },
         Keeps::Never},
        {"a kept track written back and promoted",
         [&](std::int64_t v) {
             reopen(other_srt_);
             const auto kept = db::list_subtitle_tracks(state_->db, v).back();
             write_back_track(kept.id);
             undo_state = state_of(v);
             db::promote_track_to_main(state_->db, kept.id);
         },
         Keeps::Always, false, false, true},
    };
    for (const auto &path : paths) {
        for (const auto &kind : kinds) {
            SCOPED_TRACE(std::string(path.name) + " x " + kind.name);
            const std::int64_t video = path.sample ? new_sample() : new_item();
            kind.make(cue_with_text(video, "Hello there"));
            ASSERT_TRUE(kind.shown(cues(video)));
            const std::string before = state_of(video);
            undo_state = before;

            path.change(video);
            const std::string after = state_of(video);
            EXPECT_EQ(records_lost(video), 0);
            expect_true_word_analysis(video);
            bool keeps = false;
            switch (path.track) {
            case Keeps::Never:
                break;
            case Keeps::WhenEdited:
                keeps = kind.changes_text;
                break;
            case Keeps::WhenTheFileGivesValues:
                keeps = kind.changes_text || kind.file_gives;
                break;
            case Keeps::WhenSecondLine:
                keeps = std::string(kind.name) == "second line";
                break;
            case Keeps::Always:
                keeps = true;
                break;
            }
            ASSERT_EQ(track_count(video), keeps ? 1u : 0u);
            if (path.restores)
                EXPECT_EQ(after, before);
            if (!keeps) {
                EXPECT_TRUE(kind.shown(cues(video)));
                EXPECT_EQ(records_off_the_cues(video), 0);
                if (path.generated)
                    EXPECT_EQ(cue_with_text(video, "All new words").start_time, 1.5);
                continue;
            }
            // Undo and redo: promoting the kept track gives back the main as it was, every
            // record on its cue; promoting the archive that makes gives back the change.
            db::promote_track_to_main(state_->db,
                                      db::list_subtitle_tracks(state_->db, video).back().id);
            EXPECT_EQ(state_of(video), undo_state);
            EXPECT_EQ(track_count(video), 1u);
            if (!path.restores) {
                EXPECT_TRUE(kind.shown(cues(video)));
                EXPECT_EQ(records_off_the_cues(video), 0);
            }
            db::promote_track_to_main(state_->db,
                                      db::list_subtitle_tracks(state_->db, video).back().id);
            EXPECT_EQ(state_of(video), after);
            EXPECT_EQ(track_count(video), 1u);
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
    ASSERT_EQ(back.size(), 3u);
    EXPECT_FALSE(back[0].is_edited);
    EXPECT_EQ(back[1].id, hello.id);
    EXPECT_TRUE(back[1].is_edited);
    EXPECT_EQ(back[1].speaker, "Narrator");
    EXPECT_FALSE(back[2].is_edited);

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
// file has none, and takes the file's where it has one, keeping the learner's in a track.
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
    ASSERT_EQ(now.size(), 3u);
    EXPECT_EQ(now[1].id, hello.id);
    EXPECT_EQ(now[1].note, "mine");
    EXPECT_EQ(records_off_the_cues(video), 0);

    std::vector<subtitles::ImportCue> file(3);
    file[0].start = 0.0, file[0].end = 0.4, file[0].text = "Well,";
    file[1].start = 0.5, file[1].end = 1.5, file[1].text = "Hello there";
    file[2].start = 2.0, file[2].end = 3.0, file[2].text = "Second line";
    file[2].note = "from the file";
    subtitles::import_subtitles(*state_, video, file, std::nullopt);
    now = cues(video);
    ASSERT_EQ(now.size(), 3u);
    EXPECT_EQ(now[1].id, hello.id);
    EXPECT_EQ(now[1].note, "mine");
    EXPECT_EQ(now[2].id, second.id);
    EXPECT_EQ(now[2].note, "from the file");
    const auto kept = db::list_subtitle_tracks(state_->db, video);
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_NE(kept[0].cues_json.find(R"("note":"also mine")"), std::string::npos);
}

} // namespace
} // namespace lumora::commands
