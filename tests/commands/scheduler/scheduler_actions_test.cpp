// The built-in actions run against the real database, backups and the subtitle pipeline (with a
// scripted whisper-cli).
#include <fstream>

#include <gtest/gtest.h>

#include "backup/auto_backup.hpp"
#include "base/error.hpp"
#include "base/paths.hpp"
#include "commands/scheduler/scheduler_actions.hpp"
#include "library/videos.hpp"
#include "subtitles/cue_store.hpp"
#include "support/command_fixture.hpp"
#include "support/fake_whisper.hpp"
#include "support/media_fixtures.hpp"
#include "support/scoped_env.hpp"

using namespace lumora;
using namespace lumora::scheduler::actions;
namespace fs = std::filesystem;

namespace {

// run() goes through the command layer with the fixture's own app and state, while failure() calls
// the scheduler's run_action with a database the test hands in, so a damaged file can be used
// without touching the app's own.
struct ActionRun : test::CommandTest {
    const test::TempDir work_tmp{"sched-actions"};
    const std::filesystem::path &work = work_tmp.path();
    ~ActionRun() override {
        // With an error_code, remove_all reports a failure instead of throwing; an exception
        // leaving a destructor would end the whole test program.
        std::error_code ec;
        fs::remove_all(work, ec);
    }
    ActionOutcome run(const AppAction &a) {
        return commands::scheduler_actions::run_action(app_.app, *state_, a);
    }
    // The error text of an action that must fail.
    std::string failure(const AppAction &a, const db::Database &db) {
        try {
            scheduler::run::run_action(app_.app, db, a, nullptr);
        } catch (const std::exception &e) {
            return e.what();
        }
        // Reached when nothing was thrown. ADD_FAILURE records that and carries on, which a
        // function returning a string needs, as FAIL() returns without a value.
        ADD_FAILURE() << "the action succeeded";
        return "";
    }
    // `n` audio files in the library, none with subtitles; answers their ids.
    std::vector<std::int64_t> add_videos(int n) {
        const fs::path clip = work / "clip.wav";
        if (!fs::exists(clip))
            test::make_audio_only(clip, 1);
        std::vector<std::int64_t> ids;
        for (int i = 1; i <= n; ++i) {
            const fs::path p = work / ("v" + std::to_string(i) + ".wav");
            fs::copy_file(clip, p, fs::copy_options::overwrite_existing);
            ids.push_back(db::upsert_video(db(), p.string(), "Video " + std::to_string(i)).id);
        }
        return ids;
    }
};

// Fails the call numbered `fail` (from 0; -1 for none, "all" for every one), writes a cue
// otherwise.
std::string whisper_failing(const std::string &fail) {
    // Shell text that relies on `$n` and `$OUT` being set by the script around it. The failing
    // branch exits with 2 before the printf, so such a call leaves no .srt behind. With fail "1",
    // calls 0 and 2 write a cue; "-1" equals no call number.
    return "if [ \"" + fail + "\" = all ] || [ \"$n\" = \"" + fail +
           "\" ]; then echo 'model exploded' >&2; exit 2; fi\n"
           "printf '1\\n00:00:00,100 --> 00:00:00,900\\nHi\\n\\n' > \"$OUT.srt\"";
}

} // namespace

TEST_F(ActionRun, MissingSubtitlesSkipsAFailedVideoAndGoesOn) {
    const auto ids = add_videos(3);
    test::FakeWhisper whisper(whisper_failing("1"));
    test::ScopedEnv bin("WHISPER_CLI_BIN", whisper.path().string());
    testing::internal::CaptureStderr();
    const auto out = run(GenerateMissingSubtitles{3});
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(out.title, "Generated subtitles for 2 video(s)");
    EXPECT_EQ(out.body, "# Subtitles\n\nGenerated for:\n- Video 1 (video " +
                            std::to_string(ids[0]) + ")\n- Video 3 (video " +
                            std::to_string(ids[2]) + ")\n");
    EXPECT_NE(err.find("[scheduler] subtitles for video " + std::to_string(ids[1]) +
                       ": whisper exited with status: exit status: 2"),
              std::string::npos)
        << err;
    // Three calls show that Video 3 was still tried after Video 2 failed, and that the failed one
    // was not retried.
    EXPECT_EQ(whisper.calls().size(), 3u);
    EXPECT_EQ(db::get_subtitles(db(), ids[0]).size(), 1u);
    EXPECT_TRUE(db::get_subtitles(db(), ids[1]).empty());
    // The learner's cancel flag is the pipeline's business, not the schedule's.
    EXPECT_FALSE(state_->cancel_flag->load());
}

