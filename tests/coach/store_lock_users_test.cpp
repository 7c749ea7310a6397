// Every store kept under the lock across processes, with something other than a regular file
// where its lock file belongs: each store's own write goes through and leaves a lock file.
#include <functional>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "base/store_lock.hpp"
#include "coach/tool_permissions.hpp"
#include "connectors/mcp/store.hpp"
#include "connectors/skills/skills.hpp"
#include "db/database.hpp"
#include "support/test_support.hpp"

namespace lumora {
namespace {
namespace fs = std::filesystem;

struct User {
    const char *name;
    // The lock file of the store kept in `dir`.
    std::function<fs::path(const fs::path &dir)> lock;
    // The store's write; throws or fails the test when it does not go through.
    std::function<void(const fs::path &dir)> write;
};

const std::vector<User> &users() {
    static const std::vector<User> list = {
        {"connectors", [](const fs::path &dir) { return dir / ".connectors.lock"; },
         [](const fs::path &dir) {
             const mcp::store::FilesLock lock(dir / "connectors");
             mcp::store::Store{}.save_servers(dir / "connectors");
         }},
        {"tool permissions",
         [](const fs::path &dir) { return dir / ".tool_permissions.json.lock"; },
         [](const fs::path &dir) {
             const auto store = tool_permissions::PermissionStore::load(dir);
             EXPECT_EQ(store->set("bash", tool_permissions::PermissionLevel::AlwaysAllow),
                       std::nullopt);
         }},
        {"skills", [](const fs::path &dir) { return dir / "skills" / ".state.json.lock"; },
         [](const fs::path &dir) {
             skills::update_state(dir / "skills", [](skills::StateMap &map) {
                 map["a"] = skills::SkillState{false};
             });
         }},
        {"database", [](const fs::path &dir) { return dir / "lumora.db.lock"; },
         [](const fs::path &dir) {
             auto db = db::Database::open((dir / "lumora.db").string());
             db.locked_conn()->execute(
                 "INSERT OR REPLACE INTO app_settings (key, value) VALUES ('k', 'v')");
         }},
    };
    return list;
}

struct Special {
    const char *name;
    std::function<void(const fs::path &at)> make;
};

const std::vector<Special> specials = {
    {"FIFO", [](const fs::path &at) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); }},
    {"device link", [](const fs::path &at) { fs::create_symlink("/dev/null", at); }},
    {"dangling link", [](const fs::path &at) { fs::create_symlink(at.string() + ".gone", at); }},
    {"folder",
     [](const fs::path &at) {
         fs::create_directory(at);
         test::write_file(at / "kept", "kept");
     }},
};

TEST(StoreLockUsers, EveryStoreWritesPastASpecialFileAtItsLock) {
    const test::TempHome home;
    for (const auto &user : users()) {
        for (const auto &special : specials) {
            SCOPED_TRACE(std::string(user.name) + " / " + special.name);
            test::TempDir tmp;
            const fs::path dir = tmp.path();
            fs::create_directories(dir / "skills");
            const fs::path lock = user.lock(dir);
            special.make(lock);
            // Twice: the first write sets the thing aside, the second finds the lock it made.
            for (int write = 0; write < 2; ++write)
                EXPECT_NO_THROW(user.write(dir)) << "write " << write;
            struct stat st {};
            ASSERT_EQ(::lstat(lock.c_str(), &st), 0);
            EXPECT_TRUE(S_ISREG(st.st_mode));
            if (std::string_view(special.name) == "folder") {
                // What the folder held is kept beside, under another name.
                bool kept = false;
                for (const auto &entry : fs::directory_iterator(lock.parent_path()))
                    kept = kept || (entry.path().filename().string().rfind(
                                        lock.filename().string() + ".aside-", 0) == 0 &&
                                    test::read_file(entry.path() / "kept") == "kept");
                EXPECT_TRUE(kept);
            }
        }
    }
}

} // namespace
} // namespace lumora
