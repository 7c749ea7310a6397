// The connector commands as the interface calls them, against the scripted tool server and a
// keychain in memory: saving (with its roll-backs and refusals), deleting with the secrets,
// refreshing, the switches and the rows' health.
#include <gtest/gtest.h>

#include "connectors/mcp/commands.hpp"
#include "connectors/mcp/state.hpp"
#include "providers/config.hpp"
#include "support/command_fixture.hpp"
#include "support/fake_mcp.hpp"
#include "support/memory_keychain.hpp"

namespace lumora {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

class ConnectorsCommandsTest : public test::CommandTest {
  protected:
    void SetUp() override {
        CommandTest::SetUp();
        state_ = &app_.app.states().manage(std::make_shared<mcp::state::McpState>(folder_));
        script({{"echo", "two"}});
    }
    // The server lists these pages of tools (by name).
    void script(const std::vector<std::vector<std::string>> &pages, json extra = json::object()) {
        json p = json::array();
        for (const auto &page : pages) {
            json tools = json::array();
            for (const auto &n : page)
                tools.push_back({{"name", n}, {"inputSchema", {{"type", "object"}}}});
            p.push_back(tools);
        }
        extra["pages"] = p;
        test::write_file(script_, extra.dump());
    }
    json stdio(std::vector<std::string> env_keys = {"API_KEY"}) {
        return {{"stdio",
                 {{"command", "/usr/bin/python3"},
                  {"args", {"-u", test::fake_mcp_tools_script(), script_.string()}},
                  {"envKeys", env_keys}}}};
    }
    json save(const std::string &name, json transport, json secrets = json::object()) {
        return json{{"input", {{"name", name}, {"transport", transport}, {"secrets", secrets}}}};
    }
    std::optional<std::string> secret(const std::string &id, const std::string &key) {
        return llm_provider::config::get_provider_key(mcp::commands::secret_entry(id, key));
    }
    std::string file(const std::string &name) {
        return fs::exists(folder_ / name) ? test::read_file(folder_ / name) : "(none)";
    }

