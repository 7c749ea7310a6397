// The coach's shell and file tools on the real machine: bash in a private working folder under a
// temporary runtime folder (or TMPDIR), files in a temporary home.
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/error.hpp"
#include "coach/local_tools.hpp"
#include "connectors/mcp/env_guard.hpp"
#include "support/scoped_env.hpp"
#include "support/test_support.hpp"

namespace lumora::llm {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using test::ScopedEnv;

std::string repeat(const std::string &s, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i)
        out += s;
    return out;
}

mode_t mode_of(const fs::path &p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
}

class LocalTools : public ::testing::Test {
  protected:
    void SetUp() override {
        fs::create_directories(tmp_);
        fs::create_directories(run_);
        fs::permissions(run_, fs::perms::owner_all);
    }

    std::string bash(const std::string &command, BashLimits limits = {20s, std::size_t{1} << 20}) {
        return execute_bash_cmd(command, limits);
    }
    std::string bash_error(const std::string &command, BashLimits limits = {20s, 1 << 20}) {
        return test::error_of([&] { execute_bash_cmd(command, limits); });
    }

    test::TempHome home_;
    fs::path tmp_ = home_.path() / "tmp";
    ScopedEnv tmpdir_{"TMPDIR", tmp_.string()};
    fs::path run_ = home_.path() / "run";
    ScopedEnv runtime_{"XDG_RUNTIME_DIR", run_.string()};
    fs::path work_ = run_ / "lumora_orchestrate";
};

