/*
 * Runs cloud transcription and diarization from a cached WAV to stored cues, with the cloud
 * service played by a local HTTP server. A run submits audio, polls the job until it is done,
 * failed or cancelled, then saves the cues and returns them. The fixture shares the database, the
 * server and the hooks in deps_, which replace sleeping, metering and splitting. Handlers run on
 * server threads, so what they share with a test is atomic or under a mutex. Several tests check
 * what a failure leaves behind: old cues untouched, temporary files gone and finished work still
 * metered.
 */
#include "speech/generation/cloud_generation.hpp"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/paths.hpp"
#include "commands/error.hpp"
#include "commands/speech/generation.hpp"
#include "commands/state.hpp"
#include "library/videos.hpp"
#include "media/ffmpeg.hpp"
#include "speech/generation/generation.hpp"
#include "speech/generation/job_cancel.hpp"
#include "subtitles/cue_store.hpp"
#include "subtitles/speakers.hpp"
#include "subtitles/word_rows.hpp"
#include "support/command_fixture.hpp"
#include "support/fake_http_server.hpp"
#include "support/media_fixtures.hpp"

namespace lumora::commands::generation {
namespace {
namespace fs = std::filesystem;
using prosody_api::DiarizedSeg;
using usage_reporter::UsageEvent;

using test::error_of;

class CloudGeneration : public test::CommandTest {
  protected:
    void SetUp() override {
        CommandTest::SetUp();
        video_ = db::upsert_video(state_->db, "/media/a.mp4", "a").id;
        // Polling calls this between status requests; without the replacement the tests would wait
        // in real time.
        deps_.clock.sleep = [](std::chrono::milliseconds) {};
        // Records the events instead of reporting them, and checks on the way that the caller's
        // token is passed along.
        deps_.meter = [this](UsageEvent e, std::optional<std::string> token) {
            std::lock_guard lock(mu_);
            metered_.push_back(e);
            EXPECT_EQ(token, "tok");
        };
    }
    // The WAV the runs below find for their media path.
    fs::path cached_wav(double secs, const std::string &media = "/m.mp4") {
        // Placed where a run looks for its converted audio, so the media file itself need not
        // exist. The media argument must be the same path the test gives to the run, or the WAV is
        // not found.
        fs::path wav = cached_16k_wav_path(video_, media);
        test::write_silent_wav_16k(wav, secs);
        return wav;
    }
    std::vector<std::string> cue_texts() {
        std::vector<std::string> out;
        for (const auto &c : db::get_subtitles(state_->db, video_))
            out.push_back(c.text);
        return out;
    }

    // The server must be declared before base_, which needs its URL. Destruction goes the other
    // way round, so the environment is restored before the server goes.
    test::FakeHttpServer fake_;
    test::ScopedEnv base_{"PROSODY_API_BASE_URL", fake_.url()};
    std::int64_t video_ = 0;
    CloudDeps deps_;
    std::mutex mu_;
    std::vector<UsageEvent> metered_;
};

// A transcription service whose n-th job answers one segment at 1.0-2.0 s, or fails.
struct TranscriptionService {
    // Guards jobs and forms, which the handlers change on the server's threads. The handlers hold
    // this object's address, so it must stay alive while requests arrive.
    std::mutex mu;
    int jobs = 0;
    // Number of the job that fails; jobs count from 1, so 0 fails none.
    int failing = 0;
    std::vector<std::string> forms;
    void install(test::FakeHttpServer &fake) {
        fake.post("/v1/transcriptions", [this](const httplib::Request &req,
                                               httplib::Response &res) {
            std::lock_guard lock(mu);
            std::string form;
            // The fields sit in a map sorted by name, so the expected strings list them
            // alphabetically, not in sending order. A plain field shows its content, an upload
            // only its file name and type.
            for (const auto &[name, f] : req.files)
                form += name + "=" +
                        (f.filename.empty() ? f.content : f.filename + ":" + f.content_type) + ";";
            forms.push_back(form);
            res.set_content(R"({"id":"j)" + std::to_string(++jobs) + R"("})", "application/json");
        });
        fake.get(R"(/v1/transcriptions/j(\d+))", [this](const httplib::Request &req,
                                                        httplib::Response &res) {
            int n = std::stoi(req.matches[1]);
            if (n == failing) {
                res.set_content(R"({"status":"failed","error":"boom"})", "application/json");
                return;
            }
            res.set_content(
                R"({"status":"done","result":{"segments":[{"start":1.0,"end":2.0,"text":" piece )" +
                    std::to_string(n) + R"( "}]}})",
                "application/json");
        });
    }
};

