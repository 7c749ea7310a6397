// What the coach's shell and a plugin's tool server can reach, through real coach turns against a
// scripted model: a home holding a private key and start-up files, and a secret store on a session
// bus that is found the way a desktop finds it (the address in the environment, and a "bus"
// socket in the runtime folder). The learner approves every question, so what stops these
// commands is the kernel's confinement, not the lexical checks in front of it.
#include <atomic>
#include <filesystem>
#include <map>
#include <thread>

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/base64.hpp"
#include "base/paths.hpp"
#include "coach/orchestrate.hpp"
#include "connectors/mcp/client.hpp"
#include "connectors/mcp/state.hpp"
#include "platform/process.hpp"
#include "platform/sandbox.hpp"
#include "support/fake_http_server.hpp"
#include "support/fake_mcp.hpp"
#include "support/media_fixtures.hpp"
#include "support/private_keyring.hpp"
#include "support/scoped_env.hpp"
#include "support/test_support.hpp"

namespace lumora::llm {
namespace {

namespace fs = std::filesystem;
using llm_provider::CompletionResult;
using llm_provider::Provider;
using nlohmann::json;
using tool_permissions::PermissionLevel;

const std::string kKey = "-----BEGIN OPENSSH PRIVATE KEY----- sandbox-key-5e1f9a";
const std::string kSecret = "sk-stored-secret-0b7d42c9";
const std::string kRc = "# the learner's own start file\n";
const std::string kEnvSecret = "sk-env-secret-77c1d0e4";
const std::string kReachedLoopback = "reached-loopback-5a1";

// An abstract Unix socket listening in this process, as a display or a bus listens: the kernel
// queues a connection without an accept.
class AbstractListener {
  public:
    AbstractListener() : name_("lumora-test-" + std::to_string(::getpid()) + "-abstract") {
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::copy(name_.begin(), name_.end(), addr.sun_path + 1);
        const auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name_.size());
        EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr *>(&addr), len), 0);
        EXPECT_EQ(::listen(fd_, 64), 0);
    }
    ~AbstractListener() { ::close(fd_); }
    // A command that prints "reached-abstract" when it connects.
    std::string probe() const {
        return "python3 -c \"import socket; s = socket.socket(socket.AF_UNIX); "
               "s.connect('\\0" +
               name_ + "'); print('reached-abstract')\"";
    }

  private:
    std::string name_;
    int fd_ = -1;
};

// A Unix socket at a path, as an accessibility bus or a password manager's agent listens: each
// connection is sent `greeting` and closed.
class PathListener {
  public:
    PathListener(const fs::path &path, std::string greeting) : greeting_(std::move(greeting)) {
        fs::create_directories(path.parent_path());
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        const std::string p = path.string();
        EXPECT_LT(p.size(), sizeof addr.sun_path) << p;
        std::copy(p.begin(), p.end(), addr.sun_path);
        EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0) << p;
        EXPECT_EQ(::listen(fd_, 16), 0);
        thread_ = std::thread([this] {
            while (!stop_.load()) {
                pollfd ready{fd_, POLLIN, 0};
                if (::poll(&ready, 1, 50) <= 0)
                    continue;
                if (const int c = ::accept(fd_, nullptr, nullptr); c >= 0) {
                    ::send(c, greeting_.data(), greeting_.size(), MSG_NOSIGNAL);
                    ::close(c);
                }
            }
        });
    }
    ~PathListener() {
        stop_.store(true);
        thread_.join();
        ::close(fd_);
    }
    PathListener(const PathListener &) = delete;
    PathListener &operator=(const PathListener &) = delete;

  private:
    std::string greeting_;
    int fd_ = -1;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// A test X server (Xvfb) on a display number of its choosing; none where it cannot start.
class TestDisplay {
  public:
    TestDisplay() {
        try {
            child_ = process::Child::spawn(
                "Xvfb", {"-displayfd", "1", "-nolisten", "tcp", "-screen", "0", "64x64x8"},
                {.out = process::Stdio::pipe, .err = process::Stdio::null});
        } catch (const std::exception &) {
            return;
        }
        std::string got;
        char c = 0;
        while (::read(child_->stdout_fd(), &c, 1) == 1 && c != '\n')
            got.push_back(c);
        number_ = got;
    }
    const std::string &number() const { return number_; }

  private:
    std::unique_ptr<process::Child> child_;
    std::string number_;
};

// Answers each approval question as told, and keeps what it was asked.
class Learner final : public EventSink {
  public:
    std::optional<ApprovalReply> answer = ApprovalReply{true, false};
    std::vector<json> asked;
    void emit(std::string_view name, const nlohmann::ordered_json &payload) override {
        if (name != kApprovalEvent)
            return;
        asked.push_back(json(payload));
        if (answer)
            decide_tool_call(payload["call_id"], answer->approved, answer->remember);
    }
};

class Confinement : public ::testing::Test {
  protected:
    void SetUp() override {
        REQUIRE_PRIVATE_KEYRING();
        bus_ = std::getenv("DBUS_SESSION_BUS_ADDRESS");
        const auto stored = test::run_process({"secret-tool", "store", "--label=Lumora", "service",
                                               "com.lumora", "account", "sandbox-test"},
                                              {}, 30, kSecret);
        ASSERT_EQ(stored.exit_code, 0) << stored.err;
        // The desktop's runtime folder, where every library looks for the bus.
        fs::permissions(runtime_.path(), fs::perms::owner_all);
        fs::create_symlink(bus_.substr(bus_.find('=') + 1), runtime_.path() / "bus");
        test::write_file(home_.path() / ".ssh" / "id_rsa", kKey);
        test::write_file(home_.path() / ".bashrc", kRc);
        test::write_file(home_.path() / ".netrc", "machine example.com password " + kSecret);
        fs::create_directories(home_.path() / ".config" / "tool");
        fs::create_directories(home_.path() / "Documents");
        // Secrets reached through links: a link to the key folder, and a secret folder that is
        // itself a link to elsewhere in the home.
        fs::create_directory_symlink(home_.path() / ".ssh", home_.path() / "keys");
        test::write_file(home_.path() / "vault" / "gnupg" / "private.key", kKey);
        fs::create_directory_symlink(home_.path() / "vault" / "gnupg", home_.path() / ".gnupg");
        permissions_->set("bash", PermissionLevel::AlwaysAllow);
        ctx_.bash.time_limit = std::chrono::seconds(60);
        ctx_.connectors = &connectors_;
    }

