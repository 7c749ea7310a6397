// The local model server against a fake `llama-server` program started on a port of the test's
// own: readiness, the command line, the private log, the deadline, restarts, and who may hold the
// port.
#include <future>

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include "db/sqlite.hpp"
#include "platform/process.hpp"
#include "providers/llm/local_models.hpp"
#include "providers/llm/local_server.hpp"
#include "support/command_fixture.hpp"
#include "support/fake_http_server.hpp"
#include "support/fake_llama_server.hpp"
#include "support/waits.hpp"

namespace lumora::llm {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Gives every test a models folder, a port and a fake server program of its own. A test calls
// use_state before it runs a command, so that the command acts on a state bound to that port. The
// member order matters: bin_ and args_ take their values from fake_, so it must be declared before
// them.
class LocalServerTest : public test::CommandTest {
  protected:
    void SetUp() override {
        CommandTest::SetUp();
        models_ = test::make_temp_dir("models");
    }
    // The error_code form of remove_all keeps a folder that cannot be removed from throwing out of
    // the clean-up.
    void TearDown() override {
        CommandTest::TearDown();
        std::error_code ec;
        fs::remove_all(models_, ec);
    }

    // Registers a state with the app and returns it, so a test can look inside the same object
    // that the llm_ commands use. The default wait of 20 seconds is a ceiling for slow machines;
    // tests about the deadline pass their own.
    LlmState &use_state(int port, std::chrono::milliseconds wait = 20s) {
        LlmState::Options o;
        o.port = static_cast<std::uint16_t>(port);
        o.log_file = home_.path() / "state" / "llama.log";
        o.startup_wait = wait;
        o.poll_interval = 50ms;
        return app_.app.states().manage(std::make_shared<LlmState>(o));
    }
    // Writes a file of just the four bytes GGUF. That is enough for the switch command, which
    // looks at the start of the file, and the fake program needs no real weights. The path
    // returned is absolute, as the switch command requires.
    std::string model(const std::string &name) {
        const auto p = models_ / name;
        test::write_file(p, "GGUF");
        return p.string();
    }
    // Runs a command that has to fail and returns its message. EXPECT does not end the function,
    // so if the command succeeds with an object, the get below throws a JSON type error and the
    // test still fails.
    std::string error(const std::string &name, nlohmann::json args = nlohmann::json::object()) {
        auto o = call(name, std::move(args));
        EXPECT_FALSE(o.ok) << name;
        return o.value.get<std::string>();
    }