TEST_F(CloudGeneration, TranscriptionInPiecesShiftedAndCleanedUp) {
    TranscriptionService svc;
    svc.install(fake_);
    const fs::path wav = cached_wav(1501, "/media/a.mp4");
    std::vector<std::pair<double, fs::path>> pieces;
    // Wraps the real splitter to learn the paths of the pieces, which must be gone after the run.
    deps_.split = [&](const std::string &ff, const fs::path &w, double max) {
        pieces = ffmpeg::split_wav_into_chunks(ff, w, max);
        return pieces;
    };
    auto cues = run_cloud_transcription(app_.app, state_->db, video_, "/media/a.mp4", "tok",
                                        std::nullopt, deps_);
    ASSERT_EQ(cues.size(), 2u);
    EXPECT_EQ(cues[0].text, "piece 1");
    // The service answers 1.0-2.0 for each piece; the second piece begins at 1500 s, so its cue
    // moves to 1501-1502. Without the shift both cues would sit at the same time.
    EXPECT_DOUBLE_EQ(cues[1].start_time, 1501.0);
    EXPECT_DOUBLE_EQ(cues[1].end_time, 1502.0);
    ASSERT_EQ(pieces.size(), 2u);
    EXPECT_DOUBLE_EQ(pieces[1].first, 1500.0);
    for (const auto &[off, p] : pieces)
        EXPECT_FALSE(fs::exists(p)) << p;
    EXPECT_TRUE(fs::exists(wav));
    EXPECT_EQ(svc.forms[0], "file=audio.wav:audio/wav;language=en;whisper_model=base;");
    // One event per piece, in seconds of audio: 1500 + 1 = 1501.
    ASSERT_EQ(metered_.size(), 2u);
    EXPECT_NEAR(metered_[0].units, 1500.0, 0.05); // stream copy cuts at packet bounds
    EXPECT_NEAR(metered_[1].units, 1.0, 0.05);
    EXPECT_EQ(metered_[0].service, usage_reporter::Service::Runpod);

    // Stages: the first two carry the display options, "saving" and "done" none.
    std::vector<nlohmann::json> stages;
    for (const auto &[name, payload] : app_.events.events())
        if (name == "whisper-stage")
            stages.push_back(payload);
    ASSERT_EQ(stages.size(), 4u);
    EXPECT_EQ(
        stages[1]["options"].dump(),
        R"([["--model","cloud:base"],["--endpoint","/v1/transcriptions"],["--chunks","2"],["--compute","CLOUD · GPU"]])");
    EXPECT_FALSE(stages[2].contains("options"));
    EXPECT_FALSE(stages[3].contains("options"));
}

TEST_F(CloudGeneration, AFailedPieceSavesNothingButKeepsTheMetering) {
    TranscriptionService svc;
    svc.failing = 3;
    svc.install(fake_);
    cached_wav(1, "/media/a.mp4");
    db::smart_replace_subtitles(state_->db, video_, {{"keep me", std::nullopt, 0, 1}});
    const test::TempDir dir_tmp{"lumora-pieces"};
    const std::filesystem::path &dir = dir_tmp.path();
    std::vector<fs::path> files;
    // Five pieces of 2 s with offsets 1500 s apart, so the third can fail with two done and two
    // not yet sent.
    deps_.split = [&](const std::string &, const fs::path &, double) {
        std::vector<std::pair<double, fs::path>> out;
        for (int i = 0; i < 5; ++i) {
            files.push_back(dir / ("p" + std::to_string(i) + ".wav"));
            test::write_silent_wav_16k(files.back(), 2);
            out.emplace_back(i * 1500.0, files.back());
        }
        return out;
    };
    EXPECT_EQ(error_of([&] {
                  run_cloud_transcription(app_.app, state_->db, video_, "/media/a.mp4", "tok",
                                          "small", deps_);
              }),
              "boom");
    EXPECT_EQ(cue_texts(), std::vector<std::string>{"keep me"});
    // Pieces 1 and 2 were finished by the service and stay metered, though none of their cues are
    // saved. That svc.jobs stops at 3 shows that pieces go out one after another: 4 and 5 are
    // never submitted, yet their files are removed too.
    EXPECT_EQ(metered_.size(), 2u);
    for (const auto &f : files)
        EXPECT_FALSE(fs::exists(f));
    EXPECT_EQ(svc.jobs, 3);
    fs::remove_all(dir);
}

