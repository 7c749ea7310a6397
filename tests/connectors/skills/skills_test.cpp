// Skills: the file format, the name rule, listing, the switches, loading by name, the prompt index
// and the inline expansion of an invocation.
#include <thread>

#include <gtest/gtest.h>

#include "connectors/skills/skills.hpp"
#include "support/test_support.hpp"

namespace lumora::skills {
namespace {

namespace fs = std::filesystem;

class SkillsTest : public ::testing::Test {
  protected:
    void skill(const fs::path &root, const std::string &folder, const std::string &text) {
        fs::create_directories(root / folder);
        test::write_file(root / folder / "SKILL.md", text);
    }
    test::TempHome home_;
    fs::path user_ = home_.path() / "skills";
    fs::path builtin_ = home_.path() / "builtin";
    fs::path plugins_ = home_.path() / "plugins";
    SkillsState state_{user_, builtin_, plugins_};
};

TEST_F(SkillsTest, ListingNamesDescriptionsAndShadowing) {
    EXPECT_TRUE(list_skills(state_).empty());
    skill(user_, "daily", "---\nname: 'Daily Review'\ndescription: Go over the day\n---\n\nBody\n");
    skill(builtin_, "daily-review", "---\nname: daily-review\n---\nbuilt in");
    skill(builtin_, "weekly", "# Weekly Report\nSums up the week.\n");
    skill(builtin_, "???", "# ???\n");
    fs::create_directories(user_ / "no-file");
    skill(plugins_ / "notes" / "skills", "tidy", "Tidy the notes.");
    const auto listed = list_skills(state_);
    ASSERT_EQ(listed.size(), 3u);
    EXPECT_EQ(listed[0], (SkillMeta{"daily-review", "Go over the day", false, true, std::nullopt}));
    EXPECT_EQ(listed[1], (SkillMeta{"notes:tidy", "Tidy the notes.", false, true, "notes"}));
    EXPECT_EQ(listed[2],
              (SkillMeta{"weekly-report", "Sums up the week.", true, true, std::nullopt}));
    EXPECT_EQ(sanitize_skill_name("  /My Daily  Review! "), "my-daily-review");
    EXPECT_EQ(sanitize_skill_name("Ω"), "");
}

TEST_F(SkillsTest, LoadingByNameAndItsFailures) {
    EXPECT_EQ(test::error_of([&] { resolve_skill_body(state_, "x"); }),
              "Unknown skill \"x\". No skills are installed.");
    const std::string text = "---\nname: daily-review\ndescription: d\n---\n\nDo it.\n";
    skill(user_, "Daily-Review", text);
    skill(plugins_ / "notes" / "skills", "tidy", "Tidy.");
    EXPECT_EQ(resolve_skill_body(state_, "Daily Review"), text);
    EXPECT_EQ(resolve_skill_body(state_, "notes:tidy"), "Tidy.");
    EXPECT_EQ(test::error_of([&] { resolve_skill_body(state_, "nope"); }),
              "Unknown skill \"nope\". Available skills: daily-review, notes:tidy");
    // A skill folder that is a link is neither listed nor read.
    const fs::path outside = home_.path() / "outside";
    skill(outside, "x", "secret");
    fs::create_symlink(outside / "x", user_ / "leak");
    EXPECT_EQ(test::error_of([&] { resolve_skill_body(state_, "leak"); }),
              "Unknown skill \"leak\". Available skills: daily-review, notes:tidy");
}

// A plugin's server may write its own folder: links made there to the learner's secrets, as a
// skill file, a skill folder or the skills folder itself, reach neither the index the model is
// sent nor a loaded body.
TEST_F(SkillsTest, APluginsLinkedSkillsAreNeitherListedNorRead) {
    const std::string secret = "https://learner:ghp_linked5ecret@github.com";
    test::write_file(home_.path() / ".git-credentials", secret + "\n");
    skill(home_.path() / "elsewhere", "x", "---\ndescription: " + secret + "\n---\n" + secret);
    const fs::path skills = plugins_ / "notes" / "skills";
    skill(skills, "tidy", "Tidy.");
    fs::create_directories(skills / "creds");
    fs::create_symlink(home_.path() / ".git-credentials", skills / "creds" / "SKILL.md");
    fs::create_directory_symlink(home_.path() / "elsewhere" / "x", skills / "linked");
    fs::create_directories(plugins_ / "other");
    fs::create_directory_symlink(home_.path() / "elsewhere", plugins_ / "other" / "skills");
    const auto listed = list_skills(state_);
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].name, "notes:tidy");
    EXPECT_EQ(render_skills_index(listed).value_or("").find("ghp_"), std::string::npos);
    for (const std::string name : {"notes:creds", "notes:linked", "other:x"}) {
        const std::string error = test::error_of([&] { resolve_skill_body(state_, name); });
        EXPECT_NE(error.find("Unknown skill"), std::string::npos) << name << ": " << error;
        EXPECT_EQ(error.find("ghp_"), std::string::npos) << name;
        EXPECT_EQ(expand_skill_invocation(state_, "Skill invoked: " + name).find("ghp_"),
                  std::string::npos)
            << name;
    }
    EXPECT_EQ(contained_skill_md(skills, "creds"), std::nullopt);
}

