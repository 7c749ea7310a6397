// A FIFO or a link to a device where the program keeps one of its files: the start, the command
// that reads the file and the exit all go through as if the file were missing, and the log says
// which file was set aside.
#include <future>
#include <map>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/stat.h>

#include "base/logging.hpp"
#include "db/database.hpp"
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

// What may lie where the program keeps one of its files, but in a shape it never made.
enum class Shape { Folder, DanglingLink, LinkElsewhere };

const char *shape_name(Shape s) {
    switch (s) {
    case Shape::Folder:
        return "a folder";
    case Shape::DanglingLink:
        return "a link to a missing target";
    case Shape::LinkElsewhere:
        break;
    }
    return "a link to a file elsewhere";
}

struct Place {
    const char *file; // under the home folder
    const char *read; // a command that reads it, with its arguments
    const char *read_args;
    const char *write; // a command that writes it, or none
    const char *write_args;
};

const Place kPlaces[] = {
    // Their saves start a server; the store's own tests set a folder aside at a save.
    {".local/share/com.lumora/connectors/servers.json", "connectors_list", "{}", nullptr, nullptr},
    {".local/share/com.lumora/connectors/state.json", "connectors_list", "{}", nullptr, nullptr},
    {".local/share/com.lumora/tool_permissions.json", "tool_permissions_list", "{}",
     "tool_permissions_set", R"({"tool":"bash","level":"never_allow"})"},
    {".local/share/com.lumora/plugins/registry.json", "plugins_list", "{}", nullptr, nullptr},
    {".local/share/com.lumora/skills/state.json", "skills_list", "{}", "skills_set_enabled",
     R"({"name":"daily","enabled":false})"},
    {".config/lumora/active_provider.json", "provider_status", "{}", "provider_set_active",
     R"({"provider":"openai","modelId":"gpt-4.1"})"},
    {".config/lumora/voice_save_path.txt", "voice_get_save_path", "{}", "voice_set_save_path",
     R"({"path":"/tmp"})"},
    {".local/share/com.lumora/voice_profile.json", "get_voice_profile", "{}", nullptr, nullptr},
    {".config/lumora/selected_model.txt", "llm_check_status", "{}", nullptr, nullptr},
    {".local/share/com.lumora/dictionary.db", "lookup_cefr_with_pos",
     R"({"pairs":[["run","verb"]]})", nullptr, nullptr},
};

// The environment that points a run at `home`.
std::map<std::string, std::string> home_env(const fs::path &home) {
    return {{"HOME", home.string()},
            {"XDG_DATA_HOME", (home / ".local/share").string()},
            {"XDG_CACHE_HOME", (home / ".cache").string()},
            {"XDG_STATE_HOME", (home / ".local/state").string()},
            {"XDG_CONFIG_HOME", (home / ".config").string()}};
}

// Puts `shape` at `at`: a folder holding a file, a link to a missing file in a folder whose disk
// is not mounted, or a link to a file of the learner's elsewhere.
void place(Shape shape, const fs::path &home, const fs::path &at) {
    fs::create_directories(at.parent_path());
    switch (shape) {
    case Shape::Folder:
        fs::create_directories(at);
        test::write_file(at / "inside", "kept");
        break;
    case Shape::DanglingLink:
        // The mount point is there, the disk is not.
        fs::create_directories(home / "unmounted");
        fs::create_symlink(home / "unmounted" / at.filename(), at);
        break;
    case Shape::LinkElsewhere:
        fs::create_directories(home / "elsewhere");
        test::write_file(home / "elsewhere" / at.filename(), "the learner's own");
        fs::create_symlink(home / "elsewhere" / at.filename(), at);
        break;
    }
}

// A run either works or fails naming the file (or, for a link, the file or its target).
::testing::AssertionResult works_or_names(const test::ProcessResult &r, const fs::path &at,
                                          const fs::path &target) {
    if (r.exit_code == 0)
        return ::testing::AssertionSuccess();
    const std::string said = r.out + r.err;
    if (said.find(at.filename().string()) != std::string::npos ||
        said.find(target.string()) != std::string::npos)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "code " << r.exit_code << ", naming nothing: " << said;
}