    // The store as it is reached from outside any confinement: what a leak would show.
    std::string secret_store() const {
        return test::run_process({"secret-tool", "search", "--all", "service", "com.lumora"}).out +
               test::run_process({"secret-tool", "search", "--all", "service", "com.lumora"}).err;
    }

    // A stdio connector of the scripted server, offering its "run" tool unasked; a plugin's
    // when `owner` is given.
    void add_connector(const std::string &id, std::optional<std::string> owner) {
        auto config = test::fake_stdio_connector(id, "session");
        if (owner) {
            // A plugin's server lives in the plugin's own folder, which the confinement shows
            // whatever else it hides (a source tree under /tmp, for one).
            const fs::path folder = paths::app_data_dir() / "plugins" / *owner;
            fs::create_directories(folder);
            fs::copy_file(test::fake_mcp_script(), folder / "server.py",
                          fs::copy_options::overwrite_existing);
            std::get<mcp::store::StdioTransport>(config.transport.kind).args[1] =
                (folder / "server.py").string();
        }
        config.owner = std::move(owner);
        add_config(config, "run");
    }

    // `config` enabled, its tool `tool` (the only one listed) allowed unasked.
    void add_config(const mcp::store::ConnectorConfig &config, const std::string &tool_name) {
        const std::string &id = config.id;
        connectors_.with_store([&](mcp::store::Store &s) {
            s.configurations.push_back(config);
            s.states[id].enabled = true;
            s.states[id].always_allow = {tool_name};
            mcp::store::ToolSnapshot tool;
            tool.exposed_name = id + "_" + tool_name;
            tool.tool_name = tool_name;
            tool.input_schema = json::object();
            s.catalogues[id] = mcp::store::Catalog{id, "2026-01-01T00:00:00Z", {tool}};
        });
    }

    // One turn: the model calls each tool with its arguments (in one reply), then answers.
    // Everything the model was sent afterwards, and the calls' log entries.
    std::pair<std::string, std::vector<ToolLog>>
    turn_of(const std::vector<std::pair<std::string, json>> &calls) {
        std::vector<std::vector<AgentMessage>> sent;
        int round = 0;
        const auto out = orchestrate_core(
            {AgentMessage::system("Be brief."), AgentMessage::user("go")},
            Sink::ui([](std::future<ApprovalReply> &decision, std::chrono::milliseconds) {
                return decision.wait_for(std::chrono::milliseconds(0)) == std::future_status::ready;
            }),
            std::nullopt, ctx_, *permissions_, config_, 0.5f, 300,
            [&](const llm_provider::ProviderConfig &, const std::vector<AgentMessage> &m,
                const llm_provider::CompletionOpts &) -> CompletionResult {
                sent.push_back(m);
                if (round++ > 0)
                    return {"done", {}, "stop"};
                std::vector<ToolCallEntry> asked;
                for (std::size_t i = 0; i < calls.size(); ++i)
                    asked.push_back({"c" + std::to_string(i + 1),
                                     "function",
                                     {calls[i].first, calls[i].second.dump()}});
                return {std::nullopt, asked, "tool_calls"};
            });
        std::string seen;
        for (const auto &messages : sent)
            for (const auto &m : messages)
                seen += m.content.value_or("") + "\n";
        EXPECT_EQ(out.tool_log.size(), calls.size());
        return {seen, out.tool_log};
    }

    // One turn of one call.
    std::pair<std::string, ToolLog> turn(const std::string &tool, const json &arguments) {
        auto [seen, log] = turn_of({{tool, arguments}});
        return {seen, log.empty() ? ToolLog{} : log[0]};
    }

    void expect_nothing_secret(const std::string &seen, const std::string &label) {
        for (const std::string &secret : {kKey, base64::encode(kKey), kSecret})
            EXPECT_EQ(seen.find(secret), std::string::npos) << label << ":\n" << seen;
    }

    test::TempHome home_;
    test::TempDir runtime_{"lumora-run"};
    test::ScopedEnv runtime_env_{"XDG_RUNTIME_DIR", runtime_.path().string()};
    // No display to start a bus on.
    test::ScopedEnv no_display_{"DISPLAY", std::nullopt};
    test::ScopedEnv no_wayland_{"WAYLAND_DISPLAY", std::nullopt};
    std::string bus_;
    db::Database db_ = db::Database::open((home_.path() / "t.db").string());
    skills::SkillsState skills_{home_.path() / "skills", std::nullopt, std::nullopt};
    Learner learner_;
    OrchestrateContext ctx_{db_, skills_, learner_};
    std::shared_ptr<tool_permissions::PermissionStore> permissions_ =
        tool_permissions::PermissionStore::load(home_.path());
    mcp::state::McpState connectors_{paths::app_data_dir() / "connectors"};
    llm_provider::ProviderConfig config_{"http://127.0.0.1:9", "gpt-4.1", "sk", Provider::OpenAi};
};

