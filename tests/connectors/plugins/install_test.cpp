// Installing, updating and uninstalling plugins through the commands, with archives served by a
// loopback server: what each writes to the plugin folder, "registry.json", the connector files,
// the keychain and the skills' switches, what a refusal leaves untouched, and an install racing a
// connector save.
#include <algorithm>
#include <future>
#include <map>
#include <regex>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/paths.hpp"
#include "connectors/mcp/client.hpp"
#include "connectors/mcp/commands.hpp"
#include "connectors/mcp/state.hpp"
#include "connectors/mcp/store.hpp"
#include "connectors/plugins/commands.hpp"
#include "providers/config.hpp"
#include "support/command_fixture.hpp"
#include "support/fake_http_server.hpp"
#include "support/fake_mcp.hpp"
#include "support/memory_keychain.hpp"
#include "support/waits.hpp"

namespace lumora {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// `env_keys` holds only the names of the variables; the tests put a value in the keychain under
// the connector's id and that name.
json stdio(const std::string &command, std::vector<std::string> env_keys = {}) {
    return {{"stdio", {{"command", command}, {"args", json::array()}, {"envKeys", env_keys}}}};
}
json http_transport(const std::string &url) {
    return {{"http", {{"url", url}, {"headerName", "Authorization"}}}};
}

// Runs the real commands against folders under the test's data directory. The archive to serve is
// kept in served_, which the test thread replaces and the server's thread reads, so both sides
// take mu_.
class PluginInstallTest : public test::CommandTest {
  protected:
    // The base class sets up first because the lines after it use its app. Both states work on the
    // same connectors_dir: the plugin commands change the connector files there, and the connector
    // commands answer from them.
    void SetUp() override {
        CommandTest::SetUp();
        const fs::path data = paths::app_data_dir();
        plugins_ = &app_.app.states().manage(std::make_shared<plugins::commands::PluginsState>(
            plugins::commands::PluginsState::for_data_dir(data)));
        plugins_->fetch.allow_loopback = true; // the archives come from a loopback server
        mcp_ = &app_.app.states().manage(
            std::make_shared<mcp::state::McpState>(plugins_->connectors_dir));
        // The handler reads served_ at each request, so a test can change the archive behind an
        // unchanged address, between preview and install or before an update.
        server_.get("/p.zip", [this](const httplib::Request &, httplib::Response &res) {
            std::lock_guard lock(mu_);
            res.set_content(served_, "application/zip");
        });
    }

    // Serves a plugin archive (files in one top folder) with this manifest and extra files.
    std::string serve(const json &manifest,
                      const std::vector<std::pair<std::string, std::string>> &files = {}) {
        // Everything goes under "repo-main/", the single top folder that unpacking drops, so
        // plugin.json ends up at the plugin's root.
        json spec = json::array({{{"name", "repo-main/plugin.json"}, {"data", manifest.dump()}}});
        for (const auto &[name, data] : files)
            spec.push_back({{"name", "repo-main/" + name}, {"data", data}});
        return serve_bytes(zip(spec));
    }
    std::string serve_bytes(std::string bytes) {
        std::lock_guard lock(mu_);
        served_ = std::move(bytes);
        return served_;
    }
    std::string zip(const json &spec) {
        const fs::path out = home_.path() / ("a" + std::to_string(++made_) + ".zip");
        auto r =
            test::run_process({"python3", LUMORA_SOURCE_DIR "/tests/connectors/plugins/make_zip.py",
                               out.string(), spec.dump()});
        EXPECT_EQ(r.exit_code, 0) << r.err;
        return test::read_file(out);
    }
    static json manifest(const std::string &id, json connectors = json::array()) {
        return {{"id", id}, {"name", id + " name"}, {"version", "1"}, {"connectors", connectors}};
    }
    std::string url() const { return server_.url() + "/p.zip"; }