TEST_F(ActionRun, MissingSubtitlesTakesOneToThreeVideos) {
    add_videos(5);
    test::FakeWhisper whisper(whisper_failing("-1"));
    test::ScopedEnv bin("WHISPER_CLI_BIN", whisper.path().string());
    // The requested number is held between 1 and 3: 0 and -5 do one video each, 10 does three.
    EXPECT_EQ(run(GenerateMissingSubtitles{0}).title, "Generated subtitles for 1 video(s)");
    EXPECT_EQ(run(GenerateMissingSubtitles{10}).title, "Generated subtitles for 3 video(s)");
    // One video is left; then none lacks subtitles.
    EXPECT_EQ(run(GenerateMissingSubtitles{-5}).title, "Generated subtitles for 1 video(s)");
    EXPECT_EQ(run(GenerateMissingSubtitles{3}),
              (ActionOutcome{"No videos needed subtitles",
                             "# Subtitles\n\nEvery video in the library already has subtitles."}));
    // 1 + 3 + 1 calls; the last run found nothing to do and started no transcription.
    EXPECT_EQ(whisper.calls().size(), 5u);
}

TEST_F(ActionRun, EveryTranscriptionFailingIsNotReportedAsComplete) {
    const auto ids = add_videos(2);
    test::FakeWhisper whisper(whisper_failing("all"));
    test::ScopedEnv bin("WHISPER_CLI_BIN", whisper.path().string());
    testing::internal::CaptureStderr();
    const auto out = run(GenerateMissingSubtitles{2});
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(out.title, "No subtitles generated");
    EXPECT_EQ(out.body, "# Subtitles\n\nTranscription failed for:\n- Video 1 (video " +
                            std::to_string(ids[0]) + ")\n- Video 2 (video " +
                            std::to_string(ids[1]) + ")\n");
}

TEST_F(ActionRun, BackupNamesTheArchiveOrRefusesADamagedDatabase) {
    const auto out = run(DbBackup{});
    const auto newest = backup::newest_auto_backup(paths::app_data_dir());
    ASSERT_TRUE(newest);
    EXPECT_EQ(out, (ActionOutcome{"Backup created",
                                  "# Backup\n\nWrote `" + newest->filename().string() + "`."}));

    // A copy whose pages are scribbled over fails the integrity check; nothing is written.
    const fs::path copy = work / "damaged.db";
    {
        // The inner block closes this database before its file is measured and overwritten.
        auto d = db::Database::open(copy.string());
        d.with_conn([](db::Connection &c) {
            c.execute_batch("CREATE TABLE big(id INTEGER PRIMARY KEY, v TEXT);"
                            "CREATE INDEX big_v ON big(v);");
            db::Transaction tx(c);
            // 7919 and 3001 share no factor, so the 3000 values all differ and arrive out of order
            // (0, 1917, 833 and so on), spreading the inserts over the index.
            for (int i = 0; i < 3000; ++i)
                c.execute("INSERT INTO big(v) VALUES (?)",
                          "value-" + std::to_string(i * 7919 % 3001));
            tx.commit();
            // Moves whatever is in the write-ahead log into the main file and empties the log, so
            // that the pages overwritten next are the ones a reader gets. It comes after the
            // commit because a checkpoint cannot run inside a write transaction.
            c.execute_batch("PRAGMA wal_checkpoint(TRUNCATE);");
        });
    }
    const auto size = fs::file_size(copy);
    {
        std::fstream f(copy, std::ios::in | std::ios::out | std::ios::binary);
        // Overwrites part of each of the last 40 blocks of 4096 bytes, starting 100 bytes in. The
        // subtraction is unsigned: the file must hold at least 163,840 bytes, or `off` would wrap
        // and the loop write nothing.
        for (std::uintmax_t off = size - 40 * 4096; off < size; off += 4096) {
            f.seekp(static_cast<std::streamoff>(off + 100));
            f.write("\x0d\xff\xff\xff\x7f\x7f\x7f\x7f garbage garbage", 24);
        }
    }
    auto damaged = db::Database::open(copy.string());
    const std::string text = failure(DbBackup{}, damaged);
    // rfind from position 0 can match only at the start, so this tests the prefix; the next check
    // wants some detail after it.
    EXPECT_EQ(text.rfind("backup skipped: database failed its integrity check: ", 0), 0u) << text;
    EXPECT_GT(text.size(),
              std::string("backup skipped: database failed its integrity check: ").size());
    EXPECT_EQ(backup::newest_auto_backup(paths::app_data_dir()), newest);
}