TEST_F(LocalTools, ShellOutputs) {
    const std::string e_acute = "\xC3\xA9";
    struct Case {
        std::string command;
        std::string expected;
    } cases[] = {
        {"echo hi; echo oops 1>&2", "hi\n\n[stderr]: oops\n"},
        {"echo hi; printf ' \\n\\t ' 1>&2", "hi\n"},
        {"echo oops 1>&2", "\n[stderr]: oops\n"},
        {"exit 3", ""},
        {"echo partial; exit 7", "partial\n"},
        {"head -c 10000 /dev/zero | tr '\\0' x", std::string(4000, 'x')},
        {"for i in $(seq 4000); do printf '\\xc3\\xa9'; done", repeat(e_acute, 4000)},
        {"printf 'a\\xffb'", "a\xEF\xBF\xBD"
                             "b"},
        // Standard input is closed: a reader ends at once rather than waiting for the limit.
        {"cat; echo done", "done\n"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(bash(c.command), c.expected) << c.command;
}

TEST_F(LocalTools, ShellRunsInItsPrivateFolderEvenAfterItWasRemoved) {
    EXPECT_EQ(bash("pwd"), work_.string() + "\n");
    EXPECT_EQ(mode_of(work_), 0700u);
    EXPECT_EQ(bash("echo kept > note.txt"), "");
    EXPECT_EQ(bash("cat note.txt"), "kept\n"); // shared between calls
    fs::remove_all(work_);
    EXPECT_EQ(bash("pwd"), work_.string() + "\n");

    // A folder of ours that others may enter is closed to them.
    fs::permissions(work_, fs::perms::all);
    bash("true");
    EXPECT_EQ(mode_of(work_), 0700u);
}

TEST_F(LocalTools, ShellEnvironmentLeavesOutTheProgramsSecrets) {
    const auto secrets = mcp::env_guard::program_secret_vars();
    ASSERT_FALSE(secrets.empty());
    std::vector<std::unique_ptr<ScopedEnv>> set;
    for (const auto &name : secrets)
        set.push_back(std::make_unique<ScopedEnv>(name, "s3cret-" + name));
    // Of the rest only the short list passes in.
    ScopedEnv other("LUMORA_TEST_PLAIN", "left-out");
    const auto env = bash("env");
    EXPECT_EQ(env.find("LUMORA_TEST_PLAIN"), std::string::npos) << env;
    EXPECT_NE(env.find("PATH="), std::string::npos) << env;
    for (const auto &name : secrets)
        EXPECT_EQ(env.find(name), std::string::npos) << name;
}

// Without a runtime folder the shell works in the temporary folder under a name of this user's,
// so another account's folder of the shared name stands in nobody's way.
TEST_F(LocalTools, ShellFolderWithoutARuntimeFolderIsThisUsersOwn) {
    ScopedEnv no_runtime("XDG_RUNTIME_DIR", std::nullopt);
    const fs::path shared = tmp_ / "lumora_orchestrate";
    fs::create_directory(shared);
    if (::geteuid() == 0)
        ASSERT_EQ(::chown(shared.c_str(), 65534, 65534), 0);
    const fs::path own = tmp_ / ("lumora_orchestrate-" + std::to_string(::geteuid()));
    EXPECT_EQ(bash("pwd"), own.string() + "\n");
    EXPECT_EQ(mode_of(own), 0700u);
}

// The session bus leads to the keyring and every secret in it: the shell gets an address that
// leads nowhere, and no keyring control socket.
TEST_F(LocalTools, ShellCannotReachTheSessionBus) {
    ScopedEnv keyring("GNOME_KEYRING_CONTROL", (run_ / "keyring").string());
    const auto out = bash("echo \"$DBUS_SESSION_BUS_ADDRESS|${GNOME_KEYRING_CONTROL-none}\"; "
                          "dbus-send --session --print-reply --dest=org.freedesktop.DBus "
                          "/org/freedesktop/DBus org.freedesktop.DBus.ListNames >/dev/null 2>&1 "
                          "&& echo reached || echo unreachable");
    EXPECT_EQ(out, std::string(kNoSessionBus) + "|none\nunreachable\n");
}

// A command longer than the kernel takes as one argument still runs, and as a script it still
// cannot read from standard input.
TEST_F(LocalTools, ShellRunsACommandPastTheArgumentLimit) {
    const std::string command =
        "x='" + std::string(450 * 1024, 'a') + "'; echo ${#x}; cat; echo $0";
    const auto out = bash(command);
    EXPECT_TRUE(out.starts_with(std::to_string(450 * 1024) + "\n")) << out.substr(0, 200);
    EXPECT_EQ(out.find("x='"), std::string::npos); // the script is not its own input
}

// Whether a process that runs `command` is anywhere on the machine, waited for to end up to 3 s.
bool still_running(const std::string &command) {
    for (int i = 0; i < 60; ++i) {
        if (test::processes_running(command).empty())
            return false;
        std::this_thread::sleep_for(50ms);
    }
    return true;
}

TEST_F(LocalTools, ShellTimeOutKillsTheCommandWithItsChildren) {
    const auto start = std::chrono::steady_clock::now();
    // One helper in the shell's group, one that left its session and group; the shell waits.
    EXPECT_EQ(bash_error("sleep 6071 & setsid sleep 6073 & sleep 6072", {1s, 1 << 20}),
              "bash error: timed out after 1 s");
    EXPECT_LT(std::chrono::steady_clock::now() - start, 15s);
    for (const char *sleeper : {"sleep 6071", "sleep 6072", "sleep 6073"})
        EXPECT_FALSE(still_running(sleeper)) << sleeper;
}

TEST_F(LocalTools, ShellKeepsOnlyTheCapOfEachStream) {
    // Five bytes of each stream are kept; standard error's later word still counts as text.
    EXPECT_EQ(bash("printf abcdefgh; printf '        word' 1>&2", {20s, 5}),
              "abcde\n[stderr]:      ");
    EXPECT_EQ(bash("printf abcdefgh; printf '        ' 1>&2", {20s, 5}), "abcde");
}

TEST_F(LocalTools, ShellRefusesAFolderTakenInAdvance) {
    const fs::path elsewhere = home_.path() / "elsewhere";
    fs::create_directories(elsewhere);
    fs::create_directory_symlink(elsewhere, work_);
    const auto refused = bash_error("touch planted");
    EXPECT_TRUE(refused.starts_with("bash error: " + work_.string() + " is a link")) << refused;
    EXPECT_FALSE(fs::exists(elsewhere / "planted"));
    fs::remove(work_);

    test::write_file(work_, "a file");
    EXPECT_TRUE(bash_error("true").starts_with("bash error: " + work_.string() + " is not a "));
    fs::remove(work_);

    // A folder that cannot be made is left to the start, which then fails with the reason.
    test::write_file(home_.path() / "plain", "x");
    {
        ScopedEnv blocked("XDG_RUNTIME_DIR", (home_.path() / "plain").string());
        EXPECT_EQ(bash_error("true"), "bash error: Not a directory");
    }

    if (::geteuid() != 0)
        GTEST_SKIP() << "a folder of another owner needs root to make";
    fs::create_directory(work_);
    ASSERT_EQ(::chown(work_.c_str(), 65534, 65534), 0);
    const auto other = bash_error("touch planted");
    EXPECT_TRUE(other.starts_with("bash error: " + work_.string() + " belongs to another user"))
        << other;
    EXPECT_FALSE(fs::exists(work_ / "planted"));
}

TEST_F(LocalTools, ReadingFiles) {
    const std::string e_acute = "\xC3\xA9";
    const fs::path dir = home_.path();
    struct Case {
        std::string name;
        std::string content;
        std::string expected; // the result, or the error text
    } cases[] = {
        {"long.txt", repeat(e_acute, 9000), repeat(e_acute, 8000)},
        {"short.txt", "héllo\n", "héllo\n"},
        // A sequence split between two reads of the file is whole.
        {"split.txt", std::string(65535, 'a') + repeat(e_acute, 3), std::string(8000, 'a')},
        {"late.bin", std::string(8001, 'a') + "\xFF",
         "read error: the file is not valid UTF-8 text"},
        {"cut.bin", "ab\xC3", "read error: the file is not valid UTF-8 text"},
    };
    for (const auto &c : cases) {
        test::write_file(dir / c.name, c.content);
        std::string got;
        try {
            got = read_local_file((dir / c.name).string());
        } catch (const Error &e) {
            got = e.what();
        }
        EXPECT_EQ(got, c.expected) << c.name;
    }
    EXPECT_EQ(test::error_of([&] { read_local_file(dir.string()); }), "read error: Is a directory");
    EXPECT_EQ(test::error_of([&] { read_local_file((dir / "none.txt").string()); }),
              "read error: No such file or directory");
}

TEST_F(LocalTools, WritingFiles) {
    const fs::path file = home_.path() / "out.txt";
    EXPECT_EQ(write_local_file(file.string(), "héllo"), "Written 6 bytes to " + file.string());
    EXPECT_EQ(test::read_file(file), "héllo");

    // Replaced whole, keeping its permission bits; through a link, the linked file is replaced.
    fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    const fs::path link = home_.path() / "link.txt";
    fs::create_symlink(file, link);
    EXPECT_EQ(write_local_file(link.string(), "x"), "Written 1 bytes to " + link.string());
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(test::read_file(file), "x");
    EXPECT_EQ(mode_of(file), 0640u);

    // An existing file is rewritten in place: its other names, owner and bits stay with it.
    const fs::path other_name = home_.path() / "hard.txt";
    fs::create_hard_link(file, other_name);
    if (::geteuid() == 0)
        ASSERT_EQ(::chown(file.c_str(), 65534, 65534), 0);
    EXPECT_EQ(write_local_file(file.string(), "longer content"),
              "Written 14 bytes to " + file.string());
    EXPECT_EQ(test::read_file(other_name), "longer content");
    EXPECT_EQ(write_local_file(file.string(), "short"), "Written 5 bytes to " + file.string());
    EXPECT_EQ(test::read_file(other_name), "short");
    EXPECT_EQ(mode_of(file), 0640u);
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_nlink, 2u);
    if (::geteuid() == 0)
        EXPECT_EQ(st.st_uid, 65534u);

    // A link to nothing is refused: where it would lead was never checked.
    const fs::path dangling = home_.path() / "dangling.txt";
    fs::create_symlink(home_.path() / ".ssh" / "authorized_keys", dangling);
    EXPECT_EQ(test::error_of([&] { write_local_file(dangling.string(), "key"); }),
              "write error: " + dangling.string() +
                  " is a link to nothing, so where it leads cannot be checked");
    EXPECT_TRUE(fs::is_symlink(dangling));
    EXPECT_FALSE(fs::exists(home_.path() / ".ssh"));

    const fs::path missing = home_.path() / "no-such-folder" / "a.txt";
    EXPECT_EQ(test::error_of([&] { write_local_file(missing.string(), "x"); }),
              "write error: No such file or directory");
    EXPECT_FALSE(fs::exists(missing.parent_path()));
    EXPECT_EQ(test::error_of([&] { write_local_file(home_.path().string(), "x"); }),
              "write error: Is a directory");
}

} // namespace
} // namespace lumora::llm