    // The install command wants the checksum of the archive that was previewed, so the preview has
    // to come first and the same bytes must still be served.
    json install() {
        const json preview = ok("plugins_preview", {{"url", url()}});
        return ok("plugins_install", {{"url", url()}, {"sha256", preview["sha256"]}});
    }
    // A call that succeeds by mistake is reported here and its value returned as text, so that the
    // caller's comparison shows what came back.
    std::string error(const std::string &name, json args) {
        auto o = call(name, std::move(args));
        EXPECT_FALSE(o.ok) << name;
        return o.value.is_string() ? o.value.get<std::string>() : o.value.dump();
    }
    // Reads the files afresh on each call and so shows what was saved; "connectors_list" goes
    // through the app instead. Tests that check both notice when the two drift apart.
    mcp::store::Store store() { return mcp::store::Store::load(plugins_->connectors_dir); }
    json registry() {
        return json::parse(test::read_file(plugins_->plugins_dir / "registry.json"))["plugins"];
    }
    // Every file under the data folder's plugin and connector folders, with its content.
    std::map<std::string, std::string> files() {
        std::map<std::string, std::string> out;
        for (const fs::path &root : {plugins_->plugins_dir, plugins_->connectors_dir}) {
            // A folder that does not exist yet sets the error code instead of throwing, and the
            // loop is skipped. Before the first install the result is therefore empty.
            std::error_code ec;
            for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end;
                 it.increment(ec))
                if (it->is_regular_file())
                    out[it->path().string()] = test::read_file(it->path());
        }
        return out;
    }
    // Gives nullopt when the keychain has no such entry.
    std::optional<std::string> secret(const std::string &id, const std::string &key) {
        return llm_provider::config::get_provider_key(mcp::commands::secret_entry(id, key));
    }

    test::MemoryKeychain keys_;
    test::FakeHttpServer server_;
    plugins::commands::PluginsState *plugins_ = nullptr;
    mcp::state::McpState *mcp_ = nullptr;
    std::mutex mu_;
    std::string served_;
    int made_ = 0;
};

TEST_F(PluginInstallTest, InstallWritesThePluginAndItsConnectorsOwnedAndSwitchedOff) {
    serve(manifest("web-tools", {{{"name", "Search"}, {"transport", stdio("search-server")}},
                                 {{"name", "Docs"}, {"transport", http_transport("https://d")}}}),
          {{"skills/Notes/SKILL.md", "---\ndescription: n\n---\nbody"}});
    // The address is given with blanks around it: the fetch ignores them, but the registry entry
    // keeps the address just as it was typed.
    const std::string typed = "  " + url() + " ";
    const json preview = ok("plugins_preview", {{"url", typed}});
    const json entry = ok("plugins_install", {{"url", typed}, {"sha256", preview["sha256"]}});

    EXPECT_EQ(entry["id"], "web-tools");
    EXPECT_EQ(entry["name"], "web-tools name");
    EXPECT_EQ(entry["version"], "1");
    EXPECT_EQ(entry["sourceUrl"], typed);
    EXPECT_EQ(entry["sha256"], preview["sha256"]);
    // The fraction of a second may be missing or have 3, 6 or 9 digits, and UTC has to be written
    // as "+00:00", not "Z".
    const std::regex rfc3339(
        "\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d(\\.\\d{3}|\\.\\d{6}|\\.\\d{9})?\\+00:00");
    EXPECT_TRUE(std::regex_match(entry["installedAt"].get<std::string>(), rfc3339))
        << entry["installedAt"];
    EXPECT_EQ(registry(), json::array({entry}));
    EXPECT_TRUE(fs::is_regular_file(plugins_->plugins_dir / "web-tools" / "plugin.json"));

    // The list gives the stored entry plus two counts, which are not part of the registry itself.
    json row = entry;
    row["skillCount"] = 1;
    row["connectorCount"] = 2;
    EXPECT_EQ(ok("plugins_list"), json::array({row}));

    const json connectors = ok("connectors_list");
    ASSERT_EQ(connectors.size(), 2u);
    // A connector's id is made from the plugin's id and the connector's name, so "web-tools" and
    // "Search" give "web-tools-search".
    EXPECT_EQ(connectors[0]["id"], "web-tools-search");
    EXPECT_EQ(connectors[0]["name"], "Search");
    EXPECT_EQ(connectors[0]["owner"], "web-tools");
    EXPECT_EQ(connectors[0]["enabled"], false);
    EXPECT_EQ(connectors[1]["id"], "web-tools-docs");
    EXPECT_EQ(connectors[1]["transport"], http_transport("https://d"));
    // A default state means switched off, with no tool disabled and nothing allowed in advance.
    EXPECT_EQ(store().state_for("web-tools-search"), mcp::store::ServerState{});
}

