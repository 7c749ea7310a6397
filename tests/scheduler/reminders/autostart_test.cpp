// Launch at login through its two commands in a temporary home: the entry appears with
// "--hidden", is replaced whole, and goes; a folder that cannot be written gives the error text.
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "scheduler/reminders/autostart.hpp"
#include "support/command_fixture.hpp"

namespace lumora::reminders {
namespace {

namespace fs = std::filesystem;

std::string read(const fs::path &p) {
    std::ifstream in(p);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

class Autostart : public test::CommandTest {};

TEST_F(Autostart, EntryAppearsWithHiddenAndGoes) {
    const fs::path entry = home_.path() / ".config/autostart/com.lumora.desktop";
    EXPECT_EQ(autostart::entry_path(), entry);
    EXPECT_EQ(ok("reminders_get_autostart"), false);

    EXPECT_EQ(ok("reminders_set_autostart", {{"enabled", true}}), nullptr);
    ASSERT_TRUE(fs::is_regular_file(entry));
    const std::string text = read(entry);
    EXPECT_EQ(text.rfind("[Desktop Entry]\n", 0), 0u);
    const std::string exec = "Exec=\"" + autostart::program_path().string() + "\" --hidden\n";
    EXPECT_NE(text.find(exec), std::string::npos) << text;
    EXPECT_EQ(ok("reminders_get_autostart"), true);
    // Enabling again replaces the entry; no temporary file stays beside it.
    ok("reminders_set_autostart", {{"enabled", true}});
    EXPECT_EQ(std::distance(fs::directory_iterator(entry.parent_path()), fs::directory_iterator{}),
              1);

    ok("reminders_set_autostart", {{"enabled", false}});
    EXPECT_FALSE(fs::exists(entry));
    EXPECT_EQ(ok("reminders_get_autostart"), false);
    EXPECT_EQ(ok("reminders_set_autostart", {{"enabled", false}}), nullptr);
}

TEST_F(Autostart, ProgramPathsAreQuotedForTheExecKey) {
    EXPECT_NE(autostart::entry_text("/opt/my apps/lumora")
                  .find("Exec=\"/opt/my apps/lumora\" --hidden\n"),
              std::string::npos);
    // '"', '`', '$' and '\' escaped, then the backslashes once more for the string value.
    EXPECT_NE(
        autostart::entry_text("/a\"b$c\\d").find("Exec=\"/a\\\\\"b\\\\$c\\\\\\\\d\" --hidden\n"),
        std::string::npos);
}

TEST_F(Autostart, AFolderThatCannotBeMadeFailsWithItsText) {
    fs::create_directories(home_.path() / ".config");
    std::ofstream(home_.path() / ".config/autostart") << "not a folder";
    const auto o = call("reminders_set_autostart", nlohmann::json{{"enabled", true}});
    EXPECT_FALSE(o.ok);
    EXPECT_EQ(o.value.get<std::string>().rfind("autostart: ", 0), 0u) << o.value;
    EXPECT_EQ(ok("reminders_get_autostart"), false);
}

} // namespace
} // namespace lumora::reminders
