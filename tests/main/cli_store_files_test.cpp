// A FIFO or a link to a device where the program keeps one of its files: the start, the command
// that reads the file and the exit all go through as if the file were missing, and the log says
// which file was set aside.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "base/logging.hpp"
#include "support/test_support.hpp"

namespace lumora {
namespace {
namespace fs = std::filesystem;

struct Case {
    const char *file; // under the home folder
    const char *command;
    const char *args;
    int code;
    const char *answer; // what standard output (code 0) or error (code 1) holds
    const char *logged; // the warning, after the file's path
};

const Case kCases[] = {
    {".local/share/com.lumora/connectors/servers.json", "connectors_list", "{}", 0, "[]\n",
     "servers.json set aside: Not a regular file"},
    {".local/share/com.lumora/connectors/state.json", "connectors_list", "{}", 0, "[]\n",
     "state.json set aside: Not a regular file"},
    {".local/share/com.lumora/tool_permissions.json", "tool_permissions_list", "{}", 0, "[]\n",
     "tool_permissions.json unreadable, starting fresh: Not a regular file"},
    {".local/share/com.lumora/plugins/registry.json", "plugins_list", "{}", 0, "[]\n",
     "registry.json set aside: Not a regular file"},
    {".local/share/com.lumora/skills/state.json", "skills_list", "{}", 0, "[]\n",
     "state.json set aside: Not a regular file"},
    {".local/share/com.lumora/voice_profile.json", "get_voice_profile", "{}", 0,
     R"({"exists":false,"centroid":null,"total_duration_secs":0.0,"segment_count":0,)"
     R"("updated_at":0})",
     "voice_profile.json set aside: Not a regular file"},
    // SQLite is never handed it: the look-up answers at once, and so does the exit, which waits
    // for the launch's lemma repair that reads the dictionary.
    {".local/share/com.lumora/dictionary.db", "lookup_cefr_with_pos",
     R"({"pairs":[["run","verb"]]})", 1, "dictionary.db is not a regular file",
     "dictionary.db set aside: Not a regular file"},
    {".config/lumora/selected_model.txt", "llm_check_status", "{}", 0, R"("model_path":null)",
     "selected_model.txt set aside: Not a regular file"},
    {".config/lumora/voice_save_path.txt", "voice_get_save_path", "{}", 0, "null\n",
     "voice_save_path.txt set aside: Not a regular file"},
};

TEST(LumoraCliStoreFiles, AFifoOrADeviceInPlaceOfAStoreFileIsSetAside) {
    for (const Case &c : kCases) {
        for (const bool fifo : {true, false}) {
            SCOPED_TRACE(std::string(c.file) + (fifo ? " as a FIFO" : " as a link to /dev/zero"));
            test::TempHome home;
            const fs::path at = home.path() / c.file;
            fs::create_directories(at.parent_path());
            if (fifo)
                ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0);
            else
                fs::create_symlink("/dev/zero", at);

            // The time limit only catches a hang: the call takes about a second.
            auto r = test::run_process({LUMORA_CLI_PATH, "invoke", c.command, c.args}, {}, 60);
            ASSERT_EQ(r.exit_code, c.code) << r.err;
            const std::string &said = c.code == 0 ? r.out : r.err;
            EXPECT_NE(said.find(c.answer), std::string::npos) << said;

            const auto log = test::read_file(home.path() / ".local/state/com.lumora/logs" /
                                             logging::kLogFileName);
            EXPECT_NE(log.find(c.logged), std::string::npos) << log;
            // Left where it is; the file's next save renames a new one over it.
            EXPECT_TRUE(fs::exists(fs::symlink_status(at)));
        }
    }
}

// The log file's name holding a FIFO, a device or a folder: the start goes on without a log file
// and says so once on the standard error.
TEST(LumoraCliStoreFiles, ALogFileThatIsNotARegularFileDoesNotHoldTheStart) {
    for (const char *kind : {"FIFO", "device", "folder"}) {
        SCOPED_TRACE(kind);
        test::TempHome home;
        const fs::path at = home.path() / ".local/state/com.lumora/logs" / logging::kLogFileName;
        fs::create_directories(at.parent_path());
        if (kind == std::string("FIFO"))
            ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0);
        else if (kind == std::string("device"))
            fs::create_symlink("/dev/null", at);
        else
            fs::create_directories(at);
        auto r =
            test::run_process({LUMORA_CLI_PATH, "invoke", "tool_permissions_list", "{}"}, {}, 60);
        EXPECT_EQ(r.exit_code, 0) << r.err;
        EXPECT_EQ(r.out, "[]\n");
        const std::string said = at.string() + " is not a regular file";
        const auto first = r.err.find(said);
        EXPECT_NE(first, std::string::npos) << r.err;
        EXPECT_EQ(r.err.find(said, first + 1), std::string::npos) << "said once: " << r.err;
    }
}

} // namespace
} // namespace lumora