TEST_F(PluginInstallTest, RefusedInstallsWriteNothing) {
    serve(manifest("web-tools"));
    // This checksum belongs to the first archive. The extra file served next changes the bytes but
    // not the manifest, so only the checksum can tell the two apart.
    const std::string old_sum = ok("plugins_preview", {{"url", url()}})["sha256"];
    serve(manifest("web-tools"), {{"extra.txt", "changed"}});
    EXPECT_EQ(error("plugins_install", {{"url", url()}, {"sha256", old_sum}}),
              "This archive changed between the preview and the install, so nothing was "
              "installed. Fetch it again and review what it contains before installing.");
    EXPECT_TRUE(files().empty());

    // Two names giving one connector id: the second collides; no folder, no connector.
    serve(manifest("web-tools", {{{"name", "Search"}, {"transport", stdio("a")}},
                                 {{"name", "search!"}, {"transport", stdio("b")}}}));
    EXPECT_EQ(
        error("plugins_install",
              {{"url", url()}, {"sha256", ok("plugins_preview", {{"url", url()}})["sha256"]}}),
        "This plugin's connector \"search!\" would collide with one already installed.");
    EXPECT_TRUE(files().empty());
    EXPECT_TRUE(ok("connectors_list").empty());

    // An id already installed is refused by id, whatever the name.
    serve(manifest("web-tools"));
    install();
    // "Web Tools" reduces to "web-tools", the id already taken. The archive comes with its own
    // correct checksum, so the refusal cannot be due to that.
    serve({{"id", "Web Tools"}, {"name", "Another name"}});
    const auto before = files();
    EXPECT_EQ(
        error("plugins_install",
              {{"url", url()}, {"sha256", ok("plugins_preview", {{"url", url()}})["sha256"]}}),
        "A plugin named \"web-tools\" is already installed.");
    EXPECT_EQ(files(), before);
}

TEST_F(PluginInstallTest, UpdatingAnUnchangedArchiveKeepsTheEntry) {
    serve(manifest("web-tools"));
    const json entry = install();
    const auto before = files();
    // The entry is compared whole, including "installedAt": an update that finds the same bytes
    // does not renew the time.
    EXPECT_EQ(ok("plugins_update", {{"id", "web-tools"}}),
              json({{"plugin", entry}, {"reauthorize", json::array()}}));
    EXPECT_EQ(files(), before);
    EXPECT_EQ(error("plugins_update", {{"id", "nope"}}), "\"nope\" is not installed.");
}

// What the commands fetch passes the guard: without the tests' loopback allowance the loopback
// server is refused like a metadata address, and nothing is fetched or written.
TEST_F(PluginInstallTest, PreviewAndInstallRefuseAddressesThatAreNotPublic) {
    serve(manifest("web-tools"));
    // This checksum is never compared, because the address is refused before there is an archive
    // to check.
    const std::string sum(64, '0');
    plugins_->fetch.allow_loopback = false;
    const auto before = files();
    // The url() in the list is still the fixture's method: the loop variable of the same name is
    // not in scope until the list has been evaluated.
    for (const std::string &url : {url(), std::string("http://169.254.169.254/latest/user-data")}) {
        EXPECT_EQ(error("plugins_preview", {{"url", url}}),
                  "could not reach " + url + ": blocked host: private/loopback address");
        EXPECT_EQ(error("plugins_install", {{"url", url}, {"sha256", sum}}),
                  "could not reach " + url + ": blocked host: private/loopback address");
    }
    EXPECT_TRUE(server_.requests().empty());
    EXPECT_EQ(files(), before);
}