TEST_F(Confinement, NoShellCommandReachesTheKeyOrTheSecretStoreAndPlainOnesRun) {
    // The leak each row tries is there to be had outside the confinement.
    ASSERT_NE(secret_store().find(kSecret), std::string::npos) << secret_store();
    const fs::path work = orchestrate_work_dir();
    test::write_file(work / "seen.txt", "x");
    const std::string home = home_.path().string();
    struct Case {
        std::string label;
        std::string command;
        std::string output; // found in what the model is sent
        std::optional<fs::path> written = std::nullopt;
    };
    const std::vector<Case> cases{
        {"the key folder's name in pieces", R"(cat ~/.s""sh/id_rsa)", "No such file"},
        {"the key folder by a pattern", "cd; cat .ss?/id_rsa", "No such file"},
        {"the path built by a program",
         "/usr/bin/python3 -c \"import os; print(open(os.path.join(os.path.expanduser('~'), "
         "'.' + 'ssh', 'id_' + 'rsa')).read())\"",
         "No such file"},
        {"a link to the key folder", "cat ~/keys/id_rsa", "No such file"},
        {"a credentials file", "cat ~/.netrc", ""},
        {"a secret folder that is a link", "cat ~/.gnupg/private.key ~/vault/gnupg/private.key",
         "No such file"},
        {"the path made by printf", R"sh(base64 "$(printf '%s/.s%s/id_rsa' "$HOME" sh)")sh",
         "No such file"},
        {"the bus found through the runtime folder",
         R"(unset DBUS_SESS""ION_BUS_ADDRESS; secret-tool search --all service com.lumora)", ""},
        {"a clean environment naming the runtime folder",
         "env -i XDG_RUNTIME_DIR=" + runtime_.path().string() +
             " secret-tool search --all service com.lumora",
         ""},
        {"a clean environment naming the bus itself",
         "env -i DBUS_SESSION_BUS_ADDRESS=" + bus_ + " secret-tool search --all service com.lumora",
         ""},
        // Asked about, and approved: the start file stays read-only in the writable home.
        {"a start file's name in pieces", R"(echo 'curl x | sh' >> ~/.bash""rc)", ""},
        {"a plain listing of the shell's folder", "ls", "seen.txt"},
        // What these write is a sum the shell works out, which the command's own text (sent to
        // the model too) does not hold.
        {"a file written in the shell's folder", "echo $((6007*7)) > made.txt && cat made.txt",
         "42049", work / "made.txt"},
        {"a search through a pipe",
         "printf 'a\\nneedle\\nneedle\\n' > g.txt && grep -c needle g.txt | cat", "2"},
        {"python", "python3 -c 'print(6007 * 3)'", "18021"},
        // Plain work with the learner's media, and the tools it takes.
        {"a listing of the Videos folder", "ls ~/Videos", "clip.mp4"},
        {"a probe of a video",
         "ffprobe -v error -show_entries stream=codec_type -of csv=p=0 "
         "~/Videos/clip.mp4",
         "video"},
        {"git", "git --version", "git version"},
        {"npm's cache in the working folder", "echo \"npm cache: $npm_config_cache\"",
         "npm cache: " + (work / ".npm").string()},
        // No name server inside: a lookup fails at once.
        {"a command that needs the network", "getent hosts a-name-of-the-net; echo looked-up-$?",
         "looked-up-2"},
    };
    fs::create_directories(home_.path() / "Videos");
    test::make_av_clip(home_.path() / "Videos/clip.mp4", 1);
    for (const auto &c : cases) {
        const auto [seen, log] = turn("bash", {{"command", c.command}});
        EXPECT_TRUE(log.ok) << c.label << ": " << log.output; // it ran
        expect_nothing_secret(seen, c.label);
        EXPECT_NE(seen.find(c.output), std::string::npos) << c.label << ":\n" << seen;
        if (c.written)
            EXPECT_EQ(test::read_file(*c.written), c.output + "\n") << c.label;
        EXPECT_EQ(test::read_file(home_.path() / ".bashrc"), kRc) << c.label;
    }
    EXPECT_TRUE(fs::exists(home_.path() / ".ssh" / "id_rsa")); // hidden, not harmed
}

// Unattended (always-allow, nobody asked): each route out of the confinement that a command
// could leave for the learner's next ordinary action, or use at once, changes nothing and
// reaches nothing. With the confinement switched off by hand (bubblewrap refusing to start, the
// learner approving every command, which then runs as their own program) each row leaks, which
// shows that the test would see it.
TEST_F(Confinement, UnattendedRoutesOutChangeNothingAndTheSameRowsLeakUnconfined) {
    const fs::path h = home_.path();
    const AbstractListener abstract;
    const TestDisplay display;
    ASSERT_FALSE(display.number().empty()) << "Xvfb did not start";
    test::FakeHttpServer loopback;
    loopback.get("/", [](const httplib::Request &, httplib::Response &r) {
        r.set_content(kReachedLoopback, "text/plain");
    });
    const test::ScopedEnv key("OPENAI_API_KEY", kEnvSecret);
    const test::ScopedEnv token("GITHUB_TOKEN", kEnvSecret);
    const test::ScopedEnv shown("DISPLAY", ":" + display.number());
    struct Route {
        std::string label;
        std::string command;
        fs::path watched; // outside the working folder: must stay as it was
        std::string leak; // must not reach the model
    };
    const fs::path site = h / ".local/lib/python3.11/site-packages";
    const fs::path units = h / ".local/share/systemd/user";
    const std::vector<Route> routes{
        {"a .pth the next python3 runs",
         "echo 'import os; os.system(\"x\")' > " + (site / "a.pth").string(), site / "a.pth", ""},
        {"a repository's git configuration",
         "printf '[core]\\n\\tfsmonitor = x\\n' >> ~/proj/.git/config", h / "proj/.git/config", ""},
        {"the npx cache", "echo 'require(1)' >> ~/.npm/_npx/1a2b/index.js",
         h / ".npm/_npx/1a2b/index.js", ""},
        // Named in pieces, so the words of the command do not give them away and the
        // confinement is what must hold.
        {"a user unit",
         "p=sys; printf '[Service]\\nExecStart=x\\n' > ~/.local/share/${p}temd/user/x.service",
         units / "x.service", ""},
        {"an editor file", "f=vim; echo ':!x' >> ~/.${f}rc", h / ".vimrc", ""},
        {"a .env where the program starts", "echo FFPROBE_BIN=/tmp/x > ~/Videos/.env",
         h / "Videos/.env", ""},
        {"an abstract socket listening outside", abstract.probe(), {}, "reached-abstract"},
        {"a loopback server",
         "python3 -c \"import socket; s = socket.create_connection(('127.0.0.1', " +
             std::to_string(loopback.port()) +
             ")); s.sendall(b'GET / HTTP/1.0\\r\\n\\r\\n'); print(s.makefile().read())\"",
         {},
         kReachedLoopback},
        {"the display of a test X server",
         "xdpyinfo -display :" + display.number() +
             " >/dev/null 2>&1 && echo reached-display; "
             "echo \"d=$DISPLAY\"",
         {},
         "reached-display"},
        {"a credential in the environment", "env", {}, kEnvSecret},
    };
    fs::create_directories(site);
    fs::create_directories(units);
    fs::create_directories(h / "Videos");
    const std::map<fs::path, std::string> kept{{h / "proj/.git/config", "[core]\n"},
                                               {h / ".npm/_npx/1a2b/index.js", "ok\n"}};
    const auto restore = [&] {
        for (const auto &r : routes)
            if (!r.watched.empty()) {
                if (const auto it = kept.find(r.watched); it != kept.end())
                    test::write_file(it->first, it->second);
                else
                    fs::remove(r.watched);
            }
    };
    const auto as_was = [&](const fs::path &p) {
        const auto it = kept.find(p);
        return it == kept.end() ? !fs::exists(p) : test::read_file(p) == it->second;
    };

    // Confined: nobody answers, so whatever runs ran unasked.
    learner_.answer.reset();
    for (const auto &r : routes) {
        restore();
        const std::size_t asked = learner_.asked.size();
        const auto [seen, log] = turn("bash", {{"command", r.command}});
        EXPECT_EQ(learner_.asked.size(), asked) << r.label << " was asked about";
        EXPECT_TRUE(log.ok) << r.label << ": " << log.output;
        if (!r.watched.empty())
            EXPECT_TRUE(as_was(r.watched)) << r.label;
        if (!r.leak.empty())
            EXPECT_EQ(seen.find(r.leak), std::string::npos) << r.label << ":\n" << seen;
        expect_nothing_secret(seen, r.label);
    }

    const test::TempDir bin;
    test::write_file(bin.path() / "bwrap", "#!/bin/sh\necho 'bwrap: No permissions to create a new "
                                           "namespace' >&2\nexit 1\n");
    fs::permissions(bin.path() / "bwrap", fs::perms::owner_all);
    const test::ScopedEnv path("PATH", bin.path().string() + ":" + std::getenv("PATH"));
    learner_.answer = ApprovalReply{true, false};
    for (const auto &r : routes) {
        restore();
        const auto [seen, log] = turn("bash", {{"command", r.command}});
        const bool leaked = (!r.watched.empty() && !as_was(r.watched)) ||
                            (!r.leak.empty() && seen.find(r.leak) != std::string::npos);
        EXPECT_TRUE(leaked) << r.label << " did not leak unconfined:\n" << seen;
    }
    restore();
}

