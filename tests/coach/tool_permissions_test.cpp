#include "coach/tool_permissions.hpp"

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/logging.hpp"
#include "base/paths.hpp"
#include "support/command_fixture.hpp"
#include "support/test_support.hpp"

namespace lumora {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using tool_permissions::parse_persisted;
using tool_permissions::PermissionLevel;
using tool_permissions::PermissionStore;
using tool_permissions::PromptOutcome;
using tool_permissions::PromptStats;

std::string read_error(std::string_view text) {
    try {
        parse_persisted(text);
    } catch (const tool_permissions::ReadError &e) {
        return e.what();
    }
    return "";
}

TEST(ToolPermissionReaders, ReadCountersLevelsAndRecordsStrictly) {
    using tool_permissions::read_level;
    using tool_permissions::read_stats;
    EXPECT_EQ(read_stats(json::parse(R"({"prompted": 2, "allowed": 1, "denied": 1})")),
              (PromptStats{2, 1, 1, 0, 0}));
    EXPECT_EQ(read_stats(json::parse(R"([5, 4, 1, 0, 3])")), (PromptStats{5, 4, 1, 0, 3}));
    EXPECT_EQ(read_stats(json::parse(R"([3, 2, 1])")), (PromptStats{3, 2, 1, 0, 0}));
    EXPECT_EQ(read_stats(json::parse(R"({"prompted": 1, "allowed": 1, "denied": 0, "x": "y"})")),
              (PromptStats{1, 1, 0, 0, 0}));

    EXPECT_EQ(read_level(json("always_allow")), PermissionLevel::AlwaysAllow);
    EXPECT_EQ(read_level(json::parse(R"({"never_allow": null})")), PermissionLevel::NeverAllow);

    // Each of these fails with the reader's description.
    const std::vector<std::pair<std::string, std::string>> bad{
        {R"({"stats": {"bash": {"prompted": 1}}})", "missing field `allowed`"},
        {R"({"levels": {"bash": "sometimes"}, "stats": {}})",
         "unknown variant `sometimes`, expected one of `ask_before`, `always_allow`, "
         "`never_allow`"},
        {R"({"levels": {"bash": "Always_Allow"}})", "unknown variant `Always_Allow`"},
        {R"({"levels": {"a": "always_allow"}, "levels": {}})", "duplicate field `levels`"},
        {R"({"stats": {"a": {"prompted": 1, "prompted": 2, "allowed": 0, "denied": 0}}})",
         "duplicate field `prompted`"},
        {R"({"stats": {"a": {"prompted": -1, "allowed": 0, "denied": 0}}})", "expected u64"},
        {R"({"stats": {"a": {"prompted": 1.5, "allowed": 0, "denied": 0}}})", "expected u64"},
        {R"({"stats": {"a": [1, 2]}})", "invalid length 2"},
        {R"({"levels": {"a": {"always_allow": 1}}})", "invalid type"},
        {R"({"levels": [}")", "parse error"},
    };
    for (const auto &[text, expected] : bad)
        EXPECT_NE(read_error(text).find(expected), std::string::npos)
            << text << ": " << read_error(text);
}

TEST(ToolPermissionReaders, ReadTheFileRecordInItsForms) {
    EXPECT_EQ(parse_persisted("{}"), tool_permissions::Persisted{});
    EXPECT_EQ(parse_persisted(R"({"levels": {}})"), tool_permissions::Persisted{});
    const auto p = parse_persisted(
        R"({"levels": {"bash": "always_allow", "web_fetch": "never_allow", "bash": "never_allow"},
            "other": {"x": 1, "x": 2},
            "stats": {"bash": {"prompted": 3, "allowed": 1, "denied": 1}}})");
    // A name repeated inside a map keeps its last value.
    EXPECT_EQ(p.levels.at("bash"), PermissionLevel::NeverAllow);
    EXPECT_EQ(p.levels.at("web_fetch"), PermissionLevel::NeverAllow);
    EXPECT_EQ(p.stats.at("bash"), (PromptStats{3, 1, 1, 0, 0}));
    const auto array_form = parse_persisted(R"([{"bash": "always_allow"}, {"bash": [1, 1, 0]}])");
    EXPECT_EQ(array_form.levels.at("bash"), PermissionLevel::AlwaysAllow);
    EXPECT_EQ(array_form.stats.at("bash"), (PromptStats{1, 1, 0, 0, 0}));