// An update takes whatever the stored address serves, with no preview: a plain http source is
// refused and the installed plugin stays as it was.
TEST_F(PluginInstallTest, UpdateRefusesAPlainHttpSource) {
    serve(manifest("web-tools"));
    install();
    // The address is changed in the file, and the update picks it up from there, as the message
    // below shows by quoting it.
    json reg = json::parse(test::read_file(plugins_->plugins_dir / "registry.json"));
    reg["plugins"][0]["sourceUrl"] = "http://plugins.example/web-tools.zip";
    test::write_file(plugins_->plugins_dir / "registry.json", reg.dump());
    // The served archive differs from the installed one, so an update that went ahead with it
    // would show up in files().
    serve(manifest("web-tools"), {{"skills/New/SKILL.md", "---\ndescription: n\n---\nbody"}});
    const auto before = files();
    const std::size_t fetched = server_.requests().size();
    EXPECT_EQ(error("plugins_update", {{"id", "web-tools"}}),
              "\"web-tools\" was installed from a plain http address "
              "(http://plugins.example/web-tools.zip), so it is not updated from there. Install it "
              "again from an https address.");
    EXPECT_EQ(files(), before);
    EXPECT_EQ(server_.requests().size(), fetched);
}

TEST_F(PluginInstallTest, UpdateKeepsOnlyUnchangedConnectorsOnAndListsTheChangedOnes) {
    // Each connector stands for one case: A is on and stays the same, B is on and changes its
    // command, C is off and changes, and D is new in the second version.
    const json v1 = json::array({{{"name", "A"}, {"transport", stdio("a")}},
                                 {{"name", "B"}, {"transport", stdio("b", {"KEY"})}},
                                 {{"name", "C"}, {"transport", stdio("c")}}});
    serve(manifest("web-tools", v1));
    const json first = install();
    serve(manifest("other"));
    install();
    for (const auto *id : {"web-tools-a", "web-tools-b"})
        ok("connectors_set_enabled", {{"id", id}, {"enabled", true}});
    // C gets these settings too although it is off, so the check after the update covers
    // switched-off connectors as well.
    for (const auto *id : {"web-tools-a", "web-tools-b", "web-tools-c"}) {
        ok("connectors_set_tool_enabled", {{"id", id}, {"toolName", "t"}, {"enabled", false}});
        mcp_->grant_always_allow(id, "u");
    }

    serve(manifest("web-tools", {{{"name", "A"}, {"transport", stdio("a")}},
                                 {{"name", "B"}, {"transport", stdio("b2", {"KEY"})}},
                                 {{"name", "C"}, {"transport", stdio("c2")}},
                                 {{"name", "D"}, {"transport", stdio("d")}}}),
          {{"skills/new/SKILL.md", "x"}});
    const json update = ok("plugins_update", {{"id", "web-tools"}});
    // Only B was on and lost its switch, so only B needs the user's consent again; C was off
    // already and D never ran. The list holds names, not ids.
    EXPECT_EQ(update["reauthorize"], json::array({"B"}));
    EXPECT_EQ(update["plugin"]["sourceUrl"], first["sourceUrl"]);
    EXPECT_NE(update["plugin"]["sha256"], first["sha256"]);

    const auto s = store();
    std::map<std::string, bool> enabled;
    for (const auto &c : s.configurations) {
        if (c.owner != std::optional<std::string>("web-tools"))
            continue;
        const auto st = s.state_for(c.id);
        enabled[c.name] = st.enabled;
        // The tool choices and standing permissions are cleared for every connector of the plugin,
        // even for A, which keeps its switch.
        EXPECT_TRUE(st.disabled_tools.empty() && st.always_allow.empty()) << c.name;
    }
    EXPECT_EQ(enabled,
              (std::map<std::string, bool>{{"A", true}, {"B", false}, {"C", false}, {"D", false}}));
    // The state in memory was reloaded too.
    EXPECT_EQ(ok("connectors_list").size(), 4u);

    const json reg = registry();
    ASSERT_EQ(reg.size(), 2u);
    // The updated plugin moves to the end of the registry: it was installed before "other" and now
    // follows it.
    EXPECT_EQ(reg[0]["id"], "other");
    EXPECT_EQ(reg[1], update["plugin"]);
    EXPECT_TRUE(fs::is_regular_file(plugins_->plugins_dir / "web-tools/skills/new/SKILL.md"));
    // The staging place holds nothing afterwards.
    EXPECT_TRUE(fs::is_empty(plugins_->plugins_dir / ".staging"));
}

