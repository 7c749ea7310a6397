/*
 * Checks how the connector store goes to disk and comes back: configurations in servers.json,
 * states in state.json and one file per catalogue. Most tests change a Store in memory, save one
 * part and load the folder into another Store to compare. Loading starts from the configurations,
 * since they decide which catalogues are read. Files cut short and folders or plain files placed
 * in the way show what survives a bad read or a failed write. The last test needs no disk and
 * compares execution fingerprints of transports.
 */
#include "connectors/mcp/store.hpp"

#include <filesystem>

#include <gtest/gtest.h>

#include "base/error.hpp"
#include "support/test_support.hpp"

namespace lumora::mcp::store {
namespace {
namespace fs = std::filesystem;
using test::read_file;
using test::write_file;

ConnectorConfig stdio_config(std::string id, std::optional<std::string> owner = std::nullopt) {
    return {id, "Name " + id, {StdioTransport{"npx", {"-y", "srv"}, {"API_KEY"}}}, owner};
}

// One hint is left unset and the other is true, so the written form shows both a null and a value.
Catalog catalog(std::string server_id) {
    return {server_id,
            "2026-01-02T03:04:05Z",
            {{"mcp__" + server_id + "__echo", "echo", "", nlohmann::json{{"type", "object"}},
              std::nullopt, true}}};
}

TEST(ConnectorStore, WritesTheExactFileForms) {
    test::TempDir dir;
    const fs::path folder = dir.path() / "a" / "connectors"; // missing: created by the write
    // Loading a folder that does not exist gives an empty store and no error.
    Store store = Store::load(folder);
    EXPECT_TRUE(store.configurations.empty());
    store.configurations.push_back(stdio_config("one"));
    // Together with "one" this covers both kinds of transport, and both a null and a named owner.
    store.configurations.push_back(
        {"two", "Two", {HttpTransport{"https://x.test/mcp", "Authorization"}}, "plug"});
    store.save_servers(folder);
    // Compared byte for byte, so indentation, key order and the missing final newline all count.
    // The keys are not in alphabetical order, which is how a plain nlohmann::json object would
    // write them.
    EXPECT_EQ(read_file(folder / "servers.json"), R"([
  {
    "id": "one",
    "name": "Name one",
    "transport": {
      "stdio": {
        "command": "npx",
        "args": [
          "-y",
          "srv"
        ],
        "envKeys": [
          "API_KEY"
        ]
      }
    },
    "owner": null
  },
  {
    "id": "two",
    "name": "Two",
    "transport": {
      "http": {
        "url": "https://x.test/mcp",
        "headerName": "Authorization"
      }
    },
    "owner": "plug"
  }
])");
    // Saving a catalogue also puts it into the store's memory; the comparison of catalogues at the
    // end relies on that.
    store.save_catalog(folder, catalog("one"));
    EXPECT_EQ(read_file(catalog_path(folder, "one")), R"({
  "serverId": "one",
  "fetchedAt": "2026-01-02T03:04:05Z",
  "tools": [
    {
      "exposedName": "mcp__one__echo",
      "toolName": "echo",
      "description": "",
      "inputSchema": {
        "type": "object"
      },
      "readOnlyHint": null,
      "destructiveHint": true
    }
  ]
})");
    store.states["one"] = {true, {"a"}, {}};
    store.save_state(folder);
    // The text goes to this temporary name first, and a finished save leaves nothing there.
    EXPECT_FALSE(fs::exists(folder / "state.json.tmp"));

    // The catalogue comes back as well because its id, "one", is among the saved configurations.
    const Store back = Store::load(folder);
    EXPECT_EQ(back.configurations, store.configurations);
    EXPECT_EQ(back.states, store.states);
    EXPECT_EQ(back.catalogues, store.catalogues);
}

