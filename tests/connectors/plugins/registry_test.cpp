// The plugin registry (lenient reading, whole writes) and the listing the interface shows, with
// its skill and connector counts.
#include <gtest/gtest.h>

#include "connectors/mcp/store.hpp"
#include "connectors/plugins/commands.hpp"
#include "connectors/plugins/registry.hpp"
#include "support/command_fixture.hpp"

namespace lumora::plugins {
namespace {

namespace fs = std::filesystem;
using registry::InstalledPlugin;
using registry::Registry;

// The values are positional and must follow the field order of InstalledPlugin. The digest has the
// 64 characters of a SHA-256 in hex, and the time is fixed so that the tests can compare whole
// JSON texts.
InstalledPlugin entry(const std::string &id, const std::string &name = "N") {
    return {id,
            name,
            "1.0",
            "https://example.org/" + id + ".zip",
            std::string(64, 'a'),
            "2026-01-02T03:04:05.123+00:00"};
}

// Registers a PluginsState for the data folder, so that commands such as plugins_list work on the
// same files the tests write directly.
class PluginRegistryTest : public test::CommandTest {
  protected:
    // The base class's SetUp runs first, before the state is handed to its app_.
    void SetUp() override {
        CommandTest::SetUp();
        app_.app.states().manage(
            std::make_shared<commands::PluginsState>(commands::PluginsState::for_data_dir(data_)));
    }
    // Evaluated while the fixture is constructed, after the CommandTest part but before any SetUp
    // runs.
    fs::path data_ = paths::app_data_dir();
    // Built from data_, so it has to stay declared after it: members are initialised in
    // declaration order.
    fs::path plugins_ = data_ / "plugins";
};

// save writes registry.json but makes no plugin folders, so the entries stay hidden from load
// until the test creates them.
TEST_F(PluginRegistryTest, SaveWritesIndentedJsonAndLoadReadsItBack) {
    Registry r{{entry("one"), entry("two")}};
    r.save(plugins_);
    // The temporary file must be gone once a save has succeeded.
    EXPECT_FALSE(fs::exists(plugins_ / "registry.json.tmp"));
    const std::string text = test::read_file(plugins_ / "registry.json");
    EXPECT_TRUE(text.starts_with("{\n  \"plugins\": [\n    {\n      \"id\": \"one\",\n"));
    // The text ends at the closing brace, with no newline after it.
    EXPECT_NE(text.back(), '\n');
    EXPECT_NE(text.find(R"("sourceUrl": "https://example.org/one.zip",)"), std::string::npos);

    // Only entries whose folder exists are read.
    EXPECT_TRUE(Registry::load(plugins_).plugins.empty());
    fs::create_directories(plugins_ / "one");
    fs::create_directories(plugins_ / "two");
    // With both folders present the whole registry compares equal, which covers every field and
    // the order of the entries.
    EXPECT_EQ(Registry::load(plugins_), r);
    fs::remove(plugins_ / "one");
    EXPECT_EQ(Registry::load(plugins_).plugins, std::vector<InstalledPlugin>{entry("two")});
    // The file is left as it was until the next save.
    EXPECT_EQ(test::read_file(plugins_ / "registry.json"), text);
}

// The folder "p" exists from the start, so an entry with that id cannot be dropped for lack of a
// folder. The empty result has to come from the text itself.
TEST_F(PluginRegistryTest, UnreadableFilesReadAsEmpty) {
    fs::create_directories(plugins_ / "p");
    // One flaw spoils the whole file rather than one entry: broken syntax, a missing field, no
    // "plugins" key, or that key given twice.
    const char *bad[] = {
        "{not json",
        R"({"plugins": [{"id": "p", "name": "N", "version": "", "sourceUrl": "u",
           "sha256": "h"}]})", // no installedAt
        R"({"other": []})",
        R"({"plugins": [], "plugins": []})",
        // An id naming a folder outside the plugins folder is no plugin of ours.
        R"({"plugins": [{"id": "..", "name": "N", "version": "", "sourceUrl": "u",
           "sha256": "h", "installedAt": "t"}]})",
    };
    for (const char *text : bad) {
        test::write_file(plugins_ / "registry.json", text);
        EXPECT_TRUE(Registry::load(plugins_).plugins.empty()) << text;
    }
    // The last bad text is still on disk here, and the command answers with an empty array instead
    // of an error.
    EXPECT_EQ(ok("plugins_list"), nlohmann::json::array());
    // Unknown keys are ignored.
    test::write_file(plugins_ / "registry.json",
                     R"({"v": 2, "plugins": [{"id": "p", "name": "N", "version": "", "x": 1,
                         "sourceUrl": "u", "sha256": "h", "installedAt": "t"}]})");
    // The unknown keys sit at both levels, "v" beside the list and "x" inside the entry.
    EXPECT_EQ(Registry::load(plugins_).plugins.size(), 1u);
}

// The lookup respects case and takes no prefixes: "Dup" finds the third entry although "dup" comes
// earlier, and "du" finds nothing. The registry is built in memory, so no folders are needed.
TEST_F(PluginRegistryTest, GetTakesTheFirstExactMatch) {
    Registry r{{entry("dup", "first"), entry("dup", "second"), entry("Dup", "third")}};
    EXPECT_EQ(r.get("dup")->name, "first");
    EXPECT_EQ(r.get("Dup")->name, "third");
    EXPECT_FALSE(r.get("du").has_value());
}

