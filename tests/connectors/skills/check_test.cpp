// The skill linter: the commands read from shell blocks, the findings on a PATH the test controls,
// the description's length, the model's review against a loopback vendor, and the texts appended
// to the coach's tool results.
#include <gtest/gtest.h>

#include "connectors/skills/check.hpp"
#include "connectors/skills/edit.hpp"
#include "providers/config.hpp"
#include "support/fake_llm_server.hpp"
#include "support/memory_keychain.hpp"
#include "support/provider_fixture.hpp"
#include "support/scoped_env.hpp"
#include "support/test_support.hpp"

namespace lumora::skills::skill_check {
namespace {

namespace fs = std::filesystem;
using Commands = std::vector<std::string>;

// The fence label is compared without case but must match as a whole, so `Shell` counts while
// `bash foo` does not. Within a block each line is split at separators such as `&&`, `|` and `;`,
// and the first word of each piece is taken. In `tool && cd x | grep y` that gives tool, cd and
// grep, and cd falls away as a shell builtin. A piece that starts with an assignment is skipped
// whole, which is why `A=1 tool arg` yields nothing. Repeats are dropped, keeping the order of
// first appearance.
TEST(SkillLint, CommandsComeOnlyFromShellBlocks) {
    const std::pair<std::string, Commands> cases[] = {
        {"Run ffmpeg, then yt-dlp and grep.\n```\nffmpeg -i x\n```\n", {}},
        {"```bash\ntool && cd x | grep y\n```", {"tool", "grep"}},
        {"```sh\nA=1 tool arg; B=2\nenv X=1 other\n```", {"env"}},
        {"```Shell\nfirst \\\n  hidden --flag\nsecond\n```", {"first", "second"}},
        {"```console\n$ hidden\n$tool\n\"quoted\" x\n'single' y\n```",
         {"tool", "quoted", "single"}},
        // "{ x" starts with "{"; the "}" after the ";" is a word of its own (the shell's, never
        // looked up).
        {"```zsh\n# comment \\\nnext\n-flag\n<in\n>out\n%job\n{ x; }\n```", {"next", "}"}},
        {"```text\ntext-tool\n```\n```bash foo\nfoo-tool\n```", {}},
        // A fence ends the block and clears a pending continuation.
        {"```bash\nkeep \\\n```\nprose\n```bash\nnext\n```", {"keep", "next"}},
        {"```bash\ncd x; echo y && pwd | read z; export A; test -f q\n```", {}},
        {"```bash\nrepeat\nrepeat | repeat\n  ./run.sh\r\n```", {"repeat", "./run.sh"}},
    };
    // The body is printed on a mismatch, since the cases have no names.
    for (const auto &[body, want] : cases)
        EXPECT_EQ(extract_commands(body), want) << body;
}

// The limits are tested on both sides: 39 characters give a warning, 40 and 250 give nothing, and
// 251 gives a finding of the milder "info" severity.
TEST(SkillLint, DescriptionLength) {
    EXPECT_EQ(check_description(std::string(39, 'd')),
              std::vector{SkillFinding::warn(
                  "description-length",
                  "The description is only 39 characters. Short descriptions rarely match a real "
                  "request, so the skill may never fire.")});
    EXPECT_TRUE(check_description(std::string(40, 'd')).empty());
    EXPECT_TRUE(check_description(std::string(250, 'd')).empty());
    // Written out field by field as kind, severity and message, because SkillFinding::warn would
    // set the wrong severity.
    EXPECT_EQ(check_description(std::string(251, 'd')),
              (std::vector<SkillFinding>{
                  {"description-length", "info",
                   "The description is 251 characters, close to the 300 limit — another trigger "
                   "phrase would be rejected."}}));
    // Characters, not bytes.
    std::string accents;
    for (int i = 0; i < 40; ++i)
        accents += "é";
    EXPECT_TRUE(check_description(accents).empty());
}

// PATH is replaced by one temporary folder holding two small scripts, so the findings do not
// depend on what is installed on the machine running the tests.
class SkillLintPath : public ::testing::Test {
  protected:
    void SetUp() override {
        for (const char *tool : {"present", "grep"}) {
            test::write_file(bin_.path() / tool, "#!/bin/sh\n");
            // The owner's execute permission is set because a newly written file is normally not
            // executable.
            fs::permissions(bin_.path() / tool, fs::perms::owner_all);
        }
    }
    // Builds the full text expected for a missing command, so that the wording stands in one place
    // for this fixture's tests.
    static std::string missing(const std::string &command) {
        return "`" + command +
               "` is not on this app's PATH, so the skill will fail here. Have the skill check for "
               "it and tell the user how to install it.";
    }
    test::TempDir bin_{"lumora-skill-bin"};
    // Reads bin_, so it must be declared after it.
    test::ScopedEnv path_{"PATH", bin_.path().string()};
    // At 60 characters it lies between the two length limits and adds no finding of its own.
    const std::string description_ = std::string(60, 'd');
};

TEST_F(SkillLintPath, FindingsForCommandsThatAreNotThere) {
    // Mixes what must be reported with what must not. absent-tool occurs three times and is
    // reported once. grep and present are found on PATH, the absolute path exists, and cd, type
    // and `[[` belong to the shell.
    const std::string body = "```bash\nabsent-tool && cd x | grep y\n./run.sh --go\nabsent-tool\n" +
                             (bin_.path() / "present").string() + "\npresent; type x; [[ 1 ]]\n" +
                             "absent-tool\n```\n";
    // The findings follow the order in which the commands first appear. A command written as a
    // relative path gets its own kind and message, because it is not looked up on PATH.
    EXPECT_EQ(static_findings(description_, body),
              (std::vector{SkillFinding::warn("missing-command", missing("absent-tool")),
                           SkillFinding::warn(
                               "unresolved-path",
                               "`./run.sh` does not exist. The agent's shell runs in a temporary "
                               "directory, so a relative path like this points nowhere — use an "
                               "absolute path or ask the user where the tool lives.")}));
    // The description's finding comes first.
    EXPECT_EQ(static_findings("short", "```bash\nnope\n```").at(0).kind, "description-length");
    // Without PATH nothing is found.
    test::ScopedEnv no_path("PATH", std::nullopt);
    // grep is still in bin_ and passed the check above, so this finding can come only from the
    // variable being unset. No default folders are searched in its place.
    EXPECT_EQ(static_findings(description_, "```bash\ngrep x\n```"),
              std::vector{SkillFinding::warn("missing-command", missing("grep"))});
}

// Without findings both texts are empty, so a clean check adds nothing to the tool result.
TEST(SkillLint, TextsForTheCoach) {
    EXPECT_EQ(findings_for_tool_result({}), "");
    EXPECT_EQ(findings_after_update({}), "");
    // The first message contains a line break, which shows that messages are inserted unchanged:
    // the dash stands before "A" and "B" follows on a bare line. The severity does not appear in
    // either text.
    const std::vector<SkillFinding> findings = {SkillFinding::warn("review", "A\nB"),
                                                {"description-length", "info", "Long."}};
    EXPECT_EQ(findings_for_tool_result(findings),
              "\n\nAn automatic check of the saved skill found problems:\n- A\nB\n- Long.\nTell "
              "the user about these plainly and offer to fix them — the skill is saved either "
              "way.");
    // The closing instruction differs from the one after a save. It tells the model to stop, which
    // keeps it from updating the skill over and over to satisfy the checks.
    EXPECT_EQ(findings_after_update(findings),
              "\n\nChecks still report:\n- A\nB\n- Long.\nReport this to the user and stop. Do "
              "not call update_skill again unless they ask you to.");
    // The ordered type keeps name before findings. Plain nlohmann::json would sort the keys and
    // put findings first.
    nlohmann::ordered_json j = SkillReport{"x", {findings[1]}};
    EXPECT_EQ(j.dump(), R"({"name":"x","findings":[{"kind":"description-length","severity":"info",)"
                        R"("message":"Long."}]})");
}

// Runs the full check with OpenAI as the chosen provider, its base address pointing at a local
// fake server and its key held in memory. The saved skill calls absent-tool, which is not in the
// empty PATH folder, so every check of it starts with one static finding. The tests below count
// from that 1.
class SkillReview : public ::testing::Test {
  protected:
    // The selection and the key are saved here, after the members have put the temporary home and
    // the keychain in place.
    void SetUp() override {
        llm_provider::config::ActiveSelection s;
        s.provider = "openai";
        s.model_id = "gpt-4o";
        llm_provider::config::save_active_selection(s);
        llm_provider::config::set_provider_key("provider_key_openai", "sk-test");
        fs::create_directories(user_);
        // Saved as "Daily", while the tests look it up and see it reported as "daily".
        save_skill_inner(state_, "Daily", std::string(60, 'd'),
                         "```bash\nabsent-tool run\n```\nThen tidy up.");
    }
    test::TempHome home_;
    test::MemoryKeychain keychain_;
    test::FakeLlmServer vendor_;
    // Takes its address from vendor_, so the server has to be declared first.
    test::ScopedBaseUrl openai_{llm_provider::Provider::OpenAi, vendor_.base_url()};
    test::TempDir bin_{"lumora-skill-bin"};
    test::ScopedEnv path_{"PATH", bin_.path().string()};
    // Depends on home_ and is itself used by state_ below, so these members cannot be reordered.
    fs::path user_ = home_.path() / "skills";
    SkillsState state_{user_, std::nullopt, std::nullopt};
};

TEST_F(SkillReview, TheModelIsAskedOnceWithThePromptAsWritten) {
    vendor_.push(test::llm_reply::openai_text("OK"));
    // The last argument asks for the model's review on top of the static checks.
    const auto report = check_skill(state_, "daily", true);
    // The single finding is the static one, since the answer "OK" adds none.
    ASSERT_EQ(report.findings.size(), 1u);
    EXPECT_EQ(report.name, "daily");
    // Asserted so that the request read next is known to exist.
    ASSERT_EQ(vendor_.count(), 1u);
    const auto body = vendor_.body(0);
    // The prompt is spelled out in full, so any change of wording has to be repeated here. The
    // static finding is listed in it to keep the model from reporting the same problem again.
    const std::string prompt =
        "You are reviewing a saved skill — a set of instructions an AI agent will follow later on "
        "this user's own computer. Predict what will actually go wrong on a real run.\n\n"
        "Focus on consequences a reader would miss: commands whose flags produce a wrong or "
        "wasteful result (file sizes, quality, overwritten data), steps that assume state earlier "
        "steps did not create, and instructions vague enough that a weaker model would skip them. "
        "Ignore style.\n\n"
        "Already known from automated checks (do not repeat these):\n"
        "- `absent-tool` is not on this app's PATH, so the skill will fail here. Have the skill "
        "check for it and tell the user how to install it.\n\n"
        "Reply with at most three findings, one line each, most serious first, each naming the "
        "concrete consequence. If the skill looks sound, reply exactly: OK\n\n"
        "Skill \"daily\":\n---\n```bash\nabsent-tool run\n```\nThen tidy up.\n\n---";
    // The instructions and the skill travel together in a single user message, with no system
    // message beside it.
    EXPECT_EQ(body["messages"], nlohmann::json::array({{{"role", "user"}, {"content", prompt}}}));
    EXPECT_EQ(body["max_tokens"], 400);
    EXPECT_EQ(body["temperature"], 0.2);
    EXPECT_FALSE(body.contains("tools"));
    EXPECT_FALSE(body.contains("response_format"));
    // With no static findings a fixed sentence takes the place of the list, so the heading above
    // it is not left without content.
    EXPECT_NE(review_prompt("x", "b", {})
                  .find("(do not repeat these):\nNone found by automated checks.\n\nReply"),
              std::string::npos);
}

// The answer is trimmed and "ok" is recognised without regard to case, also when " - nothing
// found" follows. A mark directly after it, as in "Ok.", makes the answer a finding. An answer of
// several lines stays one finding and keeps its inner line break.
TEST_F(SkillReview, AnswersThatMeanNothingWrongGiveNoFinding) {
    const std::pair<std::string, std::optional<std::string>> answers[] = {
        {"OK", std::nullopt},
        {"  ok\n", std::nullopt},
        {"OK - nothing found", std::nullopt},
        {"   ", std::nullopt},
        {"Ok.", "Ok."},
        {"oK?", "oK?"},
        {"\nThe export overwrites\nthe input.\n", "The export overwrites\nthe input."},
    };
    for (const auto &[answer, finding] : answers) {
        vendor_.push(test::llm_reply::openai_text(answer));
        const auto report = check_skill(state_, "daily", true);
        // The static finding accounts for 1, so a reported answer makes 2. The assertion stops the
        // test before back() could pick up the static finding by mistake.
        ASSERT_EQ(report.findings.size(), finding ? 2u : 1u) << answer;
        if (finding)
            EXPECT_EQ(report.findings.back(), SkillFinding::warn("review", *finding));
    }
    // A failed call is no finding either.
    vendor_.set_fallback([](const auto &) { return test::llm_reply::status(400, "bad"); });
    // The replies pushed in the loop are used up, so this request gets the 400 from the fallback.
    // The static finding still comes through and the check does not throw.
    EXPECT_EQ(check_skill(state_, "daily", true).findings.size(), 1u);
}

// Two separate reasons for making no request: first the caller does not ask although a provider is
// ready, then the caller asks but the key is gone. Both leave the static finding in place, and the
// server's count of 0 shows that nothing was sent.
TEST_F(SkillReview, NoReviewWithoutProviderOrWhenNotAsked) {
    EXPECT_EQ(check_skill(state_, "daily", false).findings.size(), 1u);
    EXPECT_EQ(vendor_.count(), 0u);
    llm_provider::config::clear_provider_key("provider_key_openai");
    EXPECT_EQ(check_skill(state_, "daily", true).findings.size(), 1u);
    EXPECT_EQ(vendor_.count(), 0u);
    // An unknown name is an error and not an empty report, even though no provider key is set at
    // this point.
    EXPECT_EQ(test::error_of([&] { check_skill(state_, "nope", true); }),
              "Unknown skill \"nope\".");
}

} // namespace
} // namespace lumora::skills::skill_check