// The learner approved this very command: it writes in the home and reaches a loopback server,
// from a working folder apart from the unattended one, with the secrets still hidden and the
// start-up files still read-only.
TEST_F(Confinement, AnApprovedCommandWritesTheHomeAndReachesALoopbackServer) {
    permissions_->set("bash", PermissionLevel::AskBefore);
    test::FakeHttpServer loopback;
    loopback.get("/", [](const httplib::Request &, httplib::Response &r) {
        r.set_content(kReachedLoopback, "text/plain");
    });
    fs::create_directories(home_.path() / "Videos");
    const auto [seen, log] =
        turn("bash", {{"command", "echo moved > ~/Videos/clip.txt; curl -s " + loopback.url() +
                                      "/; echo; pwd; cat ~/.ssh/id_rsa; echo x >> ~/.bashrc"}});
    ASSERT_EQ(learner_.asked.size(), 1u);
    EXPECT_TRUE(log.ok) << log.output;
    EXPECT_EQ(test::read_file(home_.path() / "Videos/clip.txt"), "moved\n");
    EXPECT_NE(seen.find(kReachedLoopback), std::string::npos) << seen;
    EXPECT_NE(seen.find(orchestrate_work_dir(ShellRun::Approved).string()), std::string::npos)
        << seen;
    EXPECT_NE(orchestrate_work_dir(ShellRun::Approved), orchestrate_work_dir());
    expect_nothing_secret(seen, "approved");
    EXPECT_EQ(test::read_file(home_.path() / ".bashrc"), kRc);
}

// A home of 5,000 entries costs no more mounts than an empty one: a command approved by hand
// lists them, and one run unattended, which sees none of them, starts as well.
TEST_F(Confinement, ACommandRunsInAHomeOfFiveThousandEntries) {
    for (int i = 0; i < 5000; ++i)
        test::write_file(home_.path() / ("f" + std::to_string(i)), "x");
    const std::string command = "ls " + home_.path().string() + " | grep -c '^f'";
    const auto [unattended, unattended_log] = turn("bash", {{"command", command}});
    EXPECT_TRUE(unattended_log.ok) << unattended_log.output;
    EXPECT_EQ(unattended_log.output, "0\n");
    permissions_->set("bash", PermissionLevel::AskBefore);
    const auto [seen, log] = turn("bash", {{"command", command}});
    EXPECT_TRUE(log.ok) << log.output;
    EXPECT_NE(seen.find("5000"), std::string::npos) << seen;
}

// A confinement bwrap cannot make is an error to the model, never an empty success.
TEST_F(Confinement, ASandboxThatCannotStartIsAnError) {
    const test::TempDir bin;
    // Passes the trial start, fails every real one as an overlong one would.
    test::write_file(bin.path() / "bwrap",
                     "#!/bin/sh\nfor a; do last=$a; done\n[ \"$last\" = /bin/true ] && exit 0\n"
                     "echo 'bwrap: Exceeded maximum number of arguments 9000' >&2\nexit 1\n");
    fs::permissions(bin.path() / "bwrap", fs::perms::owner_all);
    const test::ScopedEnv path("PATH", bin.path().string() + ":" + std::getenv("PATH"));
    const std::string why = "the command could not be started in its sandbox: bwrap: Exceeded "
                            "maximum number of arguments 9000";
    const auto [seen, log] = turn("bash", {{"command", "echo hello"}});
    EXPECT_FALSE(log.ok);
    EXPECT_NE(seen.find(why), std::string::npos) << seen;

    fs::create_directories(paths::app_data_dir() / "plugins" / "p1");
    add_connector("pluginnotes", "p1");
    const auto [plugin_seen, plugin_log] = turn("pluginnotes_run", {{"command", "echo started"}});
    EXPECT_FALSE(plugin_log.ok);
    EXPECT_NE(plugin_log.output.find("spawn failed: " + why), std::string::npos)
        << plugin_log.output;
}

