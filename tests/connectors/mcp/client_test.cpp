/*
 * Runs McpState and the clients it hands out against fake and real MCP tool servers, over a
 * child's stdio and over streamable HTTP. A test adds a connector configuration to a state rooted
 * in a temporary directory, stores secrets if it needs them, then calls client_for, which starts
 * the child or sends the handshake. The checks look at both ends: what the client returned and the
 * state recorded as a failure, and what the server received. The keychain is declared before the
 * state in each test, so it outlives the state.
 */
#include "connectors/mcp/client.hpp"

#include <algorithm>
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
#include "platform/process.hpp"
#include "providers/config.hpp"
#include "support/fake_http_server.hpp"
#include "support/fake_llama_server.hpp"
#include "support/fake_mcp.hpp"
#include "support/memory_keychain.hpp"
#include "support/scoped_env.hpp"
#include "support/test_support.hpp"

namespace lumora::mcp {
namespace {
namespace fs = std::filesystem;
using nlohmann::json;
using state::McpState;

// Appends without looking for an entry of the same id, so a test that adds several connectors must
// give each its own. Nothing is started here; the first client_for does that.
void add(McpState &state, store::ConnectorConfig config) {
    state.with_store([&](store::Store &s) { s.configurations.push_back(std::move(config)); });
}

// An empty result means that no failure is recorded for the id.
std::string failure_of(McpState &state, const std::string &id) {
    for (const auto &[i, m] : state.failures())
        if (i == id)
            return m;
    return "";
}

// The key is the environment variable's name for a stdio connector and "token" for an HTTP one.
void set_secret(const std::string &id, const std::string &key, const std::string &value) {
    llm_provider::config::set_provider_key(commands::secret_entry(id, key), value);
}

// The message client_for fails with (empty when it connects).
std::string connect_error(McpState &state, const std::string &id) {
    // The handle from client_for is dropped at once, so after a success only the state keeps the
    // connection. An exception that is not an Error passes through and fails the test.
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
        // Planted so that the empty list checked below proves that connecting removed an entry,
        // not merely that none was ever made.
        state.mark_failed("fake", "earlier failure");
        auto client = state.client_for("fake");
        EXPECT_TRUE(state.failures().empty()); // success clears the failure
        EXPECT_EQ(client->protocol_version(), mode == "stateless" ? "2026-07-28" : "2025-11-25");
        EXPECT_EQ(state.client_for("fake"), client); // the running one, nothing started

        // The server's ping is answered, its other requests refused.
        const json listed = client->request("tools/list");
        // The fake puts what it received from the client into its own tools/list result: the
        // answer to its ping, the error for its other request, and the _meta it saw. -32601 is
        // JSON-RPC's "method not found".
        EXPECT_EQ(listed["tools"][0]["name"], "echo");
        EXPECT_EQ(listed["pingAnswer"], json::object());
        EXPECT_EQ(listed["refusal"]["code"], -32601);
        if (mode == "stateless") {
            // Without a session to remember the handshake, each request has to carry the version
            // and the client's capabilities itself. In session mode the field stays null.
            EXPECT_EQ(listed["seenMeta"]["io.modelcontextprotocol/protocolVersion"], "2026-07-28");
            EXPECT_TRUE(
                listed["seenMeta"]["io.modelcontextprotocol/clientCapabilities"].is_object());
        } else {
            EXPECT_TRUE(listed["seenMeta"].is_null());
        }

        // Requests outstanding together: the quick one is answered while the slow one waits.
        auto slow = std::async(std::launch::async, [&] {
            // The launch policy matters: a deferred task would not start until get(), and the two
            // requests would never be outstanding together.
            return client->request("tools/call", {{"name", "sleep"}, {"arguments", {{"ms", 500}}}});
        });
        const json quick =
            client->request("tools/call", {{"name", "echo"}, {"arguments", {{"x", 1}}}});
        // The space after the colon shows that the text was serialised by the fake; dump() in this
        // program would give {"x":1}.
        EXPECT_EQ(quick["content"][0]["text"], "{\"x\": 1}");
        // A wait of zero only polls. Still pending here means that the second request was answered
        // first, so answers are matched to requests by id and not by order. The echo has to come
        // back within the 500 ms sleep for this to hold.
        EXPECT_EQ(slow.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
        EXPECT_EQ(slow.get()["content"][0]["text"], "slept");
        try {
            client->request("no/such");
            FAIL();
        } catch (const client::RpcError &e) {
            // The server's code and message arrive unchanged and without a prefix, unlike errors
            // that go through McpState::call.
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
    // This program does start, but ends before it answers, so the failure comes from the handshake
    // and not from the spawn.
    add(state, test::fake_stdio_connector("quitter", "exit"));
    EXPECT_EQ(connect_error(state, "ghost"), "command not found: no-such-program-here");
    // The caller and the failure list must get the same text.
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
    // Both variables are set in the test's own process, which the child could inherit from. The
    // first is not declared by the connector and must not reach the child. The second is declared,
    // and the child must see the connector's secret in place of this value.
    test::ScopedEnv ours1("CARTESIA_API_KEY", "sk-ours");
    test::ScopedEnv ours2("AZURE_SPEECH_KEY", "az-ours");
    test::ScopedEnv missing("MISSING_ONE", std::nullopt);
    const fs::path env_out = dir.path() / "env.json";
    McpState state(dir.path() / "connectors");
    // Of the six declared keys, path, LD_PRELOAD and 9LIVES are dropped with a log line,
    // MISSING_ONE has no stored secret and is left out, and the other two are passed on.
    add(state, test::fake_stdio_connector(
                   "envy", "session",
                   {"API_TOKEN", "path", "LD_PRELOAD", "9LIVES", "MISSING_ONE", "AZURE_SPEECH_KEY"},
                   env_out.string()));
    set_secret("envy", "API_TOKEN", "t0k");
    set_secret("envy", "AZURE_SPEECH_KEY", "az-connector");
    set_secret("envy", "path", "/evil");
    ASSERT_EQ(connect_error(state, "envy"), "");
    // The file is read straight after connecting, with no wait, so the fake has to write it before
    // it completes the handshake.
    const json env = json_strict::parse(test::read_file(env_out));
    EXPECT_EQ(env["API_TOKEN"], "t0k");
    EXPECT_EQ(env["AZURE_SPEECH_KEY"], "az-connector");
    EXPECT_FALSE(env.contains("CARTESIA_API_KEY"));
    EXPECT_FALSE(env.contains("MISSING_ONE"));
    // The child's PATH is the login shell's, and the stored "path" secret has no influence on it,
    // although its name differs from PATH only in case.
    EXPECT_EQ(env["PATH"], path_env::login_shell_path());
    state.shutdown();
    const std::string text = log.text();
    // Each fragment is joined to the common prefix, so the first one looks for "connector envy:
    // dropping env key — path controls". All three must be found.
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
    // Both threads block on the shared future until set_value, which makes their client_for calls
    // overlap as closely as possible. Without the gate the first could finish before the second
    // begins, and the race would not be tested.
    std::promise<void> go;
    std::shared_future<void> start = go.get_future().share();
    auto attempt = [&] {
        start.wait();
        auto client = state.client_for("dup");
        // The pid is copied out before the local handle goes away. Once both tasks have returned,
        // only the state can still hold a client.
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

// A streamable-HTTP tool server on loopback: "session" hands out a session on initialize,
// answers tools/list as an event stream and any request it does not know with HTTP 404;
// "pinging" does the same but asks for a ping inside that stream before answering; "stateless"
// refuses initialize with HTTP 400 and answers discovery, and "no-discovery" refuses both, the
// second with a JSON-RPC error sent with HTTP 200. Our answers to its requests are accepted.
const std::string kLockedReason =
    "the notes database is locked by another " + std::string(400, '.') + " process";

// One handler on /mcp plays every mode, and the fake server below it records the requests for the
// tests to read. A further mode, "deep", connects like "session" but answers tools/list with
// excessive nesting.
class HttpToolServer {
  public:
    // The handler captures this, so the object must stay where it was built while the server runs.
    explicit HttpToolServer(std::string mode) : mode_(std::move(mode)) {
        end_sessions();
        server_.post("/mcp", [this](const httplib::Request &req, httplib::Response &res) {
            const json m = json::parse(req.body);
            const std::string method = m.value("method", "");
            auto reply = [&](json result) {
                // Reads the id through a const json, where a missing key is not allowed, so reply
                // may be called only after the check for "id" below.
                return json{{"jsonrpc", "2.0"}, {"id", m["id"]}, {"result", std::move(result)}}
                    .dump();
            };
            const bool stateless = mode_ == "stateless" || mode_ == "no-discovery";
            // Notifications have no id, and the client's answers to the server's requests have no
            // method. Both are accepted with an empty 202, before any branch reads the id.
            if (!m.contains("id") || !m.contains("method")) {
                res.status = 202;
            } else if (method == "server/discover") {
                if (mode_ == "stateless")
                    res.set_content(reply({{"supportedVersions", {"2026-07-28"}}}),
                                    "application/json");
                else if (mode_ == "no-discovery")
                    res.set_content(json{{"jsonrpc", "2.0"},
                                         {"id", m["id"]},
                                         {"error", {{"code", -32601}, {"message", "no such"}}}}
                                        .dump(),
                                    "application/json");
                else
                    res.status = 500;
            } else if (method == "initialize" && stateless) {
                res.status = 400;
            } else if (method == "initialize") {
                // The session id is given out only here, so a later request that carries it must
                // have kept it from this answer.
                res.set_header("Mcp-Session-Id", "sess-42");
                res.set_content(reply({{"protocolVersion", "2025-11-25"},
                                       {"capabilities", json::object()},
                                       {"serverInfo", {{"name", "web"}, {"version", "1"}}}}),
                                "application/json");
            } else if (method == "tools/call" && m["params"].value("name", "") == "locked") {
                // A JSON-RPC error sent with a failing status.
                res.status = 500;
                // The reason is longer than 400 characters and the test compares it whole, so
                // shortening it anywhere on the way would show.
                res.set_content(json{{"jsonrpc", "2.0"},
                                     {"id", m["id"]},
                                     {"error", {{"code", -32603}, {"message", kLockedReason}}}}
                                    .dump(),
                                "application/json");
            } else if (method == "tools/list" && mode_ == "deep") {
                // Nested deeper than any record, in a member nobody reads.
                const std::string pad = std::string(200, '[') + std::string(200, ']');
                // The result itself is a valid empty list, which leaves depth as the only ground
                // for refusal: 200 arrays inside the outer object make 201 levels, against a limit
                // of 128.
                res.set_content(R"({"jsonrpc":"2.0","id":)" + m["id"].dump() +
                                    R"(,"result":{"tools":[]},"pad":)" + pad + "}",
                                "application/json");
            } else if (method == "tools/list") {
                const std::string ping =
                    mode_ == "pinging"
                        ? "data: " +
                              json{{"jsonrpc", "2.0"}, {"id", "p1"}, {"method", "ping"}}.dump() +
                              "\n\n"
                        : "";
                // A blank line ends an event, so the ping and the answer are two events in one
                // body, ping first. The ping has no event field, and its type then defaults to
                // "message".
                res.set_content(
                    ping + "event: message\ndata: " + reply({{"tools", json::array()}}) + "\n\n",
                    "text/event-stream");
            } else {
                res.status = 404;
            }
        });
    }
    std::string url() const { return server_.url() + "/mcp"; }
    // Returns a copy, so a test must call again to see requests that came after it.
    std::vector<test::SeenRequest> requests() { return server_.requests(); }

  private:
    // A client that ends its session sends DELETE to the same path; 204 accepts it without a body.
    void end_sessions() {
        server_.del("/mcp",
                    [](const httplib::Request &, httplib::Response &res) { res.status = 204; });
    }
    // Declared before server_, so it is set before the server exists and destroyed after it.
    std::string mode_;
    test::FakeHttpServer server_;
};

// The header argument names the request header that carries the connector's "token" secret.
store::ConnectorConfig http_connector(const std::string &id, const std::string &url,
                                      const std::string &header = "X-Api-Key") {
    return {id, id, {store::HttpTransport{url, header}}, std::nullopt};
}

// The marker keeps an absent header distinct from one sent with an empty value.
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
    // An HTTP connector has no child process, so there is no pid even while it is connected.
    EXPECT_FALSE(state.running_pid("web"));
    EXPECT_EQ(client->protocol_version(), "2025-11-25");
    EXPECT_EQ(client->request("tools/list")["tools"], json::array());

    const auto seen = server.requests();
    ASSERT_EQ(seen.size(), 3u); // initialize first, initialized, tools/list: no discovery
    for (const auto &r : seen) {
        EXPECT_EQ(header(r, "Accept"), "application/json, text/event-stream");
        EXPECT_EQ(header(r, "X-Api-Key"), "s3cret value");
    }
    EXPECT_EQ(json::parse(seen[0].body)["method"], "initialize");
    // The server has not yet handed out an id at this point; it arrives with the answer to this
    // request.
    EXPECT_EQ(header(seen[0], "Mcp-Session-Id"), "<none>");
    EXPECT_EQ(json::parse(seen[0].body)["params"]["clientInfo"]["name"], "mcp-client");
    for (std::size_t i : {1u, 2u}) {
        EXPECT_EQ(header(seen[i], "Mcp-Session-Id"), "sess-42");
        EXPECT_EQ(header(seen[i], "MCP-Protocol-Version"), "2025-11-25");
    }

    // Closing the connection ends the session on the server.
    client.reset();
    // The test's own handle is already gone, so the state lets go of the last one. The requests
    // are read right after, so the DELETE must have been answered by the time shutdown returns.
    state.shutdown();
    const auto after = server.requests();
    ASSERT_EQ(after.size(), 4u);
    EXPECT_EQ(after[3].method, "DELETE");
    EXPECT_EQ(header(after[3], "Mcp-Session-Id"), "sess-42");
    EXPECT_EQ(header(after[3], "X-Api-Key"), "s3cret value");
}

// A server's message nested deeper than any record is refused, whatever else it holds.
TEST(HttpConnector, AnAnswerNestedTooDeepIsRefused) {
    test::MemoryKeychain keychain;
    test::TempDir dir;
    HttpToolServer server("deep");
    McpState state(dir.path());
    add(state, http_connector("web", server.url()));
    // The handshake in this mode is the ordinary session one, so the error comes from the answer
    // to tools/list.
    EXPECT_EQ(test::error_of([&] { state.client_for("web")->request("tools/list"); }),
              "the server's answer is not JSON: JSON nested deeper than 128 levels");
}

// A ping the server sends inside its answer's stream is answered, and the answer still arrives.
TEST(HttpConnector, APingInsideTheAnswersStreamIsAnswered) {
    test::MemoryKeychain keychain;
    test::TempDir dir;
    HttpToolServer server("pinging");
    McpState state(dir.path());
    add(state, http_connector("web", server.url()));
    EXPECT_EQ(state.client_for("web")->request("tools/list")["tools"], json::array());
    const auto seen = server.requests();
    // Counted without a wait, so the answer to the ping has to be posted before request() returns.
    ASSERT_EQ(seen.size(), 4u); // initialize, initialized, tools/list, our answer to the ping
    // The answer repeats the server's own id, a string here, and carries an empty result.
    EXPECT_EQ(json::parse(seen[3].body),
              (json{{"jsonrpc", "2.0"}, {"id", "p1"}, {"result", json::object()}}));
    EXPECT_EQ(header(seen[3], "Mcp-Session-Id"), "sess-42");
}

// A server that refuses initialize and answers discovery with a JSON-RPC error over HTTP 200
// speaks neither revision: the connection fails with its answer to initialize.
TEST(HttpConnector, AnErrorAnsweringDiscoveryFailsWithTheInitializeRefusal) {
    test::MemoryKeychain keychain;
    test::TempDir dir;
    HttpToolServer server("no-discovery");
    McpState state(dir.path());
    add(state, http_connector("web", server.url()));
    const std::string error = connect_error(state, "web");
    EXPECT_EQ(error, "connect failed: HTTP 400 Bad Request");
    // Exactly two requests: neither step is tried again.
    EXPECT_EQ(server.requests().size(), 2u); // initialize, discovery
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
    // The call names no tool, so it misses the "locked" branch and falls through to the server's
    // 404.
    EXPECT_THROW(client->request("tools/call"), client::HttpStatusError);
    EXPECT_TRUE(client->closed());
    // The old handle is still held here, so a new client cannot have been given the same address
    // and the comparison is meaningful.
    EXPECT_NE(state.client_for("web"), client);
}

TEST(HttpConnector, AnErrorSentWithAFailingStatusKeepsTheServersReason) {
    test::MemoryKeychain keychain;
    test::TempDir dir;
    HttpToolServer server("session");
    McpState state(dir.path());
    add(state, http_connector("web", server.url()));
    try {
        state.call("web", "locked", json::object());
        FAIL() << "the call succeeded";
    } catch (const Error &e) {
        // The JSON-RPC message in the body takes precedence over the HTTP 500 it came with.
        EXPECT_EQ(std::string(e.what()), "tools/call failed: " + kLockedReason);
    }
}

TEST(HttpConnector, StatelessRevisionCarriesVersionOnEveryRequest) {
    test::MemoryKeychain keychain;
    test::TempDir dir;
    HttpToolServer server("stateless");
    McpState state(dir.path());
    // A token of blanks sends no header at all, whatever the header name.
    add(state, http_connector("web", server.url(), "not a header name"));
    // With a visible token this header name would be refused for its inner blanks, as " Bad Name"
    // is in the next test. Connecting at all shows that the name is not checked when there is
    // nothing to send.
    set_secret("web", "token", "  \t ");
    auto client = state.client_for("web");
    EXPECT_EQ(client->protocol_version(), "2026-07-28");
    client->request("tools/list");
    auto seen = server.requests();
    ASSERT_EQ(seen.size(), 3u); // initialize (refused), discovery, tools/list
    EXPECT_EQ(json::parse(seen[0].body)["method"], "initialize");
    // The refused initialize belongs to the session revision and is not held to the stateless
    // rules, so only discovery and tools/list are checked.
    seen.erase(seen.begin());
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
        // Takes a loopback port and gives it up at the end of the block, which leaves a
        // well-formed URL with nothing listening behind it.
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
    // The first three rows point to a running server, so their errors can only be about the
    // header. The last has a good header and fails on the connection.
    const Case cases[] = {
        {"X-Key", "line\nfeed", server.url(), "invalid header value for \"X-Key\": "},
        {"", "tok", server.url(), "invalid header name \"\": "},
        {" Bad Name", "tok", server.url(), "invalid header name \" Bad Name\": "},
        {"X-Key", "tok", dead_url, "connect failed: "},
    };
    int n = 0;
    for (const auto &c : cases) {
        // Ids c0 to c3 keep each row's secret and recorded failure apart.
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

// The published reference tool server (installed by scripts/setup.sh), started by the test
// itself: over stdio, and over streamable HTTP on a loopback port of the test's own.
fs::path reference_server() {
    return fs::path(LUMORA_SOURCE_DIR) / "third_party/mcp-everything/node_modules" /
           "@modelcontextprotocol/server-everything/dist/index.js";
}

// As a macro it puts the skip in the test body itself; a return inside a helper function would
// leave only the helper. It stands first in each test, before anything is spawned.
#define SKIP_WITHOUT_REFERENCE_SERVER()                                                            \
    if (!fs::exists(reference_server()))                                                           \
    SKIP_WITHOUT_DEPENDENCY() << "the reference tool server is not installed: run "                \
                                 "scripts/setup.sh"

// Lists, calls and a failing call against a connected reference server.
void exercise_reference_server(McpState &state, const std::string &id) {
    // Works the same over either transport and leaves the connector running, which the stdio test
    // relies on when it asks for the pid afterwards.
    auto client = state.client_for(id);
    EXPECT_EQ(client->protocol_version(), "2025-11-25");
    EXPECT_EQ(client->server_info()["name"], "mcp-servers/everything");
    const auto tools = client::list_tools(*client);
    auto has = [&](const std::string &name) {
        return std::any_of(tools.begin(), tools.end(),
                           [&](const client::RawTool &t) { return t.name == name; });
    };
    EXPECT_TRUE(has("echo") && has("get-sum")) << tools.size();
    // refresh lists the tools again on its own and returns their number, which must agree with the
    // direct listing.
    EXPECT_EQ(state.refresh(id), tools.size());
    EXPECT_EQ(state.call(id, "echo", {{"message", "hallo"}}), "Echo: hallo");
    EXPECT_EQ(state.call(id, "get-sum", {{"a", 2}, {"b", 3}}), "The sum of 2 and 3 is 5.");
    // The server's own complaint about bad arguments is what the caller reads.
    try {
        state.call(id, "echo", json::object());
        ADD_FAILURE() << "a call without its argument succeeded";
    } catch (const Error &e) {
        // Looks only for the name of the missing argument, because the rest of the wording is the
        // server's.
        EXPECT_NE(std::string(e.what()).find("message"), std::string::npos) << e.what();
    }
}

TEST(ReferenceServer, OverStdio) {
    SKIP_WITHOUT_REFERENCE_SERVER();
    test::MemoryKeychain keychain;
    test::TempDir dir;
    McpState state(dir.path());
    add(state, {"everything",
                "everything",
                {store::StdioTransport{"node", {reference_server().string(), "stdio"}, {}}},
                {}});
    exercise_reference_server(state, "everything");

    // The server ends in the middle of a long call: the call fails at once with a reason, and
    // the next use starts a new server.
    const auto pid = state.running_pid("everything");
    ASSERT_TRUE(pid);
    // The operation would take 60 seconds and the wait below allows 20, so a result in time means
    // that the child's death ended the call. Exceptions become text, so the future yields a string
    // either way.
    auto pending = std::async(std::launch::async, [&] {
        try {
            state.client_for("everything")
                ->request("tools/call", {{"name", "trigger-long-running-operation"},
                                         {"arguments", {{"duration", 60}, {"steps", 2}}}});
            return std::string("answered");
        } catch (const std::exception &e) {
            return std::string(e.what());
        }
    });
    // Gives the call time to reach the server. If the kill came before the thread asked for its
    // client, client_for could start a fresh server and the call would outlast the wait.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ::kill(static_cast<pid_t>(*pid), SIGKILL);
    ASSERT_EQ(pending.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_TRUE(pending.get().starts_with("connection closed")) << pending.get();
    EXPECT_EQ(state.call("everything", "echo", {{"message", "again"}}), "Echo: again");
    const auto second = state.running_pid("everything");
    ASSERT_TRUE(second);
    EXPECT_NE(*second, *pid);

    // Disconnecting ends the child.
    state.shutdown();
    // Polls for at most 100 × 50 ms, about 5 seconds. An ended child still answers signal 0 until
    // it is reaped, so this waits for both.
    for (int i = 0; i < 100 && ::kill(static_cast<pid_t>(*second), 0) == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_NE(::kill(static_cast<pid_t>(*second), 0), 0);
}

TEST(ReferenceServer, OverStreamableHttp) {
    SKIP_WITHOUT_REFERENCE_SERVER();
    test::MemoryKeychain keychain;
    test::TempDir dir;
    const int port = test::free_port();
    // Nobody reads the server's output, so it is discarded; a pipe left unread could fill up and
    // block the server.
    process::Options o;
    o.err = process::Stdio::null;
    o.out = process::Stdio::null;
    o.own_group = true;
    o.set_env = {{"PORT", std::to_string(port)}};
    // Declared before the state, so the state is destroyed first and its connection can still be
    // closed against a live server.
    auto server = process::Child::spawn("node", {reference_server().string(), "streamableHttp"}, o);
    const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/mcp";
    McpState state(dir.path());
    add(state, http_connector("web", url));
    // The server needs a moment to listen.
    std::string error = "not tried";
    // The initial text is there only to enter the loop. The pauses add up to at most 200 × 50 ms,
    // 10 seconds, and the first successful connect leaves an empty error and ends it.
    for (int i = 0; i < 200 && !error.empty(); ++i) {
        error = connect_error(state, "web");
        if (!error.empty())
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_EQ(error, "");
    exercise_reference_server(state, "web");
    state.shutdown();
}

} // namespace
} // namespace lumora::mcp
