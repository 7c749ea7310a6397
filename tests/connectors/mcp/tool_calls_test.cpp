// Listing and calling connector tools against the scripted tool server (fake_mcp_tools.py).
#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <mutex>
#include <regex>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "base/error.hpp"
#include "connectors/mcp/client.hpp"
#include "connectors/mcp/state.hpp"
#include "support/fake_mcp.hpp"
#include "support/test_support.hpp"

namespace lumora::mcp::state {
namespace {
namespace fs = std::filesystem;
using nlohmann::json;
using std::chrono::milliseconds;

// The least a tool needs here: no description and no annotations, so tests can see what the
// catalogue puts in their place.
json tool_record(const std::string &name) {
    return {{"name", name}, {"inputSchema", {{"type", "object"}}}};
}

// Pages of tools by name.
json pages(std::initializer_list<std::vector<std::string>> names) {
    // Starting from json::array() keeps a page without names as [], where a default json value
    // would be null. So pages({{}}) gives one empty page, [[]].
    json out = json::array();
    for (const auto &page : names) {
        json p = json::array();
        for (const auto &n : page)
            p.push_back(tool_record(n));
        out.push_back(std::move(p));
    }
    return out;
}

// A folder holding the connector state and the server's script; the connector "fake" runs the
// scripted server and is enabled.
class ToolServer {
  public:
    // Writes the script, then registers the connector. No server is started here; the first call
    // or refresh does that, so a test can still change the script or the limits beforehand.
    explicit ToolServer(json script = json::object()) {
        script["log"] = log_path().string();
        set_script(std::move(script));
        // -u turns off Python's output buffering, so each answer leaves through the pipe at once
        // instead of waiting for a full buffer.
        store::ConnectorConfig c{"fake",
                                 "Fake",
                                 {store::StdioTransport{"/usr/bin/python3",
                                                        {"-u", test::fake_mcp_tools_script(),
                                                         (dir_.path() / "script.json").string()},
                                                        {}}},
                                 std::nullopt};
        state.with_store([&](store::Store &s) {
            s.configurations.push_back(c);
            s.states["fake"].enabled = true;
        });
        // Pauses between rounds are recorded instead of slept, so a test can check their lengths
        // without spending the time. The lock is needed because a call may run on another thread
        // than the test.
        state.set_sleep([this](milliseconds ms) {
            std::lock_guard lock(mu_);
            pauses_.push_back(ms.count());
        });
    }
    void set_script(json script) {
        // Tests that replace the script need not name the log; without this the requests of the
        // next server could not be read back.
        if (!script.contains("log"))
            script["log"] = log_path().string();
        // Written aside and then renamed over the old file, so a server that is just starting
        // reads either the old script or the new one, not half of one.
        test::write_file(dir_.path() / "script.json.tmp", script.dump());
        fs::rename(dir_.path() / "script.json.tmp", dir_.path() / "script.json");
    }
    fs::path log_path() const { return dir_.path() / "requests.log"; }
    // The logged requests of one method, in order.
    std::vector<json> requests(const std::string &method) const {
        std::vector<json> out;
        // Before a server has logged anything there is no file. That counts as no requests, so a
        // test may poll while the server starts.
        if (!fs::exists(log_path()))
            return out;
        std::istringstream in(test::read_file(log_path()));
        for (std::string line; std::getline(in, line);) {
            json m = json::parse(line);
            if (m["method"] == method)
                out.push_back(m);
        }
        return out;
    }
    // Returns a copy taken under the lock, so the caller can compare it while the state may still
    // be adding pauses.
    std::vector<long long> pauses() {
        std::lock_guard lock(mu_);
        return pauses_;
    }
    std::string catalog_text() const {
        return test::read_file(dir_.path() / "connectors" / "catalog" / "fake.json");
    }

  private:
    test::TempDir dir_{"lumora-mcp-tools"};
    std::mutex mu_;
    std::vector<long long> pauses_;