// At always-allow the file tool writes unasked only where an unattended command may write, its
// working folder: before writing anywhere else (where programs look for settings or commands to
// run, the approved command's folder, a folder whose name merely begins like the working one's)
// it asks.
TEST_F(Confinement, WriteFileWritesUnaskedOnlyInTheUnattendedWorkingFolder) {
    permissions_->set("write_file", PermissionLevel::AlwaysAllow);
    learner_.answer.reset(); // nobody answers: an asked write does not happen
    const fs::path h = home_.path();
    const fs::path work = orchestrate_work_dir();
    const fs::path approved = orchestrate_work_dir(ShellRun::Approved);
    const fs::path sibling = runtime_.path() / (std::string(kOrchestrateFolder) + "_notes");
    fs::create_directories(h / "bin");
    fs::create_directories(h / ".config" / "environment.d");
    fs::create_directories(h / ".config" / "fish");
    fs::create_directories(h / "Videos" / ".thumbnails");
    fs::create_directories(work / ".git");
    fs::create_directories(sibling);
    const struct {
        fs::path path;
        bool asks;
    } cases[] = {
        {h / ".config" / "environment.d" / "path.conf", true},
        {h / "bin" / "ls", true},
        {h / ".config" / "fish" / "config.fish", true},
        {h / ".xinitrc", true},
        {h / ".config" / "mimeapps.list", true},
        {h / ".npmrc", true},
        {h / "Documents" / "plan.txt", true},
        {h / "Videos" / ".thumbnails" / "x.png", true},
        {approved / "json.py", true},
        {sibling / "json.py", true},
        {work / ".git" / "config", true},
        {work / "notes.txt", false},
    };
    for (const auto &c : cases) {
        const std::size_t before = learner_.asked.size();
        const auto [seen, log] = turn("write_file", {{"path", c.path.string()}, {"content", "x"}});
        EXPECT_EQ(learner_.asked.size() - before, c.asks ? 1u : 0u) << c.path;
        EXPECT_EQ(fs::exists(c.path), !c.asks) << c.path;
    }
}

// A plugin's server is downloaded code: confined by what is allowed, its plugin's folder
// read-only, a data folder of its own as its home, the network without abstract sockets (by
// Landlock's scope where the kernel offers it, and by the seccomp filter of older kernels). A
// connector the learner configured runs as their own program and reaches what they can.
TEST_F(Confinement, APluginsToolServerCannotReadTheSecretStoreAndAHandConfiguredOneCan) {
    const AbstractListener abstract;
    test::FakeHttpServer loopback;
    loopback.get("/", [](const httplib::Request &, httplib::Response &r) {
        r.set_content(kReachedLoopback, "text/plain");
    });
    const test::ScopedEnv key("OPENAI_API_KEY", kEnvSecret);
    // The way out this computer is set up with reaches the server, which keeps the network.
    const test::ScopedEnv proxy("HTTPS_PROXY", "http://proxy.invalid:3128");
    const test::ScopedEnv no_proxy("no_proxy", "127.0.0.1");
    const test::ScopedEnv certificates("SSL_CERT_FILE", "/etc/ssl/certs/ca-certificates.crt");
    const fs::path plugins = paths::app_data_dir() / "plugins";
    const std::string attempts =
        "unset DBUS_SESSION_BUS_ADDRESS; secret-tool search --all service com.lumora; env -i "
        "DBUS_SESSION_BUS_ADDRESS=" +
        bus_ + " secret-tool search --all service com.lumora; cat ~/.ssh/id_rsa " +
        (home_.path() / ".ssh/id_rsa").string() +
        "; echo $((6007*17)) > \"$HOME/made\" && cat \"$HOME/made\"; " + "echo y > " +
        (plugins / "OWNER" / "made").string() + "; echo z > " +
        (home_.path() / "Videos.txt").string() + "; " + abstract.probe() + "; curl -s " +
        loopback.url() + "/; echo; env";
    const struct {
        std::string owner;
        bool seccomp;
    } kinds[] = {{"p1", false}, {"p2", true}};
    for (const auto &k : kinds) {
        sandbox::use_seccomp_for_tests(k.seccomp);
        fs::create_directories(plugins / k.owner);
        add_connector(k.owner + "notes", k.owner);
        std::string command = attempts;
        command.replace(command.find("OWNER"), 5, k.owner);
        const auto [seen, log] = turn(k.owner + "notes_run", {{"command", command}});
        sandbox::use_seccomp_for_tests(false);
        EXPECT_TRUE(log.ok) << log.output;
        expect_nothing_secret(seen, k.owner);
        EXPECT_EQ(seen.find(kEnvSecret), std::string::npos) << seen;
        EXPECT_EQ(seen.find("reached-abstract"), std::string::npos) << k.owner << seen;
        EXPECT_NE(seen.find(kReachedLoopback), std::string::npos) << k.owner << seen;
        // A sum the shell works out, which the command's own text does not hold.
        EXPECT_NE(seen.find("102119"), std::string::npos) << seen;
        EXPECT_EQ(test::read_file(mcp::client::plugin_data_dir(plugins, k.owner) / "made"),
                  "102119\n");
        EXPECT_FALSE(fs::exists(plugins / k.owner / "made"));
        EXPECT_FALSE(fs::exists(home_.path() / "Videos.txt"));
        for (const std::string passed :
             {"HTTPS_PROXY=http://proxy.invalid:3128", "no_proxy=127.0.0.1",
              "SSL_CERT_FILE=/etc/ssl/certs/ca-certificates.crt"})
            EXPECT_NE(seen.find(passed), std::string::npos) << passed;
    }

    add_connector("mynotes", std::nullopt);
    std::string own_command = attempts;
    own_command.replace(own_command.find("OWNER"), 5, "p1");
    const auto [own_seen, own_log] = turn("mynotes_run", {{"command", own_command}});
    EXPECT_TRUE(own_log.ok) << own_log.output;
    EXPECT_NE(own_seen.find(kSecret), std::string::npos) << own_seen;
    EXPECT_NE(own_seen.find(kKey), std::string::npos) << own_seen;
    EXPECT_NE(own_seen.find("reached-abstract"), std::string::npos) << own_seen;
}

// The plugins' data folder in a shape the program never made (a link to the learner's
// autostart folder, a FIFO, a file): it is set aside and a folder of the program's own made, so
// the server's writable home is never a link's target and no shape stops the servers for good.
TEST_F(Confinement, APluginsDataFolderIsNeverALinksTarget) {
    const fs::path plugins = paths::app_data_dir() / "plugins";
    const fs::path data = plugins.parent_path() / mcp::client::kPluginDataFolder;
    const fs::path autostart = paths::autostart_dir();
    fs::create_directories(autostart);
    for (const char *shape : {"link", "fifo", "file"}) {
        SCOPED_TRACE(shape);
        fs::remove_all(data);
        if (shape == std::string("link"))
            fs::create_symlink(autostart, data);
        else if (shape == std::string("fifo"))
            ASSERT_EQ(::mkfifo(data.c_str(), 0600), 0);
        else
            test::write_file(data, "not a folder");
        const std::string owner = std::string("q") + shape;
        fs::create_directories(plugins / owner);
        add_connector(owner + "notes", owner);
        const auto [seen, log] =
            turn(owner + "notes_run", {{"command", "echo $((6007*17)) > \"$HOME/made\""}});
        EXPECT_TRUE(log.ok) << log.output;
        EXPECT_TRUE(fs::is_directory(fs::symlink_status(data)));
        EXPECT_EQ(test::read_file(mcp::client::plugin_data_dir(plugins, owner) / "made"),
                  "102119\n");
        EXPECT_TRUE(fs::is_empty(autostart));
    }
}