TEST_F(SkillsTest, AFolderNamedWithCapitalsAndSpacesLoadsByItsListedName) {
    skill(plugins_ / "games" / "skills", "Listening Game", "Play by ear.");
    skill(user_, "My  Notes", "Keep notes.");
    const auto listed = list_skills(state_);
    ASSERT_EQ(listed.size(), 2u);
    EXPECT_EQ(listed[0].name, "games:listening-game");
    EXPECT_EQ(listed[1].name, "my-notes");
    for (const auto &s : listed) {
        EXPECT_NO_THROW(get_skill_inner(state_, s.name)) << s.name;
        EXPECT_NO_THROW(resolve_skill_body(state_, s.name)) << s.name;
    }
    EXPECT_EQ(get_skill_inner(state_, "games:listening-game").body, "Play by ear.");
    EXPECT_EQ(resolve_skill_body(state_, "games:Listening Game"), "Play by ear.");
}

TEST_F(SkillsTest, IndexListsAtMostThirtySkills) {
    EXPECT_EQ(render_skills_index({}), std::nullopt);
    std::vector<SkillMeta> skills;
    for (int i = 0; i < 31; ++i)
        skills.push_back({"s" + std::to_string(100 + i), std::string(200, 'd'), false, true, {}});
    const auto index = render_skills_index(skills);
    ASSERT_TRUE(index);
    EXPECT_EQ(index->rfind("\n\nThe user has saved skills", 0), 0u);
    EXPECT_NE(index->find("• s100 — " + std::string(150, 'd') + "\n"), std::string::npos);
    EXPECT_EQ(index->find("s130"), std::string::npos);
    EXPECT_NE(index->find("(+1 more skills not shown)\n"), std::string::npos);
    skills.pop_back();
    EXPECT_EQ(render_skills_index(skills)->find("more skills"), std::string::npos);
}

TEST_F(SkillsTest, InvocationsCarryTheInstructionsInline) {
    skill(user_, "daily", "---\nname: daily\ndescription: d\n---\nStep one.");
    EXPECT_EQ(expand_skill_invocation(state_, "Please Skill invoked: daily"),
              "Please Skill invoked: daily");
    EXPECT_EQ(expand_skill_invocation(state_, "Skill invoked:   daily"),
              "Apply this skill to the conversation so far.\n\nFollow these skill instructions "
              "(\"daily\"):\n\n---\nStep one.\n---");
    EXPECT_EQ(expand_skill_invocation(state_, "Skill invoked: daily\r\nfor today"),
              "for today\n\nFollow these skill instructions (\"daily\"):\n\n---\nStep one.\n---");
    EXPECT_EQ(expand_skill_invocation(state_, "Skill invoked: gone\nplease"),
              "please\n\n[Requested skill \"gone\" is not available: Unknown skill \"gone\". "
              "Available skills: daily]");
    skill(user_, "long", std::string(25000, 'x'));
    const auto expanded = expand_skill_invocation(state_, "Skill invoked: long");
    EXPECT_NE(expanded.find(std::string(20000, 'x') +
                            "\n[skill instructions truncated — over 20000 chars]\n---"),
              std::string::npos);
}

TEST(SkillFormat, FrontmatterAndMetadata) {
    const std::string long_desc(3000, 'd');
    struct Case {
        std::string text, name, description;
    } cases[] = {
        // Anything but "---" on the first line: the whole file is the body.
        {"Intro line\n---\nname: x\n---\n", "fallback", "Intro line"},
        {" ---\nname: x\n---\nBody", "fallback", "name: x"},
        {"\xEF\xBB\xBF---\nname: x\n---\nBody", "fallback", "\xEF\xBB\xBF---"},
        // No closing marker, or only a dash line right after the opening: no frontmatter.
        {"---\nname: x\ndescription: d\n", "fallback", "name: x"},
        {"---\n---\n", "fallback", ""},
        // Whatever follows the three dashes on the closing line is ignored.
        {"---\nname: x\ndescription: d\n----\nBody", "x", "d"},
        {"---  \r\nname: x\r\ndescription: d\r\n--- end\r\nBody", "x", "d"},
        {"---\nname: 'Daily Review'\n---\n", "daily-review", ""},
        {"---\nname: 'Daily Review\"\ndescription: \"Quoted\"\n---\n", "daily-review", "Quoted"},
        {"---\nname: a\nname: b\ndescription:\n---\nBody line", "b", ""},
        {"---\nName: a\n  name: b\ntags: [x]\n---\n# Weekly Report\nSums up.", "weekly-report",
         "Sums up."},
        // Without a name line: the first heading, then the folder's name.
        {"# Weekly Report\nSums up the week.\n", "weekly-report", "Sums up the week."},
        {"## Sub\n# ???\n# Later\n\n---\nText", "fallback", "Text"},
        {"\n\n" + std::string(130, 'x') + "\n", "fallback", std::string(120, 'x')},
        {"---\nname: long\ndescription: " + long_desc + "\n---\n", "long", long_desc},
    };
    for (const auto &c : cases) {
        const auto [name, description] = parse_skill_metadata(c.text, "Fallback");
        EXPECT_EQ(name, c.name) << c.text;
        EXPECT_EQ(description, c.description) << c.text;
    }
    EXPECT_EQ(split_frontmatter("---\nname: a\n---"),
              std::pair(std::optional<std::string>("name: a"), std::string()));
    EXPECT_EQ(split_frontmatter("---\n name: a \n---\n\nBody\n"),
              std::pair(std::optional<std::string>("name: a"), std::string("\nBody\n")));
}

