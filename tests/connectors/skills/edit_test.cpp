// Writing skills: the interface's save and delete, the coach's creation and replace-once updates
// with their limits and refusals, the backup copy, and folders spelled in another case.
#include <atomic>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "connectors/skills/edit.hpp"
#include "support/test_support.hpp"

namespace lumora::skills {
namespace {

namespace fs = std::filesystem;

class SkillEditTest : public ::testing::Test {
  protected:
    void SetUp() override {
        fs::create_directories(user_);
        fs::create_directories(plugins_ / "notes" / "skills" / "tidy");
        test::write_file(plugins_ / "notes" / "skills" / "tidy" / "SKILL.md", "Tidy the notes.");
        skill(builtin_, "weekly", "---\nname: weekly\ndescription: Sum up the week\n---\n\nSum.\n");
    }
    void skill(const fs::path &root, const std::string &folder, const std::string &text) {
        fs::create_directories(root / folder);
        test::write_file(root / folder / "SKILL.md", text);
    }
    std::string user_file(const std::string &folder) {
        return test::read_file(user_ / folder / "SKILL.md");
    }
    std::optional<SkillMeta> listed(const std::string &name) {
        for (auto &s : list_skills(state_))
            if (s.name == name)
                return s;
        return std::nullopt;
    }
    std::string error_of(const std::function<void()> &f) { return test::error_of(f); }