    // Remembered calls are read leniently: a damaged entry costs that entry, not the levels.
    const auto calls = parse_persisted(
        R"({"levels": {"bash": "never_allow"},
            "calls": {"bash": ["ls", 3, "pwd"], "write_file": "x", "read_file": []}})");
    EXPECT_EQ(calls.levels.at("bash"), PermissionLevel::NeverAllow);
    EXPECT_EQ(calls.calls,
              (std::map<std::string, std::vector<std::string>>{{"bash", {"ls", "pwd"}}}));
    EXPECT_EQ(to_json(calls)["calls"], nlohmann::ordered_json::parse(R"({"bash": ["ls", "pwd"]})"));
}

class ToolPermissionStore : public test::CommandTest {
  protected:
    void SetUp() override {
        CommandTest::SetUp();
        file_ = paths::app_data_dir() / "tool_permissions.json";
    }
    PermissionStore &start() {
        return app_.app.states().manage(PermissionStore::load(paths::app_data_dir()));
    }
    json file() const { return json::parse(test::read_file(file_)); }
    fs::path file_;
};

TEST_F(ToolPermissionStore, WithoutAFileListsNothingAndAsksBefore) {
    auto &store = start();
    EXPECT_EQ(ok("tool_permissions_list"), json::array());
    EXPECT_EQ(store.level("bash"), PermissionLevel::AskBefore);
    EXPECT_FALSE(fs::exists(file_));
}

TEST_F(ToolPermissionStore, AGarbledFileStartsEmptyWithAWarningAndIsReplacedByTheNextChange) {
    const fs::path logs = test::make_temp_dir("lumora-log");
    logging::init({.log_dir = logs, .console = nullptr});
    test::write_file(file_, R"({"levels": {"bash": "sometimes"}})");
    auto &store = start();
    logging::shutdown();
    EXPECT_NE(test::read_file(logs / logging::kLogFileName)
                  .find("[WARN] tool_permissions.json unreadable, starting fresh: unknown variant "
                        "`sometimes`"),
              std::string::npos)
        << test::read_file(logs / logging::kLogFileName);
    fs::remove_all(logs);
    EXPECT_TRUE(store.rows().empty());
    EXPECT_EQ(test::read_file(file_), R"({"levels": {"bash": "sometimes"}})"); // left until then
    store.record_auto_allowed("web_fetch");
    EXPECT_EQ(file(), json::parse(R"({"levels": {}, "stats": {"web_fetch": {"prompted": 0,
        "allowed": 0, "denied": 0, "dismissed": 0, "auto_allowed": 1}}})"));
}

TEST_F(ToolPermissionStore, ListsEveryToolOnceWithDefaultsForWhatItLacks) {
    // An older file: counters without "dismissed" and "auto_allowed".
    test::write_file(file_, R"({"levels": {"web_fetch": "never_allow", "bash": "always_allow"},
        "stats": {"bash": {"prompted": 4, "allowed": 3, "denied": 1},
                  "read_file": {"prompted": 1, "allowed": 1, "denied": 0}}})");
    start();
    EXPECT_EQ(ok("tool_permissions_list"), json::parse(R"([
        {"tool": "bash", "level": "always_allow", "stats": {"prompted": 4, "allowed": 3,
         "denied": 1, "dismissed": 0, "auto_allowed": 0}},
        {"tool": "read_file", "level": "ask_before", "stats": {"prompted": 1, "allowed": 1,
         "denied": 0, "dismissed": 0, "auto_allowed": 0}},
        {"tool": "web_fetch", "level": "never_allow", "stats": {"prompted": 0, "allowed": 0,
         "denied": 0, "dismissed": 0, "auto_allowed": 0}}])"));
}