TEST_F(CloudGeneration, EmptyResultAndCancellation) {
    fake_.post("/v1/transcriptions", [](const httplib::Request &, httplib::Response &res) {
        res.set_content(R"({"id":"j1"})", "application/json");
    });
    // Atomic because the handler reads them on a server thread while the test changes them between
    // runs.
    std::atomic<bool> running{false};
    std::atomic<const char *> segments{R"([{"start":1,"text":"x"}])"};
    fake_.get("/v1/transcriptions/j1", [&](const httplib::Request &, httplib::Response &res) {
        res.set_content(running ? std::string(R"({"status":"running"})")
                                : std::string(R"({"status":"done","result":{"segments":)") +
                                      segments.load() + "}}",
                        "application/json");
    });
    cached_wav(3);
    db::smart_replace_subtitles(state_->db, video_, {{"keep me", std::nullopt, 0, 1}});
    // No usable times, cues all shorter than the 0.3 s the store keeps, or only blank text (a
    // service's answer for music or silence).
    for (const char *result :
         {R"([{"start":1,"text":"x"}])",
          R"([{"start":1,"end":1.2,"text":"x"},{"start":2,"end":2.1,"text":"y"}])",
          R"([{"start":0,"end":2,"text":"  "},{"start":2,"end":3,"text":""}])"}) {
        segments = result;
        // Saving an empty result would wipe the existing track, so the run has to fail and leave
        // the stored cue as it was.
        EXPECT_EQ(
            error_of([&] {
                run_cloud_transcription(app_.app, state_->db, video_, "/m.mp4", "tok", std::nullopt,
                                        deps_);
            }),
            "Cloud transcription returned no subtitles — the existing track was left unchanged")
            << result;
        EXPECT_EQ(cue_texts(), std::vector<std::string>{"keep me"}) << result;
    }

    // A cancellation while the job runs ends the wait; one made before the run started does not
    // reach it (each run has its own flag).
    running = true;
    cancel_generation(*state_);
    int polls = 0;
    // Cancels from inside the wait: sleep 1 returns normally, sleep 2 sets the flag, and a count
    // that stays at 2 shows that no further wait follows.
    deps_.clock.sleep = [&](std::chrono::milliseconds) {
        if (++polls == 2)
            cancel_generation(*state_);
    };
    EXPECT_EQ(error_of([&] {
                  run_cloud_transcription(app_.app, state_->db, video_, "/m.mp4", "tok",
                                          std::nullopt, deps_);
              }),
              "GENERATION_CANCELLED");
    EXPECT_EQ(polls, 2);
    EXPECT_EQ(cue_texts(), std::vector<std::string>{"keep me"});
    // Each run has to drop its cancel flag on the way out, including the ones above that ended in
    // an error.
    EXPECT_EQ(job_cancel::running(), 0u);
}

TEST(CloudRouting, LabelsHuesAndMidpoints) {
    auto seg = [](double s, double e, std::optional<std::string> sp) {
        return DiarizedSeg{s, e, "t", std::move(sp)};
    };
    std::vector<DiarizedSeg> segs{seg(0, 2, "B"), seg(2, 4, "A"), seg(4, 6, "B"), seg(6, 8, "C"),
                                  seg(8, 9, std::nullopt)};
    // Order of first appearance, each label once; the segment without a speaker adds nothing.
    EXPECT_EQ(speaker_labels_in_order(segs), (std::vector<std::string>{"B", "A", "C"}));
    auto cue = [](std::int64_t id, double s, double e, bool edited = false) {
        db::models::Subtitle c;
        c.id = id;
        c.start_time = s;
        c.end_time = e;
        c.is_edited = edited;
        return c;
    };
    std::map<std::string, std::string> map{{"A", "ea"}, {"B", "eb"}};
    // A cue goes to the segment holding its middle. Cue 1 (0.5) and cue 7 (4.75) fall to B. Four
    // cues are left out: 3 is marked as edited, 4 (6.5) falls to C, which has no entity in the
    // map, 5 (8.5) falls in a segment without a speaker, and 6 (20.5) lies past the last segment.
    auto pairs = route_cue_entities({cue(1, 0, 1), cue(2, 1, 3), cue(3, 3, 3.5, true), cue(4, 6, 7),
                                     cue(5, 8, 9), cue(6, 20, 21), cue(7, 4.5, 5)},
                                    segs, map);
    // Cue 2's middle (2.0) is on a boundary: it goes to the segment starting there (A).
    EXPECT_EQ(pairs,
              (std::vector<std::pair<std::int64_t, std::string>>{{1, "eb"}, {2, "ea"}, {7, "eb"}}));
    EXPECT_TRUE(route_cue_entities({cue(1, 0, 1)}, segs, {}).empty());
    EXPECT_EQ(diarize_display_options("base", std::nullopt)[2],
              (std::pair<std::string, std::string>{"--speakers", "auto"}));
    // Exactly 7200 s, two hours, is still accepted.
    EXPECT_NO_THROW(guard_diarize_duration(7200.0));
    EXPECT_THROW(guard_diarize_duration(7200.5), Error);
}