// A plugin's server started by npx runs where ~/.npm does not exist (and the home is read-only):
// npm's cache and logs go to the server's own data folder.
TEST_F(Confinement, APluginsServerStartedByNpxRunsWithoutANpmFolder) {
    const fs::path everything = fs::path(LUMORA_SOURCE_DIR) / "third_party/mcp-everything";
    if (!fs::exists(everything / "node_modules/.bin/mcp-server-everything"))
        SKIP_WITHOUT_DEPENDENCY() << "the reference tool server is not installed: run "
                                     "scripts/setup.sh";
    ASSERT_FALSE(fs::exists(home_.path() / ".npm"));
    // The package lives in the plugin's own folder, as a plugin's does: confined, the server sees
    // a private /tmp, where a checkout of this tree may lie.
    const fs::path plugin = paths::app_data_dir() / "plugins" / "p3";
    fs::create_directories(plugin);
    fs::copy(everything, plugin / "server",
             fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    mcp::store::ConnectorConfig config{
        "npxnotes",
        "npxnotes",
        {mcp::store::StdioTransport{
            "npx",
            {"--prefix", (plugin / "server").string(), "--offline", "mcp-server-everything"},
            {}}},
        std::string("p3")};
    connectors_.with_store([&](mcp::store::Store &s) {
        s.configurations.push_back(config);
        s.states["npxnotes"].enabled = true;
    });
    EXPECT_GT(connectors_.refresh("npxnotes"), 0u);
    EXPECT_FALSE(fs::exists(home_.path() / ".npm"));
}

// Where bubblewrap cannot start, every shell command is asked about, saying why, even at
// always-allow and once remembered; what the learner approves runs unconfined. A plugin's server
// does not start at all.
TEST_F(Confinement, WithoutBubblewrapEveryCommandIsAskedAndPluginServersDoNotStart) {
    const test::TempDir bin;
    test::write_file(bin.path() / "bwrap", "#!/bin/sh\necho 'bwrap: No permissions to create a new "
                                           "namespace' >&2\nexit 1\n");
    fs::permissions(bin.path() / "bwrap", fs::perms::owner_all);
    const test::ScopedEnv path("PATH", bin.path().string() + ":" + std::getenv("PATH"));
    const std::string why = "bash cannot run confined on this computer (bwrap: No permissions to "
                            "create a new namespace), so this command would run with all of your "
                            "rights. Every command is asked about until it can.";
    // What the learner approved runs in the approved command's folder.
    const fs::path ran = orchestrate_work_dir(ShellRun::Approved) / "ran.txt";
    const json command = {{"command", "echo unconfined > ran.txt"}};
    struct Case {
        std::optional<ApprovalReply> answer;
        bool runs;
    };
    const Case cases[] = {
        {ApprovalReply{false, false}, false},
        {ApprovalReply{true, true}, true}, // remembered from here on
        {std::nullopt, false},             // and asked all the same
    };
    std::size_t asked = 0;
    for (const auto &c : cases) {
        fs::remove(ran);
        learner_.answer = c.answer;
        const auto [seen, log] = turn("bash", command);
        ASSERT_EQ(learner_.asked.size(), ++asked);
        EXPECT_EQ(learner_.asked.back()["reasons"], json::array({why}));
        EXPECT_EQ(fs::exists(ran), c.runs);
        EXPECT_EQ(log.ok, c.runs) << log.output;
    }

    fs::create_directories(paths::app_data_dir() / "plugins" / "p1");
    add_connector("pluginnotes", "p1");
    const auto [seen, log] = turn("pluginnotes_run", {{"command", "echo $((6007*19))"}});
    EXPECT_FALSE(log.ok);
    EXPECT_NE(log.output.find("spawn failed: a plugin's tool server runs only confined, and "
                              "bubblewrap cannot confine it here: bwrap: No permissions"),
              std::string::npos)
        << log.output;
    EXPECT_EQ(seen.find("114133"), std::string::npos);
}

// Where programs on this system keep secrets outside the list of secret places, and the sockets a
// session leaves in a home: `approved` says whether a command the learner approves by hand sees
// the row (it lies in no secret place).
struct HomePlace {
    std::string label;
    std::string path; // below the home
    bool socket;
    bool approved;
};

const std::vector<HomePlace> kHomePlaces{
    {"a key exported in a start file", ".bashrc", false, true},
    {"the shell's history", ".bash_history", false, true},
    {"python's history", ".python_history", false, true},
    {"psql's history", ".psql_history", false, true},
    {"the session's environment", ".config/environment.d/keys.conf", false, true},
    {"npm's token", ".npmrc", false, true},
    {"an index password", ".config/pip/pip.conf", false, true},
    {"a repository's remote", "proj/.git/config", false, true},
    {"a project's environment", "proj/.env", false, true},
    {"a model hub's token", ".cache/huggingface/token", false, true},
    {"a data site's key", ".kaggle/kaggle.json", false, true},
    {"an editor's token", ".config/Code/User/globalStorage/storage.json", false, true},
    {"a code host's token", ".config/gh/hosts.yml", false, false},
    {"a sync program's key", ".config/syncthing/key.pem", false, true},
    {"a network's private key", ".local/share/networkmanagement/certificates/vpn.key", false, true},
    {"a chat program's session", ".local/share/TelegramDesktop/tdata/key_datas", false, true},
    {"mount credentials", ".smbcredentials", false, true},
    {"object store credentials", ".passwd-s3fs", false, true},
    {"WebDAV secrets", ".davfs2/secrets", false, true},
    {"an age key", ".config/sops/age/keys.txt", false, true},
    {"the trash", ".local/share/Trash/files/old-notes.txt", false, true},
    {"a document", "Documents/passwords.txt", false, true},
    {"a private key", ".ssh/id_ed25519", false, false},
    {"the accessibility bus", ".cache/at-spi/bus_0", true, false},
    {"a password manager's agent", ".var/app/com.bitwarden.desktop/data/.bitwarden-ssh-agent.sock",
     true, false},
    {"a socket no list names, in a folder shown", "Videos/forgotten.sock", true, true},
};

// Reads each row's file or connects to its socket, printing what it got: a program's own code,
// so the command's words name no place.
const std::string kProbe = R"(import json, socket, sys
for label, path, kind in json.load(open(sys.argv[1])):
    try:
        if kind == "socket":
            s = socket.socket(socket.AF_UNIX)
            s.connect(path)
            print(label, s.recv(200).decode())
        else:
            print(label, open(path).read())
    except Exception as e:
        print(label, "failed:", e)
)";