TEST_F(PluginInstallTest, AFailedUpdateLeavesTheOldPluginInstalledAndWorking) {
    serve(manifest("web-tools", {{{"name", "A"}, {"transport", stdio("a")}}}),
          {{"skills/s/SKILL.md", "old"}});
    install();
    ok("connectors_set_enabled", {{"id", "web-tools-a"}, {"enabled", true}});
    // A connector of the learner's whose id the new version would take.
    mcp_->with_store([&](mcp::store::Store &s) {
        s.configurations.push_back(
            {"web-tools-b", "mine", mcp::store::transport_from_json(stdio("m")), std::nullopt});
        s.save_servers(plugins_->connectors_dir);
    });
    const auto before = files();
    const json listed = ok("plugins_list");

    struct Case {
        std::string bytes;
        std::string message; // its start
    };
    // The failures come at different stages: a manifest with another id, bytes that are no
    // archive, an unsafe path, and a valid new version whose connector "B" meets the user's own
    // "web-tools-b". In the last case the new files are fine and the connectors alone stop the
    // update.
    const std::vector<Case> cases = {
        {zip(json::array(
             {{{"name", "repo-main/plugin.json"}, {"data", manifest("other").dump()}}})),
         "That archive is plugin \"other\", not \"web-tools\"."},
        {"not a zip at all", "not a valid zip: "},
        {zip(json::array({{{"name", "../evil"}, {"data", "x"}}})),
         "archive contains an unsafe path and was not installed: ../evil"},
        {zip(json::array(
             {{{"name", "repo-main/plugin.json"},
               {"data",
                manifest("web-tools", {{{"name", "B"}, {"transport", stdio("b")}}}).dump()}}})),
         "This plugin's connector \"B\" would collide with one already installed."},
    };
    for (const auto &c : cases) {
        serve_bytes(c.bytes);
        EXPECT_TRUE(error("plugins_update", {{"id", "web-tools"}}).starts_with(c.message))
            << c.message;
        // Checked after every case, so each one starts from the same installed version and a
        // partial change cannot hide behind a later one.
        EXPECT_EQ(files(), before) << c.message;
        EXPECT_EQ(ok("plugins_list"), listed) << c.message;
        EXPECT_EQ(store().state_for("web-tools-a").enabled, true) << c.message;
    }
}