// Every place with the same shape at once, in a home of its own: the runs of the three shapes go
// side by side, so the table costs about as long as one shape's runs.
void check_shape(Shape shape, const fs::path &home) {
    SCOPED_TRACE(shape_name(shape));
    const auto env = home_env(home);
    for (const Place &p : kPlaces)
        place(shape, home, home / p.file);
    auto run = [&](const char *command, const char *args) {
        // The time limit only catches a hang.
        return test::run_process({LUMORA_CLI_PATH, "invoke", command, args}, env, 120);
    };
    // The next start and write of each.
    for (const Place &p : kPlaces) {
        SCOPED_TRACE(p.file);
        const fs::path at = home / p.file;
        const fs::path target = home / "unmounted" / at.filename();
        const auto first = run(p.read, p.read_args);
        EXPECT_TRUE(works_or_names(first, at, target));
        if (p.write) {
            const auto wrote = run(p.write, p.write_args);
            EXPECT_TRUE(works_or_names(wrote, at, target));
        }
    }
    // And every later start.
    for (const Place &p : kPlaces) {
        SCOPED_TRACE(std::string(p.file) + ", a later start");
        const fs::path at = home / p.file;
        const auto later = run(p.read, p.read_args);
        EXPECT_TRUE(works_or_names(later, at, home / "unmounted" / at.filename()));
        // A store file written over is a file of its own again, and works.
        if (p.write)
            EXPECT_EQ(later.exit_code, 0) << later.err;
    }
    // Nothing was made at a missing target, and no file elsewhere was written through its link.
    EXPECT_TRUE(!fs::exists(home / "unmounted") || fs::is_empty(home / "unmounted"));
    for (const Place &p : kPlaces) {
        const fs::path elsewhere = home / "elsewhere" / fs::path(p.file).filename();
        if (shape == Shape::LinkElsewhere)
            EXPECT_EQ(test::read_file(elsewhere), "the learner's own") << p.file;
        if (shape == Shape::Folder) {
            // A folder is kept, at its name or set aside beside it.
            const fs::path at = home / p.file;
            bool kept = fs::exists(at / "inside");
            std::error_code ec;
            for (fs::directory_iterator it(at.parent_path(), ec);
                 !ec && it != fs::directory_iterator(); ++it)
                kept = kept || fs::exists(it->path() / "inside");
            EXPECT_TRUE(kept) << p.file;
        }
    }
}

TEST(LumoraCliStoreFiles, AFolderOrALinkInPlaceOfAStoreFileNeverStopsALaterStart) {
    test::TempHome outer;
    std::vector<std::future<void>> shapes;
    for (Shape shape : {Shape::Folder, Shape::DanglingLink, Shape::LinkElsewhere}) {
        const fs::path home = outer.path() / std::to_string(static_cast<int>(shape));
        fs::create_directories(home);
        shapes.push_back(std::async(std::launch::async, [=] { check_shape(shape, home); }));
    }
    for (auto &f : shapes)
        f.get();
}

// The library's database behind a link to a missing target (a disk not mounted) is refused with
// the target named, and nothing is made there; a folder at its name is refused naming it; through
// a link to a database elsewhere the library is that database.
TEST(LumoraCliStoreFiles, TheDatabaseBehindALinkToNothingIsRefusedWithItsTargetNamed) {
    test::TempHome home;
    const fs::path data = home.path() / ".local/share/com.lumora";
    const fs::path db = data / db::kDatabaseFileName;
    fs::create_directories(data);
    const fs::path target = home.path() / "unmounted" / db::kDatabaseFileName;
    fs::create_directories(target.parent_path());
    fs::create_symlink(target, db);
    auto r = test::run_process({LUMORA_CLI_PATH, "invoke", "get_all_videos", "{}"}, {}, 60);
    EXPECT_NE(r.exit_code, 0);
    EXPECT_NE(r.err.find(db.string() + " is a link to " + target.string() + ", which is not there"),
              std::string::npos)
        << r.err;
    EXPECT_FALSE(fs::exists(target));

    // The disk is back: the same link is the library.
    fs::remove(db);
    r = test::run_process({LUMORA_CLI_PATH, "invoke", "create_folder", R"({"name":"Films"})"}, {},
                          60);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    fs::rename(db, target);
    fs::create_symlink(target, db);
    r = test::run_process({LUMORA_CLI_PATH, "invoke", "list_folders", "{}"}, {}, 60);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.out.find("Films"), std::string::npos) << r.out;

    // A folder at its name is named.
    fs::remove(db);
    fs::create_directories(db);
    r = test::run_process({LUMORA_CLI_PATH, "invoke", "list_folders", "{}"}, {}, 60);
    EXPECT_NE(r.exit_code, 0);
    EXPECT_NE(r.err.find(db.string()), std::string::npos) << r.err;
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