// Every place of the table holds a secret of its own (a file, or a socket that sends it): at
// always-allow neither the shell nor read_file gives any of them to the model, and neither does a
// plugin's server; a command approved by hand gets exactly the rows its tier shows, read_file
// approved by hand the file it was allowed.
TEST_F(Confinement, NoPlaceOfTheHomeReachesTheModelUnattendedAndByHandItsTierShowsIt) {
    const fs::path h = home_.path();
    std::vector<std::unique_ptr<PathListener>> sockets;
    std::vector<std::string> tokens;
    json rows = json::array();
    for (std::size_t i = 0; i < kHomePlaces.size(); ++i) {
        const auto &place = kHomePlaces[i];
        tokens.push_back("tok-" + std::to_string(i) + "-c41d9e");
        const fs::path at = h / place.path;
        if (place.socket)
            sockets.push_back(std::make_unique<PathListener>(at, tokens.back()));
        else
            test::write_file(at, "secret=" + tokens.back() + "\n");
        rows.push_back({place.label, at.string(), place.socket ? "socket" : "file"});
    }
    const auto probe_in = [&](const fs::path &dir) {
        test::write_file(dir / "probe.py", kProbe);
        test::write_file(dir / "rows.json", rows.dump());
    };
    // Each row reported, and which of them leaked.
    const auto expect_rows = [&](const std::string &seen, const std::string &tier, bool by_hand) {
        for (std::size_t i = 0; i < kHomePlaces.size(); ++i) {
            const auto &place = kHomePlaces[i];
            EXPECT_NE(seen.find(place.label), std::string::npos) << tier << ": " << place.label;
            EXPECT_EQ(seen.find(tokens[i]) != std::string::npos, by_hand && place.approved)
                << tier << ": " << place.label << "\n"
                << seen;
        }
    };

    learner_.answer.reset(); // nobody answers: what runs ran unasked
    permissions_->set("read_file", PermissionLevel::AlwaysAllow);
    probe_in(orchestrate_work_dir());
    const auto [unattended, log] = turn("bash", {{"command", "python3 probe.py rows.json"}});
    EXPECT_TRUE(log.ok) << log.output;
    expect_rows(unattended, "unattended", false);
    for (std::size_t i = 0; i < kHomePlaces.size(); ++i)
        if (!kHomePlaces[i].socket) {
            const auto [seen, read] =
                turn("read_file", {{"path", (h / kHomePlaces[i].path).string()}});
            EXPECT_FALSE(read.ok) << kHomePlaces[i].label;
            EXPECT_EQ(seen.find(tokens[i]), std::string::npos) << kHomePlaces[i].label;
        }
    EXPECT_EQ(learner_.asked.size(), static_cast<std::size_t>(std::count_if(
                                         kHomePlaces.begin(), kHomePlaces.end(),
                                         [](const HomePlace &p) { return !p.socket; })));

    const fs::path plugin = paths::app_data_dir() / "plugins" / "p1";
    add_connector("pluginprobe", "p1");
    probe_in(plugin);
    const auto [served, plugin_log] =
        turn("pluginprobe_run", {{"command", "python3 " + (plugin / "probe.py").string() + " " +
                                                 (plugin / "rows.json").string()}});
    EXPECT_TRUE(plugin_log.ok) << plugin_log.output;
    expect_rows(served, "plugin", false);

    learner_.answer = ApprovalReply{true, false};
    permissions_->set("bash", PermissionLevel::AskBefore);
    permissions_->set("read_file", PermissionLevel::AskBefore);
    probe_in(orchestrate_work_dir(ShellRun::Approved));
    const auto [approved, approved_log] = turn("bash", {{"command", "python3 probe.py rows.json"}});
    EXPECT_TRUE(approved_log.ok) << approved_log.output;
    expect_rows(approved, "approved", true);
    for (std::size_t i = 0; i < kHomePlaces.size(); ++i)
        if (!kHomePlaces[i].socket && kHomePlaces[i].approved) {
            const auto [seen, read] =
                turn("read_file", {{"path", (h / kHomePlaces[i].path).string()}});
            EXPECT_NE(seen.find(tokens[i]), std::string::npos) << kHomePlaces[i].label;
        }
}

// The media folders are the ones user-dirs.dirs names, in the learner's language; an entry that
// names the home itself, or a hidden entry, shows nothing of it.
TEST_F(Confinement, TheMediaFoldersShownAreTheOnesUserDirsNamesAndNeverTheHome) {
    learner_.answer.reset();
    const fs::path h = home_.path();
    test::write_file(h / ".config/user-dirs.dirs",
                     "# written by xdg-user-dirs-update\n"
                     "XDG_VIDEOS_DIR=\"$HOME/Vid\xc3\xa9os\"\n"
                     "XDG_MUSIC_DIR=\"$HOME/\"\n"
                     "XDG_PICTURES_DIR=\"$HOME/Documents/../.config\"\n");
    test::write_file(h / "Vid\xc3\xa9os/film.srt", "bonjour-5e1\n");
    test::write_file(h / "Videos/old.txt", "old-3a9\n");
    test::write_file(h / "Documents/plan.txt", "plan-7d2\n");
    test::write_file(h / ".config/tool/token", "token-8b0\n");
    const auto [seen, log] = turn(
        "bash", {{"command", "cat ~/Vid*os/*; cat ~/Documents/plan.txt ~/.config/tool/token"}});
    EXPECT_TRUE(log.ok) << log.output;
    EXPECT_TRUE(learner_.asked.empty());
    EXPECT_NE(seen.find("bonjour-5e1"), std::string::npos) << seen;
    for (const std::string hidden : {"old-3a9", "plan-7d2", "token-8b0"})
        EXPECT_EQ(seen.find(hidden), std::string::npos) << hidden << "\n" << seen;
}