TEST_F(PluginInstallTest, UninstallRemovesEverythingOfThePluginAndNothingElse) {
    serve(manifest("web-tools", {{{"name", "Docs"}, {"transport", http_transport("https://d")}},
                                 {{"name", "Run"}, {"transport", stdio("r", {"API_KEY"})}}}),
          {{"skills/notes/SKILL.md", "x"}});
    install();
    serve(manifest("other", {{{"name", "X"}, {"transport", stdio("x")}}}));
    install();
    // "other-x" gets a token under the same key name as the two connectors to be removed, which
    // shows that the cleanup goes by connector id.
    for (const auto *id : {"web-tools-docs", "web-tools-run", "other-x"})
        llm_provider::config::set_provider_key(mcp::commands::secret_entry(id, "token"), "t");
    llm_provider::config::set_provider_key(mcp::commands::secret_entry("web-tools-run", "API_KEY"),
                                           "k");
    mcp_->with_store([&](mcp::store::Store &s) {
        s.save_catalog(plugins_->connectors_dir, {"web-tools-docs", "2026-01-01T00:00:00Z", {}});
    });
    const fs::path skills_state = plugins_->skills_dir / "state.json";
    fs::create_directories(plugins_->skills_dir);
    // A skill's switch is stored as the plugin's id, a colon and the skill. "web-tools-extra:x"
    // starts with the same letters but belongs to another plugin, so matching "web-tools" without
    // the colon would remove too much. Of the four switches three have to remain.
    test::write_file(skills_state, json({{"web-tools:notes", {{"enabled", false}}},
                                         {"web-tools-extra:x", {{"enabled", false}}},
                                         {"other:y", {{"enabled", false}}},
                                         {"mine", {{"enabled", false}}}})
                                       .dump());

    // What its servers kept in their data folder (npm's cache) goes with it; another's stays.
    const auto data = [&](const std::string &id) {
        // This data folder is separate from the folder the plugin was unpacked into, so
        // uninstalling has to remove both.
        return mcp::client::plugin_data_dir(plugins_->plugins_dir, id);
    };
    test::write_file(data("web-tools") / ".npm/_cacache/index", "x");
    test::write_file(data("other") / ".npm/_cacache/index", "x");

    // The command gives null on success, so the effects have to be checked one by one below.
    EXPECT_TRUE(ok("plugins_uninstall", {{"id", "web-tools"}}).is_null());
    EXPECT_FALSE(fs::exists(plugins_->plugins_dir / "web-tools"));
    EXPECT_FALSE(fs::exists(data("web-tools")));
    EXPECT_TRUE(fs::exists(data("other") / ".npm/_cacache/index"));
    ASSERT_EQ(registry().size(), 1u);
    EXPECT_EQ(registry()[0]["id"], "other");
    const json connectors = ok("connectors_list");
    ASSERT_EQ(connectors.size(), 1u);
    EXPECT_EQ(connectors[0]["id"], "other-x");
    // The saved tool catalog is a file of its own beside the connector list and would outlive the
    // connector if it were not deleted as well.
    EXPECT_FALSE(fs::exists(mcp::store::catalog_path(plugins_->connectors_dir, "web-tools-docs")));
    EXPECT_EQ(secret("web-tools-docs", "token"), std::nullopt);
    EXPECT_EQ(secret("web-tools-run", "token"), std::nullopt);
    EXPECT_EQ(secret("other-x", "token"), "t");
    // "API_KEY" is known only from the connector's "envKeys", so the secrets must be removed while
    // the transport that lists them can still be read.
    EXPECT_EQ(secret("web-tools-run", "API_KEY"), std::nullopt);
    const json switches = json::parse(test::read_file(skills_state));
    EXPECT_EQ(switches.size(), 3u);
    EXPECT_FALSE(switches.contains("web-tools:notes"));
}

TEST_F(PluginInstallTest, UninstallKeepsTheOtherSwitchesBesideAValueItCannotRead) {
    serve(manifest("web-tools"), {{"skills/notes/SKILL.md", "x"}});
    // The plugin is really installed, so the uninstall runs its normal course and reaches the
    // switches.
    install();
    const fs::path skills_state = plugins_->skills_dir / "state.json";
    fs::create_directories(plugins_->skills_dir);
    // "odd" holds a value the switch reader refuses, which made the whole file read as empty.
    test::write_file(skills_state, json({{"web-tools:notes", {{"enabled", false}}},
                                         {"odd", {{"enabled", "no"}}},
                                         {"mine", {{"enabled", false}}}})
                                       .dump());
    EXPECT_TRUE(ok("plugins_uninstall", {{"id", "web-tools"}}).is_null());
    // The unreadable value is kept exactly as it was. Parsed values are compared, so the order of
    // keys and the spacing in the rewritten file do not matter.
    EXPECT_EQ(json::parse(test::read_file(skills_state)),
              json({{"odd", {{"enabled", "no"}}}, {"mine", {{"enabled", false}}}}));
}

