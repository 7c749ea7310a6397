#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <thread>
#include <vector>

#include "media/binaries.hpp"
#include "support/test_support.hpp"

namespace lumora::binaries {
namespace {
namespace fs = std::filesystem;

struct EnvVar {
    std::string name;
    std::optional<std::string> saved;
    EnvVar(std::string n, const std::optional<std::string> &value) : name(std::move(n)) {
        if (const char *v = std::getenv(name.c_str()))
            saved = v;
        if (value)
            setenv(name.c_str(), value->c_str(), 1);
        else
            unsetenv(name.c_str());
    }
    ~EnvVar() {
        if (saved)
            setenv(name.c_str(), saved->c_str(), 1);
        else
            unsetenv(name.c_str());
    }
};

struct BinariesTest : ::testing::Test {
    const test::TempDir dir_tmp{"lumora-bin"};
    const std::filesystem::path &dir = dir_tmp.path();
    ~BinariesTest() override { fs::remove_all(dir); }

    fs::path script(const std::string &name, int exit_code) {
        fs::path p = dir / name;
        test::write_file(p, "#!/bin/sh\nexit " + std::to_string(exit_code) + "\n");
        fs::permissions(p, fs::perms::owner_all);
        return p;
    }
};

TEST_F(BinariesTest, FirstRunnableSkipsWhatCannotStart) {
    auto failing = script("fails", 3).string();
    test::write_file(dir / "not_executable", "#!/bin/sh\n");
    EXPECT_EQ(first_runnable(
                  {(dir / "missing").string(), (dir / "not_executable").string(), failing, "sh"}),
              failing); // a failure status on "-version" still counts
    EXPECT_EQ(first_runnable({(dir / "missing").string(), "sh"}), "sh"); // a bare name stays bare
    EXPECT_EQ(first_runnable({(dir / "missing").string(), "lumora-no-such-program"}), std::nullopt);
}

TEST_F(BinariesTest, LookupOrder) {
    auto installed = script("installed", 0).string();
    test::write_file(dir / "exe/tool", "shipped");
    fs::create_directories(dir / "a_folder");
    const ProgramSpec spec{
        "LUMORA_TEST_TOOL_BIN", {(dir / "gone").string(), installed, "tool"}, "tool"};
    const ProgramSpec nothing_installed{"LUMORA_TEST_TOOL_BIN", {(dir / "gone").string()}, "tool"};

    struct Case {
        std::optional<std::string> env;
        const ProgramSpec *spec;
        std::optional<fs::path> exe_dir;
        std::optional<std::string> expected;
    };
    const std::string sidecar = (dir / "exe/tool").string();
    const Case cases[] = {
        {(dir / "exe/tool").string(), &spec, dir / "exe", sidecar}, // environment first
        {(dir / "a_folder").string(), &spec, dir / "exe", (dir / "a_folder").string()},
        {(dir / "missing").string(), &spec, dir / "exe", installed}, // missing: go on
        {"", &spec, dir / "exe", installed},                         // empty: ignored
        {std::nullopt, &spec, dir / "exe", installed},
        {std::nullopt, &nothing_installed, dir / "exe", sidecar},        // the shipped copy
        {std::nullopt, &nothing_installed, dir / "empty", std::nullopt}, // nothing at all
        {std::nullopt, &nothing_installed, std::nullopt, std::nullopt},
    };
    for (const auto &c : cases) {
        EnvVar env("LUMORA_TEST_TOOL_BIN", c.env);
        EXPECT_EQ(find_program(*c.spec, c.exe_dir), c.expected) << c.env.value_or("<unset>");
    }
}

// A program found is remembered: later lookups start nothing, from any thread, until it is gone
// from where it was found; a bare name is looked up again under another search path. A lookup
// stops the candidate at once, so what shows that nothing was started is a program that no longer
// starts (its interpreter is gone) still being answered.
TEST_F(BinariesTest, FoundProgramIsRememberedWhileItStaysInPlace) {
    auto place = [&](const fs::path &at, bool starts) {
        fs::create_directories(at.parent_path());
        test::write_file(at, starts ? "#!/bin/sh\nexit 0\n" : "#!/nonexistent/sh\n");
        fs::permissions(at, fs::perms::owner_all);
    };
    const fs::path tool = dir / "bin/tool";
    place(tool, true);
    const std::vector<std::string> by_path{(dir / "gone").string(), tool.string()};

    EXPECT_EQ(remembered_runnable(by_path), tool.string());
    place(tool, false);
    ASSERT_EQ(first_runnable(by_path), std::nullopt); // a fresh lookup would find nothing
    std::vector<std::thread> threads;
    std::vector<std::optional<std::string>> answers(8);
    for (auto &a : answers)
        threads.emplace_back([&] { a = remembered_runnable(by_path); });
    for (auto &t : threads)
        t.join();
    for (const auto &a : answers)
        EXPECT_EQ(a, tool.string());

    const char *path = std::getenv("PATH");
    place(dir / "bin2/tool", true);
    {
        EnvVar search("PATH", (dir / "bin2").string() + ":" + (path ? path : ""));
        EXPECT_EQ(remembered_runnable({"tool"}), "tool");
        place(dir / "bin2/tool", false);
        EXPECT_EQ(remembered_runnable({"tool"}), "tool");
    }
    {
        EnvVar search("PATH", (dir / "bin").string() + ":" + (path ? path : ""));
        EXPECT_EQ(remembered_runnable({"tool"}), std::nullopt); // another search path: looked up
    }

    fs::remove(tool);
    EXPECT_EQ(remembered_runnable(by_path), std::nullopt);
}

TEST_F(BinariesTest, DebianPathsAndInstallHint) {
    auto spec = ffmpeg_spec();
    EXPECT_EQ(spec.env_var, "FFMPEG_BIN");
    EXPECT_EQ(spec.candidates,
              (std::vector<std::string>{"/usr/local/bin/ffmpeg", "/usr/bin/ffmpeg", "ffmpeg"}));
    EXPECT_EQ(ffprobe_spec().env_var, "FFPROBE_BIN");
    EXPECT_NE(std::string(kFfmpegNotFound).find("apt install ffmpeg"), std::string::npos);
    EXPECT_EQ(std::string(kFfprobeNotFound).find("brew"), std::string::npos);
    // The machine has Debian's ffmpeg installed.
    EnvVar env("FFMPEG_BIN", std::nullopt);
    EXPECT_TRUE(find_ffmpeg().has_value());
}

} // namespace
} // namespace lumora::binaries
