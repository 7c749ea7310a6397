// The skills commands as the interface calls them: the listing's records, one skill read whole,
// the switches with their argument checks, saving, deleting and the check.
#include <gtest/gtest.h>

#include "connectors/skills/skills.hpp"
#include "support/command_fixture.hpp"

namespace lumora {
namespace {

namespace fs = std::filesystem;

// Fixture with three skill roots under the temporary home: the user's own folder, the built-in one
// and the plugins one. The commands find them through the SkillsState registered with the app, so
// a test only writes files and then calls commands.
class SkillsCommandsTest : public test::CommandTest {
  protected:
    // Only the user root is created here. The other two stay absent until skill() writes into
    // them, so the first listing below also covers missing roots and still expects an empty array.
    void SetUp() override {
        CommandTest::SetUp();
        fs::create_directories(user_);
        app_.app.states().manage(std::make_shared<skills::SkillsState>(user_, builtin_, plugins_));
    }
    void skill(const fs::path &root, const std::string &folder, const std::string &text) {
        fs::create_directories(root / folder);
        test::write_file(root / folder / "SKILL.md", text);
    }
    // These initialisers read the inherited home_, which is ready because base members are
    // constructed before those of the derived class.
    fs::path user_ = home_.path() / "skills";
    fs::path builtin_ = home_.path() / "builtin";
    fs::path plugins_ = home_.path() / "plugins";
};

TEST_F(SkillsCommandsTest, ListGetAndSwitch) {
    EXPECT_EQ(ok("skills_list"), nlohmann::json::array());
    skill(builtin_, "Daily-Review",
          "---\nname: Daily Review\ndescription: Go over the day\n---\n\nSteps\n");
    // No front matter here: the body text becomes the description, and the plugin's folder name
    // supplies both the owner and the "notes:" prefix.
    skill(plugins_ / "notes" / "skills", "tidy", "Tidy the notes.");
    // Records keep their declared member order.
    EXPECT_EQ(call("skills_list").value.dump(),
              R"([{"name":"daily-review","description":"Go over the day","builtIn":true,)"
              R"("enabled":true,"owner":null},{"name":"notes:tidy","description":)"
              R"("Tidy the notes.","builtIn":false,"enabled":true,"owner":"notes"}])");

    // The switch is given the display name and the read below uses "daily-review", so both
    // spellings must lead to the same skill.
    EXPECT_EQ(ok("skills_set_enabled", {{"name", "Daily Review"}, {"enabled", false}}), nullptr);
    EXPECT_EQ(call("skills_get", nlohmann::json{{"name", "daily-review"}}).value.dump(),
              R"({"name":"daily-review","description":"Go over the day","body":"Steps\n",)"
              R"("builtIn":true,"enabled":false,"owner":null})");
    const auto missing = call("skills_get", nlohmann::json{{"name", "Nope"}});
    EXPECT_FALSE(missing.ok);
    EXPECT_EQ(missing.value, "Unknown skill \"Nope\".");
    EXPECT_FALSE(call("skills_set_enabled", nlohmann::json{{"name", "daily-review"}}).ok);
    EXPECT_FALSE(call("skills_set_enabled", nlohmann::json{{"name", "x"}, {"enabled", "no"}}).ok);
    // The one entry comes from the successful switch above; the two rejected calls must leave the
    // stored state alone.
    EXPECT_EQ(skills::load_state(user_).size(), 1u);
}

TEST_F(SkillsCommandsTest, SaveCheckAndDelete) {
    // The line break in the description is saved as a space, giving "Go over the day", the 15
    // characters that the check below reports.
    EXPECT_EQ(call("skills_save", nlohmann::json{{"name", "Daily Review"},
                                                 {"description", "Go over\nthe day"},
                                                 {"body", "```bash\n./run.sh\n```"}})
                  .value.dump(),
              R"({"name":"daily-review","description":"Go over the day","builtIn":false,)"
              R"("enabled":true,"owner":null})");
    EXPECT_EQ(call("skills_check", nlohmann::json{{"name", "daily-review"}, {"withReview", false}})
                  .value.dump(),
              R"({"name":"daily-review","findings":[{"kind":"description-length",)"
              R"("severity":"warn","message":"The description is only 15 characters. Short )"
              R"(descriptions rarely match a real request, so the skill may never fire."},)"
              R"({"kind":"unresolved-path","severity":"warn","message":"`./run.sh` does not )"
              R"(exist. The agent's shell runs in a temporary directory, so a relative path )"
              R"(like this points nowhere — use an absolute path or ask the user where the )"
              R"(tool lives."}]})");
    // The skill still exists at this point, so the failure comes from the absent "withReview"
    // argument.
    EXPECT_FALSE(call("skills_check", nlohmann::json{{"name", "daily-review"}}).ok);
    EXPECT_EQ(ok("skills_delete", {{"name", "daily-review"}}), nullptr);
    // Deleting twice is an error, not a silent success.
    const auto gone = call("skills_delete", nlohmann::json{{"name", "daily-review"}});
    EXPECT_FALSE(gone.ok);
    EXPECT_EQ(gone.value, "Unknown skill \"daily-review\".");
    EXPECT_EQ(
        call("skills_check", nlohmann::json{{"name", "daily-review"}, {"withReview", false}}).value,
        "Unknown skill \"daily-review\".");
}

} // namespace
} // namespace lumora