TEST_F(CloudGeneration, DiarizationRoutesCuesToAutomaticSpeakers) {
    // Guards result and form, which the handlers use on server threads. A block that changes
    // result must release the lock before the next run, since the handler needs it to answer.
    std::mutex mu;
    std::string result = R"({"segments":[
        {"start":0,"end":2,"text":"one","speaker":"B"},
        {"start":2,"end":4,"text":"two","speaker":"A"},
        {"start":4,"end":6,"text":"three","speaker":"B"},
        {"start":6,"end":8,"text":"four","speaker":"C"}],"speakers":["A","B","C"]})";
    std::string form;
    fake_.post("/v1/diarizations", [&](const httplib::Request &req, httplib::Response &res) {
        std::lock_guard lock(mu);
        form.clear();
        for (const auto &[name, f] : req.files)
            form += name + "=" +
                    (f.filename.empty() ? f.content : f.filename + ":" + f.content_type) + ";";
        res.set_content(R"({"id":"d1"})", "application/json");
    });
    fake_.get("/v1/diarizations/d1", [&](const httplib::Request &, httplib::Response &res) {
        std::lock_guard lock(mu);
        res.set_content(R"({"status":"done","result":)" + result + "}", "application/json");
    });
    cached_wav(10);
    auto cues = run_cloud_diarization(app_.app, state_->db, video_, "/m.mp4", "tok", std::nullopt,
                                      2, deps_);
    // The upload is a compressed M4A, not the cached WAV, and leaving the model unset selects
    // base.
    EXPECT_EQ(form, "file=audio.m4a:audio/mp4;language=en;num_speakers=2;whisper_model=base;");
    ASSERT_EQ(cues.size(), 4u);
    auto entities = db::list_entities(state_->db, video_);
    std::map<std::string, std::pair<std::string, std::int64_t>> by_id;
    for (const auto &e : entities)
        by_id[e.id] = {e.name, e.hue};
    ASSERT_EQ(by_id.size(), 3u);
    std::vector<std::pair<std::string, std::int64_t>> got;
    for (const auto &c : cues) {
        ASSERT_TRUE(c.entity_id) << c.text;
        got.push_back(by_id[*c.entity_id]);
    }
    // Numbers follow first appearance in the segments, B then A then C, not the order of the
    // service's speakers list. Hues go up by 137 per speaker: 0, 137, 274.
    EXPECT_EQ(got,
              (std::vector<std::pair<std::string, std::int64_t>>{
                  {"Speaker 1", 0}, {"Speaker 2", 137}, {"Speaker 1", 0}, {"Speaker 3", 274}}));
    EXPECT_NEAR(metered_.at(0).units, 10.0, 0.01);
    // Only names with this process's id are looked for, as other processes may share the folder.
    for (const auto &entry : fs::directory_iterator(fs::temp_directory_path()))
        EXPECT_EQ(entry.path().filename().string().find("diarize_" + std::to_string(::getpid())),
                  std::string::npos);

    // A rerun with one speaker purges the untouched entities of the first run.
    {
        std::lock_guard lock(mu);
        result = R"({"segments":[{"start":0,"end":8,"text":"all","speaker":"X"}]})";
    }
    // The new run starts numbering again, so X becomes Speaker 1 and the three earlier speakers
    // are gone.
    cues = run_cloud_diarization(app_.app, state_->db, video_, "/m.mp4", "tok", "small",
                                 std::nullopt, deps_);
    ASSERT_EQ(cues.size(), 1u);
    entities = db::list_entities(state_->db, video_);
    ASSERT_EQ(entities.size(), 1u);
    EXPECT_EQ(entities[0].name, "Speaker 1");
    EXPECT_EQ(cues[0].entity_id, entities[0].id);

    // An empty result changes nothing, nor one whose every cue is too short to be stored or
    // blank.
    for (const char *empty : {R"({"segments":[]})",
                              R"({"segments":[{"start":0,"end":0.25,"text":"uh","speaker":"X"}]})",
                              R"({"segments":[{"start":0,"end":4,"text":" ","speaker":"X"},
                          {"start":4,"end":8,"text":"","speaker":"Y"}]})"}) {
        {
            std::lock_guard lock(mu);
            result = empty;
        }
        EXPECT_EQ(error_of([&] {
                      run_cloud_diarization(app_.app, state_->db, video_, "/m.mp4", "tok",
                                            std::nullopt, std::nullopt, deps_);
                  }),
                  "Cloud diarization returned no subtitles — the existing track was left unchanged")
            << empty;
        EXPECT_EQ(cue_texts(), std::vector<std::string>{"all"}) << empty;
    }

    // The save is one transaction: a failure while pointing the cues at their speakers keeps the
    // previous cues, speakers and model name.
    db::set_whisper_model(state_->db, video_, "local");
    // The trigger does not touch inserts and aborts the first update that gives a cue a speaker.
    // By then the new cues are in place, so keeping the old ones depends on the rollback.
    state_->db.locked_conn()->execute_batch(
        "CREATE TRIGGER refuse_naming BEFORE UPDATE OF entity_id ON subtitles "
        "WHEN NEW.entity_id IS NOT NULL BEGIN SELECT RAISE(ABORT, 'naming refused'); END;");
    {
        std::lock_guard lock(mu);
        result = R"({"segments":[{"start":0,"end":2,"text":"new","speaker":"X"},
                                 {"start":2,"end":4,"text":"cues","speaker":"Y"}]})";
    }
    EXPECT_NE(error_of([&] {
                  run_cloud_diarization(app_.app, state_->db, video_, "/m.mp4", "tok", std::nullopt,
                                        std::nullopt, deps_);
              }).find("naming refused"),
              std::string::npos);
    // The lines below read the first cue: without it they would end the whole test binary.
    ASSERT_EQ(cue_texts(), std::vector<std::string>{"all"});
    auto kept = db::list_entities(state_->db, video_);
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(kept[0].id, entities[0].id);
    EXPECT_EQ(db::get_subtitles(state_->db, video_)[0].entity_id, entities[0].id);
    // The failed run used the base model, so local shows that the stored name was not overwritten.
    EXPECT_EQ(db::get_video_by_id(state_->db, video_)->whisper_model, "local");
}

