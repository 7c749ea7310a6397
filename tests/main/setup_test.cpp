#include <algorithm>
#include <chrono>
#include <cmath>
#include <thread>
#include <typeindex>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sqlite3.h>
#include <sys/stat.h>

#include "backup/auto_backup.hpp"
#include "base/logging.hpp"
#include "base/paths.hpp"
#include "base/private_temp_dir.hpp"
#include "coach/tool_permissions.hpp"
#include "commands/state.hpp"
#include "connectors/mcp/state.hpp"
#include "connectors/plugins/commands.hpp"
#include "connectors/skills/skills.hpp"
#include "db/database.hpp"
#include "db/sqlite.hpp"
#include "host/headless.hpp"
#include "main/setup.hpp"
#include "platform/media_session.hpp"
#include "platform/power.hpp"
#include "platform/process_identity.hpp"
#include "pronunciation/instant_shadow.hpp"
#include "pronunciation/pron_recorder.hpp"
#include "providers/llm/local_server.hpp"
#include "scheduler/reminders/loop.hpp"
#include "search/memory/memory.hpp"
#include "search/subtitle_search_index.hpp"
#include "search/text_embed/text_embed.hpp"
#include "shell/opened_files.hpp"
#include "shell/picked_files.hpp"
#include "speech/model_catalog/download.hpp"
#include "support/test_child.hpp"
#include "support/test_support.hpp"
#include "voice/voice_chat_state.hpp"
#include "voice/voice_input/voice_input.hpp"
#include "words/dict_setup.hpp"

