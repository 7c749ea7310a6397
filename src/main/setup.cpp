#include "main/setup.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <malloc.h>
#include <optional>
#include <system_error>
#include <thread>

#include "backup/auto_backup.hpp"
#include "backup/sweep.hpp"
#include "base/env_files.hpp"
#include "base/error.hpp"
#include "base/leftovers.hpp"
#include "base/logging.hpp"
#include "base/paths.hpp"
#include "base/private_temp_dir.hpp"
#include "base/runtime.hpp"
#include "base/utf8.hpp"
#include "cards/card_media.hpp"
#include "cards/media_rows.hpp"
#include "cards/sentence_srs/drafts.hpp"
#include "cloud/oauth_loopback.hpp"
#include "cloud/usage_reporter.hpp"
#include "coach/tool_permissions.hpp"
#include "commands/cards/sentence_cards.hpp"
#include "commands/scheduler/scheduler_run.hpp"
#include "commands/state.hpp"
#include "commands/words/example_batch_cmds.hpp"
#include "connectors/mcp/state.hpp"
#include "connectors/plugins/commands.hpp"
#include "connectors/plugins/install.hpp"
#include "connectors/skills/edit.hpp"
#include "connectors/skills/skills.hpp"
#include "db/database.hpp"
#include "main/restore_offer.hpp"
#include "main/shell_setup.hpp"
#include "main/slots.hpp"
#include "platform/process.hpp"
#include "pronunciation/azure_speech.hpp"
#include "pronunciation/instant_shadow.hpp"
#include "pronunciation/pron_recorder.hpp"
#include "providers/llm/local_server.hpp"
#include "scheduler/records.hpp"
#include "scheduler/reminders/loop.hpp"
#include "scheduler/run.hpp"
#include "search/embed_migrate.hpp"
#include "search/memory/memory.hpp"
#include "search/subtitle_search_index.hpp"
#include "search/text_embed/text_embed.hpp"
#include "search/vector_db/store.hpp"
#include "speech/generation/generation.hpp"
#include "speech/generation/job_cancel.hpp"
#include "speech/model_catalog/catalog.hpp"
#include "speech/model_catalog/download.hpp"
#include "subtitles/speaker_images.hpp"
#include "voice/kokoro/kokoro.hpp"
#include "voice/session.hpp"
#include "voice/voice_chat_state.hpp"
#include "voice/voice_input/voice_input.hpp"
#include "words/dict_setup.hpp"
#include "words/example_batch_stop.hpp"

#ifndef LUMORA_DEV_RESOURCES_DIR
#define LUMORA_DEV_RESOURCES_DIR "resources"
#endif