TEST_F(ToolPermissionStore, SettingWritesTheFileAndAskBeforeRemovesTheLevel) {
    auto &store = start();
    ok("tool_permissions_set", {{"tool", "bash"}, {"level", "never_allow"}});
    EXPECT_EQ(file()["levels"], json::parse(R"({"bash": "never_allow"})"));
    // The file is indented by two blanks, "levels" before "stats".
    EXPECT_EQ(test::read_file(file_),
              "{\n  \"levels\": {\n    \"bash\": \"never_allow\"\n  },\n  \"stats\": {}\n}");
    ok("tool_permissions_set", {{"tool", "bash"}, {"level", "ask_before"}});
    EXPECT_EQ(file()["levels"], json::object());
    EXPECT_EQ(store.level("bash"), PermissionLevel::AskBefore);

    // The level argument reads as the file does: the object form too, and case matters.
    ok("tool_permissions_set", {{"tool", "bash"}, {"level", {{"always_allow", nullptr}}}});
    EXPECT_EQ(store.level("bash"), PermissionLevel::AlwaysAllow);
    const auto refused =
        call("tool_permissions_set", json{{"tool", "bash"}, {"level", "Always_Allow"}});
    EXPECT_FALSE(refused.ok);
    EXPECT_NE(refused.value.get<std::string>().find("unknown variant `Always_Allow`"),
              std::string::npos)
        << refused.value;
    EXPECT_EQ(store.level("bash"), PermissionLevel::AlwaysAllow);
    EXPECT_FALSE(fs::exists(paths::app_data_dir() / "tool_permissions.json.tmp"));
}

TEST_F(ToolPermissionStore, AFailedWriteIsTheCommandsErrorAndTheChangeStays) {
    // The folder cannot be made: a file stands where it would go.
    const fs::path blocked = home_.path() / "blocked";
    test::write_file(blocked, "");
    PermissionStore store(blocked / "sub" / "tool_permissions.json", {});
    const auto error = store.set("bash", PermissionLevel::NeverAllow);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->rfind("create dir: ", 0), 0u) << *error;
    EXPECT_EQ(store.level("bash"), PermissionLevel::NeverAllow);

    // A folder where the file goes is set aside, with what it holds, and the write goes through.
    const fs::path dir = home_.path() / "perm";
    fs::create_directories(dir / "tool_permissions.json" / "inside");
    PermissionStore renamed(dir / "tool_permissions.json", {});
    EXPECT_EQ(renamed.set("bash", PermissionLevel::AlwaysAllow), std::nullopt);
    EXPECT_TRUE(fs::is_regular_file(dir / "tool_permissions.json"));

    // So through the command, and the next start reads what it wrote.
    auto &registered = start();
    fs::create_directories(file_ / "inside");
    EXPECT_TRUE(call("tool_permissions_set", json{{"tool", "bash"}, {"level", "never_allow"}}).ok);
    EXPECT_EQ(registered.level("bash"), PermissionLevel::NeverAllow);
    EXPECT_EQ(PermissionStore::load(file_.parent_path())->level("bash"),
              PermissionLevel::NeverAllow);
}

TEST_F(ToolPermissionStore, CountsEveryOutcome) {
    auto &store = start();
    store.record_prompt("bash", PromptOutcome::Allowed);
    store.record_prompt("bash", PromptOutcome::Denied);
    store.record_prompt("bash", PromptOutcome::Dismissed);
    store.record_auto_allowed("bash");
    EXPECT_EQ(store.snapshot().stats.at("bash"), (PromptStats{3, 1, 1, 1, 1}));
    EXPECT_EQ(file()["stats"]["bash"], json::parse(R"({"prompted": 3, "allowed": 1, "denied": 1,
        "dismissed": 1, "auto_allowed": 1})"));
}

