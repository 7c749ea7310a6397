// Twenty programs changing one JSON store at the same moment: each reads the file, adds its own
// change and writes it back under the lock beside the store, so every change a program answered
// success for is in the file at the end.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/test_support.hpp"

namespace lumora {
namespace {
namespace fs = std::filesystem;
using nlohmann::json;

constexpr int kWriters = 20;

struct Store {
    const char *command;
    json (*args)(const std::string &name);
    const char *file; // under the application-data folder
    // The names the file holds.
    std::set<std::string> (*names)(const json &doc);
};

std::set<std::string> keys(const json &object) {
    std::set<std::string> out;
    for (const auto &[key, value] : object.items())
        out.insert(key);
    return out;
}

const Store kStores[] = {
    {"connectors_set_enabled",
     [](const std::string &name) {
         return json{{"id", name}, {"enabled", true}};
     },
     "connectors/state.json", [](const json &doc) { return keys(doc); }},
    {"tool_permissions_set",
     [](const std::string &name) {
         return json{{"tool", name}, {"level", "never_allow"}};
     },
     "tool_permissions.json", [](const json &doc) { return keys(doc.at("levels")); }},
};

TEST(LumoraCliStoreWriters, EveryAcknowledgedWriteOfTwentyProgramsIsKept) {
    for (const Store &store : kStores) {
        SCOPED_TRACE(store.command);
        test::TempHome home;
        // The home made first, so the writers meet only at the store.
        ASSERT_EQ(test::run_process(
                      {LUMORA_CLI_PATH, "invoke", store.command, store.args("first").dump()})
                      .exit_code,
                  0);
        std::vector<test::ProcessResult> results(kWriters);
        std::vector<std::thread> writers;
        for (int i = 0; i < kWriters; ++i)
            writers.emplace_back([&, i] {
                results[i] = test::run_process({LUMORA_CLI_PATH, "invoke", store.command,
                                                store.args("w" + std::to_string(i)).dump()},
                                               {}, 120);
            });
        for (auto &w : writers)
            w.join();
        const auto held = store.names(
            json::parse(test::read_file(home.path() / ".local/share/com.lumora" / store.file)));
        EXPECT_TRUE(held.count("first"));
        for (int i = 0; i < kWriters; ++i) {
            EXPECT_EQ(results[i].exit_code, 0) << results[i].err;
            if (results[i].exit_code == 0)
                EXPECT_TRUE(held.count("w" + std::to_string(i)))
                    << "acknowledged, then lost: w" << i;
        }
    }
}

} // namespace
} // namespace lumora