TEST_F(CloudGeneration, DiarizationRefusesAnUploadOver100MBBeforeAnyRequest) {
    fake_.post("/v1/diarizations",
               [](const httplib::Request &, httplib::Response &res) { res.status = 500; });
    cached_wav(5);
    // A converter stand-in whose "compressed" output is a sparse file of the size asked for.
    const fs::path script = home_.path() / "ffmpeg-sized";
    const fs::path size_file = home_.path() / "m4a-size";
    // Walks through the arguments to find the last one, the output, strips a leading file: from it
    // and creates a file of the size written in size_file. Reading the size at run time lets one
    // script serve both cases.
    test::write_file(script, "#!/bin/sh\nfor a; do last=$a; done\ntruncate -s \"$(cat '" +
                                 size_file.string() + "')\" \"${last#file:}\"\n");
    ::chmod(script.c_str(), 0755);
    test::ScopedEnv ffmpeg("FFMPEG_BIN", script.string());
    auto leftovers = [] {
        int n = 0;
        for (const auto &entry : fs::directory_iterator(fs::temp_directory_path()))
            n += entry.path().filename().string().rfind(
                     "diarize_" + std::to_string(::getpid()) + "_", 0) == 0;
        return n;
    };
    auto run = [&] {
        return error_of([&] {
            run_cloud_diarization(app_.app, state_->db, video_, "/m.mp4", "tok", std::nullopt,
                                  std::nullopt, deps_);
        });
    };

    // One byte over the limit is refused once the compressed file exists, and that file is
    // deleted.
    test::write_file(size_file, std::to_string(kMaxUploadBytes + 1));
    EXPECT_EQ(run(), "Audio file is too large to upload (over 100 MB)");
    EXPECT_EQ(fake_.count(), 0u);
    EXPECT_EQ(leftovers(), 0);
    EXPECT_TRUE(metered_.empty());

    // Exactly the limit goes on to the submission (to a closed port, so no 100 MB are sent).
    test::write_file(size_file, std::to_string(kMaxUploadBytes));
    test::ScopedEnv closed("PROSODY_API_BASE_URL", "http://127.0.0.1:1");
    // This error comes from the submission, which shows that the size check let the file through;
    // the upload is deleted after this failure too.
    EXPECT_EQ(run().rfind("diarizations request: ", 0), 0u);
    EXPECT_EQ(leftovers(), 0);
}

} // namespace
} // namespace lumora::commands::generation