  public:
    // Declared last on purpose. Its folder comes from dir_, which must exist first, and members
    // are destroyed in reverse order, so the state goes before the folder, the lock and the list
    // that its sleep function uses.
    McpState state{dir_.path() / "connectors"};
};

// Turns the outcome into text, so that one comparison covers both the message and the case where
// nothing was thrown. Exceptions of other types pass through and fail the test.
std::string error_of(const std::function<void()> &f) {
    try {
        f();
    } catch (const Error &e) {
        return e.what();
    }
    return "(no error)";
}

TEST(ConnectorCalls, SendsArgumentsOnlyWhenTheyAreAnObject) {
    ToolServer server;
    EXPECT_EQ(server.state.call("fake", "echo", json(nullptr)), "<none>");
    EXPECT_EQ(server.state.call("fake", "echo", json::array({1})), "<none>");
    EXPECT_EQ(server.state.call("fake", "echo", json::object()), "{}");
    EXPECT_EQ(server.state.call("fake", "echo", json{{"q", "x"}}), R"({"q": "x"})");
    const auto calls = server.requests("tools/call");
    ASSERT_EQ(calls.size(), 4u);
    // The key itself is missing, which is not the same as sending it with a null value.
    EXPECT_FALSE(calls[0]["params"].contains("arguments"));
    EXPECT_EQ(calls[2]["params"]["arguments"], json::object());
}

std::vector<std::string> tool_names(McpState &state) {
    std::vector<std::string> out;
    for (const auto &[id, t] : state.snapshot_tools())
        out.push_back(t.tool_name);
    return out;
}

TEST(ConnectorListing, JoinsPagesInOrderAndStoresTheCatalogue) {
    // "b" fills in what "a" leaves out, so the stored file shows both forms. Of its annotations
    // only the hint is kept.
    json described = {{"name", "b"},
                      {"description", "Bee"},
                      {"inputSchema", {{"type", "object"}, {"required", {"q"}}}},
                      {"annotations", {{"readOnlyHint", true}, {"title", "dropped"}}}};
    ToolServer server(json{{"pages", json::array({json::array({tool_record("a"), described}),
                                                  json::array({tool_record("c")})})}});
    // The count covers both pages: two tools from the first and one from the second.
    EXPECT_EQ(server.state.refresh("fake"), 3u);
    EXPECT_EQ(tool_names(server.state), (std::vector<std::string>{"a", "b", "c"}));
    const auto lists = server.requests("tools/list");
    ASSERT_EQ(lists.size(), 2u);
    // The first request carries no cursor, and the second passes on the one that came with the
    // first page.
    EXPECT_FALSE(lists[0]["params"].contains("cursor"));
    EXPECT_EQ(lists[1]["params"]["cursor"], "p2");

    const json file = json::parse(server.catalog_text());
    EXPECT_EQ(file["serverId"], "fake");
    EXPECT_TRUE(std::regex_match(file["fetchedAt"].get<std::string>(),
                                 std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)")));
    const json &a = file["tools"][0];
    EXPECT_EQ(a["exposedName"], "mcp__fake__a");
    // A missing description is stored as an empty text, but a missing hint as null, so "not
    // stated" stays distinct from false.
    EXPECT_EQ(a["description"], "");
    EXPECT_TRUE(a["readOnlyHint"].is_null());
    const json &b = file["tools"][1];
    EXPECT_EQ(b["description"], "Bee");
    EXPECT_EQ(b["inputSchema"], described["inputSchema"]);
    EXPECT_EQ(b["readOnlyHint"], true);
    EXPECT_TRUE(b["destructiveHint"].is_null());
}

TEST(ConnectorListing, AFailedPageKeepsThePreviousCatalogue) {
    ToolServer server(json{{"pages", pages({{"a"}})}});
    ASSERT_EQ(server.state.refresh("fake"), 1u);
    const std::string before = server.catalog_text();

    // The first page with "x" arrives and the second breaks. Storing pages as they come would
    // leave a catalogue with "x" alone.
    server.set_script(json{{"pages", pages({{"x"}, {"y"}})}, {"failPage", 2}});
    EXPECT_EQ(error_of([&] { server.state.refresh("fake"); }), "tools/list failed: page 2 broke");
    EXPECT_EQ(server.catalog_text(), before);
    // Memory is checked as well as the file: the tools on offer are still those of the last
    // complete listing.
    EXPECT_EQ(tool_names(server.state), std::vector<std::string>{"a"});
    // The new connection stays in use and no failure is recorded.
    EXPECT_TRUE(server.state.is_running("fake"));
    EXPECT_TRUE(server.state.failures().empty());
}

TEST(ConnectorListing, CountsNoToolsAndStopsAnEndlessCursor) {
    // One page without tools is a valid answer and is stored as an empty list, not treated as a
    // failure.
    ToolServer server(json{{"pages", pages({{}})}});
    EXPECT_EQ(server.state.refresh("fake"), 0u);
    EXPECT_EQ(json::parse(server.catalog_text())["tools"], json::array());

    server.set_script(json{{"pages", pages({{"a"}})}, {"endless", true}});
    EXPECT_EQ(error_of([&] { server.state.refresh("fake"); }),
              "tools/list failed: the server listed more than 100 pages");
    // One request from the first refresh, then one for each page up to the limit, so no request is
    // sent beyond it.
    EXPECT_EQ(server.requests("tools/list").size(), 1u + client::kMaxToolPages);
}

TEST(ConnectorListing, AConnectionFailureIsTheRefreshText) {
    test::TempDir dir;
    McpState state(dir.path());
    state.with_store([](store::Store &s) {
        s.configurations.push_back(
            {"gone", "Gone", {store::StdioTransport{"no-such-program-xyz", {}, {}}}, {}});
    });
    // The text has no "tools/list failed: " in front, because the connection failed before any
    // listing began.
    EXPECT_EQ(error_of([&] { state.refresh("gone"); }), "command not found: no-such-program-xyz");
    EXPECT_EQ(error_of([&] { state.refresh("nobody"); }), "unknown connector: nobody");
}

TEST(ConnectorCalls, RendersTheAnswerAndIsErrorAsAnErrorText) {
    ToolServer server;
    // Text parts are joined with a newline, and a part that is not text leaves a placeholder so
    // that the reader knows something was there.
    EXPECT_EQ(server.state.call("fake", "two", json()), "a\nb");
    EXPECT_EQ(server.state.call("fake", "image", json()), "look\n[non-text content: non-text]");
    // An answer marked as an error is thrown as an Error with its rendered text. This one has no
    // content, so the placeholder for empty content becomes the message.
    EXPECT_EQ(error_of([&] { server.state.call("fake", "empty_error", json()); }),
              "(tool returned no content)");
    EXPECT_EQ(client::render_content({}), "(tool returned no content)");
}

TEST(ConnectorCalls, AnUnknownToolRefreshesOnceAndCallsAgain) {
    ToolServer server(json{{"pages", pages({{"gone", "rpc_gone"}})}});
    ASSERT_EQ(server.state.refresh("fake"), 2u);
    // This error is the tool's own answer, so its text stands alone. The next one fails the
    // request itself and gets the "tools/call failed: " prefix. Both are recognised as an unknown
    // tool.
    EXPECT_EQ(error_of([&] { server.state.call("mcp__fake__gone", json()); }), "Tool Not Found");
    EXPECT_EQ(error_of([&] { server.state.call("mcp__fake__rpc_gone", json()); }),
              "tools/call failed: Unknown tool: rpc_gone");
    // Two calls, each run once before and once after its refresh. The second failure is passed on
    // to the caller, so a tool that is really gone cannot cause a loop.
    EXPECT_EQ(server.requests("tools/call").size(), 4u);
    EXPECT_EQ(server.requests("tools/list").size(), 3u); // the first refresh and one per call

    // A refresh that cannot connect answers its own text, not the call's: the running client
    // still serves the first run, the refresh then starts a program that is not there.
    server.state.with_store([](store::Store &s) {
        // Changing the stored command does not touch the client that is already running; it takes
        // effect at the next connection.
        std::get<store::StdioTransport>(s.configurations[0].transport.kind).command =
            "no-such-program-xyz";
    });
    EXPECT_EQ(error_of([&] { server.state.call("mcp__fake__gone", json()); }),
              "command not found: no-such-program-xyz");
    // One more than before: the first run reached the old server, and the failed refresh prevented
    // the second.
    EXPECT_EQ(server.requests("tools/call").size(), 5u);
}

TEST(ConnectorCalls, ADisabledToolIsUnknownWithoutContactingTheServer) {
    ToolServer server(json{{"pages", pages({{"echo"}})}});
    ASSERT_EQ(server.state.refresh("fake"), 1u);
    EXPECT_EQ(server.state.call("mcp__fake__echo", json()), "<none>");
    // The list takes the server's name "echo", not the exposed name that the caller uses.
    server.state.with_store(
        [](store::Store &s) { s.states["fake"].disabled_tools.push_back("echo"); });
    EXPECT_EQ(error_of([&] { server.state.call("mcp__fake__echo", json()); }),
              "unknown tool: mcp__fake__echo");
    // Still the one call from before the tool was disabled, so the refusal came from the lookup
    // and not from the server.
    EXPECT_EQ(server.requests("tools/call").size(), 1u);
}

TEST(ConnectorCalls, InputRequiredPausesThenGivesUpAfterTenRequests) {
    ToolServer server;
    EXPECT_EQ(error_of([&] { server.state.call("fake", "wait", json::object()); }),
              "tools/call failed: input_required did not complete within 10 MRTR rounds");
    EXPECT_EQ(server.requests("tools/call").size(), 10u);
    // Ten requests have nine pauses between them. The pause doubles from 50 to 100 and 200, is
    // then held at 250 instead of reaching 400, and none follows the last request.
    EXPECT_EQ(server.pauses(),
              (std::vector<long long>{50, 100, 200, 250, 250, 250, 250, 250, 250}));
}

TEST(ConnectorCalls, InputRequestsAreAnsweredAtOnceWithTheStateEchoed) {
    ToolServer server;
    // The tool asks for input first, then answers with the parameters of the second request, so
    // the test can read what was sent back.
    const json seen = json::parse(server.state.call("fake", "ask", json{{"k", 1}}));
    EXPECT_EQ(seen["requestState"], "state-1");
    // Each input request gets a fixed answer without asking anyone: a confirmation is declined,
    // the list of roots is empty, and the third is answered with an error.
    EXPECT_EQ(seen["inputResponses"]["confirm"], json({{"action", "decline"}}));
    EXPECT_EQ(seen["inputResponses"]["where"], json({{"roots", json::array()}}));
    EXPECT_TRUE(seen["inputResponses"]["think"].contains("error"));
    // A pause is for rounds with nothing to answer; here there were requests to answer, so the
    // next round followed at once.
    EXPECT_TRUE(server.pauses().empty());
    const auto calls = server.requests("tools/call");
    ASSERT_EQ(calls.size(), 2u);
    // The second request repeats the original arguments next to the answers.
    EXPECT_EQ(calls[1]["params"]["arguments"], json({{"k", 1}}));
}

TEST(ConnectorCalls, AServerThatExitedIsReconnectedOnTheNextCall) {
    ToolServer server;
    EXPECT_EQ(server.state.call("fake", "echo", json()), "<none>");
    const auto first = server.state.running_pid("fake");
    // The server's last word on its standard error is the reason the caller reads.
    EXPECT_EQ(error_of([&] { server.state.call("fake", "die", json()); }),
              "tools/call failed: connection closed: the server said \"fatal: the notes index is "
              "gone\"");
    EXPECT_EQ(server.state.call("fake", "echo", json()), "<none>");
    // A different process number shows that a new server answered, without the caller having to
    // reconnect.
    EXPECT_NE(server.state.running_pid("fake"), first);
}

TEST(ConnectorCalls, ASilentServerTimesOut) {
    ToolServer server;
    server.state.set_request_limit(milliseconds(300));
    // 300 milliseconds are reported in seconds, as 0.3 s.
    EXPECT_EQ(error_of([&] { server.state.call("fake", "silent", json()); }),
              "tools/call failed: request timed out after 0.3 s");
    EXPECT_EQ(server.state.request_limit(), milliseconds(300));
}

// The turn's stop ends a call the server never answers at once, and the stopped call is not
// tried again on a new connection.
TEST(ConnectorCalls, AStoppedCallEndsAtOnceAndIsNotRepeated) {
    ToolServer server;
    // Long enough to tell a stop from the limit, short enough that a fault does not hang.
    server.state.set_request_limit(std::chrono::seconds(8));
    // Written by the test and read on the call's thread, hence atomic. The function handed to the
    // call answers true while it may go on, which is why the flag is negated.
    std::atomic<bool> stop{false};
    // The async policy forces a thread of its own. A deferred call would not start before get(),
    // and the loop below would wait for a request that does not come.
    auto call = std::async(std::launch::async, [&] {
        return error_of(
            [&] { server.state.call("fake", "silent", json(), [&] { return !stop.load(); }); });
    });
    // Waits up to about ten seconds, 1000 times 10 milliseconds, for the request to show in the
    // log. A stop set earlier could end the call before it was sent, which is another case.
    for (int i = 0; i < 1000 && server.requests("tools/call").empty(); ++i)
        std::this_thread::sleep_for(milliseconds(10));
    ASSERT_EQ(server.requests("tools/call").size(), 1u) << "the call never reached the server";
    const auto stopped_at = std::chrono::steady_clock::now();
    stop = true;
    // Four seconds is below the limit of eight, so a call that is ready by now was ended by the
    // stop and not by the timeout.
    ASSERT_EQ(call.wait_for(std::chrono::seconds(4)), std::future_status::ready);
    EXPECT_LT(std::chrono::steady_clock::now() - stopped_at, std::chrono::seconds(2));
    EXPECT_EQ(call.get(), "tools/call failed: " + std::string(client::kRequestStopped));
    EXPECT_EQ(server.requests("tools/call").size(), 1u);
}

TEST(ConnectorCalls, ClashingExposedNamesReachTheFirstConfiguredConnector) {
    test::TempDir dir;
    McpState state(dir.path());
    state.with_store([](store::Store &s) {
        // Both pairs build the same exposed name: mcp__ + docs + __ + api__search and mcp__ +
        // docs__api + __ + search each give mcp__docs__api__search. The name therefore cannot be
        // split back into its parts and has to be looked up.
        for (const auto &[id, tool] : {std::pair<std::string, std::string>{"docs", "api__search"},
                                       {"docs__api", "search"}}) {
            s.configurations.push_back(
                {id, id, {store::HttpTransport{"http://127.0.0.1:9/", "X"}}, std::nullopt});
            s.states[id].enabled = true;
            // The catalogues are put straight into memory, so the lookup has tools to find without
            // a connection.
            s.catalogues[id] = {id, "2026-01-01T00:00:00Z",
                                client::to_snapshots(id, {client::RawTool{tool}})};
        }
    });
    const auto found = state.lookup("mcp__docs__api__search");
    ASSERT_TRUE(found);
    EXPECT_EQ(found->first, "docs");
    // The tool name must come from the same connector as the id; "search" here would send docs a
    // name that belongs to the other one.
    EXPECT_EQ(found->second.tool_name, "api__search");
}

} // namespace
} // namespace lumora::mcp::state