namespace lumora::main {
namespace fs = std::filesystem;

namespace {

// Opens (creating or migrating) the database. A damaged file passes through as db::DatabaseCorrupt
// for the restore offer; any other failure is logged with its causes and stops the program.
db::Database open_database(const fs::path &path) {
    try {
        return db::Database::open(path.string());
    } catch (const db::DatabaseCorrupt &) {
        throw;
    } catch (const std::exception &e) {
        auto *ge = dynamic_cast<const Error *>(&e);
        std::string text = ge ? ge->chain() : std::string(e.what());
        logging::logger("lumora")->error("failed to open database: {}", text);
        throw Error("Failed to open database: " + text);
    }
}

} // namespace

void limit_allocator_heaps() {
    constexpr int kHeaps = 4;
    if (!std::getenv("MALLOC_ARENA_MAX"))
        ::mallopt(M_ARENA_MAX, kHeaps);
}

void start_process(const LoggingTarget &target) {
    limit_allocator_heaps();
    // ONNX Runtime otherwise keeps a device identifier for its telemetry under the learner's
    // ~/.cache/Microsoft; nothing here sends telemetry. Set while the process has one thread, and
    // only when the environment has not chosen.
    ::setenv("ORT_DISABLE_TELEMETRY", "1", 0);
    std::error_code ec;
    auto cwd = fs::current_path(ec);
    if (!ec)
        env_files::load(cwd);
    logging::Options opts;
    opts.log_dir = paths::log_dir();
    opts.console = !target.console ? nullptr : target.console_to_stderr ? stderr : stdout;
    logging::init(opts);
}

std::vector<fs::path> sweep_own_leftovers(const fs::path &data_dir, const fs::path &temp_dir,
                                          const fs::path &cache_dir, fs::file_time_type now) {
    const auto dirs = plugins::commands::PluginsState::for_data_dir(data_dir);
    auto gone = leftovers::sweep_private_dirs(temp_dir, temp_prefix::kAll, now);
    static constexpr const char *kCached[] = {temp_prefix::kVoiceTracks};
    for (auto &p : leftovers::sweep_private_dirs(cache_dir, kCached, now))
        gone.push_back(std::move(p));
    static constexpr const char *kAnyName[] = {""};
    for (auto &p : leftovers::sweep_private_dirs(
             dirs.plugins_dir / plugins::install::kStagingFolder, kAnyName, now))
        gone.push_back(std::move(p));
    for (auto &p : leftovers::sweep_named_files(dirs.skills_dir, skills::kSkillTempName, now))
        gone.push_back(std::move(p));
    for (auto &p : vector_db::sweep_flat_leftovers(data_dir, now))
        gone.push_back(std::move(p));
    return gone;
}

void setup(App &app, const SetupOptions &options) {
    // The order below is the start-up order; each area adds its states and start-up work at its
    // own place in it.

    // Fatal-error hook first, so that a fatal error of any later step reaches the log file.
    logging::install_panic_hook();
    // What later areas offer earlier ones, before anything can ask for it.
    register_slots();
    // The application menu belongs to the desktop host's window, built before this step.

    // Application-data folder.
    fs::path data_dir;
    try {
        data_dir = paths::app_data_dir();
    } catch (const std::exception &e) {
        throw Error(std::string("Failed to resolve app data dir: ") + e.what());
    }
    // The learner's folders are theirs alone, those of an earlier version too, before anything
    // is written in them.
    try {
        paths::prepare_private_dirs();
    } catch (const std::system_error &e) {
        throw Error(std::string("Failed to create app data dir: ") + e.what());
    }
    std::error_code ec;

    azure_speech::cleanup_legacy_credentials(data_dir);

    // Database. A damaged file leads to the restore offer, which ends the process; nothing
    // below runs and no state is registered.
    auto db_path = data_dir / db::kDatabaseFileName;
    if (!utf8::is_valid(db_path.string()))
        throw Error("database path is not valid UTF-8: " + utf8::lossy(db_path.string()));
    std::optional<db::Database> database;
    try {
        // A database of an earlier version was created readable by every account.
        for (const char *suffix : {"", "-wal", "-shm", "-journal"})
            paths::make_file_private(db_path.string() + suffix);
    } catch (const std::system_error &e) {
        throw Error(std::string("Failed to open database: ") + e.what());
    }
    try {
        database.emplace(open_database(db_path));
    } catch (const db::DatabaseCorrupt &e) {
        offer_restore_and_exit(app, data_dir, e.detail());
    }

    // Speaker pictures still stored inline become files; a failure does not stop the start.
    try {
        speaker_images::migrate_base64_to_files(*database);
    } catch (const std::exception &e) {
        std::fprintf(stderr, "[speaker_images] migration failed: %s\n", e.what());
    }

    // Scheduled runs whose process was killed stay "running" until someone says otherwise; the
    // runs of processes still alive beside this one are theirs to finish.
    try {
        const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count();
        if (const int n = db::scheduler_mark_interrupted_runs(*database, now); n > 0)
            std::fprintf(stderr, "[scheduler] %d interrupted run(s) marked\n", n);
    } catch (const std::exception &e) {
        std::fprintf(stderr, "[scheduler] interrupted runs not marked: %s\n", e.what());
    }

    // Shared states, in their order: the application state with the database handle first.
    auto &state = app.states().manage(std::make_shared<commands::AppState>(std::move(*database)));
    // Card-media files no card names are swept once, on a thread of their own; exit waits for it.
    auto sweep = std::make_shared<std::jthread>([db = state.db] {
        card_media::sweep_at_startup([&db] { return db::vocab_all_media_files(db); });
    });
    app.add_exit_hook("finish the card-media sweep", [sweep] {
        if (sweep->joinable())
            sweep->join();
    });
    // Work without a queue of its own that the last exit (or a kill) cut off is said now, in
    // the log and through its own event: the transcriptions and the indexing runs.
    commands::generation::say_cut_off_transcriptions(app, state.db);
    memory::say_cut_off_runs(app, state.db);
    // The local model server's state; releasing it stops the server.
    app.states().manage(std::make_shared<llm::LlmState>());
    // Keep-awake, media session and opened files (with the command-line media files, and the
    // media-key worker started), then the picked files.
    setup_shell_states(app, options);
    app.states().manage(std::make_shared<model_catalog::commands::DownloadState>());
    // Voice chat, voice input, instant shadow and the recorder.
    auto voice = std::make_shared<voice_chat::VoiceChatState>();
    app.states().manage(voice);
    app.states().manage(std::make_shared<voice_input::VoiceInputState>());
    app.states().manage(std::make_shared<instant_shadow::InstantShadowState>());
    app.states().manage(std::make_shared<pron_recorder::PronRecorderState>());
    // The library memory: where its vector store lives.
    {
        auto memory = std::make_shared<memory::MemoryState>();
        memory->db_path = utf8::lossy((data_dir / "memory_lancedb").string());
        app.states().manage(std::move(memory));
    }

    // The skills state: after the memory state's place and before the connector and permission
    // states, so the picked files stay last. Folders the skills and plugins states read; failures
    // are ignored.
    fs::create_directories(data_dir / "skills", ec);
    fs::create_directories(data_dir / "plugins", ec);
    app.states().manage(std::make_shared<skills::SkillsState>(skills::SkillsState::for_app()));
    // The plugins state: its three folders only (the setup step made the first above).
    app.states().manage(std::make_shared<plugins::commands::PluginsState>(
        plugins::commands::PluginsState::for_data_dir(data_dir)));
    // Connectors: the state over the "connectors" folder, and its idle sweep (now, then every
    // minute) for the life of the process.
    auto connectors = std::make_shared<mcp::state::McpState>(data_dir / "connectors");
    app.states().manage(connectors);
    connectors->start_idle_sweep();
    // The coach's tool permissions, read from their file once; every change writes it.
    app.states().manage(tool_permissions::PermissionStore::load(data_dir));

    setup_picked_files(app);

    // Model folders: the shipped English embedding model, then the downloadable models under the
    // application-data folder.
    text_embed::set_model_dir(text_embed::default_model_dir());
    model_catalog::set_models_dir(data_dir / "models");
    // espeak-ng's data folder, when the program ships one ("espeak-ng-data" inside the resource
    // folder beside the executable, else the development one); otherwise espeak-ng uses its own.
    {
        std::vector<fs::path> candidates;
        if (const fs::path exe = paths::executable_dir(); !exe.empty())
            candidates.push_back(exe / "resources");
        candidates.emplace_back(LUMORA_DEV_RESOURCES_DIR);
        if (auto dir = kokoro::resolve_espeak_data_dir(candidates))
            kokoro::set_espeak_data_dir(*dir);
    }
    // The vector stores are brought to the active embedding model in the background.
    embed_migrate::start(app, state.db, data_dir);

    // The word dictionary: the shipped file placed when there is none or the placed one is of
    // another shipped build (set aside then; a copy of this build and a file placed by hand are
    // left alone), then its one-time migrations, here on this thread and on a connection of their
    // own. Neither stops the start.
    try {
        vocabulary::dict_setup::place_shipped_dictionary(
            data_dir, vocabulary::dict_setup::shipped_dictionary());
    } catch (const std::exception &e) {
        std::fprintf(stderr, "[dict_setup] shipped dictionary not placed: %s\n", e.what());
    }
    vocabulary::dict_setup::ensure_dictionary_migrations();
    if (options.launch_upkeep) {
        // The one-time repair of stored lemmas needs the migrated dictionary; it runs beside the
        // rest of the start and the first commands, and nothing waits for it.
        runtime::spawn_blocking(
            [db = state.db] { vocabulary::dict_setup::run_silent_e_repair(db); });
        // The keyword search's index over the lines is made and filled once, off this thread;
        // until it exists the search scans the lines.
        runtime::spawn_blocking([db = state.db] {
            try {
                db::ensure_subtitle_search_index(db);
            } catch (const std::exception &e) {
                logging::logger("lumora")->warn("subtitle search index not built: {}", e.what());
            }
        });
    }

    // What the exit asks to stop before it waits for the running work (App::shutdown): running
    // generations cancelled and every child process killed with its group (so no worker waits on
    // a long conversion and no helper outlives the program), the voice conversation (waited for
    // with the rest), the example batches (cut off from the shared state; their card tasks in
    // flight touch only their own database handle), and sign-in listeners still waiting, which
    // hold the application's event sink.
    app.work().add_standing("child processes", [] {
        commands::job_cancel::cancel_all();
        process::kill_all_children();
    });
    app.work().add_standing(
        "the voice conversation", [voice] { voice_chat::voice_session_stop(*voice); },
        [](std::chrono::steady_clock::time_point deadline) {
            const auto left = deadline - std::chrono::steady_clock::now();
            return voice_chat::wait_for_sessions(
                std::max(std::chrono::milliseconds(0),
                         std::chrono::duration_cast<std::chrono::milliseconds>(left)));
        });
    app.work().add_standing(
        "example batches", [&state] { vocabulary::example_batch::stop_runs(state.batch_progress); },
        [](std::chrono::steady_clock::time_point deadline) {
            const auto left = deadline - std::chrono::steady_clock::now();
            return vocabulary::example_batch::wait_idle(
                std::max(std::chrono::milliseconds(0),
                         std::chrono::duration_cast<std::chrono::milliseconds>(left)));
        });
    app.work().add_standing("sign-in listeners", [] { oauth_loopback::stop_all(); });
    // The embedding model: a run under way ends at once and the session with its threads goes
    // inside the exit, while the runtime it belongs to still lives (see also the hosts' mains).
    app.work().add_standing("the embedding model", [] { text_embed::service().release(); });
    // Exit work once the running work has ended, in order: pending usage events (bounded in
    // time), then the connectors' clients and children.
    app.add_exit_hook("flush pending usage events", [] { usage_reporter::flush_at_exit(); });
    app.add_exit_hook("close connectors", [connectors] { connectors->shutdown(); });

    // Background work of the launch, off the path of the first commands: the sweep of what
    // interrupted backups and restores left, and, with the launch's upkeep, the automatic backup
    // (with its integrity check and any vacuum), run on the blocking pool; nothing waits for
    // them. A headless call is over in moments, and the exit would cancel the backup it started.
    runtime::spawn_blocking([data_dir] { backup::launch_sweep(data_dir); });
    // The drafts of minings a killed run left, with their clips, once no run can be at work on
    // them.
    runtime::spawn_blocking([data_dir, db = state.db] {
        try {
            const auto before = db::chrono_now_ms() - sentence_srs::kDraftLeftoverAgeMs;
            for (const auto &gone : sentence_srs::sweep_drafts(
                     db, data_dir / commands::sentence_cards::kMinesFolder, before))
                logging::logger("lumora")->info("left over from an interrupted mining, removed: {}",
                                                gone.string());
        } catch (const std::exception &e) {
            logging::logger("lumora")->warn("mining drafts not swept: {}", e.what());
        }
    });
    runtime::spawn_blocking([data_dir, cache_dir = paths::cache_dir()] {
        std::error_code ec;
        fs::path temp = fs::temp_directory_path(ec);
        if (ec)
            temp = "/tmp";
        for (const auto &gone :
             sweep_own_leftovers(data_dir, temp, cache_dir, fs::file_time_type::clock::now()))
            logging::logger("lumora")->info("left over from an interrupted run, removed: {}",
                                            gone.string());
    });
    if (options.launch_upkeep) {
        runtime::spawn_blocking([&app, db = state.db] { backup::launch_auto_backup(app, db); });
        // Example sentences the last run left queued (its batches, new cards' sentences cut off
        // by its exit) are written now.
        auto ticket =
            std::make_shared<RunningWork::Ticket>(app.work().enter("example queue resume"));
        runtime::spawn([&app, &state, ticket] {
            if (!ticket->stop_requested())
                commands::example_batch::resume_example_queues(app, state);
        });
    }

    // The tray: a failure to build it ends the setup step. The reminder loop starts right after
    // it, and only with it: a headless run fires no reminders and runs no scheduled jobs.
    if (options.build_tray) {
        options.build_tray(app);
        reminders::spawn_scheduler(app, commands::scheduler_run::job_context(app, state));
        // Results whose delivery the last exit cut off are sent now, off this thread.
        runtime::spawn_blocking([ctx = commands::scheduler_run::job_context(app, state)] {
            scheduler::run::send_cut_off_deliveries(ctx);
        });
    }

    if (options.hidden)
        app.window().hide();
}

} // namespace lumora::main