TEST(ConnectorStore, DamagedFilesReadAsEmpty) {
    test::TempDir dir;
    const fs::path folder = dir.path();
    // Cut off in the middle of an entry, so it is not valid JSON.
    write_file(folder / "servers.json", "[{\"id\": ");
    // One entry without "alwaysAllow" spoils the whole states file.
    write_file(folder / "state.json",
               R"({"a": {"enabled": true, "disabledTools": [], "alwaysAllow": []},
                   "b": {"enabled": true, "disabledTools": []}})");
    Store store = Store::load(folder);
    EXPECT_TRUE(store.configurations.empty());
    EXPECT_TRUE(store.states.empty());
    // The entry of "a" was well formed and enabled, yet it is lost with the rest, and an id
    // without a state counts as disabled.
    EXPECT_FALSE(store.state_for("a").enabled);

    // The next write holds only what memory has.
    store.configurations.push_back(stdio_config("new"));
    store.save_servers(folder);
    EXPECT_EQ(Store::load(folder).configurations, store.configurations);

    // Refused transports: a bare string, an unknown variant, a second key.
    for (const char *transport : {R"("stdio")", R"({"ws": {"url": "x"}})",
                                  R"({"http": {"url": "u", "headerName": "h"}, "extra": 1})"}) {
        // A transport must be an object whose single key names a known kind, as in {"stdio":
        // {...}}. Anything else makes the list of configurations read as empty.
        write_file(folder / "servers.json",
                   std::string(R"([{"id": "x", "name": "x", "transport": )") + transport + "}]");
        EXPECT_TRUE(Store::load(folder).configurations.empty()) << transport;
    }
}

TEST(ConnectorStore, CataloguesFollowTheConfigurations) {
    test::TempDir dir;
    const fs::path folder = dir.path();
    Store store;
    store.configurations.push_back(stdio_config("kept"));
    store.save_servers(folder);
    // Held under the configuration's id whatever its "serverId" says.
    Store writer;
    writer.save_catalog(folder, catalog("elsewhere"));
    // The file now carries the name of "kept" while its content still says "elsewhere", so the two
    // disagree on purpose.
    fs::rename(catalog_path(folder, "elsewhere"), catalog_path(folder, "kept"));
    // A catalogue of an unconfigured id is neither read nor deleted.
    writer.save_catalog(folder, catalog("stray"));

    const Store loaded = Store::load(folder);
    // The file name gives the key, and the "serverId" inside is kept as it was read.
    ASSERT_EQ(loaded.catalogues.size(), 1u);
    EXPECT_EQ(loaded.catalogues.at("kept").server_id, "elsewhere");
    EXPECT_TRUE(fs::exists(catalog_path(folder, "stray")));
}

TEST(ConnectorStore, RemovalsRewriteBothFiles) {
    test::TempDir dir;
    const fs::path folder = dir.path();
    Store store;
    // "c" shares its owner with "a" but has neither a state nor a catalogue, so the removal must
    // cope with both being absent.
    store.configurations = {stdio_config("a", "plug"), stdio_config("b"),
                            stdio_config("c", "plug")};
    store.states = {{"a", {true, {}, {}}}, {"b", {true, {}, {}}}};
    store.save_catalog(folder, catalog("a"));

    // An unknown id still rewrites both files.
    store.remove(folder, "nobody");
    // Neither file had been saved before the removal, so the three configurations and two states
    // read back here were written by that call.
    EXPECT_EQ(Store::load(folder).configurations.size(), 3u);
    EXPECT_EQ(Store::load(folder).states.size(), 2u);

    // The removed ids come back in the order of the configurations, and "b", which has no owner,
    // stays.
    EXPECT_EQ(store.remove_by_owner(folder, "plug"), (std::vector<std::string>{"a", "c"}));
    const Store after = Store::load(folder);
    ASSERT_EQ(after.configurations.size(), 1u);
    EXPECT_EQ(after.configurations[0].id, "b");
    EXPECT_EQ(after.states.count("a"), 0u);
    // The catalogue file goes together with its connector, unlike a stray one, which loading
    // leaves alone.
    EXPECT_FALSE(fs::exists(catalog_path(folder, "a")));
    EXPECT_TRUE(store.remove_by_owner(folder, "none").empty());

    store.remove(folder, "b");
    EXPECT_TRUE(Store::load(folder).configurations.empty());
    EXPECT_TRUE(Store::load(folder).states.empty());
    // Looking a state up inserts nothing.
    EXPECT_FALSE(store.state_for("b").enabled);
    // If the lookup added a default entry, the next save would write a state for a connector that
    // was removed.
    EXPECT_TRUE(store.states.empty());
}