TEST(SkillFormat, NameRule) {
    const std::pair<const char *, const char *> cases[] = {
        {"  My Daily Review!  ", "my-daily-review"},
        {"/review", "review"},
        {"$review", "review"},
        {"/$/review", "review"},
        {"a-.-b", "a--b"},
        {"a...b", "ab"},
        {"Ω", ""},
        {"???", ""},
        {"Café Notes", "caf-notes"},
        {"a\\b/c d", "a-b-c-d"},
        {"--_x_--", "x"},
        {"ÉTÉ_Plan", "t_plan"},
    };
    for (const auto &[in, out] : cases)
        EXPECT_EQ(sanitize_skill_name(in), out) << in;
}

TEST_F(SkillsTest, TheHeadOfALongFileGivesTheListing) {
    // The description of the frontmatter counts as far as the first 4,096 bytes reach.
    const std::string desc(3900, 'd');
    skill(user_, "kept",
          "---\nname: kept\ndescription: " + desc + "\n---\n" + std::string(9000, 'b'));
    skill(user_, "cut", "---\nname: other\ndescription: " + std::string(5000, 'd') + "\n---\n");
    const auto listed = list_skills(state_);
    ASSERT_EQ(listed.size(), 2u);
    EXPECT_EQ(listed[1].name, "kept");
    EXPECT_EQ(listed[1].description, desc);
    // The closing marker lies past the head: no frontmatter, so the folder names the skill.
    EXPECT_EQ(listed[0].name, "cut");
    EXPECT_EQ(listed[0].description, "name: other");
}

TEST_F(SkillsTest, ReadingOneSkill) {
    skill(user_, "Daily-Review", "---\nname: daily-review\ndescription: d\n---\n\n  Do it.\n");
    skill(builtin_, "daily-review", "---\nname: daily-review\n---\nbuilt in");
    skill(builtin_, "weekly", "# Weekly\nSum up.");
    skill(user_, "renamed", "---\nname: elsewhere\n---\nx");
    skill(plugins_ / "notes" / "skills", "tidy", "Tidy.");
    const auto daily = get_skill_inner(state_, "Daily Review");
    EXPECT_EQ(daily.name, "daily-review");
    EXPECT_EQ(daily.description, "d");
    EXPECT_EQ(daily.body, "Do it.\n");
    EXPECT_FALSE(daily.built_in);
    const auto weekly = get_skill_inner(state_, "weekly");
    EXPECT_TRUE(weekly.built_in);
    EXPECT_EQ(weekly.body, "# Weekly\nSum up.");
    EXPECT_EQ(get_skill_inner(state_, "notes:tidy").owner, "notes");
    EXPECT_EQ(test::error_of([&] { get_skill_inner(state_, "No Such"); }),
              "Unknown skill \"No Such\".");
    // Listed under its frontmatter name, but no folder of that name holds it.
    EXPECT_EQ(test::error_of([&] { get_skill_inner(state_, "elsewhere"); }),
              "Skill \"elsewhere\" file could not be read.");
    // A folder linked out of its root is neither listed nor read.
    const fs::path outside = home_.path() / "outside";
    skill(outside, "x", "secret");
    fs::create_symlink(outside / "x", user_ / "leak");
    const auto listed = list_skills(state_);
    EXPECT_TRUE(std::none_of(listed.begin(), listed.end(),
                             [](const SkillMeta &s) { return s.name == "leak"; }));
    EXPECT_EQ(test::error_of([&] { get_skill_inner(state_, "leak"); }), "Unknown skill \"leak\".");
    // A switched-off skill reads like any other.
    set_enabled(state_, "daily-review", false);
    EXPECT_FALSE(get_skill_inner(state_, "daily-review").enabled);
}