    test::TempHome home_;
    fs::path user_ = home_.path() / "skills";
    fs::path builtin_ = home_.path() / "builtin";
    fs::path plugins_ = home_.path() / "plugins";
    SkillsState state_{user_, builtin_, plugins_};
};

const std::string kPluginRefusal = "\"notes:tidy\" belongs to a plugin and cannot be changed here. "
                                   "Copy it to your own skills first, then edit the copy.";

TEST_F(SkillEditTest, TheInterfaceSaveWritesTheFolderOfTheNameAndMayShadow) {
    const auto saved = save_skill_inner(state_, "Daily Review", "Go over\nthe day\r", "Step one.");
    EXPECT_EQ(saved, (SkillMeta{"daily-review", "Go over the day\r", false, true, std::nullopt}));
    EXPECT_EQ(user_file("daily-review"),
              "---\nname: daily-review\ndescription: Go over the day\r\n---\n\nStep one.\n");
    EXPECT_FALSE(fs::exists(user_ / "daily-review" / "SKILL.md.tmp"));

    // Overwrites without a question, and a quoted description reads back without its quotes.
    save_skill_inner(state_, "daily-review", "'Quoted'", "Step two.");
    EXPECT_EQ(listed("daily-review")->description, "Quoted");
    EXPECT_NE(user_file("daily-review").find("Step two."), std::string::npos);

    // The built-in "weekly" is shadowed by the learner's copy.
    save_skill_inner(state_, "weekly", "Mine", "My week.");
    EXPECT_EQ(listed("weekly"), (SkillMeta{"weekly", "Mine", false, true, std::nullopt}));

    EXPECT_EQ(error_of([&] { save_skill_inner(state_, "notes:tidy", "d", "b"); }), kPluginRefusal);
    EXPECT_EQ(error_of([&] { save_skill_inner(state_, "?!", "d", "b"); }),
              "Skill name must contain at least one letter or digit.");
}

TEST_F(SkillEditTest, ASaveNeverWritesThroughALinkOutOfTheSkillsFolder) {
    const fs::path outside = home_.path() / "outside";
    fs::create_directories(outside);
    fs::create_directory_symlink(outside, user_ / "leak");
    EXPECT_NE(
        error_of([&] { save_skill_inner(state_, "leak", "d", "b"); }).find("create skill dir"),
        std::string::npos);
    EXPECT_TRUE(fs::is_empty(outside));
}

TEST_F(SkillEditTest, CreationChecksLimitsAndRefusesTakenNames) {
    skill(user_, "off", "---\nname: off\ndescription: d\n---\n\nx\n");
    set_enabled(state_, "off", false);
    // Listed as "elsewhere", but its folder is the one "taken" would be written to.
    skill(user_, "Taken", "---\nname: elsewhere\ndescription: d\n---\n\nx\n");
    const std::string ok_body = "Do it.";
    struct Case {
        std::string name, description, body, error;
    } cases[] = {
        {"off", "d", ok_body,
         "A skill named \"off\" already exists — this tool only creates new skills. Choose a "
         "different name, or ask the user to edit the existing one."},
        {"Weekly", "d", ok_body,
         "A skill named \"weekly\" already exists — this tool only creates new skills. Choose a "
         "different name, or ask the user to edit the existing one."},
        {"taken", "d", ok_body,
         "A skill named \"taken\" already exists — this tool only creates new skills. Choose a "
         "different name, or ask the user to edit the existing one."},
        {"***", "d", ok_body, "Skill name must contain at least one letter or digit."},
        {"new", " \n ", ok_body,
         "A skill needs a description saying WHEN to use it — without one it can never be "
         "selected."},
        {"new", std::string(301, 'd'), ok_body,
         "The description is too long (301 chars, max 300). State only when to use the skill, in "
         "one sentence."},
        {"new", "d", " \n\t ", "A skill needs instructions in its body."},
        {"new", "d", std::string(20001, 'b'),
         "The instructions are too long (20001 chars, max 20000). Keep a skill under about 500 "
         "words."},
    };
    for (const auto &c : cases)
        EXPECT_EQ(error_of([&] { create_skill_inner(state_, c.name, c.description, c.body); }),
                  c.error)
            << c.name;
    EXPECT_FALSE(fs::exists(user_ / "new"));
    EXPECT_FALSE(fs::exists(user_ / "weekly"));

    // At the limits (counted in characters, the description after trimming) it is created.
    const std::string description = "  " + std::string(299, 'd') + "é  ";
    const std::string body = std::string(19999, 'b') + "\n";
    const auto made = create_skill_inner(state_, "New One", description, body);
    EXPECT_EQ(made.name, "new-one");
    EXPECT_EQ(made.description, std::string(299, 'd') + "é");
    EXPECT_EQ(user_file("new-one"),
              "---\nname: new-one\ndescription: " + made.description + "\n---\n\n" + body + "\n");
}

TEST(SkillEdits, ReplaceOnceRule) {
    const std::string body = "Open the file.\nSave the file.\n";
    const std::string long_old(70, 'q');
    struct Case {
        std::vector<SkillEdit> edits;
        std::string result; // or the error
    } cases[] = {
        {{}, "No edits were given, so nothing would change. Quote the text to replace."},
        {{{"Open", "Read"}}, "Read the file.\nSave the file.\n"},
        {{{"the file", "it"}},
         "The text \"the file\" appears 2 times, so it is unclear which one to change. Quote more "
         "of the surrounding lines to make it unique."},
        {{{"open", "Read"}},
         "Could not find this text in the skill: \"open\". Load the skill with use_skill and "
         "quote it exactly as written."},
        {{{long_old, ""}},
         "Could not find this text in the skill: \"" + std::string(60, 'q') +
             "…\". Load the skill with use_skill and quote it exactly as "
             "written."},
        {{{"", "x"}}, "An edit has no text to replace."},
        // The second edit matches only what the first wrote.
        {{{"Open", "Close"}, {"Close the", "Close that"}}, "Close that file.\nSave the file.\n"},
        // Occurrences are counted without overlap.
        {{{"aa", "b"}},
         "Could not find this text in the skill: \"aa\". Load the skill with "
         "use_skill and quote it exactly as written."},
    };
    for (const auto &c : cases) {
        std::string got;
        try {
            got = apply_edits(body, c.edits);
        } catch (const std::exception &e) {
            got = e.what();
        }
        EXPECT_EQ(got, c.result);
    }
    EXPECT_EQ(apply_edits("aaa", {{"aa", "b"}}), "ba");
    EXPECT_EQ(truncate_for_message(std::string(60, 'x')), std::string(60, 'x'));
    // Counted in characters, not bytes.
    std::string accents, sixty;
    for (int i = 0; i < 61; ++i)
        (i < 60 ? sixty : accents) += "é";
    accents += sixty;
    EXPECT_EQ(truncate_for_message(sixty), sixty);
    EXPECT_EQ(truncate_for_message(accents), sixty + "…");
}

TEST_F(SkillEditTest, UpdatesChangeTheBodyKeepABackupAndRefuseWhole) {
    const std::string before =
        "---\nname: daily\ndescription: Go over the day\n---\n\nOpen the log.\nWrite a line.\n";
    skill(user_, "daily", before);

    // A failing second edit changes nothing, not even the backup.
    EXPECT_EQ(error_of([&] {
                  update_skill_inner(state_, "daily", "New", {{"Open", "Read"}, {"missing", "x"}});
              }),
              "Could not find this text in the skill: \"missing\". Load the skill with use_skill "
              "and quote it exactly as written.");
    EXPECT_EQ(user_file("daily"), before);
    EXPECT_FALSE(fs::exists(user_ / "daily" / ".SKILL.md.bak"));

    // Without a new description the old one stays; the body is saved trimmed.
    const auto updated = update_skill_inner(state_, "Daily", std::nullopt, {{"Open", "Read"}});
    EXPECT_EQ(updated, (SkillMeta{"daily", "Go over the day", false, true, std::nullopt}));
    EXPECT_EQ(user_file("daily"),
              "---\nname: daily\ndescription: Go over the day\n---\n\nRead the log.\nWrite a "
              "line.\n");
    EXPECT_EQ(test::read_file(user_ / "daily" / ".SKILL.md.bak"), before);

    // No edits: only the description changes; the backup follows the file, replacing the old
    // copy rather than writing through a link put in its place.
    const std::string second = user_file("daily");
    const fs::path outside = home_.path() / "outside.txt";
    test::write_file(outside, "keep");
    fs::remove(user_ / "daily" / ".SKILL.md.bak");
    fs::create_symlink(outside, user_ / "daily" / ".SKILL.md.bak");
    update_skill_inner(state_, "daily", "  Each evening  ", {});
    EXPECT_EQ(listed("daily")->description, "Each evening");
    EXPECT_EQ(test::read_file(user_ / "daily" / ".SKILL.md.bak"), second);
    EXPECT_FALSE(fs::is_symlink(user_ / "daily" / ".SKILL.md.bak"));
    EXPECT_EQ(test::read_file(outside), "keep");

    struct Case {
        std::string name;
        std::optional<std::string> description;
        std::vector<SkillEdit> edits;
        std::string error;
    } refusals[] = {
        {"notes:tidy", std::nullopt, {}, kPluginRefusal},
        {"Nope", std::nullopt, {}, "Unknown skill \"Nope\"."},
        {"weekly",
         std::nullopt,
         {{"Sum", "Add"}},
         "\"weekly\" is a built-in skill and cannot be changed. Tell the user what you would "
         "change and why."},
        {"daily",
         std::string(301, 'd'),
         {},
         "The description is too long (301 chars, max 300). State only when to use the skill, in "
         "one sentence."},
        {"daily",
         std::nullopt,
         {{"Read the log.\nWrite a line.", " "}},
         "A skill needs instructions in its body."},
        {"daily",
         std::nullopt,
         {{"Read", std::string(20001, 'r')}},
         "The instructions are too long (20026 chars, max 20000). Keep a skill under about 500 "
         "words."},
    };
    const std::string current = user_file("daily");
    for (const auto &c : refusals)
        EXPECT_EQ(error_of([&] { update_skill_inner(state_, c.name, c.description, c.edits); }),
                  c.error)
            << c.name;
    EXPECT_EQ(user_file("daily"), current);

    // Once the learner saves a copy of the built-in skill, the coach updates the copy.
    save_skill_inner(state_, "weekly", "Sum up the week", "Sum.");
    update_skill_inner(state_, "weekly", std::nullopt, {{"Sum.", "Add up."}});
    EXPECT_EQ(user_file("weekly"),
              "---\nname: weekly\ndescription: Sum up the week\n---\n\nAdd up.\n");
    EXPECT_EQ(test::read_file(builtin_ / "weekly" / "SKILL.md"),
              "---\nname: weekly\ndescription: Sum up the week\n---\n\nSum.\n");
}

TEST_F(SkillEditTest, AFolderSpelledInAnotherCaseIsUpdatedAndDeletedInPlace) {
    skill(user_, "Daily-Review", "---\nname: daily-review\ndescription: d\n---\n\nOld step.\n");
    update_skill_inner(state_, "daily-review", std::nullopt, {{"Old", "New"}});
    EXPECT_FALSE(fs::exists(user_ / "daily-review"));
    EXPECT_EQ(test::read_file(user_ / "Daily-Review" / "SKILL.md"),
              "---\nname: daily-review\ndescription: d\n---\n\nNew step.\n");
    EXPECT_TRUE(fs::exists(user_ / "Daily-Review" / ".SKILL.md.bak"));
    // The interface's save goes to the same folder rather than making a twin.
    save_skill_inner(state_, "Daily Review", "d", "Saved.");
    EXPECT_FALSE(fs::exists(user_ / "daily-review"));
    delete_skill_inner(state_, "Daily Review");
    EXPECT_FALSE(fs::exists(user_ / "Daily-Review"));
}

TEST_F(SkillEditTest, DeletingRemovesOnlyUserSkills) {
    skill(user_, "weekly", "---\nname: weekly\ndescription: mine\n---\n\nMine.\n");
    set_enabled(state_, "weekly", false);
    delete_skill_inner(state_, "weekly");
    EXPECT_FALSE(fs::exists(user_ / "weekly"));
    // The built-in one shows again, with the switch the name kept.
    EXPECT_EQ(listed("weekly"),
              (SkillMeta{"weekly", "Sum up the week", true, false, std::nullopt}));

    const std::pair<std::string, std::string> refusals[] = {
        {"weekly", "This is a built-in skill; it can be disabled but not deleted."},
        {"notes:tidy", kPluginRefusal},
        {"?!*", "Unknown skill \"?!*\"."},
        {"gone", "Unknown skill \"gone\"."},
    };
    for (const auto &[name, error] : refusals)
        EXPECT_EQ(error_of([&] { delete_skill_inner(state_, name); }), error) << name;
    EXPECT_TRUE(fs::exists(user_ / "state.json"));
    EXPECT_TRUE(fs::exists(builtin_ / "weekly" / "SKILL.md"));
    EXPECT_TRUE(fs::exists(plugins_ / "notes" / "skills" / "tidy" / "SKILL.md"));
}

TEST_F(SkillEditTest, SavesOfOneSkillTakeTurns) {
    // They share "SKILL.md.tmp": without turns a writer renames another's half-written file, or
    // finds its temporary gone.
    std::vector<std::thread> writers;
    std::atomic<int> failures{0};
    for (int t = 0; t < 6; ++t)
        writers.emplace_back([&, t] {
            for (int i = 0; i < 30; ++i)
                try {
                    save_skill_inner(state_, "busy", "d", std::string(20000, 'a' + t));
                } catch (const std::exception &) {
                    ++failures;
                }
        });
    for (auto &w : writers)
        w.join();
    EXPECT_EQ(failures, 0);
    const std::string text = user_file("busy");
    const std::string body = text.substr(text.find("\n---\n\n") + 6);
    EXPECT_EQ(body.size(), 20001u);
    EXPECT_EQ(body.find_first_not_of(body.front()), 20000u);
}

} // namespace
} // namespace lumora::skills