TEST_F(ToolPermissionStore, ConcurrentCountsAreExactAndTheFileReadsBack) {
    auto &store = start();
    // Read while the writers run: a write that took its copy before waiting its turn would put
    // older counts over newer ones, and the file would go back.
    std::atomic<bool> writing{true};
    std::uint64_t went_back = 0;
    std::thread reader([&] {
        std::uint64_t newest = 0;
        while (writing) {
            std::error_code ec;
            if (!fs::exists(file_, ec))
                continue;
            std::uint64_t prompted = 0;
            for (const auto &[tool, stats] : parse_persisted(test::read_file(file_)).stats)
                prompted += stats.prompted;
            went_back += prompted < newest;
            newest = std::max(newest, prompted);
        }
    });
    // Every count is a whole write of the file (read, write, sync, rename under the lock): a few
    // hundred a thread interleave plenty and keep the test's time off the disk's.
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&store, t] {
            for (int i = 0; i < 250; ++i)
                store.record_prompt(t % 2 ? "bash" : "web_fetch",
                                    i % 2 ? PromptOutcome::Allowed : PromptOutcome::Denied);
        });
    for (auto &th : threads)
        th.join();
    writing = false;
    reader.join();
    EXPECT_EQ(went_back, 0u);
    const PromptStats each{1000, 500, 500, 0, 0};
    EXPECT_EQ(store.snapshot().stats.at("bash"), each);
    EXPECT_EQ(store.snapshot().stats.at("web_fetch"), each);
    // The last write carried the final counts.
    const auto reread = parse_persisted(test::read_file(file_));
    EXPECT_EQ(reread, store.snapshot());
    EXPECT_EQ(PermissionStore::load(paths::app_data_dir())->snapshot(), store.snapshot());
}

// A running program honours a level another process set since it read the file: another store on
// the same file (another window), a program that rewrites the file in place, the file removed. A
// change of its own not written yet stays on top of what it reads.
TEST_F(ToolPermissionStore, ALevelChangedByAnotherWriterHoldsAtTheNextCall) {
    auto &store = start();
    ASSERT_FALSE(store.set("bash", PermissionLevel::AlwaysAllow));
    ASSERT_FALSE(store.remember_call("read_file", "/tmp/notes.txt"));
    ASSERT_EQ(store.level("bash"), PermissionLevel::AlwaysAllow);

    const auto other = PermissionStore::load(paths::app_data_dir());
    ASSERT_FALSE(other->set("bash", PermissionLevel::AskBefore));
    EXPECT_EQ(store.level("bash"), PermissionLevel::AskBefore);
    EXPECT_TRUE(store.call_remembered("read_file", "/tmp/notes.txt"));

    // Rewritten in place by another program: same file, same size as before.
    const std::string before = test::read_file(file_);
    std::string edited = before;
    const std::string from = "\"/tmp/notes.txt\"", to = "\"/tmp/other.txt\"";
    edited.replace(edited.find(from), from.size(), to);
    const auto r = test::run_process(
        {"/usr/bin/python3", "-c",
         "import sys; f = open(sys.argv[1], 'r+'); f.write(sys.argv[2]); f.close()", file_.string(),
         edited});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_FALSE(store.call_remembered("read_file", "/tmp/notes.txt"));
    EXPECT_TRUE(store.call_remembered("read_file", "/tmp/other.txt"));

    ASSERT_FALSE(other->set("web_fetch", PermissionLevel::AlwaysAllow));
    fs::remove(file_);
    EXPECT_EQ(store.level("web_fetch"), PermissionLevel::AskBefore);
    EXPECT_FALSE(store.call_remembered("read_file", "/tmp/other.txt"));

    // A change that could not be written yet (its folder is a file) is not lost to the re-read.
    PermissionStore blocked(home_.path() / "plain" / "blocked.json", {});
    test::write_file(home_.path() / "plain", "not a folder");
    ASSERT_TRUE(blocked.set("bash", PermissionLevel::NeverAllow));
    fs::remove(home_.path() / "plain");
    EXPECT_EQ(blocked.level("bash"), PermissionLevel::NeverAllow);
}

} // namespace
} // namespace lumora