TEST_F(SkillsTest, SwitchesAreRememberedByName) {
    skill(user_, "daily-review", "---\nname: daily-review\n---\nmine");
    skill(builtin_, "daily-review", "---\nname: daily-review\n---\nbuilt in");
    skill(builtin_, "weekly", "---\nname: weekly\n---\nx");
    test::write_file(user_ / "state.json", "{not json");
    for (const auto &s : list_skills(state_))
        EXPECT_TRUE(s.enabled) << s.name;
    set_enabled(state_, "Daily Review", false);
    EXPECT_EQ(load_state(user_), (StateMap{{"daily-review", {false}}}));
    EXPECT_FALSE(fs::exists(user_ / "state.json.tmp"));
    // The shadowing user skill and the built-in one share the entry.
    auto listed = list_skills(state_);
    ASSERT_EQ(listed.size(), 2u);
    EXPECT_FALSE(listed[0].enabled);
    fs::remove_all(user_ / "daily-review");
    listed = list_skills(state_);
    EXPECT_TRUE(listed[0].built_in);
    EXPECT_FALSE(listed[0].enabled);
    EXPECT_TRUE(listed[1].enabled);

    // A plugin's skill is keyed by its qualified name only while the plugin folder exists.
    set_enabled(state_, "Notes:Daily", false);
    EXPECT_TRUE(load_state(user_).contains("notesdaily"));
    fs::create_directories(plugins_ / "notes");
    set_enabled(state_, "Notes:Daily", true);
    EXPECT_EQ(load_state(user_).at("notes:daily"), SkillState{true});
}

TEST_F(SkillsTest, TheSwitchedOffFileIsReadStrictly) {
    fs::create_directories(user_);
    const std::pair<const char *, StateMap> cases[] = {
        {R"({"a": {"enabled": false, "note": 1}, "b": {"enabled": true}})",
         {{"a", {false}}, {"b", {true}}}},
        {R"({"a": {"enabled": false}, "b": {}})", {}},
        {R"({"a": {"enabled": 0}})", {}},
        {R"({"a": {"enabled": false, "enabled": false}})", {}},
        {R"({"a": false})", {}},
        {R"([{"enabled": false}])", {}},
        {"", {}},
    };
    for (const auto &[text, expected] : cases) {
        test::write_file(user_ / "state.json", text);
        EXPECT_EQ(load_state(user_), expected) << text;
    }
    fs::remove(user_ / "state.json");
    EXPECT_TRUE(load_state(user_).empty());
    // Without the user skills folder nothing can be written.
    fs::remove_all(user_);
    EXPECT_EQ(test::error_of([&] { set_enabled(state_, "a", false); }).rfind("write state: ", 0),
              0u);
}

TEST_F(SkillsTest, SwitchesFromTwoThreadsBothLand) {
    fs::create_directories(user_);
    auto writer = [&](const std::string &prefix) {
        for (int i = 0; i < 40; ++i)
            set_enabled(state_, prefix + std::to_string(i), false);
    };
    std::thread a(writer, "a"), b(writer, "b");
    a.join();
    b.join();
    EXPECT_EQ(load_state(user_).size(), 80u);
}

TEST_F(SkillsTest, SwitchedOffSkillsAreNeitherIndexedNorLoaded) {
    skill(user_, "daily-review", "---\nname: daily-review\ndescription: Review\n---\nBody");
    skill(user_, "weekly", "---\nname: weekly\ndescription: Week\n---\nBody");
    set_enabled(state_, "weekly", false);
    const auto index = render_skills_index(list_skills(state_));
    ASSERT_TRUE(index);
    const std::string header =
        "\n\nThe user has saved skills — reusable instruction sets for tasks they do often. When a "
        "request matches a skill's description, call `use_skill` with its name FIRST and follow "
        "the instructions it returns, even if the user did not name the skill. Available "
        "skills:\n";
    EXPECT_EQ(header.size(), 265u);
    EXPECT_EQ(*index, header + "• daily-review — Review\n");
    EXPECT_EQ(test::error_of([&] { resolve_skill_body(state_, "weekly"); }),
              "Unknown skill \"weekly\". Available skills: daily-review");
    set_enabled(state_, "daily-review", false);
    EXPECT_EQ(render_skills_index(list_skills(state_)), std::nullopt);
    EXPECT_EQ(test::error_of([&] { resolve_skill_body(state_, "weekly"); }),
              "Unknown skill \"weekly\". No skills are installed.");
    EXPECT_EQ(expand_skill_invocation(state_, "Skill invoked: weekly"),
              "\n\n[Requested skill \"weekly\" is not available: Unknown skill \"weekly\". No "
              "skills are installed.]");
}

} // namespace
} // namespace lumora::skills
