/*
 * Runs settings, diagnostics, study-language and decoding commands through the command table and
 * checks both their answers and what they leave in the database. One fixture serves the three
 * suites, two of them through aliases, and adds a helper that inserts video rows directly. The SQL
 * profiler is shared by the whole process, so the fixture switches it off and clears it after each
 * test. Language tests write the global setting and the video rows first, then read the outcome
 * back through the resolving command.
 */
#include <gtest/gtest.h>

#include "db/diag.hpp"
#include "db/perf.hpp"
#include "db/schema.hpp"
#include "support/command_fixture.hpp"

namespace lumora::commands {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

// The real command table over a real database in a temporary home.
class SettingsCommands : public test::CommandTest {
  protected:
    // The profiler lives outside the fixture, so a test that leaves it on would pass its figures
    // to the next one. It is stopped before the reset, so nothing new is collected in between.
    void TearDown() override {
        db::perf::set_enabled(false);
        db::perf::reset();
        CommandTest::TearDown();
    }

    // Inserts a video whose path doubles as its title and returns its row id. An empty optional
    // stands for a language that is not set.
    std::int64_t add_video(const std::string &path, std::optional<std::string> study,
                           std::optional<std::string> main_track) {
        return state_->db.with_conn([&](db::Connection &c) {
            c.execute("INSERT INTO videos (path, title, study_lang, main_track_lang) "
                      "VALUES (?1, ?2, ?3, ?4)",
                      path, path, study, main_track);
            // Must run in the same callback as the insert, because SQLite keeps the last row id
            // per connection.
            return c.last_insert_rowid();
        });
    }
};
using StudyLanguageCommands = SettingsCommands;
using CommandAdapters = SettingsCommands;

TEST_F(SettingsCommands, SettingsRoundTrip) {
    EXPECT_EQ(ok("setting_get", {{"key", "never_set"}}), json(nullptr));
    EXPECT_EQ(ok("setting_set", {{"key", "k"}, {"value", ""}}), json(nullptr));
    EXPECT_EQ(ok("setting_get", {{"key", "k"}}), json("")); // empty text, not null
    // A second write to the same key replaces the value instead of failing on the duplicate.
    ok("setting_set", {{"key", "k"}, {"value", "v2"}});
    EXPECT_EQ(ok("setting_get", {{"key", "k"}}), json("v2"));
}

TEST_F(SettingsCommands, ProfilerSwitchAndDiagnostics) {
    auto report = ok("sqlite_diagnostics").get<std::string>();
    const std::string schema =
        "  Schema:      user_version " + std::to_string(db::schema::kSchemaVersion) + "\n";
    // The braced list needs a single element type, hence c_str() on the one computed line; schema
    // outlives the loop, so the pointer stays valid.
    for (const std::string line :
         {schema.c_str(), "  Journal mode:       wal\n", "  Synchronous:        1\n",
          "  Foreign keys:       on\n", "  Busy timeout:       5000 ms\n",
          "Query stats: collection disabled — call sqlite_perf_enable(true) first.\n",
          "  - ANALYZE has never run — the query planner has no statistics for any index\n"})
        EXPECT_NE(report.find(line), std::string::npos) << line << "\n" << report;

    // On: statements on pooled connections reach the profiler through the connection hook.
    ok("sqlite_perf_enable", {{"enabled", true}});
    // One write and one read give the profiler statements to record, both on the settings table
    // that the report must then mention.
    ok("setting_set", {{"key", "a"}, {"value", "1"}});
    ok("setting_get", {{"key", "a"}});
    auto rows = db::perf::snapshot();
    EXPECT_FALSE(rows.empty());
    report = ok("sqlite_diagnostics").get<std::string>();
    EXPECT_NE(report.find("Top queries (by total time since enable/reset):\n"), std::string::npos);
    EXPECT_NE(report.find("app_settings"), std::string::npos) << report;

    // Off keeps the figures; on again clears them.
    ok("sqlite_perf_enable", {{"enabled", false}});
    auto kept = db::perf::snapshot();
    // At least as many, not equal: the diagnostics call ran with the profiler on after the first
    // snapshot and may have added statements of its own.
    EXPECT_GE(kept.size(), rows.size());
    // With the profiler off, this read may neither add a row nor raise the count of an existing
    // one.
    ok("setting_get", {{"key", "a"}});
    EXPECT_EQ(db::perf::snapshot().size(), kept.size());
    EXPECT_EQ(db::perf::snapshot()[0].count, kept[0].count);
    ok("sqlite_perf_enable", {{"enabled", true}});
    EXPECT_TRUE(db::perf::snapshot().empty());
}

TEST_F(SettingsCommands, StatsOfAnUnreadableFile) {
    // The two sizes are taken from the given path and fall to 0 when it cannot be read, while the
    // schema version and page count still come from the open database.
    auto stats = db::diag::db_stats(state_->db, "/nonexistent/vuverodiv.db");
    EXPECT_EQ(stats.file_size, 0u);
    EXPECT_EQ(stats.wal_size, 0u);
    EXPECT_EQ(stats.user_version, db::schema::kSchemaVersion);
    EXPECT_GT(stats.page_count, 0);
    auto text = db::diag::format_diagnostics(stats, {}, {}, false);
    EXPECT_NE(text.find("  Size:        0.0 MB ("), std::string::npos);
}

TEST_F(StudyLanguageCommands, ResolveAndSet) {
    auto resolve = [&](std::int64_t id) { return ok("resolve_study_lang", {{"videoId", id}}); };
    // The videos differ in what they offer: "fr" has an explicit study language as well as a main
    // track, the others only a main track, whose value is a usable code in the case of "ko" alone.
    auto ko = add_video("/v/ko.mp4", std::nullopt, "ko");
    auto fr = add_video("/v/fr.mp4", "fr", "en");
    auto upper = add_video("/v/upper.mp4", std::nullopt, "EN");
    auto english = add_video("/v/english.mp4", std::nullopt, "English");
    auto automatic = add_video("/v/auto.mp4", std::nullopt, "auto");

    struct Case {
        std::optional<std::string> global;
        std::int64_t video;
        const char *expected;
    };
    // The explicit study language wins, then the main track, then the global setting, then "en".
    // With "ja" set, video fr gives "fr" although its track is "en"; video upper gives "ja"
    // because "EN" is not accepted as a code; with "jp" set, neither value is accepted and "en"
    // remains. Id 99999 has no row and goes straight to the global setting.
    const Case cases[] = {
        {std::nullopt, ko, "ko"}, {"ja", ko, "ko"},        {"ja", fr, "fr"},    {"ja", upper, "ja"},
        {"ja", english, "ja"},    {"ja", 99999, "ja"},     {"Ja", 99999, "en"}, {"jp", upper, "en"},
        {"de", 99999, "de"},      {"ja", automatic, "ja"},
    };
    for (const auto &c : cases) {
        // The setting persists from row to row, so the row without one has to stay first.
        if (c.global)
            state_->db.setting_set("target_language", *c.global);
        EXPECT_EQ(resolve(c.video), c.expected) << c.global.value_or("-") << " " << c.video;
    }

    // "it" matches none of the videos, so a later "ko" or "en" can only come from the video itself
    // and not from the global setting.
    state_->db.setting_set("target_language", "it");
    for (const char *bad : {"EN", "", "xx", "zh-CN"}) {
        auto o = call("video_set_study_lang", json{{"videoId", ko}, {"lang", bad}});
        EXPECT_FALSE(o.ok) << bad;
        EXPECT_EQ(o.value, json(std::string("unknown language code: Some(\"") + bad + "\")"));
    }
    EXPECT_EQ(resolve(ko), "ko"); // nothing was written
    auto quoted = call("video_set_study_lang", json{{"videoId", ko}, {"lang", "a\"b\\"}});
    EXPECT_EQ(quoted.value, json(R"(unknown language code: Some("a\"b\\"))"));

    ok("video_set_study_lang", {{"videoId", ko}, {"lang", "zh"}});
    EXPECT_EQ(resolve(ko), "zh");
    ok("video_set_study_lang", {{"videoId", ko}, {"lang", nullptr}});
    EXPECT_EQ(resolve(ko), "ko");                  // back to the automatic choice
    ok("video_set_study_lang", {{"videoId", fr}}); // a missing "lang" is none too
    EXPECT_EQ(resolve(fr), "en");                  // its main track's language decides again
}

TEST_F(StudyLanguageCommands, ContentLangsThroughTheTable) {
    auto langs = ok("content_langs");
    // Stops the test here on a wrong size, before the entries are read by index; index 5 is "ja"
    // in the order checked below.
    ASSERT_EQ(langs.size(), 8u);
    std::string order;
    for (const auto &l : langs)
        order += l["code"].get<std::string>() + " ";
    // The trailing space is there because the loop appends one after each code.
    EXPECT_EQ(order, "en es fr de it ja ko zh ");
    EXPECT_TRUE(langs[0]["caps"]["mining"].get<bool>());
    EXPECT_FALSE(langs[5]["caps"]["dictation"].get<bool>());
}

// The decoding rules, shown on real commands.
TEST_F(CommandAdapters, DecodingOfRealCommands) {
    const std::vector<std::uint8_t> bytes = {1, 2, 3};
    struct Case {
        const char *name;
        Payload args;
        bool ok;
        std::string text; // the failure: whole, or its start when it ends with ": "
    };
    const std::string mismatch_prefix = "invalid args `videoId` for command `resolve_study_lang`: ";
    // Id 12 belongs to no video, yet the call succeeds, so these rows test decoding alone. A float
    // such as 12.0, a numeric string and null are refused as integers, and "video_id" does not
    // stand in for "videoId".
    const Case cases[] = {
        {"resolve_study_lang", json{{"videoId", 12}}, true, ""},
        {"resolve_study_lang", json{{"videoId", 12}, {"extra", "ignored"}}, true, ""},
        {"resolve_study_lang", json::parse(R"({"videoId":12.0})"), false, mismatch_prefix},
        {"resolve_study_lang", json{{"videoId", "12"}}, false, mismatch_prefix},
        {"resolve_study_lang", json{{"videoId", nullptr}}, false, mismatch_prefix},
        {"resolve_study_lang", json{{"video_id", 12}}, false,
         mismatch_prefix + "command resolve_study_lang missing required key videoId"},
        {"resolve_study_lang", json::object(), false,
         mismatch_prefix + "command resolve_study_lang missing required key videoId"},
        {"resolve_study_lang", bytes, false,
         mismatch_prefix + "command resolve_study_lang expected a value for key videoId but the "
                           "IPC call used a bytes payload"},
        {"sqlite_perf_enable", json{{"enabled", 1}}, false,
         "invalid args `enabled` for command `sqlite_perf_enable`: "},
        // Parameterless commands ignore whatever the call carries.
        {"content_langs", bytes, true, ""},
        {"clear_cloud_token_cache", bytes, true, ""},
        {"clear_cloud_token_cache", json{{"anything", 1}}, true, ""},
        {"sqlite_diagnostics", bytes, true, ""},
    };
    for (const auto &c : cases) {
        auto o = call(c.name, c.args);
        EXPECT_EQ(o.ok, c.ok) << c.name << " " << o.value.dump();
        if (!c.ok) {
            // Stops the test before get(), which would throw if the failure were not text.
            ASSERT_TRUE(o.value.is_string());
            auto text = o.value.get<std::string>();
            // The ending of the expected text picks the comparison: a bare prefix needs a match at
            // position 0 plus some further detail, while a complete message must be equal.
            if (c.text.ends_with(": ")) {
                EXPECT_EQ(text.rfind(c.text, 0), 0u) << text;
                EXPECT_GT(text.size(), c.text.size()) << "a mismatch names its detail";
            } else {
                EXPECT_EQ(text, c.text);
            }
        }
    }
}

} // namespace
} // namespace lumora::commands