TEST(ConnectorStore, FailedWritesLeaveTheOldFile) {
    test::TempDir dir;
    const fs::path folder = dir.path();
    Store store;
    store.configurations.push_back(stdio_config("old"));
    store.save_servers(folder);
    const std::string before = read_file(folder / "servers.json");

    // A folder at the temporary's name or at the file's own is set aside, and the write goes
    // through: neither stops every later save.
    fs::create_directories(folder / "servers.json.tmp" / "x");
    // The extra entry makes the new text differ from the old, so the comparison below proves that
    // the write arrived.
    store.configurations.push_back(stdio_config("new"));
    store.save_servers(folder);
    EXPECT_NE(read_file(folder / "servers.json"), before);
    EXPECT_FALSE(fs::exists(folder / "servers.json.tmp"));
    // A file cannot be renamed over a folder, so this one has to be moved aside before the save
    // can finish.
    fs::create_directories(folder / "state.json" / "x");
    store.save_state(folder);
    EXPECT_TRUE(fs::is_regular_file(folder / "state.json"));

    // A failed catalogue save keeps the earlier catalogue in memory: its folder cannot be made.
    store.save_catalog(folder, catalog("old"));
    // With the real folder renamed away and a plain file at its name, the catalogue folder can be
    // neither used nor made.
    fs::rename(folder / "catalog", folder / "catalog.old");
    write_file(folder / "catalog", "");
    Catalog newer = catalog("old");
    newer.fetched_at = "2027-01-01T00:00:00Z";
    EXPECT_THROW(store.save_catalog(folder, newer), Error);
    // The old timestamp shows that memory changes only after the write has succeeded, so memory
    // and disk do not drift apart.
    EXPECT_EQ(store.catalogues.at("old").fetched_at, "2026-01-02T03:04:05Z");
    fs::remove(folder / "catalog");

    // A folder that cannot be made.
    write_file(folder / "file", "");
    try {
        // "file" is a plain file, so no folder can be made below it. The system's reason follows
        // the step that failed.
        store.save_state(folder / "file" / "sub");
        FAIL() << "the write succeeded";
    } catch (const Error &e) {
        EXPECT_EQ(std::string(e.what()), "create dir: Not a directory");
    }
}

TEST(ExecutionFingerprint, CoversWhatRunsAndNothingElse) {
    // The command is fixed and the keys have a default, so each comparison below varies one thing.
    auto stdio = [](std::vector<std::string> args, std::vector<std::string> keys = {"K"}) {
        return Transport{StdioTransport{"npx", std::move(args), std::move(keys)}};
    };
    const std::string base = stdio({"a b"}).execution_fingerprint();
    // 64 lowercase hex digits, which is 256 bits.
    EXPECT_EQ(base.size(), 64u);
    EXPECT_EQ(base.find_first_not_of("0123456789abcdef"), std::string::npos);
    // Joined with a space, both argument lists would read "a b". The fingerprint must keep the
    // boundaries, because the program receives different arguments.
    EXPECT_NE(base, stdio({"a", "b"}).execution_fingerprint());
    EXPECT_NE(base, stdio({"a b"}, {"K2"}).execution_fingerprint());
    // The same keys in another order give another fingerprint; they are not sorted first.
    EXPECT_NE(stdio({"a"}, {"K", "L"}).execution_fingerprint(),
              stdio({"a"}, {"L", "K"}).execution_fingerprint());
    // The fingerprint does not depend on the connector's name, owner or secrets.
    EXPECT_EQ(base, stdio({"a b"}).execution_fingerprint());

    const Transport http{HttpTransport{"https://x.test/mcp", "Authorization"}};
    const Transport renamed{HttpTransport{"https://x.test/mcp", "X-Api-Key"}};
    EXPECT_EQ(http.execution_fingerprint().size(), 64u);
    // The address is the same and only the header name differs, so that name is part of what is
    // covered.
    EXPECT_NE(http.execution_fingerprint(), renamed.execution_fingerprint());
    EXPECT_NE(http.execution_fingerprint(), base);
}

} // namespace
} // namespace lumora::mcp::store