TEST_F(PluginRegistryTest, FailedWritesKeepThePreviousFile) {
    Registry{{entry("one")}}.save(plugins_);
    const std::string before = test::read_file(plugins_ / "registry.json");
    // A folder at the temporary twin's name or at the file's own is set aside (what it holds
    // kept beside), and the save goes through.
    fs::create_directories(plugins_ / "registry.json.tmp" / "x");
    // The folder in the way is not empty, so simply removing it as an empty directory would not be
    // enough.
    Registry{{entry("two")}}.save(plugins_);
    EXPECT_NE(test::read_file(plugins_ / "registry.json"), before);
    const fs::path other = data_ / "other";
    // The same obstacle at the final name, in a second folder so that the first registry is not
    // involved.
    fs::create_directories(other / "registry.json" / "x");
    Registry{{entry("two")}}.save(other);
    EXPECT_EQ(Registry::load(other).plugins.size(), 0u); // no plugin folder: none listed
    // load returning nothing would not show that the save worked, so the file type is checked
    // separately.
    EXPECT_TRUE(fs::is_regular_file(other / "registry.json"));
    std::string err;

    // A plugins folder that cannot be made.
    test::write_file(data_ / "blocker", "");
    // "blocker" is a regular file, so no directory can be created beneath it. The comparison stops
    // after the prefix because the rest of the message is not pinned here.
    err = test::error_of([&] { Registry{}.save(data_ / "blocker" / "plugins"); });
    EXPECT_TRUE(err.starts_with("create dir: ")) << err;
}

// "gone" is registered but loses its folder again, so it must be missing from the listing while
// the other two keep their registry order.
TEST_F(PluginRegistryTest, ListingCountsSkillsAndOwnedConnectors) {
    for (const char *id : {"alpha", "beta", "gone"})
        fs::create_directories(plugins_ / id);
    Registry{{entry("alpha", "Alpha"), entry("beta", "Beta"), entry("gone")}}.save(plugins_);
    fs::remove(plugins_ / "gone");
    // Three folders, two of them skills.
    for (const char *skill : {"one", "two", "three"})
        fs::create_directories(plugins_ / "alpha" / "skills" / skill);
    // A skill is counted by the SKILL.md in its folder. "two" has none and loose.md is not in a
    // folder of its own, which leaves "one" and "three", a skillCount of 2.
    test::write_file(plugins_ / "alpha" / "skills" / "one" / "SKILL.md", "x");
    test::write_file(plugins_ / "alpha" / "skills" / "three" / "SKILL.md", "y");
    test::write_file(plugins_ / "alpha" / "skills" / "loose.md", "z");

    mcp::store::Store store;
    // The id doubles as the name, and an owner of nullopt stands for a connector that belongs to
    // no plugin.
    auto connector = [](const std::string &id, std::optional<std::string> owner) {
        return mcp::store::ConnectorConfig{
            id, id, {mcp::store::HttpTransport{"https://h/" + id, ""}}, std::move(owner)};
    };
    // Alpha's two connectors are deliberately out of alphabetical order and apart from each other,
    // so the check below shows that owned_ids keeps the stored order.
    store.configurations = {connector("a2", "alpha"), connector("mine", std::nullopt),
                            connector("b1", "beta"), connector("a1", "alpha")};
    // Saved under the data folder because the plugin state made from that folder reads the
    // connectors there.
    store.save_servers(data_ / "connectors");

    const commands::PluginsState state = commands::PluginsState::for_data_dir(data_);
    EXPECT_EQ(commands::owned_ids(state, "alpha"), (std::vector<std::string>{"a2", "a1"}));
    // Owners are matched with case, so "ALPHA" owns nothing.
    EXPECT_TRUE(commands::owned_ids(state, "ALPHA").empty());

    // The full text fixes the key order, with the two counts following the stored fields. Beta has
    // no skills folder at all, which counts as 0 and is not an error.
    EXPECT_EQ(
        call("plugins_list").value.dump(),
        R"([{"id":"alpha","name":"Alpha","version":"1.0","sourceUrl":"https://example.org/alpha.zip",)"
        R"("sha256":")" +
            std::string(64, 'a') +
            R"(","installedAt":"2026-01-02T03:04:05.123+00:00","skillCount":2,"connectorCount":2},)"
            R"({"id":"beta","name":"Beta","version":"1.0","sourceUrl":"https://example.org/beta.zip",)"
            R"("sha256":")" +
            std::string(64, 'a') +
            R"(","installedAt":"2026-01-02T03:04:05.123+00:00","skillCount":0,"connectorCount":1}])");
}

// Nothing is saved before the call, so a first run without any plugins gives an empty array and
// not a failure.
TEST_F(PluginRegistryTest, MissingPluginsFolderListsNothing) {
    EXPECT_EQ(ok("plugins_list"), nlohmann::json::array());
}

} // namespace
} // namespace lumora::plugins
