#include "connectors/mcp/client.hpp"

#include <csignal>
#include <filesystem>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "base/error.hpp"
#include "base/json_strict.hpp"
#include "connectors/mcp/commands.hpp"
#include "connectors/mcp/path_env.hpp"
#include "connectors/mcp/state.hpp"
#include "providers/config.hpp"
#include "support/fake_http_server.hpp"
#include "support/fake_mcp.hpp"
#include "support/memory_keychain.hpp"
#include "support/scoped_env.hpp"
#include "support/test_support.hpp"

namespace lumora::mcp {
namespace {
namespace fs = std::filesystem;
using nlohmann::json;
using state::McpState;

void add(McpState &state, store::ConnectorConfig config) {
    state.with_store([&](store::Store &s) { s.configurations.push_back(std::move(config)); });
}

std::string failure_of(McpState &state, const std::string &id) {
    for (const auto &[i, m] : state.failures())
        if (i == id)
            return m;
    return "";
}

void set_secret(const std::string &id, const std::string &key, const std::string &value) {
    llm_provider::config::set_provider_key(commands::secret_entry(id, key), value);
}

// The message client_for fails with (empty when it connects).
std::string connect_error(McpState &state, const std::string &id) {
    try {
        state.client_for(id);
        return "";
    } catch (const Error &e) {
        return e.what();
    }
}

TEST(StdioConnector, SpeaksBothRevisions) {
    test::MemoryKeychain keychain;
    for (const std::string mode : {"stateless", "session"}) {
        SCOPED_TRACE(mode);
        test::TempDir dir;
        McpState state(dir.path());
        add(state, test::fake_stdio_connector("fake", mode));
        state.mark_failed("fake", "earlier failure");
        auto client = state.client_for("fake");
        EXPECT_TRUE(state.failures().empty()); // success clears the failure
        EXPECT_EQ(client->protocol_version(), mode == "stateless" ? "2026-07-28" : "2025-11-25");
        EXPECT_EQ(state.client_for("fake"), client); // the running one, nothing started

        // The server's ping is answered, its other requests refused.
        const json listed = client->request("tools/list");
        EXPECT_EQ(listed["tools"][0]["name"], "echo");
        EXPECT_EQ(listed["pingAnswer"], json::object());
        EXPECT_EQ(listed["refusal"]["code"], -32601);
        if (mode == "stateless") {
            EXPECT_EQ(listed["seenMeta"]["io.modelcontextprotocol/protocolVersion"], "2026-07-28");
            EXPECT_TRUE(
                listed["seenMeta"]["io.modelcontextprotocol/clientCapabilities"].is_object());
        } else {
            EXPECT_TRUE(listed["seenMeta"].is_null());
        }

        // Requests outstanding together: the quick one is answered while the slow one waits.
        auto slow = std::async(std::launch::async, [&] {
            return client->request("tools/call", {{"name", "sleep"}, {"arguments", {{"ms", 500}}}});
        });
        const json quick =
            client->request("tools/call", {{"name", "echo"}, {"arguments", {{"x", 1}}}});
        EXPECT_EQ(quick["content"][0]["text"], "{\"x\": 1}");
        EXPECT_EQ(slow.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
        EXPECT_EQ(slow.get()["content"][0]["text"], "slept");
        try {
            client->request("no/such");
            FAIL();
        } catch (const client::RpcError &e) {
            EXPECT_EQ(e.code(), -32601);
            EXPECT_EQ(std::string(e.what()), "Method not found");
        }
    }
}

TEST(StdioConnector, RecordsStartFailures) {
    test::MemoryKeychain keychain;
    test::TempDir dir;
    McpState state(dir.path());
    add(state, {"ghost", "ghost", {store::StdioTransport{"no-such-program-here", {}, {}}}, {}});
    add(state, test::fake_stdio_connector("quitter", "exit"));
    EXPECT_EQ(connect_error(state, "ghost"), "command not found: no-such-program-here");
    EXPECT_EQ(failure_of(state, "ghost"), "command not found: no-such-program-here");
    const std::string quit = connect_error(state, "quitter");
    EXPECT_TRUE(quit.starts_with("handshake failed: connection closed")) << quit;
    EXPECT_EQ(failure_of(state, "quitter"), quit);
    EXPECT_FALSE(state.is_running("quitter"));
}

TEST(StdioConnector, ChildGetsDeclaredSecretsAndNoneOfOurs) {
    test::MemoryKeychain keychain;
    test::TempDir dir;
    test::LogCapture log;
    test::ScopedEnv ours1("CARTESIA_API_KEY", "sk-ours");
    test::ScopedEnv ours2("AZURE_SPEECH_KEY", "az-ours");
    test::ScopedEnv missing("MISSING_ONE", std::nullopt);
    const fs::path env_out = dir.path() / "env.json";
    McpState state(dir.path() / "connectors");
    add(state, test::fake_stdio_connector(
                   "envy", "session",
                   {"API_TOKEN", "path", "LD_PRELOAD", "9LIVES", "MISSING_ONE", "AZURE_SPEECH_KEY"},
                   env_out.string()));
    set_secret("envy", "API_TOKEN", "t0k");
    set_secret("envy", "AZURE_SPEECH_KEY", "az-connector");
    set_secret("envy", "path", "/evil");
    ASSERT_EQ(connect_error(state, "envy"), "");
    const json env = json_strict::parse(test::read_file(env_out));
    EXPECT_EQ(env["API_TOKEN"], "t0k");
    EXPECT_EQ(env["AZURE_SPEECH_KEY"], "az-connector");
    EXPECT_FALSE(env.contains("CARTESIA_API_KEY"));
    EXPECT_FALSE(env.contains("MISSING_ONE"));
    EXPECT_EQ(env["PATH"], path_env::login_shell_path());
    state.shutdown();
    const std::string text = log.text();
    for (const char *dropped : {"path controls", "LD_PRELOAD controls", "\"9LIVES\" is not"})
        EXPECT_NE(text.find(std::string("connector envy: dropping env key — ") + dropped),
                  std::string::npos)
            << dropped << "\n"
            << text;
}

TEST(StdioConnector, ConcurrentConnectsLeaveOneChild) {
    test::MemoryKeychain keychain;
    test::TempDir dir;
    McpState state(dir.path());
    add(state, test::fake_stdio_connector("dup", "session"));
    std::promise<void> go;
    std::shared_future<void> start = go.get_future().share();
    auto attempt = [&] {
        start.wait();
        auto client = state.client_for("dup");
        return *client->pid();
    };
    auto a = std::async(std::launch::async, attempt);
    auto b = std::async(std::launch::async, attempt);
    go.set_value();
    const pid_t first = static_cast<pid_t>(a.get());
    const pid_t second = static_cast<pid_t>(b.get());
    const auto kept = state.running_pid("dup");
    ASSERT_TRUE(kept);
    // Every handle but the running entry's is gone: the other child was closed with it.
    for (pid_t pid : {first, second})
        EXPECT_EQ(::kill(pid, 0) == 0, static_cast<std::uint32_t>(pid) == *kept) << pid;
    state.shutdown();
}

// A streamable-HTTP tool server on loopback: "session" answers discovery with 400 and hands out a
// session on initialize, answering tools/list as an event stream; "stateless" answers discovery.
class HttpToolServer {
  public:
    explicit HttpToolServer(std::string mode) : mode_(std::move(mode)) {
        server_.post("/mcp", [this](const httplib::Request &req, httplib::Response &res) {
            const json m = json::parse(req.body);
            const std::string method = m.value("method", "");
            auto reply = [&](json result) {
                return json{{"jsonrpc", "2.0"}, {"id", m["id"]}, {"result", std::move(result)}}
                    .dump();
            };
            if (!m.contains("id")) {
                res.status = 202;
            } else if (method == "server/discover") {
                if (mode_ == "stateless")
                    res.set_content(reply({{"supportedVersions", {"2026-07-28"}}}),
                                    "application/json");
                else
                    res.status = 400;
            } else if (method == "initialize") {
                res.set_header("Mcp-Session-Id", "sess-42");
                res.set_content(reply({{"protocolVersion", "2025-11-25"},
                                       {"capabilities", json::object()},
                                       {"serverInfo", {{"name", "web"}, {"version", "1"}}}}),
                                "application/json");
            } else if (method == "tools/list") {
                res.set_content("event: message\ndata: " + reply({{"tools", json::array()}}) +
                                    "\n\n",
                                "text/event-stream");
            } else {
                res.status = 404;
            }
        });
    }
    std::string url() const { return server_.url() + "/mcp"; }
    std::vector<test::SeenRequest> requests() { return server_.requests(); }

  private:
    std::string mode_;
    test::FakeHttpServer server_;
};

store::ConnectorConfig http_connector(const std::string &id, const std::string &url,
                                      const std::string &header = "X-Api-Key") {
    return {id, id, {store::HttpTransport{url, header}}, std::nullopt};
}

std::string header(const test::SeenRequest &r, const std::string &name) {
    auto it = r.headers.find(name);
    return it == r.headers.end() ? "<none>" : it->second;
}

TEST(HttpConnector, SessionRevisionEchoesTheSession) {
    test::MemoryKeychain keychain;
    test::TempDir dir;
    HttpToolServer server("session");
    McpState state(dir.path());
    add(state, http_connector("web", server.url()));
    set_secret("web", "token", "s3cret value");
    state.mark_failed("web", "earlier");
    auto client = state.client_for("web");
    EXPECT_TRUE(state.failures().empty());
    EXPECT_FALSE(state.running_pid("web"));
    EXPECT_EQ(client->protocol_version(), "2025-11-25");
    EXPECT_EQ(client->request("tools/list")["tools"], json::array());

    const auto seen = server.requests();
    ASSERT_EQ(seen.size(), 4u); // discovery, initialize, initialized, tools/list
    for (const auto &r : seen) {
        EXPECT_EQ(header(r, "Accept"), "application/json, text/event-stream");
        EXPECT_EQ(header(r, "X-Api-Key"), "s3cret value");
    }
    EXPECT_EQ(header(seen[1], "Mcp-Session-Id"), "<none>");
    EXPECT_EQ(json::parse(seen[1].body)["params"]["clientInfo"]["name"], "mcp-client");
    for (std::size_t i : {2u, 3u}) {
        EXPECT_EQ(header(seen[i], "Mcp-Session-Id"), "sess-42");
        EXPECT_EQ(header(seen[i], "MCP-Protocol-Version"), "2025-11-25");
    }
}

// A 404 on the session we hold means the server forgot it: the client counts as closed and the
// next use connects again.
TEST(HttpConnector, AForgottenSessionIsReplacedOnNextUse) {
    test::MemoryKeychain keychain;
    test::TempDir dir;
    HttpToolServer server("session");
    McpState state(dir.path());
    add(state, http_connector("web", server.url()));
    auto client = state.client_for("web");
    EXPECT_FALSE(client->closed());
    EXPECT_THROW(client->request("tools/call"), client::HttpStatusError);
    EXPECT_TRUE(client->closed());
    EXPECT_NE(state.client_for("web"), client);
}

TEST(HttpConnector, StatelessRevisionCarriesVersionOnEveryRequest) {
    test::MemoryKeychain keychain;
    test::TempDir dir;
    HttpToolServer server("stateless");
    McpState state(dir.path());
    // A token of blanks sends no header at all, whatever the header name.
    add(state, http_connector("web", server.url(), "not a header name"));
    set_secret("web", "token", "  \t ");
    auto client = state.client_for("web");
    EXPECT_EQ(client->protocol_version(), "2026-07-28");
    client->request("tools/list");
    const auto seen = server.requests();
    ASSERT_EQ(seen.size(), 2u);
    for (const auto &r : seen) {
        EXPECT_EQ(header(r, "MCP-Protocol-Version"), "2026-07-28");
        EXPECT_EQ(json::parse(r.body)["params"]["_meta"]["io.modelcontextprotocol/protocolVersion"],
                  "2026-07-28");
        EXPECT_EQ(r.headers.count("not a header name"), 0u);
    }
}

TEST(HttpConnector, RefusesBadHeadersAndRecordsUnreachableServers) {
    test::MemoryKeychain keychain;
    test::TempDir dir;
    std::string dead_url;
    {
        test::FakeHttpServer gone;
        dead_url = gone.url() + "/mcp";
    }
    HttpToolServer server("session");
    McpState state(dir.path());
    struct Case {
        std::string header;
        std::string token;
        std::string url;
        std::string error_start;
    };
    const Case cases[] = {
        {"X-Key", "line\nfeed", server.url(), "invalid header value for \"X-Key\": "},
        {"", "tok", server.url(), "invalid header name \"\": "},
        {" Bad Name", "tok", server.url(), "invalid header name \" Bad Name\": "},
        {"X-Key", "tok", dead_url, "connect failed: "},
    };
    int n = 0;
    for (const auto &c : cases) {
        const std::string id = "c" + std::to_string(n++);
        add(state, http_connector(id, c.url, c.header));
        set_secret(id, "token", c.token);
        const std::string error = connect_error(state, id);
        EXPECT_TRUE(error.starts_with(c.error_start)) << error;
        EXPECT_EQ(failure_of(state, id), error);
    }
    // A name trimmed of blanks is a valid name; high bytes in the value are accepted.
    EXPECT_EQ(client::build_headers(" X-Key ", "caf\xc3\xa9"),
              (std::vector<std::pair<std::string, std::string>>{{"X-Key", "caf\xc3\xa9"}}));
}

TEST(StdioConnector, CompletesTheHandshakeWithTheReferenceServer) {
    const fs::path server = fs::path(LUMORA_SOURCE_DIR) /
                            "third_party/mcp-everything/node_modules" /
                            "@modelcontextprotocol/server-everything/dist/index.js";
    if (!fs::exists(server))
        GTEST_SKIP() << "the reference server is not installed: run scripts/setup.sh";
    test::MemoryKeychain keychain;
    test::TempDir dir;
    McpState state(dir.path());
    add(state, {"everything",
                "everything",
                {store::StdioTransport{"node", {server.string(), "stdio"}, {}}},
                {}});
    auto client = state.client_for("everything");
    EXPECT_EQ(client->protocol_version(), "2025-11-25");
    EXPECT_EQ(client->server_info()["name"], "mcp-servers/everything");
    const json listed = client->request("tools/list");
    ASSERT_TRUE(listed["tools"].is_array());
    EXPECT_FALSE(listed["tools"].empty());
    state.shutdown();
}

} // namespace
} // namespace lumora::mcp