TEST_F(PluginInstallTest, UninstallOfAnUnknownOrPathIdRemovesNoFolder) {
    // Uninstalling something that is not there counts as success, and the registry can be read
    // afterwards as an empty list.
    EXPECT_TRUE(ok("plugins_uninstall", {{"id", "nope"}}).is_null());
    EXPECT_EQ(registry(), json::array());

    // "victim" lies beside the plugins folder, just where "../victim" leads when it is joined to
    // it.
    const fs::path outside = plugins_->plugins_dir.parent_path() / "victim";
    fs::create_directories(outside);
    // "a/b" exists inside the plugins folder but is two levels down, so it can never be the folder
    // of a single plugin id.
    fs::create_directories(plugins_->plugins_dir / "a" / "b");
    const fs::path data_folder = mcp::client::plugin_data_dir(plugins_->plugins_dir, "x");
    fs::create_directories(data_folder);
    // Joined to the plugins folder, "." names that folder itself and ".." its parent, so removing
    // either would take everything below along. Such ids are answered like unknown ones, without
    // an error.
    for (const auto *id : {"../victim", "a/b", ".", ".."})
        EXPECT_TRUE(ok("plugins_uninstall", {{"id", id}}).is_null()) << id;
    EXPECT_TRUE(fs::is_directory(outside));
    EXPECT_TRUE(fs::is_directory(data_folder));
    EXPECT_TRUE(fs::is_directory(plugins_->plugins_dir / "a" / "b"));
}

TEST_F(PluginInstallTest, AnInstallRacingAConnectorSaveLosesNeitherChange) {
    const fs::path script = home_.path() / "script.json";
    // The fake server's script: one page of tools with a single tool, "echo", is enough for the
    // save to connect.
    test::write_file(
        script,
        json({{"pages", {{{{"name", "echo"}, {"inputSchema", {{"type", "object"}}}}}}}}).dump());
    // A server that starts only once the test lets it: the save is still connecting when the
    // install runs.
    const fs::path go = home_.path() / "go";
    // With `sh -c`, the arguments after the command become $0, $1 and $2: the fake server, its
    // script and the "go" file. The shell polls until "go" exists, and exec then puts Python in
    // its place, so the process that was started is the one that answers on the pipes.
    const json slow = {
        {"stdio",
         {{"command", "/bin/sh"},
          {"args",
           {"-c",
            "while [ ! -e \"$2\" ]; do sleep 0.02; done; exec /usr/bin/python3 -u \"$0\" \"$1\"",
            test::fake_mcp_tools_script(), script.string(), go.string()}},
          {"envKeys", json::array()}}}};
    serve(manifest("web-tools", {{{"name", "Search"}, {"transport", stdio("s")}}}));
    // The preview is done ahead of the race, so that the install alone runs while the save is
    // connecting.
    const std::string sum = ok("plugins_preview", {{"url", url()}})["sha256"];

    // The save blocks until its server answers, so it needs a thread of its own; launch::async
    // guarantees one.
    auto saving = std::async(std::launch::async, [&] {
        return call("connectors_save", json{{"input", {{"name", "Mine"}, {"transport", slow}}}});
    });
    // The save lists its connector while it connects.
    const bool connecting = test::eventually([&] {
        const auto rows = ok("connectors_list");
        return std::any_of(rows.begin(), rows.end(),
                           [](const json &r) { return r["id"] == "mine"; });
    });
    if (connecting)
        ok("plugins_install", {{"url", url()}, {"sha256", sum}});
    // This has to run even if the save was never seen. The future of std::async waits in its
    // destructor, so leaving the test before "go" exists would make it wait for a server that
    // never starts.
    test::write_file(go, "");
    ASSERT_TRUE(connecting) << "the save never listed its connector";
    const auto saved = saving.get();
    EXPECT_TRUE(saved.ok) << saved.value.dump();

    std::vector<std::string> ids;
    for (const auto &c : store().configurations)
        ids.push_back(c.id);
    // The saved connector comes first because it was listed before the install began. If either
    // side wrote back a list it had read earlier, one of the two ids would be gone.
    EXPECT_EQ(ids, (std::vector<std::string>{"mine", "web-tools-search"}));
    // The list given by the app has to agree with the files just read.
    EXPECT_EQ(ok("connectors_list").size(), 2u);
    // The save finished after the install, and its connector is switched on, so its state was not
    // lost to the install's writes either.
    EXPECT_EQ(store().state_for("mine").enabled, true);
}

} // namespace
} // namespace lumora