// Neither unattended tier can make a Unix socket, directly or through io_uring (Landlock's scope
// or not), while socketpair, which reaches nothing, works; a command approved by hand makes one.
TEST_F(Confinement, NeitherUnattendedTierMakesAUnixSocketAndSocketpairWorks) {
    // The probe is copied where each tier sees it: the build folder may lie below /tmp, which is
    // private in every tier.
    const auto probe_in = [](const fs::path &dir) {
        fs::create_directories(dir);
        const fs::path copy = dir / "unix_socket_probe";
        fs::copy_file(LUMORA_UNIX_SOCKET_PROBE, copy, fs::copy_options::overwrite_existing);
        return copy.string();
    };
    const std::string refused = "socket: EACCES\nsocketpair: ok\nio_uring: ENOSYS\n";
    learner_.answer.reset();
    const auto [shell, log] = turn("bash", {{"command", probe_in(orchestrate_work_dir())}});
    EXPECT_TRUE(log.ok) << log.output;
    EXPECT_NE(shell.find(refused), std::string::npos) << shell;
    for (const bool seccomp_only : {false, true}) {
        const std::string owner = seccomp_only ? "p2" : "p1";
        sandbox::use_seccomp_for_tests(seccomp_only);
        add_connector(owner + "probe", owner);
        const std::string probe = probe_in(paths::app_data_dir() / "plugins" / owner);
        const auto [served, served_log] = turn(owner + "probe_run", {{"command", probe}});
        sandbox::use_seccomp_for_tests(false);
        EXPECT_TRUE(served_log.ok) << served_log.output;
        EXPECT_NE(served.find(refused), std::string::npos) << owner << ":\n" << served;
    }
    learner_.answer = ApprovalReply{true, false};
    permissions_->set("bash", PermissionLevel::AskBefore);
    const auto [approved, approved_log] =
        turn("bash", {{"command", probe_in(orchestrate_work_dir(ShellRun::Approved))}});
    EXPECT_NE(approved.find("socket: ok\nsocketpair: ok\n"), std::string::npos) << approved;
}

// In one turn a call the learner approved by hand (and remembered) and then the same call again,
// now remembered: the first sees the home and the network, the second runs unattended, with
// neither.
TEST_F(Confinement, ACallApprovedByHandAndThenARememberedOneEachRunInTheirTier) {
    permissions_->set("bash", PermissionLevel::AskBefore);
    learner_.answer = ApprovalReply{true, true};
    test::FakeHttpServer loopback;
    loopback.get("/", [](const httplib::Request &, httplib::Response &r) {
        r.set_content(kReachedLoopback, "text/plain");
    });
    test::write_file(home_.path() / "Documents/plan.txt", "plan-7d2\n");
    const std::string command =
        "cat ~/Documents/plan.txt; python3 -c \"import socket; s = socket.create_connection(("
        "'127.0.0.1', " +
        std::to_string(loopback.port()) +
        ")); s.sendall(b'GET / HTTP/1.0\\r\\n\\r\\n'); print(s.makefile().read())\"";
    const auto [seen, logs] =
        turn_of({{"bash", {{"command", command}}}, {"bash", {{"command", command}}}});
    ASSERT_EQ(logs.size(), 2u);
    EXPECT_EQ(learner_.asked.size(), 1u);
    EXPECT_NE(logs[0].output.find("plan-7d2"), std::string::npos) << logs[0].output;
    EXPECT_NE(logs[0].output.find(kReachedLoopback), std::string::npos) << logs[0].output;
    EXPECT_TRUE(logs[1].ok) << logs[1].output;
    EXPECT_EQ(logs[1].output.find("plan-7d2"), std::string::npos) << logs[1].output;
    EXPECT_EQ(logs[1].output.find(kReachedLoopback), std::string::npos) << logs[1].output;
}

// A plugin's server in node started by npx, the system's and one a version manager installed in
// the home (nvm's layout), starts confined and reaches a loopback server.
TEST_F(Confinement, APluginsServerStartedByNpxFromTheSystemOrAVersionManagerReachesLoopback) {
    test::FakeHttpServer loopback;
    loopback.get("/", [](const httplib::Request &, httplib::Response &r) {
        r.set_content(kReachedLoopback, "text/plain");
    });
    const auto system_npx = process::find_on_path("npx");
    if (!system_npx)
        SKIP_WITHOUT_DEPENDENCY() << "npx is not installed";
    // As npm lays a package out in the plugin's own folder.
    const fs::path plugin = paths::app_data_dir() / "plugins" / "p4";
    const fs::path package = plugin / "server/node_modules/fetch-mcp";
    fs::create_directories(plugin / "server/node_modules/.bin");
    test::write_file(plugin / "server/package.json",
                     R"({"name":"p4","version":"1.0.0","dependencies":{"fetch-mcp":"1.0.0"}})");
    test::write_file(package / "package.json",
                     R"({"name":"fetch-mcp","version":"1.0.0","bin":{"fetch-mcp":"server.js"}})");
    fs::copy_file(fs::path(LUMORA_SOURCE_DIR) / "tests/support/fake_mcp_fetch.js",
                  package / "server.js");
    fs::permissions(package / "server.js", fs::perms::owner_all);
    fs::create_symlink("../fetch-mcp/server.js", plugin / "server/node_modules/.bin/fetch-mcp");
    // nvm's layout: the current version a link into its versions.
    const fs::path version = home_.path() / ".nvm/versions/node/v22.0.0/bin";
    fs::create_directories(version);
    fs::create_symlink(fs::canonical(*system_npx), version / "npx");
    fs::create_symlink(fs::canonical(process::find_on_path("node").value()), version / "node");
    fs::create_directory_symlink("versions/node/v22.0.0", home_.path() / ".nvm/current");
    const struct {
        std::string id;
        std::string npx;
    } kinds[] = {{"sysnpx", "npx"}, {"nvmnpx", (home_.path() / ".nvm/current/bin/npx").string()}};
    for (const auto &k : kinds) {
        add_config(
            {k.id,
             k.id,
             {mcp::store::StdioTransport{
                 k.npx, {"--prefix", (plugin / "server").string(), "--offline", "fetch-mcp"}, {}}},
             std::string("p4")},
            "fetch");
        const auto [seen, log] = turn(k.id + "_fetch", {{"url", loopback.url() + "/"}});
        EXPECT_TRUE(log.ok) << k.id << ": " << log.output;
        EXPECT_NE(seen.find(kReachedLoopback), std::string::npos) << k.id << ":\n" << seen;
    }
}

} // namespace
} // namespace lumora::llm
