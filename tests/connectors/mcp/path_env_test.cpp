/*
 * Pins the search-path helpers and the environment-key guard by exact output. Merging, lookup and
 * uniting are checked on literal strings, while the shell query runs small scripts from a
 * temporary folder and its output then feeds the uniting step. The current folder belongs to the
 * whole process, so the test that moves it moves it back. The key guard is checked through the
 * text of the Error it throws.
 */
#include "connectors/mcp/path_env.hpp"

#include <chrono>
#include <filesystem>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/error.hpp"
#include "connectors/mcp/env_guard.hpp"
#include "support/scoped_env.hpp"
#include "support/scripted_program.hpp"
#include "support/test_support.hpp"

namespace lumora::mcp {
namespace {
namespace fs = std::filesystem;
using path_env::merge_path;
using path_env::resolve_in_path;

TEST(MergePath, TrimsDropsEmptiesAndKeepsFirstPlaces) {
    struct Case {
        std::string path;
        std::vector<std::string> extra;
        std::string merged;
    };
    // In the second case /a and /b are trimmed and kept, the repeated /a is dropped, the extra /b
    // is already there, and only /c is appended. In the fourth, /usr/local/bin stays in front
    // although the extras list it last.
    const Case cases[] = {
        {"/a::/b", {}, "/a:/b"},
        {" /a :/b:/a", {"/b", " /c"}, "/a:/b:/c"},
        {":/a:", {"", "  "}, "/a"},
        {"/usr/local/bin:/x",
         {"/opt/homebrew/bin", "/usr/local/bin"},
         "/usr/local/bin:/x:/opt/homebrew/bin"},
        {"", {}, ""},
    };
    for (const auto &c : cases)
        EXPECT_EQ(merge_path(c.path, c.extra), c.merged) << c.path;
}

TEST(ResolveInPath, FindsExecutableFilesOnly) {
    test::TempDir dir;
    const fs::path first = dir.path() / "first";
    const fs::path second = dir.path() / "second";
    fs::create_directories(first);
    fs::create_directories(second);
    test::write_file(first / "tool", ""); // no execute bit
    test::write_file(second / "tool", "");
    ::chmod((second / "tool").c_str(), 0701); // "other" execute only
    // Executable, so the lookup of "here" below can fail for one reason only: the current folder
    // is not searched.
    test::write_file(dir.path() / "here", "");
    ::chmod((dir.path() / "here").c_str(), 0755);
    // Folders normally carry execute bits, so a check of the mode alone would take this one for a
    // program.
    fs::create_directories(second / "adir");

    // The folder with the non-executable "tool" comes first, so a lookup that stopped at the first
    // existing name would return the wrong file.
    const std::string path = first.string() + ":" + second.string();
    EXPECT_EQ(resolve_in_path("tool", path), (second / "tool").string());
    EXPECT_EQ(resolve_in_path("adir", path), std::nullopt);
    EXPECT_EQ(resolve_in_path("missing", path), std::nullopt);
    // With a "/": an absolute executable as written, never a relative one or a plain file.
    EXPECT_EQ(resolve_in_path((second / "tool").string(), ""), (second / "tool").string());
    EXPECT_EQ(resolve_in_path((first / "tool").string(), path), std::nullopt);
    // Joined to the given folder this would name an executable that exists, so the empty result
    // shows that no joining takes place.
    EXPECT_EQ(resolve_in_path("second/tool", dir.path().string()), std::nullopt);
    // A trailing ":" does not search the current folder.
    const fs::path cwd = fs::current_path();
    fs::current_path(dir.path());
    // EXPECT rather than ASSERT, so a failure here still reaches the line that restores the
    // current folder.
    EXPECT_EQ(resolve_in_path("here", first.string() + ":"), std::nullopt);
    fs::current_path(cwd);
}

TEST(LoginShellPath, AsksTheShellAndUnitesTheFolders) {
    {
        test::ScopedEnv unset("SHELL", std::nullopt);
        EXPECT_EQ(path_env::login_shell_program(), "/bin/sh");
    }
    test::TempDir dir;
    // The script exits with 9 unless its first argument is exactly -ilc, so a path comes back only
    // if the shell was started with those flags. The spaces around the output must be trimmed
    // away.
    const auto shell = test::scripted_program(dir.path(), "fake-shell",
                                              "[ \"$1\" = -ilc ] || exit 9\n"
                                              "echo '  /shell/bin:/usr/local/bin  '");
    {
        test::ScopedEnv set("SHELL", shell.string());
        EXPECT_EQ(path_env::login_shell_program(), shell.string());
    }
    const std::string shell_path = path_env::query_shell_path(shell.string());
    EXPECT_EQ(shell_path, "/shell/bin:/usr/local/bin");
    // Shell folders come first, then the given path, then the fixed folders, then those under the
    // home folder. /shell/bin is not repeated, and /usr/local/bin keeps its second place, which is
    // why it is missing between the two /opt entries.
    const std::string united =
        path_env::unite_paths(shell_path, "/app/bin:/shell/bin", fs::path("/home/u"));
    EXPECT_EQ(united, "/shell/bin:/usr/local/bin:/app/bin:/opt/homebrew/bin:/opt/local/bin:"
                      "/home/u/.local/bin:/home/u/.cargo/bin:/home/u/.volta/bin:"
                      "/home/u/.asdf/shims:/home/u/.bun/bin:/home/u/.nvm/current/bin:"
                      "/home/u/.local/share/fnm/aliases/default/bin");
    // Without a home folder the list ends after the fixed folders, and /usr/local/bin now shows
    // its own place among them.
    EXPECT_EQ(path_env::unite_paths("", "/app/bin", std::nullopt),
              "/app/bin:/opt/homebrew/bin:/usr/local/bin:/opt/local/bin");

    // A failing shell contributes nothing; a hanging one is given up on at its limit.
    const auto failing = test::scripted_program(dir.path(), "failing-shell", "echo /x; exit 1");
    // The script does print /x, so it is the exit status that empties the result.
    EXPECT_EQ(path_env::query_shell_path(failing.string()), "");
    // exec turns the script's own process into sleep, so ending that process leaves no child
    // behind holding the output open.
    const auto hanging = test::scripted_program(dir.path(), "hanging-shell", "exec sleep 30");
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(path_env::query_shell_path(hanging.string(), std::chrono::milliseconds(300)), "");
    // A loose bound: far below the 30 seconds of the sleep, yet wide enough for a slow machine.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    EXPECT_EQ(path_env::query_shell_path((dir.path() / "absent").string()), "");
}

TEST(ValidateEnvKeys, AcceptsCredentialsAndRefusesLoaderSettings) {
    // This message quotes and escapes the name, so a newline in a key shows as \n; the loader
    // message below carries the name bare.
    const std::string name_msg = " is not a valid environment variable name. Use letters, digits "
                                 "and underscores, starting with a letter or underscore.";
    const std::string loader_msg = " controls what code a program loads, not how it behaves, so a "
                                   "connector may not set it. Credentials only.";
    struct Case {
        std::string key;
        std::string error; // empty: accepted
    };
    // Refused names match in any case, as "Path" and "ld_preload" show. The underscore matters for
    // the loader prefixes: LD and DYLD pass, LD_ is refused.
    const Case cases[] = {
        {"API_KEY_2", ""},
        {"_private", ""},
        {"DYLD", ""},
        {"LD", ""},
        {"Path", "Path" + loader_msg},
        {"node_options", "node_options" + loader_msg},
        {"ld_preload", "ld_preload" + loader_msg},
        {"LD_", "LD_" + loader_msg},
        {"DYLD_INSERT_LIBRARIES", "DYLD_INSERT_LIBRARIES" + loader_msg},
        {"NODE_REPL_EXTERNAL_MODULE", "NODE_REPL_EXTERNAL_MODULE" + loader_msg},
        {"MY-KEY", "\"MY-KEY\"" + name_msg},
        {"9LIVES", "\"9LIVES\"" + name_msg},
        {"", "\"\"" + name_msg},
        {"KEY\n", "\"KEY\\n\"" + name_msg},
    };
    for (const auto &c : cases) {
        try {
            env_guard::validate_env_keys({c.key});
            // Reached only when nothing was thrown, so a case that expects an error fails here if
            // its key was accepted.
            EXPECT_EQ(c.error, "") << c.key;
        } catch (const Error &e) {
            EXPECT_EQ(std::string(e.what()), c.error) << c.key;
        }
    }
    EXPECT_NO_THROW(env_guard::validate_env_keys({}));
    // Changing the number of refused names means changing this count too.
    EXPECT_EQ(std::size(env_guard::kRefusedNames), 18u);
    // Only the first bad name is reported.
    try {
        // PATH and 1BAD break different rules. The answer names PATH, so the order of the keys
        // decides and not the order of the rules.
        env_guard::validate_env_keys({"OK", "PATH", "1BAD"});
        FAIL();
    } catch (const Error &e) {
        EXPECT_EQ(std::string(e.what()), "PATH" + loader_msg);
    }
}

} // namespace
} // namespace lumora::mcp