    test::MemoryKeychain keys_;
    fs::path folder_ = home_.path() / "connectors";
    fs::path script_ = home_.path() / "script.json";
    mcp::state::McpState *state_ = nullptr;
};

TEST_F(ConnectorsCommandsTest, SaveStoresSecretsEnablesAndListsTheConnectorReady) {
    const json row = ok("connectors_save", save("  My Tools ", stdio(), {{"API_KEY", "s3cret"}}));
    EXPECT_EQ(row["id"], "my-tools");
    EXPECT_EQ(row["name"], "My Tools");
    EXPECT_EQ(row["transport"], stdio());
    EXPECT_TRUE(row["owner"].is_null());
    EXPECT_EQ(row["enabled"], true);
    EXPECT_EQ(row["health"], "ready");
    EXPECT_TRUE(row["reason"].is_null());
    EXPECT_EQ(row["tools"][1], json({{"toolName", "two"},
                                     {"exposedName", "mcp__my-tools__two"},
                                     {"description", ""},
                                     {"enabled", true},
                                     {"alwaysAllow", false}}));
    EXPECT_EQ(secret("my-tools", "API_KEY"), "s3cret");
    for (const auto &name : {"servers.json", "state.json", "catalog/my-tools.json"}) {
        EXPECT_NE(file(name), "(none)") << name;
        EXPECT_EQ(file(name).find("s3cret"), std::string::npos) << name;
    }
    EXPECT_EQ(json::parse(file("state.json"))["my-tools"]["enabled"], true);
    EXPECT_EQ(ok("connectors_list"), json::array({row}));
    EXPECT_EQ(ok("connectors_refresh", {{"id", "my-tools"}}), 2);

    // The duplicate text names the id, however the name was typed.
    const auto twice = call("connectors_save", save("MY TOOLS!", stdio()));
    EXPECT_FALSE(twice.ok);
    EXPECT_EQ(twice.value, "A connector named \"my-tools\" already exists.");
}

TEST_F(ConnectorsCommandsTest, AFailedOrEmptySaveLeavesNothingBehind) {
    ok("connectors_save", save("Keep", stdio()));
    const std::string servers = file("servers.json"), states = file("state.json");
    struct Case {
        json script;
        json transport;
        std::string error;
    };
    const Case cases[] = {
        {{{"failPage", 1}}, stdio(), "tools/list failed: page 1 broke"},
        {{{"empty", true}}, stdio(), std::string(mcp::commands::kNoToolsText)},
        {json::object(),
         {{"http", {{"url", "http://127.0.0.1:9/mcp"}, {"headerName", "X-Key"}}}},
         "connect failed: "},
    };
    for (const auto &c : cases) {
        if (c.script.contains("empty"))
            script({{}});
        else
            script({{"echo"}}, c.script);
        const json secrets =
            c.transport.contains("http") ? json{{"token", "t"}} : json{{"API_KEY", "k"}};
        const auto o = call("connectors_save", save("New One", c.transport, secrets));
        ASSERT_FALSE(o.ok) << c.error;
        EXPECT_TRUE(o.value.get<std::string>().starts_with(c.error)) << o.value;
        EXPECT_EQ(file("servers.json"), servers);
        EXPECT_EQ(file("state.json"), states);
        EXPECT_EQ(file("catalog/new-one.json"), "(none)");
        EXPECT_TRUE(state_->failures().empty());
        EXPECT_FALSE(state_->is_running("new-one"));
        EXPECT_EQ(keys_.size(), 0u) << c.error;
    }
}

TEST_F(ConnectorsCommandsTest, RefusalsComeBeforeAnySecretIsStored) {
    const json missing = {
        {"stdio",
         {{"command", "no-such-program-xyz"}, {"args", json::array()}, {"envKeys", {"API_KEY"}}}}};
    const std::pair<json, std::string> cases[] = {
        {save("!!!", stdio(), {{"API_KEY", "k"}}), std::string(mcp::commands::kEmptyNameText)},
        {save("Gone", missing, {{"API_KEY", "k"}}),
         "Command not found: no-such-program-xyz. Install it and make sure it is on your PATH, "
         "then try again."},
        {save("Odd", stdio(), {{"API_KEY", "k"}, {"OTHER", "x"}}),
         "The secret \"OTHER\" is not used by this connector: only its environment keys (or "
         "\"token\" for a web address) are passed to the server."},
    };
    for (const auto &[args, text] : cases) {
        const auto o = call("connectors_save", args);
        EXPECT_FALSE(o.ok);
        EXPECT_EQ(o.value, text);
    }
    EXPECT_FALSE(call("connectors_save", save("Env", stdio({"LD_PRELOAD"}))).ok);
    EXPECT_FALSE(call("connectors_save", json{{"input", {{"name", "x"}}}}).ok);
    EXPECT_EQ(keys_.size(), 0u);
    EXPECT_EQ(ok("connectors_list"), json::array());
}

TEST_F(ConnectorsCommandsTest, DeleteRemovesTheSecretsTheConnectorReads) {
    ok("connectors_save", save("Local", stdio({"A", "B"}), {{"A", "1"}, {"B", "2"}}));
    state_->with_store([](mcp::store::Store &s) {
        s.configurations.push_back(
            {"web", "Web", {mcp::store::HttpTransport{"http://127.0.0.1:9/", "X"}}, {}});
    });
    llm_provider::config::set_provider_key(mcp::commands::secret_entry("web", "token"), "t");
    ASSERT_EQ(keys_.size(), 3u);

    EXPECT_EQ(ok("connectors_delete", {{"id", "nobody"}}), nullptr);
    EXPECT_EQ(keys_.size(), 3u);
    EXPECT_EQ(ok("connectors_delete", {{"id", "web"}}), nullptr);
    EXPECT_EQ(secret("web", "token"), std::nullopt);
    EXPECT_EQ(ok("connectors_delete", {{"id", "local"}}), nullptr);
    EXPECT_EQ(keys_.size(), 0u);
    EXPECT_FALSE(state_->is_running("local"));
    EXPECT_EQ(ok("connectors_list"), json::array());
    EXPECT_EQ(file("catalog/local.json"), "(none)");
}

TEST_F(ConnectorsCommandsTest, SwitchesAreStoredOnce) {
    ok("connectors_save", save("Box", stdio()));
    const json off = {{"id", "box"}, {"toolName", "echo"}, {"enabled", false}};
    EXPECT_EQ(ok("connectors_set_tool_enabled", off), nullptr);
    EXPECT_EQ(ok("connectors_set_tool_enabled", off), nullptr);
    EXPECT_EQ(json::parse(file("state.json"))["box"]["disabledTools"], json({"echo"}));
    EXPECT_EQ(ok("connectors_list")[0]["tools"][0]["enabled"], false);
    ok("connectors_set_tool_enabled", {{"id", "box"}, {"toolName", "echo"}, {"enabled", true}});
    EXPECT_EQ(json::parse(file("state.json"))["box"]["disabledTools"], json::array());

    // A switched-off connector keeps its tool rows; an unconfigured id still gets a state.
    ok("connectors_set_enabled", {{"id", "box"}, {"enabled", false}});
    ok("connectors_set_enabled", {{"id", "ghost"}, {"enabled", true}});
    const json listed = ok("connectors_list");
    EXPECT_EQ(listed[0]["enabled"], false);
    EXPECT_EQ(listed[0]["tools"].size(), 2u);
    EXPECT_EQ(json::parse(file("state.json"))["ghost"]["enabled"], true);
    EXPECT_FALSE(call("connectors_set_enabled", json{{"id", "box"}}).ok);
}

TEST_F(ConnectorsCommandsTest, AFailedConnectorListsItsReasonUntilARefreshWorks) {
    ok("connectors_save", save("Box", stdio()));
    state_->mark_failed("box", "handshake failed: boom");
    const json failed = ok("connectors_list")[0];
    EXPECT_EQ(failed["health"], "failed");
    EXPECT_EQ(failed["reason"], "handshake failed: boom");
    EXPECT_EQ(ok("connectors_refresh", {{"id", "box"}}), 2);
    const json ready = ok("connectors_list")[0];
    EXPECT_EQ(ready["health"], "ready");
    EXPECT_TRUE(ready["reason"].is_null());
}

} // namespace
} // namespace lumora
