/*
 * Checks which tools the connector state offers, how it keeps grants, when it drops idle clients
 * and what it ends at shutdown. The tests fill the store through with_store or through files in
 * its folder, then read the result back through snapshots, lookups, failures and the log. The
 * sweep test moves the clock by hand, and clients are mostly null ones put in with insert_running.
 * The shutdown test alone starts real processes, because it depends on who the parent of a process
 * is.
 */
#include "connectors/mcp/state.hpp"

#include <csignal>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>
#include <sys/wait.h>

#include "base/error.hpp"
#include "support/fake_mcp.hpp"
#include "support/memory_keychain.hpp"
#include "support/test_support.hpp"

namespace lumora::mcp::state {
namespace {
namespace fs = std::filesystem;
using std::chrono::seconds;
using store::Catalog;
using store::ConnectorConfig;
using store::ToolSnapshot;

// The id doubles as the display name. No test here asks for a client of such a connector, so the
// address is only data.
ConnectorConfig config(const std::string &id) {
    return {id, id, {store::HttpTransport{"http://127.0.0.1:9/mcp", "X-Key"}}, std::nullopt};
}

ToolSnapshot tool(const std::string &exposed, const std::string &name) {
    return {exposed, name, "", nlohmann::json::object(), std::nullopt, std::nullopt};
}

// The id is put in front because two connectors may offer the same exposed name, and the list must
// show both.
std::vector<std::string> exposed_names(McpState &state) {
    std::vector<std::string> out;
    for (const auto &[id, t] : state.snapshot_tools())
        out.push_back(id + "/" + t.exposed_name);
    return out;
}

// Signal 0 delivers nothing and only asks whether the process can be signalled. A child that has
// ended but was not yet reaped still counts as alive.
bool alive(pid_t pid) { return ::kill(pid, 0) == 0; }

TEST(McpState, OffersTheToolsOfEnabledHealthyConnectors) {
    test::TempDir dir;
    McpState state(dir.path());
    EXPECT_TRUE(fs::is_directory(dir.path() / "catalog"));
    state.with_store([](store::Store &s) {
        // Each of the last three lacks one condition: "off" is disabled, "nocat" has no catalogue,
        // and "nostate" has a catalogue but no state, which counts as disabled.
        s.configurations = {config("a"), config("b"), config("off"), config("nocat"),
                            config("nostate")};
        // The fields are enabled, disabled tools and always-allowed tools. This entry hides
        // a_secret, whose server name is "secret"; b has the same server name in its catalogue but
        // an empty list, so b_secret stays.
        s.states["a"] = {true, {"secret"}, {}};
        s.states["b"] = {true, {}, {}};
        s.states["off"] = {false, {}, {}};
        s.states["nocat"] = {true, {}, {}};
        s.catalogues["a"] = {"a", "t", {tool("shared", "x"), tool("a_secret", "secret")}};
        // The disabled list names the server's tools, not the exposed names.
        s.catalogues["b"] = {"b", "t", {tool("shared", "y"), tool("b_secret", "secret")}};
        s.catalogues["off"] = {"off", "t", {tool("off_t", "t")}};
        s.catalogues["nostate"] = {"nostate", "t", {tool("ns_t", "t")}};
    });
    // The order follows the configurations. The snapshot keeps both "shared" entries; choosing
    // between them is left to lookup.
    EXPECT_EQ(exposed_names(state),
              (std::vector<std::string>{"a/shared", "b/shared", "b/b_secret"}));
    // The first connector wins a shared exposed name.
    ASSERT_TRUE(state.lookup("shared"));
    EXPECT_EQ(state.lookup("shared")->first, "a");
    EXPECT_EQ(state.lookup("shared")->second.tool_name, "x");
    EXPECT_FALSE(state.lookup("a_secret"));

    // A recorded failure hides a connector's tools until it is cleared.
    state.mark_failed("a", "connect failed: refused");
    EXPECT_EQ(exposed_names(state), (std::vector<std::string>{"b/shared", "b/b_secret"}));
    // While a is hidden, the shared name falls to the next connector that offers it.
    EXPECT_EQ(state.lookup("shared")->first, "b");
    state.clear_failure("a");
    EXPECT_EQ(state.snapshot_tools().size(), 3u);

    // Failures come sorted by id, whatever the order they happened in.
    state.mark_failed("zeta", "z");
    state.mark_failed("alpha", "old");
    state.mark_failed("mid", "m");
    state.mark_failed("alpha", "new");
    // None of these ids is configured, and they are recorded all the same. The second failure of
    // "alpha" replaces the first instead of adding an entry.
    EXPECT_EQ(state.failures(), (std::vector<std::pair<std::string, std::string>>{
                                    {"alpha", "new"}, {"mid", "m"}, {"zeta", "z"}}));
}

TEST(McpState, GrantsAlwaysAllowOnceAndWritesEachTime) {
    test::TempDir dir;
    McpState state(dir.path());
    const fs::path file = dir.path() / "state.json";
    EXPECT_FALSE(state.is_always_allowed("srv", "run"));
    state.grant_always_allow("srv", "run");
    EXPECT_TRUE(state.is_always_allowed("srv", "run"));
    // With the file gone, the repeated grant can be seen to write: had it been skipped as
    // unchanged, the file would stay missing.
    fs::remove(file);
    state.grant_always_allow("srv", "run"); // unchanged, written again
    ASSERT_TRUE(fs::exists(file));
    // Read from disk rather than from memory. Two grants left one "run", and the entry made by the
    // grant does not enable the connector.
    const auto stored = store::Store::load(dir.path()).states.at("srv");
    EXPECT_EQ(stored.always_allow, (std::vector<std::string>{"run"}));
    EXPECT_FALSE(stored.enabled);

    // reload replaces the store with what the folder holds.
    store::Store other;
    other.configurations = {config("plugged")};
    // Saved by a separate Store, so the state under test knows nothing of "plugged" until it
    // reloads.
    other.save_servers(dir.path());
    state.reload();
    EXPECT_TRUE(state.config_for("plugged"));
    // Ids are compared with their case.
    EXPECT_FALSE(state.config_for("Plugged"));

    // A folder at the write's temporary name is set aside: the grant is written all the same.
    fs::remove(file);
    // The inner folder makes this one non-empty, so a plain remove could not clear it out of the
    // way.
    fs::create_directories(dir.path() / "state.json.tmp" / "x");
    state.grant_always_allow("srv", "other");
    EXPECT_TRUE(state.is_always_allowed("srv", "other"));
    EXPECT_NE(test::read_file(file).find("other"), std::string::npos);
}

TEST(McpState, SweepsClientsIdleForTenMinutes) {
    test::TempDir dir;
    // The state reads this variable through the lambda's reference, so assigning to it moves the
    // clock. It is declared before the state in order to outlive it.
    Clock::time_point now{};
    McpState state(dir.path(), [&] { return now; });
    const auto t0 = now;
    state.insert_running("old", {std::make_shared<test::NullMcpClient>(), std::nullopt, t0});
    state.insert_running("fresh",
                         {std::make_shared<test::NullMcpClient>(), std::nullopt, t0 + seconds(1)});
    now = t0 + seconds(599);
    state.sweep_idle();
    EXPECT_TRUE(state.is_running("old"));
    // At 600 seconds "old" has been idle for exactly the limit and goes, while "fresh", used one
    // second later, has been idle for 599 and stays.
    now = t0 + seconds(600);
    state.sweep_idle();
    EXPECT_FALSE(state.is_running("old"));
    EXPECT_TRUE(state.is_running("fresh"));
    // Handing a client out renews its last use.
    now = t0 + seconds(1000);
    EXPECT_NO_THROW(state.client_for("fresh"));
    // 599 seconds after the hand-out at 1000. Counted from the first use it would be 1598, and the
    // client would be swept.
    now = t0 + seconds(1599);
    state.sweep_idle();
    EXPECT_TRUE(state.is_running("fresh"));
    state.drop_client("fresh");
    EXPECT_FALSE(state.is_running("fresh"));
    try {
        state.client_for("nobody");
        FAIL();
    } catch (const Error &e) {
        EXPECT_EQ(std::string(e.what()), "unknown connector: nobody");
    }
    // Neither the sweep, nor the drop, nor the request for an unknown id counts as a connector
    // failure.
    EXPECT_TRUE(state.failures().empty());
}

TEST(McpState, ShutdownKillsOurChildrenOnly) {
    test::MemoryKeychain keychain;
    test::TempDir dir;
    test::LogCapture log;
    McpState state(dir.path());
    state.with_store([](store::Store &s) {
        s.configurations.push_back(test::fake_stdio_connector("child", "session"));
    });
    // Asking for the client is what starts the program; until then "child" is only a
    // configuration.
    state.client_for("child");
    const auto child = state.running_pid("child");
    ASSERT_TRUE(child);
    ASSERT_TRUE(alive(static_cast<pid_t>(*child)));

    // A process whose parent is not this one: its own parent has already ended.
    const auto out = process::capture("/bin/sh", {"-c", "sleep 30 >/dev/null 2>&1 & echo $!"});
    // The shell printed the number of its background sleep and ended, so sleep belongs to another
    // parent by now. Its output was redirected so that it would not hold the captured pipe open.
    const pid_t grandchild = std::stoi(out.stdout_text);
    state.insert_running("stranger", {std::make_shared<test::NullMcpClient>(),
                                      static_cast<std::uint32_t>(grandchild), Clock::now()});
    // Without a process number there is nothing to kill; the client is dropped and, as checked
    // below, not mentioned in the log.
    state.insert_running("remote",
                         {std::make_shared<test::NullMcpClient>(), std::nullopt, Clock::now()});
    state.shutdown();
    EXPECT_FALSE(state.is_running("child"));
    EXPECT_FALSE(state.is_running("remote"));
    // Killed and reaped: the number no longer names a process of ours.
    EXPECT_NE(::waitpid(static_cast<pid_t>(*child), nullptr, WNOHANG), 0);
    EXPECT_FALSE(alive(static_cast<pid_t>(*child)));
    EXPECT_TRUE(alive(grandchild));
    ::kill(grandchild, SIGKILL);

    const std::string text = log.text();
    EXPECT_NE(
        text.find("shutdown: terminated connector child (pid " + std::to_string(*child) + ")"),
        std::string::npos)
        << text;
    EXPECT_NE(text.find("shutdown: connector stranger (pid " + std::to_string(grandchild) +
                        ") was not ours to kill"),
              std::string::npos)
        << text;
    EXPECT_EQ(text.find("remote"), std::string::npos);
    // A number that no longer belongs to a child answers false, which matters because the system
    // may give it to another process.
    EXPECT_FALSE(kill_if_ours(static_cast<std::uint32_t>(*child)));
}

TEST(McpState, RecognisesUnknownToolErrors) {
    // The match ignores case and accepts the phrase inside a longer text.
    EXPECT_TRUE(is_unknown_tool_error("Unknown Tool: foo"));
    EXPECT_TRUE(is_unknown_tool_error("error: TOOL NOT FOUND"));
    // The word "unknown" is not enough: an error about a command or an argument must not pass for
    // a missing tool.
    EXPECT_FALSE(is_unknown_tool_error("unknown command"));
    EXPECT_FALSE(is_unknown_tool_error("unknown argument `x`"));
}

} // namespace
} // namespace lumora::mcp::state
