// Quitting while work runs: the program set up as the hosts set it up, one kind of work started
// through the command table (a scheduled agent run, a streamed chat, a recording session) and
// stalled mid-way against stand-ins, then the one ordered exit. The exit must stop the work well
// within its bound, release the states only after it has ended, and leave the work's own record
// of how it ended.
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "backup/auto_backup.hpp"
#include "base/paths.hpp"
#include "cards/content_rows.hpp"
#include "commands/registry.hpp"
#include "commands/state.hpp"
#include "db/database.hpp"
#include "main/command_table.hpp"
#include "main/setup.hpp"
#include "platform/audio_fake.hpp"
#include "pronunciation/pron_recorder.hpp"
#include "providers/config.hpp"
#include "scheduler/notify/notify.hpp"
#include "scheduler/records.hpp"
#include "scheduler/run.hpp"
#include "search/media_search.hpp"
#include "search/memory/memory.hpp"
#include "subtitles/cue_store.hpp"
#include "support/card_fixture.hpp"
#include "support/fake_llm_server.hpp"
#include "support/memory_keychain.hpp"
#include "support/provider_fixture.hpp"
#include "support/recording_app.hpp"
#include "support/scheduler_fixture.hpp"
#include "support/scoped_env.hpp"
#include "support/test_child.hpp"
#include "support/test_support.hpp"
#include "support/waits.hpp"

namespace lumora {
namespace {
namespace fs = std::filesystem;
using nlohmann::json;
namespace reply = test::llm_reply;

struct QuitMidWork : ::testing::TestWithParam<const char *> {
    test::TempHome home;
    test::MemoryKeychain keychain;
    test::FakeLlmServer vendor;
    test::ScopedBaseUrl openai{llm_provider::Provider::OpenAi, vendor.base_url()};
    test::RecordingApp host;
    std::optional<commands::Registry> registry;

    // The setup step's folders, hooks and sweeps are the process's for the rest of its life: among
    // other tests the test runs in a process of its own, and the body here does nothing.
    bool ran_elsewhere = false;

    void SetUp() override {
        if (test::ran_in_a_process_of_its_own()) {
            ran_elsewhere = true;
            return;
        }
        main::setup(host.app, {});
        registry.emplace(host.app, main::command_table());
        llm_provider::config::ActiveSelection s;
        s.provider = "openai";
        s.model_id = "gpt-4.1";
        llm_provider::config::save_active_selection(s);
        llm_provider::config::set_provider_key("provider_key_openai", "sk-test");
        wait_for_auto_backup();
    }
    void TearDown() override {
        registry.reset();
        host.app.shutdown();
        for (int fd : {silent_conn, silent})
            if (fd >= 0)
                ::close(fd);
    }

    // A loopback server that takes a connection and never answers on it.
    int silent = -1, silent_conn = -1;
    int silent_port = 0;
    bool silent_request_taken() {
        silent = test::listen_on_loopback(silent_port);
        return silent >= 0;
    }
    bool silent_request_arrived() {
        pollfd pending{silent, POLLIN, 0};
        if (::poll(&pending, 1, static_cast<int>(test::scaled(std::chrono::seconds(20)).count())) !=
            1)
            return false;
        silent_conn = ::accept(silent, nullptr, nullptr);
        return silent_conn >= 0;
    }
    // Set by a row for the whole test (the capture device's configuration).
    std::optional<test::ScopedEnv> env;