    // Picked once per test, so the state, the programs spawned by hand and the port checks all
    // mean the same port.
    int port_ = test::free_port();
    test::FakeLlamaServer fake_;
    // Points the program lookup at the fake for the length of the test; a test that wants another
    // lookup overrides it in an inner scope.
    test::ScopedEnv bin_{std::string(kLlamaServerBinEnv), fake_.path().string()};
    test::ScopedEnv args_{"FAKE_LLAMA_ARGS", fake_.args_file().string()};
    fs::path models_;
};

// The whole command line in order. The comparison is exact, so a flag that is added, dropped or
// moved in the server code has to be changed here too.
std::vector<std::string> expected_args(const std::string &model, int port, bool chatml) {
    std::vector<std::string> a = {"-m",
                                  model,
                                  "--port",
                                  std::to_string(port),
                                  "--host",
                                  "127.0.0.1",
                                  "--ctx-size",
                                  "8192",
                                  "--n-gpu-layers",
                                  "999",
                                  "--cache-type-k",
                                  "q8_0",
                                  "--cache-type-v",
                                  "q8_0",
                                  "--flash-attn",
                                  "on",
                                  "--cont-batching",
                                  "--cache-reuse",
                                  "256",
                                  "--reasoning-format",
                                  "none",
                                  "--reasoning",
                                  "off"};
    if (chatml) {
        a.push_back("--chat-template");
        a.push_back("chatml");
    }
    return a;
}

// Runs the start twice, once per model family. The second round waits for readiness again because
// switching the model stops the server of the first.
TEST_F(LocalServerTest, StartWaitsForReadinessAndPassesTheCommandLine) {
    test::ScopedEnv health("FAKE_LLAMA_HEALTH", "loading:700");
    auto &state = use_state(port_);
    // The odd capitals show that the family is found in the file name whatever its case. Only the
    // Hermes name gets the chatml template; the mistral one must start without it.
    for (const auto &[name, chatml] : std::vector<std::pair<std::string, bool>>{
             {"HeRmEs-3-Llama-3.1-8B.gguf", true}, {"mistral-7b.gguf", false}}) {
        const std::string path = model(name);
        ok("llm_switch_model", {{"modelPath", path}});
        const auto started = std::chrono::steady_clock::now();
        const auto status = ok("llm_start_server");
        // The fake loads for 700 ms; the bound of 600 leaves some room for timing while still
        // failing a start that returns without waiting.
        EXPECT_GE(std::chrono::steady_clock::now() - started, 600ms) << "answered before ready";
        // Compares the whole object, so an extra member in the status fails as well.
        EXPECT_EQ(status, (nlohmann::json{{"server_running", true},
                                          {"model_path", path},
                                          {"model_name", display_name(name)}}));
        EXPECT_EQ(fake_.args(), expected_args(path, port_, chatml));
        EXPECT_TRUE(ok("llm_check_status")["server_running"]);
    }
    // The log is private to the learner.
    struct stat st {};
    ASSERT_EQ(::stat(state.log_file().c_str(), &st), 0);
    // The mask drops the file type bits and leaves the permissions: read and write for the owner,
    // nothing for group or others.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_NE(test::read_file(state.log_file()).find("log line 12"), std::string::npos);
}

// Something healthy answers on the port but no model is chosen. The start must fail for the
// missing model and not adopt the answering server, and the status must not count it as running.
TEST_F(LocalServerTest, NoModelIsReportedFirstEvenWhenAServerAnswers) {
    test::FakeHttpServer answering;
    answering.get("/health", [](const httplib::Request &, httplib::Response &res) {
        res.set_content("{}", "application/json");
    });
    use_state(answering.port());
    EXPECT_EQ(error("llm_start_server"), std::string(kNoModel));
    EXPECT_FALSE(ok("llm_check_status")["server_running"]) << "not a server this state started";
}

// The child starts and logs but never becomes ready. The start must give up after its wait, end
// the child, free the port and put the end of the log into the message.
TEST_F(LocalServerTest, DeadlineStopsTheChildAndQuotesTheLogTail) {
    test::ScopedEnv health("FAKE_LLAMA_HEALTH", "never");
    // Long enough for the fake to have logged its lines on a busy machine.
    auto &state = use_state(port_, 5000ms);
    state.set_selected_model(model("a.gguf"));
    const auto text = error("llm_start_server");
    std::string tail;
    // The quoted tail is the last eight lines, 5 to 12. Each piece begins with its line break, so
    // the expected message has none at its end.
    for (int i = 5; i <= 12; ++i)
        tail += "\nlog line " + std::to_string(i);
    EXPECT_EQ(text, "llama-server failed to start within 5 seconds." + tail);
    EXPECT_FALSE(state.is_alive());
    EXPECT_TRUE(processes_on_port(static_cast<std::uint16_t>(port_), true).empty());
}

// Kills the child from outside, behind the state's back. The status has to notice, and the next
// start has to spawn a new child without waiting on the dead one.
TEST_F(LocalServerTest, AnEndedChildIsReplacedAtOnce) {
    test::ScopedEnv health("FAKE_LLAMA_HEALTH", "ready");
    auto &state = use_state(port_);
    state.set_selected_model(model("a.gguf"));
    ok("llm_start_server");
    const auto pids = processes_on_port(static_cast<std::uint16_t>(port_), true);
    // An ASSERT, because pids[0] is used next and would be out of range on an empty list.
    ASSERT_EQ(pids.size(), 1u);
    ::kill(pids[0], SIGKILL);
    // A kill takes effect a little later; without this wait the status check could still meet the
    // old process on the port.
    ASSERT_TRUE(test::eventually(
        [&] { return processes_on_port(static_cast<std::uint16_t>(port_), true).empty(); }));
    EXPECT_FALSE(ok("llm_check_status")["server_running"]);
    const auto started = std::chrono::steady_clock::now();
    EXPECT_TRUE(ok("llm_start_server")["server_running"]);
    // Ten seconds is half the startup wait of 20, so a start that sat out the whole wait on the
    // dead child would fail here.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
}

// A child that is alive but still loading is neither running nor dead. A status check in that
// phase must answer false and leave the child to the start that is waiting for it.
TEST_F(LocalServerTest, StatusCheckDuringTheStartWaitSparesTheChild) {
    // Loading for long enough that the check below falls inside it on a busy machine too.
    test::ScopedEnv health("FAKE_LLAMA_HEALTH", "loading:3000");
    auto &state = use_state(port_);
    state.set_selected_model(model("a.gguf"));
    // The start blocks until the server is ready, so it needs a thread of its own. If an ASSERT
    // below leaves the test early, the future's destructor still waits for that thread, which
    // keeps the captured references valid.
    auto start = std::async(std::launch::async, [&] { return call("llm_start_server"); });
    ASSERT_TRUE(test::eventually([&] { return state.is_alive(); }));
    // The fake writes its arguments as it starts, just before it serves.
    ASSERT_TRUE(test::eventually([&] { return fs::exists(fake_.args_file()); }));
    EXPECT_FALSE(ok("llm_check_status")["server_running"]);
    EXPECT_TRUE(state.is_alive());
    const auto outcome = start.get();
    ASSERT_TRUE(outcome.ok) << outcome.value.dump();
    EXPECT_TRUE(outcome.value["server_running"]);
}

// A refused switch must leave three things as they were: the running server, the path in memory
// and the path stored on disk.
TEST_F(LocalServerTest, SwitchingToAMissingFileChangesNothing) {
    test::ScopedEnv health("FAKE_LLAMA_HEALTH", "ready");
    auto &state = use_state(port_);
    const std::string kept = model("kept.gguf");
    ok("llm_switch_model", {{"modelPath", kept}});
    ok("llm_start_server");
    EXPECT_EQ(error("llm_switch_model", {{"modelPath", "/no/such/model.gguf"}}),
              "Model file not found: /no/such/model.gguf");
    EXPECT_TRUE(ok("llm_check_status")["server_running"]);
    EXPECT_EQ(state.get_model_path(), kept);
    // The config file holds the bare path, with no line break after it.
    EXPECT_EQ(test::read_file(model_config_path()), kept);
    // A switch to a real file stops the server and names the model.
    const std::string next = model("qwen-next.gguf");
    // The display name loses its extension and turns the dash into a space: qwen-next.gguf becomes
    // "qwen next".
    EXPECT_EQ(ok("llm_switch_model", {{"modelPath", next}}),
              (nlohmann::json{
                  {"server_running", false}, {"model_path", next}, {"model_name", "qwen next"}}));
    EXPECT_FALSE(state.is_alive());
    EXPECT_EQ(ok("llm_check_status")["model_path"], next);
}

// What is stored is handed to the server at its next start: only a GGUF file is taken.
TEST_F(LocalServerTest, SwitchingRefusesWhatIsNoModelFile) {
    auto &state = use_state(port_);
    const std::string kept = model("kept.gguf");
    ok("llm_switch_model", {{"modelPath", kept}});
    const fs::path dir = fs::path(kept).parent_path();
    const std::string fifo = (dir / "pipe.gguf").string();
    // The pipe is named like a model, so the name alone must not pass. Opening a pipe for reading
    // blocks until someone writes to it, so the file type has to be checked before the content is
    // read.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string database = (dir / "vuverodiv.db").string();
    // An ordinary file with real content, whose first bytes are those of a SQLite database and not
    // GGUF.
    db::Connection(database).execute_batch("CREATE TABLE t (x);");
    // Relative paths against a folder where they name something.
    const fs::path cwd = fs::current_path();
    fs::current_path(dir);
    // The working folder belongs to the whole process. The destructor puts it back however the
    // test ends, before TearDown deletes the folder the process stands in.
    struct Back {
        fs::path to;
        ~Back() { fs::current_path(to); }
    } back{cwd};
    // From this folder kept.gguf does name a model file, so its refusal is about the relative path
    // and not about a missing file.
    const std::pair<std::string, std::string> cases[] = {
        {fifo, "Model file is not a regular file: " + fifo},
        {"/dev/zero", "Model file is not a regular file: /dev/zero"},
        {database, "Not a GGUF model file: " + database},
        {"kept.gguf", "Model file path is not absolute: kept.gguf"},
        {"", "Model file not found: "},
    };
    // After each refusal both the state and the config file must still name the model chosen
    // first.
    for (const auto &[path, text] : cases) {
        EXPECT_EQ(error("llm_switch_model", {{"modelPath", path}}), text);
        EXPECT_EQ(state.get_model_path(), kept) << path;
        EXPECT_EQ(test::read_file(model_config_path()), kept) << path;
    }
}

// Who holds the port decides what happens. A llama-server is killed even if this state did not
// start it, while any other program is left running and makes the start fail.
TEST_F(LocalServerTest, LeftoverServerIsReplacedAndOtherProgramsAreSpared) {
    test::ScopedEnv health("FAKE_LLAMA_HEALTH", "ready");
    // Spawning returns before the program listens, and a stop sent too early would find nobody on
    // the port. Waits at most 500 times 10 ms, five seconds, and then goes on, so that the checks
    // after it report the failure.
    auto wait_listening = [&] {
        for (int i = 0;
             i < 500 && processes_on_port(static_cast<std::uint16_t>(port_), true).empty(); ++i)
            std::this_thread::sleep_for(10ms);
    };
    auto &state = use_state(port_);
    state.set_selected_model(model("a.gguf"));

    // A llama-server of an earlier run: stop ends it, and a start replaces it.
    auto leftover = process::Child::spawn(
        fake_.path().string(), server_args("/x.gguf", static_cast<std::uint16_t>(port_), 8192),
        {.out = process::Stdio::null, .err = process::Stdio::null});
    wait_listening();
    ok("llm_stop_server");
    // The signal shows that the leftover was killed and did not end by itself.
    EXPECT_EQ(leftover->wait().signal, SIGKILL);
    leftover = process::Child::spawn(
        fake_.path().string(), server_args("/x.gguf", static_cast<std::uint16_t>(port_), 8192),
        {.out = process::Stdio::null, .err = process::Stdio::null});
    wait_listening();
    EXPECT_TRUE(ok("llm_start_server")["server_running"]);
    EXPECT_EQ(leftover->wait().signal, SIGKILL);
    EXPECT_EQ(state.port_owner(), LlmState::PortOwner::Ours);
    // Frees the port for the Python server below.
    ok("llm_stop_server");

    // Any other program on the port is neither killed nor used.
    auto other = process::Child::spawn(
        "/usr/bin/python3", {"-m", "http.server", "--bind", "127.0.0.1", std::to_string(port_)},
        {.out = process::Stdio::null, .err = process::Stdio::null});
    wait_listening();
    ok("llm_stop_server");
    // No value from try_wait means that the process has not ended.
    EXPECT_FALSE(other->try_wait().has_value()) << "another program was killed";
    const auto refused = error("llm_start_server");
    // The message names the port, the pid and the program, so that the learner can find what to
    // close.
    EXPECT_NE(refused.find("Port " + std::to_string(port_) + " is in use by another program (pid " +
                           std::to_string(other->pid()) + " (python3))"),
              std::string::npos)
        << refused;
    EXPECT_FALSE(state.is_alive());
}

// Coach and convert settings depend on the selected model. In each row the convert temperature is
// 0.2 below the coach's, and the Qwen row has the larger token limits.
TEST_F(LocalServerTest, ProModeFollowsTheModelFamily) {
    use_state(port_);
    struct Row {
        std::optional<std::string> model;
        double coach_t;
        unsigned coach_max;
        double convert_t;
        unsigned convert_max;
    };
    // The row without a model must come first: the rows share one state, and a selection stays
    // until the next switch.
    for (const auto &row : std::vector<Row>{{std::nullopt, 0.7, 400, 0.5, 1500},
                                            {"Qwen3-8B.gguf", 0.6, 1024, 0.4, 2048},
                                            {"hermes-3.gguf", 0.8, 400, 0.6, 1500}}) {
        if (row.model)
            ok("llm_switch_model", {{"modelPath", model(*row.model)}});
        const auto c = ok("llm_pro_mode_config");
        // Exactly the decimals: 32-bit values answer as their shortest text (0.4, never the
        // 0.40000004 of 0.6f - 0.2f).
        EXPECT_EQ(c["coach_temperature"].get<double>(), row.coach_t);
        EXPECT_EQ(c["coach_max_tokens"], row.coach_max);
        EXPECT_EQ(c["convert_temperature"].get<double>(), row.convert_t);
        EXPECT_EQ(c["convert_max_tokens"], row.convert_max);
    }
}

TEST_F(LocalServerTest, ProgramLookupAndMissingEngine) {
    use_state(port_).set_selected_model(model("a.gguf"));
    {
        // The variable names a file that does not exist, so the lookup has to fall back to PATH,
        // where only the fake's folder is listed.
        test::ScopedEnv path("PATH", fake_.path().parent_path().string());
        test::ScopedEnv unset(std::string(kLlamaServerBinEnv), "/no/such/llama-server");
        EXPECT_EQ(resolve_llama_server(), fake_.path());
    }
    test::ScopedEnv path("PATH", (home_.path() / "empty").string());
    // Passing nullopt removes the variable, which hides the value the fixture set. With an empty
    // PATH as well, the start has to report the missing engine.
    test::ScopedEnv unset(std::string(kLlamaServerBinEnv), std::nullopt);
    // An installed server in this place could be found in spite of the emptied PATH, so the checks
    // below would say nothing on such a machine.
    if (fs::exists("/usr/local/bin/llama-server"))
        GTEST_SKIP() << "a real llama-server is installed";
    EXPECT_EQ(resolve_llama_server(), std::nullopt);
    EXPECT_EQ(error("llm_start_server"), std::string(kEngineNotFound));
}

// A log that does not exist gives an empty tail and no error. Carriage returns and the last line
// break are dropped, so "a\r\nb\nc\n" comes back as three plain lines.
TEST(LocalServerLog, TailAndPrivateFile) {
    test::TempHome home;
    const auto log = home.path() / "l.log";
    EXPECT_EQ(log_tail(log), "");
    test::write_file(log, "a\r\nb\nc\n");
    EXPECT_EQ(log_tail(log), "a\nb\nc");
}

// A symbolic link waits where the log should go. The server must still start, and its log lines
// must not end up in the file the link points to.
TEST_F(LocalServerTest, LogLinkIsNotFollowed) {
    test::ScopedEnv health("FAKE_LLAMA_HEALTH", "ready");
    auto &state = use_state(port_);
    state.set_selected_model(model("a.gguf"));
    const auto target = home_.path() / "precious.txt";
    test::write_file(target, "keep");
    // No server has started yet, so the log's folder has to be made before a link can be put into
    // it.
    fs::create_directories(state.log_file().parent_path());
    fs::create_symlink(target, state.log_file());
    EXPECT_TRUE(ok("llm_start_server")["server_running"]);
    EXPECT_EQ(test::read_file(target), "keep");
}

} // namespace
} // namespace lumora::llm