namespace lumora::main {
namespace {

namespace fs = std::filesystem;

// The launch's automatic backup runs on the blocking pool; it must be done before the temporary
// home goes away.
void wait_for_auto_backup() {
    auto dir = paths::app_data_dir() / backup::kAutoBackupDirName;
    for (int i = 0; i < 1000; ++i) {
        std::error_code ec;
        for (const auto &e : fs::directory_iterator(dir, ec))
            if (e.path().extension() == backup::kAutoBackupSuffix) {
                std::this_thread::sleep_for(std::chrono::milliseconds(200));
                return;
            }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ADD_FAILURE() << "no automatic backup appeared in " << dir;
}

struct Host {
    host::PrintingEventSink events{stderr};
    host::QueuedDialogs dialogs{stderr, {}};
    host::HeadlessWindow window;
    App app{events, dialogs, window};
};

TEST(SetupStep, FoldersDatabaseStatesInOrderHiddenAndTheTrayLast) {
    // The setup step's folders, hooks and sweeps are the process's for the rest of its life.
    RUN_IN_A_PROCESS_OF_ITS_OWN();
    test::TempHome home;
    Host h;
    h.window.show();
    std::size_t states_when_tray_built = 0;
    SetupOptions options;
    options.args = {"--hidden", "/m/a.mp4", "-x", "/m/b.txt"};
    options.hidden = true;
    options.build_tray = [&](App &app) { states_when_tray_built = app.states().order().size(); };
    setup(h.app, options);

    auto data = paths::app_data_dir();
    EXPECT_TRUE(fs::is_regular_file(data / db::kDatabaseFileName));
    EXPECT_TRUE(fs::is_directory(data / "skills"));
    EXPECT_TRUE(fs::is_directory(data / "plugins"));
    EXPECT_TRUE(fs::is_directory(data / "connectors" / "catalog"));
    // The English embedding model's folder is recorded (the development folder in a build tree).
    EXPECT_EQ(text_embed::service().model_dir(), text_embed::default_model_dir());

    const std::vector<std::type_index> expected = {
        typeid(commands::AppState),
        typeid(llm::LlmState),
        typeid(power::KeepawakeState),
        typeid(media_session::MediaSessionState),
        typeid(opened_files::OpenedFilesState),
        typeid(model_catalog::commands::DownloadState),
        typeid(voice_chat::VoiceChatState),
        typeid(voice_input::VoiceInputState),
        typeid(instant_shadow::InstantShadowState),
        typeid(pron_recorder::PronRecorderState),
        typeid(memory::MemoryState),
        typeid(skills::SkillsState),
        typeid(plugins::commands::PluginsState),
        typeid(mcp::state::McpState),
        typeid(tool_permissions::PermissionStore),
        typeid(picked_files::PickedFiles),
        // Started right after the tray.
        typeid(reminders::ReminderLoop),
    };
    EXPECT_EQ(h.app.states().order(), expected);
    EXPECT_EQ(states_when_tray_built, expected.size() - 1);
    EXPECT_FALSE(h.window.is_visible());

    auto *memory = h.app.states().try_get<memory::MemoryState>();
    ASSERT_NE(memory, nullptr);
    EXPECT_EQ(memory->db_path, (data / "memory_lancedb").string());
    // The keyword search's index is made by a start-up task off this thread.
    const auto &db = h.app.states().try_get<commands::AppState>()->db;
    bool indexed = false;
    for (int i = 0; i < 500 && !indexed; ++i) {
        indexed = db::subtitle_search_index_ready(*db.locked_conn());
        if (!indexed)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(indexed);

    // Only the media file of the command line was queued.
    auto *opened = h.app.states().try_get<opened_files::OpenedFilesState>();
    ASSERT_NE(opened, nullptr);
    EXPECT_EQ(opened->take(), std::vector<std::string>{"/m/a.mp4"});

    wait_for_auto_backup();
    h.app.run_exit_hooks();
    h.app.states().clear();
}

TEST(SetupStep, TrayFailureEndsTheStep) {
    // The setup step's folders, hooks and sweeps are the process's for the rest of its life.
    RUN_IN_A_PROCESS_OF_ITS_OWN();
    test::TempHome home;
    Host h;
    SetupOptions options;
    options.build_tray = [](App &) { throw Error("no indicator"); };
    try {
        setup(h.app, options);
        ADD_FAILURE() << "setup succeeded";
    } catch (const Error &e) {
        EXPECT_EQ(e.message(), "no indicator");
    }
    // Without the tray the reminder loop is not started either.
    EXPECT_EQ(h.app.states().try_get<reminders::ReminderLoop>(), nullptr);
    wait_for_auto_backup();
    h.app.run_exit_hooks();
    h.app.states().clear();
}

struct Cli {
    test::TempHome home;
    fs::path data() const { return home.path() / ".local/share/com.lumora"; }
    std::string log() const {
        return test::read_file(home.path() / ".local/state/com.lumora/logs" /
                               logging::kLogFileName);
    }
    test::ProcessResult run(std::vector<std::string> args,
                            std::map<std::string, std::string> env = {}) {
        args.insert(args.begin(), LUMORA_CLI_PATH);
        return test::run_process(args, env);
    }
};

TEST(StartUp, CreatesTheFoldersAndTheDatabase) {
    Cli cli;
    auto r = cli.run({"invoke", "setting_get", R"({"key":"target_language"})"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "null\n");
    EXPECT_TRUE(fs::is_regular_file(cli.data() / "vuverodiv.db"));
    // A one-shot call leaves the daily backup to the desktop.
    EXPECT_FALSE(fs::exists(cli.data() / "auto_backups"));

    auto set = cli.run({"invoke", "setting_set", R"({"key":"target_language","value":"ko"})"});
    EXPECT_EQ(set.exit_code, 0) << set.err;
    auto get = cli.run({"invoke", "resolve_study_lang", R"({"videoId":1})"});
    EXPECT_EQ(get.out, "\"ko\"\n") << get.err;
}

// The learner's folders and database are theirs alone, fresh or left by an earlier version that
// made them readable by every account.
TEST(StartUp, KeepsTheFoldersAndTheDatabasePrivate) {
    Cli cli;
    const fs::path home = cli.home.path();
    const std::vector<fs::path> folders{cli.data(), home / ".cache/com.lumora",
                                        home / ".config/lumora", home / ".cache/lumora"};
    const fs::path db = cli.data() / "vuverodiv.db";
    auto mode = [](const fs::path &p) { return fs::status(p).permissions() & fs::perms::all; };
    const auto owner_rw = fs::perms::owner_read | fs::perms::owner_write;
    const auto shared = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                        fs::perms::others_read | fs::perms::others_exec;
    fs::create_directories(home / ".config");
    fs::permissions(home / ".config", shared);
    for (bool earlier : {false, true}) {
        if (earlier) {
            for (const auto &p : folders)
                fs::permissions(p, shared);
            fs::permissions(db, owner_rw | fs::perms::group_read | fs::perms::others_read);
        }
        auto r = cli.run({"invoke", "setting_get", R"({"key":"x"})"});
        ASSERT_EQ(r.exit_code, 0) << r.err;
        for (const auto &p : folders)
            EXPECT_EQ(mode(p), fs::perms::owner_all) << p << (earlier ? " (earlier)" : "");
        EXPECT_EQ(mode(db), owner_rw) << (earlier ? "earlier" : "fresh");
    }
    // A parent other programs share is left as it is.
    EXPECT_EQ(mode(home / ".config"), shared);
}

// The launch brings the vector stores to the active embedding model in the background; with no
// store yet it only records the model (the pools are joined before the process ends).
TEST(StartUp, RecordsTheEmbeddingModel) {
    Cli cli;
    EXPECT_EQ(cli.run({"invoke", "setting_get", R"({"key":"target_language"})"}).exit_code, 0);
    auto r = cli.run({"invoke", "setting_get", R"({"key":"embedding_model_version"})"});
    EXPECT_EQ(r.out, "\"bge-small-en-v1.5/384\"\n") << r.err;
}

TEST(StartUp, RemovesLegacySpeechCredentials) {
    Cli cli;
    fs::create_directories(cli.data());
    test::write_file(cli.data() / "azure_speech.json", R"({"key":"old"})");
    auto r = cli.run({"invoke", "setting_get", R"({"key":"x"})"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_FALSE(fs::exists(cli.data() / "azure_speech.json"));
    // Its absence is silent.
    auto again = cli.run({"invoke", "setting_get", R"({"key":"x"})"});
    EXPECT_EQ(again.exit_code, 0) << again.err;
    EXPECT_EQ(again.err.find("azure"), std::string::npos) << again.err;
}

TEST(StartUp, SweepsWhatInterruptedBackupsLeft) {
    Cli cli;
    auto old_snapshot = cli.data() / ".vuverodiv-snapshot-0123456789abcdef.db";
    auto old_staging = cli.data() / ".restore_staging_1700000000";
    auto fresh_staging = cli.data() / ".restore_staging_1700000001";
    test::write_file(old_snapshot, "x");
    test::write_file(old_staging / "vuverodiv.db", "x");
    test::write_file(fresh_staging / "vuverodiv.db", "x");
    for (const auto &p : {old_snapshot, old_staging})
        fs::last_write_time(p, fs::file_time_type::clock::now() - std::chrono::hours(48));
    auto r = cli.run({"invoke", "setting_get", R"({"key":"target_language"})"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_FALSE(fs::exists(old_snapshot));
    EXPECT_FALSE(fs::exists(old_staging));
    EXPECT_TRUE(fs::exists(fresh_staging / "vuverodiv.db"));
}

// The program's own leftovers older than an hour go; young ones, those a live holder still has,
// and everything not named as the program names its own stay.
TEST(StartUp, SweepsTheProgramsOwnLeftoversOlderThanAnHour) {
    const test::TempDir data_tmp("lumora-sweep-data"), temp_tmp("lumora-sweep-tmp"),
        cache_tmp("lumora-sweep-cache");
    const fs::path &data = data_tmp.path(), &temp = temp_tmp.path(), &cache = cache_tmp.path();
    const auto now = fs::file_time_type::clock::now();
    const auto old = now - std::chrono::hours(2), young = now - std::chrono::minutes(30);
    // Files first, then their folders: a new entry changes its folder's time.
    auto make = [](const fs::path &p, fs::file_time_type t, bool folder = true) {
        if (folder) {
            test::write_file(p / "audio.wav", "x");
            fs::last_write_time(p / "audio.wav", t);
        } else {
            test::write_file(p, "x");
        }
        fs::last_write_time(p, t);
        return p;
    };
    const fs::path skills = data / "skills", staging = data / "plugins" / ".staging";
    const std::vector<fs::path> gone = {
        make(temp / "lumora-whisper-Ab12Cd", old),
        make(temp / "plugin_preview_x1Y2z3", old),
        make(staging / "web-tools-QwErTy", old),
        make(skills / "daily" / "SKILL.md.tmp", old, false),
        make(cache / "lumora-voice-Vo1ce2", old),
        make(data / "memory_lancedb" / ".media.flat.tmp-0123456789abcdef", old, false),
    };
    const std::vector<fs::path> kept = {
        make(temp / "lumora-whisper-Zz9Zz9", young),
        make(temp / "lumora-whisper-notes", old) / "audio.wav", // not a name mkdtemp makes
        make(temp / "lumora-whisper-Ab12Cde", old) / "audio.wav",
        make(temp / "someone-else-Ab12Cd", old) / "audio.wav",
        make(skills / "weekly" / "SKILL.md.tmp", young, false),
        make(skills / "daily" / "SKILL.md", old, false),
        make(data / "plugins" / "web-tools" / "plugin.json", old, false),
        make(cache / "lumora-voice-Vo1ce3", young) / "audio.wav",
        make(cache / "lumora-whisper-Ab12Cd", old) / "audio.wav", // the cache's own names only
        // A flat copy being written, a finished one, and look-alikes outside any store folder.
        make(data / "memory_lancedb" / ".media.flat.tmp-fedcba9876543210", young, false),
        make(data / "memory_lancedb" / "media.flat", old, false),
        make(data / "memory_lancedb" / "vectors.sqlite3", old, false),
        make(data / "exports" / ".media.flat.tmp-0123456789abcdef", old, false),
    };
    // Old, but a running holder keeps it; a link of our name is never followed.
    const PrivateTempDir held(temp_prefix::kWhisper, temp);
    make(held.path(), old);
    fs::create_directory_symlink(temp / "lumora-whisper-Zz9Zz9", temp / "lumora-whisper-LiNk01");
    // A young file deep inside keeps an old folder.
    const fs::path busy = make(temp / "lumora-stt-BuSy01", old);
    fs::create_directories(busy / "deep");
    test::write_file(busy / "deep" / "part.txt", "x");
    fs::last_write_time(busy / "deep", old);
    fs::last_write_time(busy, old);

    auto swept = sweep_own_leftovers(data, temp, cache, now);
    std::sort(swept.begin(), swept.end());
    auto expected = gone;
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(swept, expected);
    for (const auto &p : gone)
        EXPECT_FALSE(fs::exists(p)) << p;
    for (const auto &p : kept)
        EXPECT_TRUE(fs::exists(p)) << p;
    EXPECT_TRUE(fs::exists(held.path() / "audio.wav"));
    EXPECT_TRUE(fs::is_symlink(temp / "lumora-whisper-LiNk01"));
    EXPECT_TRUE(fs::exists(busy / "deep" / "part.txt"));
}

// A run a killed process left "running" is marked at the next start; the start's own sweep
// leaves a run of a process still alive (this test's) alone.
TEST(StartUp, MarksRunsOfEndedProcessesInterrupted) {
    Cli cli;
    ASSERT_EQ(cli.run({"invoke", "setting_get", R"({"key":"target_language"})"}).exit_code, 0);
    {
        auto db = db::Database::open((cli.data() / "vuverodiv.db").string());
        auto c = db.locked_conn();
        c->execute_batch(
            "INSERT INTO scheduled_jobs (id, name, kind, spec, schedule, created_at, "
            "updated_at) VALUES ('j', 'J', 'action', '{}', '{}', 1, 1);"
            "INSERT INTO scheduled_runs (id, job_id, started_at, status, owner) VALUES "
            "(1, 'j', 5, 'running', 'gone-boot/1/1');");
        c->execute("INSERT INTO scheduled_runs (id, job_id, started_at, status, owner) VALUES "
                   "(2, 'j', 5, 'running', ?1)",
                   process_identity::self());
    }
    ASSERT_EQ(cli.run({"invoke", "setting_get", R"({"key":"target_language"})"}).exit_code, 0);
    auto db = db::Database::open((cli.data() / "vuverodiv.db").string());
    auto c = db.locked_conn();
    EXPECT_EQ(*c->query_optional_text("SELECT status FROM scheduled_runs WHERE id = 1"),
              std::optional<std::string>("interrupted"));
    EXPECT_EQ(*c->query_optional_text("SELECT status FROM scheduled_runs WHERE id = 2"),
              std::optional<std::string>("running"));
}

TEST(StartUp, OpenFailureIsLoggedAndStops) {
    Cli cli;
    // A folder where the database file should be cannot be opened, and is not damage.
    fs::create_directories(cli.data() / "vuverodiv.db");
    auto r = cli.run({"invoke", "content_langs"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("Failed to setup app: Failed to open database: "), std::string::npos)
        << r.err;
    EXPECT_EQ(r.err.find("dialog "), std::string::npos) << "no restore offer";
    EXPECT_NE(cli.log().find("[lumora][ERROR] failed to open database: "), std::string::npos)
        << cli.log();
}

TEST(StartUp, DamagedDatabaseLeadsToTheRestoreOffer) {
    Cli cli;
    fs::create_directories(cli.data());
    test::write_file(cli.data() / "vuverodiv.db", std::string(8192, 'x'));
    auto r = cli.run({"invoke", "content_langs"}, {{"LUMORA_HEADLESS_DIALOGS", "[]"}});
    EXPECT_EQ(r.exit_code, 1) << r.err;
    EXPECT_EQ(r.out, "") << "the command never ran";
    EXPECT_NE(r.err.find("dialog message"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("Failed to setup app"), std::string::npos) << r.err;
    // Nothing of the later steps: the media session (a registered state's worker) never started
    // and no automatic backup was taken.
    EXPECT_FALSE(fs::exists(cli.data() / "auto_backups"));
    EXPECT_FALSE(fs::exists(cli.data() / "skills"));
    EXPECT_EQ(cli.log().find("failed to open database"), std::string::npos);
}

TEST(StartUp, PlacesAndMigratesTheShippedDictionary) {
    Cli cli;
    auto r = cli.run({"invoke", "content_langs"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.err.find("[dict_setup] slot-canonical migration applied\n"), std::string::npos);
    EXPECT_NE(r.err.find("[dict_setup] zipf frequency table imported\n"), std::string::npos);
    EXPECT_EQ(r.err.find("CEFR-J import"), std::string::npos) << "the shipped list has no lines";

    db::Connection dict((cli.data() / "dictionary.db").string(), SQLITE_OPEN_READONLY);
    auto count = [&](const char *sql) { return dict.query_int(sql); };
    EXPECT_EQ(count("SELECT COUNT(*) FROM dict_meta WHERE key IN ('slotcanon_v1', 'zipf_v1')"), 2);
    EXPECT_EQ(count("SELECT COUNT(*) FROM dict_meta"), 3);
    EXPECT_GT(count("SELECT COUNT(*) FROM word_zipf"), 20'000);
    EXPECT_EQ(count("SELECT COUNT(*) FROM word_zipf WHERE zipf < 2.5 OR zipf > 5.0"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM word_zipf WHERE word = '' OR word GLOB '*[^a-z]*'"), 0);
    // Estimated levels, as many words as the published list's (a word's rows share its level).
    for (auto [level, n] : {std::pair{"a1", 1166}, {"a2", 1411}, {"b1", 2445}, {"b2", 2779}})
        EXPECT_EQ(dict.query_int("SELECT COUNT(DISTINCT word) FROM dictionary WHERE source = "
                                 "'zipfrank' AND cefr = ?1",
                                 level),
                  n)
            << level;
    EXPECT_GT(count("SELECT COUNT(*) FROM dictionary WHERE source = 'wordnet' AND cefr IS NULL"),
              100'000);

    // The values are the package's counts on the Zipf scale.
    const auto package = nlohmann::json::parse(test::read_file(LUMORA_SUBTLEX_JSON));
    for (const char *word : {"garden", "whisper"}) {
        double expected = -1;
        for (const auto &e : package)
            if (e.at("word") == word)
                expected = std::log10(e.at("count").get<double>() / 51.0) + 3.0;
        auto st = dict.prepare("SELECT zipf FROM word_zipf WHERE word = ?1");
        st.bind(1, word);
        ASSERT_TRUE(st.step()) << word;
        EXPECT_NEAR(st.get_double(0), expected, 0.005 + 1e-9) << word;
    }

    // The shipped file carries its build's identity; the migrations keep it.
    EXPECT_EQ(dict.query_int("SELECT COUNT(*) FROM dict_meta WHERE key = ?1 AND value LIKE "
                             "'fnv1a64:________________'",
                             vocabulary::dict_setup::kBuildKey),
              1);
}

// Installs of earlier builds (a file marked with another build) get the shipped dictionary over
// theirs, and then read its data: a word that only the new data levels, the migrations run on the
// new file; a copy of this build is left as it is at the next start. A file with no build's mark
// was placed by hand and stays (the dictionary set-up's own tests).
TEST(StartUp, ReplacesADictionaryOfAnotherBuild) {
    const std::vector<std::pair<std::string, std::string>> old_files = {
        {"another build",
         "CREATE TABLE dictionary (id INTEGER PRIMARY KEY, word TEXT NOT NULL, cefr TEXT, pos "
         "TEXT, source TEXT);"
         "INSERT INTO dictionary (word, cefr, pos) VALUES ('run', 'a1', 'verb');"
         "CREATE TABLE dict_meta ( key TEXT PRIMARY KEY, value TEXT NOT NULL );"
         "INSERT INTO dict_meta VALUES ('dictionary_build', 'fnv1a64:0000000000000000'), "
         "('slotcanon_v1', 'done'), ('zipf_v1', 'done');"}};
    for (const auto &[what, schema] : old_files) {
        SCOPED_TRACE(what);
        Cli cli;
        fs::create_directories(cli.data());
        const fs::path file = cli.data() / "dictionary.db";
        db::Connection(file.string()).execute_batch(schema);

        auto r = cli.run({"invoke", "lookup_cefr_with_pos", R"({"pairs":[["something",null]]})"});
        ASSERT_EQ(r.exit_code, 0) << r.err;
        const auto levels = nlohmann::json::parse(r.out);
        EXPECT_TRUE(levels.contains("something")) << r.out;
        EXPECT_NE(r.err.find("[dict_setup] zipf frequency table imported\n"), std::string::npos)
            << r.err;
        EXPECT_EQ(
            vocabulary::dict_setup::dictionary_build(file),
            vocabulary::dict_setup::dictionary_build(vocabulary::dict_setup::shipped_dictionary()));

        struct stat before {};
        ASSERT_EQ(::stat(file.c_str(), &before), 0);
        auto again = cli.run({"invoke", "content_langs"});
        EXPECT_EQ(again.exit_code, 0) << again.err;
        EXPECT_EQ(again.err.find("[dict_setup]"), std::string::npos) << again.err;
        struct stat after {};
        ASSERT_EQ(::stat(file.c_str(), &after), 0);
        EXPECT_EQ(after.st_ino, before.st_ino);
        EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
        EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
    }
}

} // namespace
} // namespace lumora::main