    // The start-up backup writes into the home; it is let finish before anything is measured.
    static void wait_for_auto_backup() {
        const auto dir = paths::app_data_dir() / backup::kAutoBackupDirName;
        for (int i = 0; i < 1000; ++i) {
            std::error_code ec;
            for (const auto &e : fs::directory_iterator(dir, ec))
                if (e.path().extension() == backup::kAutoBackupSuffix)
                    return;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }

    commands::AppState &state() { return *host.app.states().try_get<commands::AppState>(); }

    std::future<commands::Outcome> start(const std::string &name, json args) {
        auto done = std::make_shared<std::promise<commands::Outcome>>();
        auto answer = done->get_future();
        registry->dispatch_or_reject(commands::Call{
            name, std::move(args), [done](commands::Outcome o) { done->set_value(std::move(o)); }});
        return answer;
    }

    // The last payload of the event `name`.
    json last(const std::string &name) {
        json out;
        for (const auto &[n, payload] : host.events.events())
            if (n == name)
                out = payload;
        return out;
    }

    bool event_seen(const std::string &name, const std::string &type_key, const std::string &type) {
        return host.events.wait_until(
            [&](const auto &events) {
                for (const auto &[n, payload] : events)
                    if (n == name && payload.value(type_key, "") == type)
                        return true;
                return false;
            },
            std::chrono::seconds(20));
    }
};

struct Case {
    // Starts the work and returns once it is under way.
    std::function<std::future<commands::Outcome>(QuitMidWork &)> start;
    // What the work left once the exit has run; `answer` is the command's reply.
    std::function<void(QuitMidWork &, const commands::Outcome &answer)> check;
};

Case scheduled_agent_run() {
    return {[](QuitMidWork &t) {
                db::scheduler_insert_job(t.state().db,
                                         test::sched_job("q", "agent", R"({"prompt":"Plan"})"));
                test::LlmReply silent;
                silent.stall = test::LlmReply::Stall::BeforeHeaders;
                t.vendor.push(silent);
                auto answer = t.start("sched_trigger_now", {{"id", "q"}});
                EXPECT_TRUE(t.vendor.wait_for(1));
                return answer;
            },
            [](QuitMidWork &, const commands::Outcome &answer) {
                EXPECT_TRUE(answer.ok) << answer.value.dump();
                // The states are gone: the record is read from the file.
                auto db =
                    db::Database::open((paths::app_data_dir() / db::kDatabaseFileName).string());
                const auto runs = db::scheduler_list_runs(db, "q", -1);
                ASSERT_EQ(runs.size(), 1u);
                EXPECT_EQ(runs[0].status, "error");
                EXPECT_EQ(runs[0].error, std::string(scheduler::run::kStoppedAtExit));
                EXPECT_TRUE(runs[0].finished_at.has_value());
            }};
}

Case streamed_chat() {
    return {[](QuitMidWork &t) {
                auto stalled =
                    reply::stream_of({reply::openai_delta("Hel")}, std::chrono::milliseconds(0));
                stalled.stall = test::LlmReply::Stall::AfterPieces;
                t.vendor.push(stalled);
                auto answer =
                    t.start("llm_chat_stream",
                            {{"requestId", "r1"},
                             {"messages", json::array({{{"role", "user"}, {"content", "hi"}}})}});
                EXPECT_TRUE(t.event_seen("llm-stream-r1", "type", "chunk"));
                return answer;
            },
            [](QuitMidWork &t, const commands::Outcome &answer) {
                EXPECT_TRUE(answer.ok) << answer.value.dump();
                // Cut off as a cancel from the interface would cut it: what came is kept.
                const auto end = t.last("llm-stream-r1");
                EXPECT_EQ(end.value("type", ""), "cancelled");
                EXPECT_EQ(end.value("answer", ""), "Hel");
            }};
}

test::LlmReply stalled() {
    test::LlmReply silent;
    silent.stall = test::LlmReply::Stall::BeforeHeaders;
    return silent;
}

// A one-shot model call whose vendor takes the request and never answers: the exit cuts it off
// as a cancel would, instead of waiting out its bound.
Case one_shot(std::string command, json args,
              std::function<void(const commands::Outcome &)> check) {
    return {[command, args](QuitMidWork &t) {
                t.vendor.push(stalled());
                auto answer = t.start(command, args);
                EXPECT_TRUE(t.vendor.wait_for(1));
                return answer;
            },
            [check](QuitMidWork &, const commands::Outcome &answer) { check(answer); }};
}

const json kHi = json::array({{{"role", "user"}, {"content", "hi"}}});

Case one_shot_chat() {
    return one_shot("llm_chat", {{"messages", kHi}}, [](const commands::Outcome &answer) {
        ASSERT_TRUE(answer.ok) << answer.value.dump();
        EXPECT_EQ(answer.value["finish_reason"], "cancelled");
    });
}

Case agent_chat() {
    return one_shot("llm_agent_chat", {{"messages", kHi}}, [](const commands::Outcome &answer) {
        ASSERT_TRUE(answer.ok) << answer.value.dump();
        EXPECT_EQ(answer.value["answer"], "");
    });
}

Case card_answer() {
    return {[](QuitMidWork &t) {
                const auto video = test::add_video(t.state().db, "/media/talk.mp4");
                const auto id = test::store(t.state().db, test::new_card(video, "plan"));
                t.vendor.push(stalled());
                auto answer = t.start("vocab_generate_answer", {{"cardId", id}});
                EXPECT_TRUE(t.vendor.wait_for(1));
                return answer;
            },
            [](QuitMidWork &, const commands::Outcome &answer) {
                // Nothing to answer with: the call fails, and nothing was stored.
                EXPECT_FALSE(answer.ok);
            }};
}

// A card command whose one model call stalls: cut off, it fails, and nothing was stored.
Case card_call(std::string command) {
    return {[command](QuitMidWork &t) {
                const auto video = test::add_video(t.state().db, "/media/talk.mp4");
                const auto id = test::store(t.state().db, test::new_card(video, "plan"));
                t.vendor.push(stalled());
                auto answer = t.start(command, {{"cardId", id}});
                EXPECT_TRUE(t.vendor.wait_for(1));
                return answer;
            },
            [](QuitMidWork &, const commands::Outcome &answer) { EXPECT_FALSE(answer.ok); }};
}

// The skill's review is a bonus: cut off, the check answers its own findings.
Case skill_review() {
    return {[](QuitMidWork &t) {
                const auto saved = t.start("skills_save", {{"name", "daily"},
                                                           {"description", "A daily plan"},
                                                           {"body", "Write the plan."}})
                                       .get();
                EXPECT_TRUE(saved.ok) << saved.value.dump();
                t.vendor.push(stalled());
                auto answer = t.start("skills_check", {{"name", "daily"}, {"withReview", true}});
                EXPECT_TRUE(t.vendor.wait_for(1));
                return answer;
            },
            [](QuitMidWork &, const commands::Outcome &answer) {
                EXPECT_TRUE(answer.ok) << answer.value.dump();
            }};
}

// Every text embeds to one unit vector, so the search needs no model.
struct UnitEmbedder final : vector_db::Embedder {
    std::vector<float> embed_query(const std::string &) override { return {1, 0, 0, 0}; }
    std::vector<std::vector<float>> embed_passages(const std::vector<std::string> &texts) override {
        return std::vector<std::vector<float>>(texts.size(), {1, 0, 0, 0});
    }
};

// A Korean query is translated first; cut off, the search goes on with the query as it is.
Case memory_search() {
    return {[](QuitMidWork &t) {
                static UnitEmbedder embedder;
                auto &memory = *t.host.app.states().try_get<memory::MemoryState>();
                memory.embedder = &embedder;
                media_search::ensure_table(memory.db_path, 4);
                t.vendor.push(stalled());
                auto answer = t.start("memory_search", {{"query", "\ucee4\ud53c \uc8fc\ubb38"}});
                EXPECT_TRUE(t.vendor.wait_for(1));
                return answer;
            },
            [](QuitMidWork &, const commands::Outcome &answer) {
                EXPECT_TRUE(answer.ok) << answer.value.dump();
            }};
}

// The example sentence of a new card is written in the background after the command answered.
Case card_sentence() {
    return {
        [](QuitMidWork &t) {
            const auto video = test::add_video(t.state().db, "/media/talk.mp4");
            const auto cue =
                db::insert_subtitle(t.state().db, video, 1.0, 2.0, "A plan.", std::nullopt).id;
            t.vendor.push(stalled());
            auto answer = t.start("vocab_add_card", {{"subtitleId", cue}, {"targetWord", "plan"}});
            EXPECT_TRUE(t.vendor.wait_for(1));
            return answer;
        },
        [](QuitMidWork &, const commands::Outcome &answer) {
            EXPECT_TRUE(answer.ok) << answer.value.dump();
        }};
}

Case recording_session() {
    return {[](QuitMidWork &t) {
                // A microphone that delivers a little silence and then nothing more.
                audio_fake::InputScript script;
                script.chunks = {std::vector<float>(960, 0.0f)};
                t.host.app.states().try_get<pron_recorder::PronRecorderState>()->device =
                    audio_fake::input_device(script);
                auto answer = t.start("pron_record_start", json::object());
                EXPECT_TRUE(t.event_seen(pron_recorder::kStateEvent, "state", "listening"));
                return answer;
            },
            [](QuitMidWork &t, const commands::Outcome &answer) {
                EXPECT_TRUE(answer.ok) << answer.value.dump();
                // Nothing was said: the session ends without a take, and says so before the exit
                // goes on.
                EXPECT_EQ(t.last(pron_recorder::kStateEvent).value("state", ""), "cancelled");
            }};
}

// A scheduled run whose work is done and whose delivery waits on a bot server that never
// answers: the delivery ends with the run's stop, and the run stays as it finished.
Case scheduled_delivery() {
    return {[](QuitMidWork &t) {
                const auto &db = t.state().db;
                EXPECT_TRUE(t.silent_request_taken());
                db.setting_set(notify::kLocalEnabledKey, "false");
                db.setting_set(notify::kTelegramEnabledKey, "true");
                db.setting_set(notify::kTelegramChatIdKey, "-100");
                db.setting_set(notify::kTelegramApiBaseKey,
                               "http://127.0.0.1:" + std::to_string(t.silent_port));
                llm_provider::config::set_provider_key(notify::kTelegramTokenAccount,
                                                       "123456:AAE-token");
                auto job = test::sched_job("d");
                job.deliver = R"(["telegram"])";
                db::scheduler_insert_job(db, job);
                auto answer = t.start("sched_trigger_now", {{"id", "d"}});
                EXPECT_TRUE(t.silent_request_arrived()) << "the result was never sent";
                return answer;
            },
            [](QuitMidWork &, const commands::Outcome &answer) {
                EXPECT_TRUE(answer.ok) << answer.value.dump();
                auto db =
                    db::Database::open((paths::app_data_dir() / db::kDatabaseFileName).string());
                const auto runs = db::scheduler_list_runs(db, "d", -1);
                ASSERT_EQ(runs.size(), 1u);
                EXPECT_EQ(runs[0].status, "ok");
            }};
}

// An example batch whose vendor takes both cards' requests and never answers: the cards end
// with the stop and stay queued for the next start.
Case example_batch() {
    return {[](QuitMidWork &t) {
                const auto video = test::add_video(t.state().db, "/media/talk.mp4");
                const json ids = {test::store(t.state().db, test::new_card(video, "plan")),
                                  test::store(t.state().db, test::new_card(video, "trip"))};
                t.vendor.push(stalled());
                t.vendor.push(stalled());
                auto answer = t.start("vocab_generate_examples_batch", {{"cardIds", ids}});
                EXPECT_TRUE(t.vendor.wait_for(2));
                return answer;
            },
            [](QuitMidWork &, const commands::Outcome &answer) {
                EXPECT_TRUE(answer.ok) << answer.value.dump();
                auto db =
                    db::Database::open((paths::app_data_dir() / db::kDatabaseFileName).string());
                EXPECT_EQ(db::vocab_example_queue_take(db, 1).size(), 2u);
            }};
}

// A spoken answer captured from a microphone that only ever hears silence: the stop ends the
// capture instead of the wait for speech.
Case voice_capture() {
    return {[](QuitMidWork &t) {
                const fs::path raw = t.home.path() / "silence.raw";
                test::write_file(raw, std::string(48'000 * 4 * 60, '\0'));
                const fs::path conf = t.home.path() / "asound.conf";
                test::write_file(conf, "pcm_type.lumora_clock { lib \"" LUMORA_ALSA_CLOCK_PLUGIN
                                       "\" }\n"
                                       "pcm.!default { type plug; slave.pcm \"fixture\" }\n"
                                       "pcm.fixture { type file; slave.pcm { type lumora_clock; "
                                       "rate 48000; channels 2; } file \"/dev/null\" infile \"" +
                                           raw.string() + "\" format \"raw\" }\n");
                t.env.emplace("ALSA_CONFIG_PATH", conf.string());
                const auto video = test::add_video(t.state().db, "/media/talk.mp4");
                const auto id = test::store(t.state().db, test::new_card(video, "plan"));
                auto answer = t.start("vocab_capture_voice", {{"cardId", id}});
                EXPECT_TRUE(test::eventually([&] {
                    for (const auto &name : t.host.app.work().running())
                        if (name == "voice capture")
                            return true;
                    return false;
                }));
                // Listening by now: the device opens in a moment.
                std::this_thread::sleep_for(std::chrono::milliseconds(500));
                return answer;
            },
            [](QuitMidWork &, const commands::Outcome &answer) {
                EXPECT_FALSE(answer.ok);
                EXPECT_EQ(answer.value, "Aborted") << answer.value.dump();
            }};
}

Case case_named(const std::string &name) {
    if (name == "ScheduledDelivery")
        return scheduled_delivery();
    if (name == "ExampleBatch")
        return example_batch();
    if (name == "VoiceCapture")
        return voice_capture();
    if (name == "ScheduledAgentRun")
        return scheduled_agent_run();
    if (name == "StreamedChat")
        return streamed_chat();
    if (name == "OneShotChat")
        return one_shot_chat();
    if (name == "AgentChat")
        return agent_chat();
    if (name == "CardAnswer")
        return card_answer();
    if (name == "CardSentence")
        return card_sentence();
    if (name == "CardIpa")
        return card_call("vocab_fill_card_ipa");
    if (name == "CardGrammar")
        return card_call("vocab_fill_card_grammar");
    if (name == "NewCardSentence")
        return card_call("vocab_regen_sentence");
    if (name == "NonWords")
        return one_shot("vocab_classify_nonwords", {{"lemmas", {"plan", "Anna"}}},
                        [](const commands::Outcome &answer) { EXPECT_FALSE(answer.ok); });
    if (name == "SkillReview")
        return skill_review();
    if (name == "MemorySearch")
        return memory_search();
    return recording_session();
}

TEST_P(QuitMidWork, StopsTheWorkBeforeTheStatesGo) {
    if (ran_elsewhere)
        return;
    const Case c = case_named(GetParam());
    auto answer = c.start(*this);
    ASSERT_FALSE(host.app.work().running().empty()) << "the work is not among the running work";

    const auto began = std::chrono::steady_clock::now();
    host.app.shutdown();
    const auto took = std::chrono::steady_clock::now() - began;
    // Stopped, not waited out: the bound was not reached and the states went.
    EXPECT_LT(took, App::kStopWait);
    EXPECT_TRUE(host.app.torn_down());
    EXPECT_TRUE(host.app.work().running().empty());
    EXPECT_EQ(host.app.states().try_get<commands::AppState>(), nullptr);
    // The work's entry goes as the body returns, a moment before the registry hands its answer
    // over: the answer follows at once, not after a wait of its own.
    ASSERT_EQ(answer.wait_for(test::scaled(std::chrono::milliseconds(2000))),
              std::future_status::ready)
        << "the command had not answered when the exit went on";
    c.check(*this, answer.get());
}

INSTANTIATE_TEST_SUITE_P(Kinds, QuitMidWork,
                         ::testing::Values("ScheduledAgentRun", "StreamedChat", "OneShotChat",
                                           "AgentChat", "CardAnswer", "CardSentence", "CardIpa",
                                           "CardGrammar", "NewCardSentence", "NonWords",
                                           "SkillReview", "MemorySearch", "RecordingSession",
                                           "ScheduledDelivery", "ExampleBatch", "VoiceCapture"),
                         [](const auto &info) { return std::string(info.param); });

// A call that arrives once the exit has begun is refused instead of reaching the states.
TEST_F(QuitMidWork, CallsAfterTheExitBeganAreRefused) {
    if (ran_elsewhere)
        return;
    host.app.shutdown();
    auto answer = start("sched_list_jobs", json::object());
    ASSERT_EQ(answer.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    const auto o = answer.get();
    EXPECT_FALSE(o.ok);
    EXPECT_EQ(o.value, std::string(commands::kQuittingText));
}

} // namespace
} // namespace lumora
