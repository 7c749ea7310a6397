// The coach's tool executor over a small library on disk: dispatch, the choice of video, the
// library tools, the shared tools through a stand-in memory search, and the player round trip.
#include <algorithm>
#include <cstdlib>
#include <functional>
#include <mutex>

#include <gtest/gtest.h>

#include "coach/orchestrate_executor.hpp"
#include "coach/player_control.hpp"
#include "library/deletion.hpp"
#include "library/sections.hpp"
#include "library/videos.hpp"
#include "subtitles/cue_store.hpp"
#include "subtitles/speakers.hpp"
#include "support/fake_http_server.hpp"
#include "support/fake_mcp.hpp"
#include "support/test_support.hpp"

namespace lumora::llm {
namespace {

using nlohmann::json;

// Stands in for the interface: records "agent:play-at" and answers it as told, at once (the
// request is in the table before the event goes out) or not at all.
class FakePlayer final : public EventSink {
  public:
    // Runs inside emit on the emitting thread, after the lock is released, so it may call events()
    // itself. Left empty, it plays a player that stays silent.
    std::function<void(const std::string &id)> answer;
    void emit(std::string_view name, const nlohmann::ordered_json &payload) override {
        {
            std::lock_guard lock(mu_);
            events_.emplace_back(std::string(name), payload.dump());
        }
        if (name == kPlayAtEvent && answer)
            answer(payload["requestId"].get<std::string>());
    }
    // Returns a copy made under the lock, so a test can read it while the recorder goes on being
    // used.
    std::vector<std::pair<std::string, std::string>> events() {
        std::lock_guard lock(mu_);
        return events_;
    }

  private:
    std::mutex mu_;
    std::vector<std::pair<std::string, std::string>> events_;
};

// Shared by the video tools: the same words are expected from searching, reading, writing sections
// and playing.
const std::string kNoVideoOpen = "No video is open, so there is nothing to read. Call list_videos "
                                 "to get the library's video ids, then pass one as video_id.";

// Holds everything a tool call can depend on. Tests change the members, and run() copies or points
// them into a new context for each call, so a change takes effect from the next call on.
class OrchestrateExecutor : public ::testing::Test {
  protected:
    void SetUp() override {
        // Only talk.mp4 exists on disk. The second video gets a database row without a file, which
        // the missing-file refusal of play_at relies on.
        media_ = home_.path() / "talk.mp4";
        test::write_file(media_, "not really a video");
        talk_ = db::upsert_video(db_, media_.string(), "Talk").id;
        empty_ = db::upsert_video(db_, (home_.path() / "empty.mp4").string(), "Empty").id;
    }

    ToolOutcome run(const std::string &name, const json &args) {
        OrchestrateContext ctx{db_, skills_, player_};
        ctx.session = &session_;
        ctx.search = search_;
        ctx.player_ack_wait = wait_;
        ctx.web = web_;
        ctx.connectors = connectors_;
        ctx.check_skill = check_;
        return execute_orchestrate_tool(name, args, ctx);
    }
    // Uses EXPECT, not ASSERT, so a wrong outcome is recorded with its text and the test carries
    // on with the comparison that follows.
    std::string ok(const std::string &name, const json &args) {
        auto o = run(name, args);
        EXPECT_TRUE(o.ok) << name << " " << args.dump() << ": " << o.text;
        return o.text;
    }
    std::string error(const std::string &name, const json &args) {
        auto o = run(name, args);
        EXPECT_FALSE(o.ok) << name << " " << args.dump() << ": " << o.text;
        return o.text;
    }
    // Sets the video the session regards as open, which the tools fall back to when a call brings
    // no video_id.
    void open(std::int64_t id) { session_.set_current_video({"open", id}); }
    // Replaces the video's whole cue list, so a second call does not add to the first.
    void cues(std::int64_t video, const std::vector<db::subtitles::PlainCue> &list) {
        db::replace_subtitles(db_, video, list);
    }
    std::size_t stored_sections(std::int64_t video) {
        return db::list_video_sections(db_, video).size();
    }

    // Declared before the database and the skills because their paths lie inside it: members are
    // built in this order and destroyed in reverse, so the directory outlives its users.
    test::TempHome home_;
    db::Database db_ = db::Database::open((home_.path() / "t.db").string());
    // Two separate roots: saved skills land under "skills", while those under "builtin" can be
    // used but not changed.
    skills::SkillsState skills_{home_.path() / "skills", home_.path() / "builtin", std::nullopt};
    media_session::MediaSessionState session_;
    FakePlayer player_;
    MemorySearch search_;
    // The program's real limit by default. The silence test shortens it so that it does not have
    // to wait that long.
    std::chrono::milliseconds wait_ = kPlayerAckWait;
    WebEnvironment web_;
    // Not owned. While it is null no connector tool is offered, and such names are refused as
    // unknown.
    mcp::state::McpState *connectors_ = nullptr;
    SkillChecker check_;
    std::filesystem::path media_;
    std::int64_t talk_ = 0;
    std::int64_t empty_ = 0;
};

// The web family reads its arguments and reaches the guarded tools (their own tests cover the
// pages): a local search page, a fetch the guard refuses, the crawl's own key check.
TEST_F(OrchestrateExecutor, WebToolsReadTheirArgumentsAndRun) {
    test::FakeHttpServer page;
    page.get("/html/", [](const httplib::Request &, httplib::Response &res) {
        res.set_content("<a class=\"result__a\" href=\"https://a.test/\">A title</a>"
                        "<a class=\"result__snippet\">A snippet</a>",
                        "text/html; charset=utf-8");
    });
    // Points the search at the local page, so the test needs no network and can count the requests
    // that arrive.
    web_.search_url = page.url() + "/html/";
    EXPECT_EQ(ok("web_search", {{"query", "tea"}}), "[1] A title\nA snippet\nhttps://a.test/\n\n");
    EXPECT_EQ(error("web_search", json::object()), "missing query (missing field `query`)");
    EXPECT_EQ(error("web_fetch", json::object()), "missing url (missing field `url`)");
    // The single request counted is the one made by the search above. If the fetch had reached the
    // same server the count would be 2, so the refusal must come before anything is sent.
    const auto refused = error("web_fetch", {{"url", page.url() + "/html/"}});
    EXPECT_EQ(page.count(), 1u) << "the guard let a loopback fetch through: " << refused;
    EXPECT_EQ(error("web_crawl", json::object()), "missing start_url");
}

// The shell and file family reads its records first (the tools' own tests cover the rest).
TEST_F(OrchestrateExecutor, LocalToolsReadTheirArguments) {
    EXPECT_EQ(error("bash", json::object()), "missing command (missing field `command`)");
    EXPECT_EQ(error("read_file", {{"path", 3}}),
              "missing path (invalid type: integer `3`, expected a string)");
    const auto file = home_.path() / "note.txt";
    // The lead words say path although content is what is absent; the part in brackets names the
    // field that could not be read.
    EXPECT_EQ(error("write_file", {{"path", file.string()}}),
              "missing path (missing field `content`)");
    // Arguments are read in full before the disk is touched, so a refused call leaves no empty
    // file behind.
    EXPECT_FALSE(std::filesystem::exists(file));
    EXPECT_EQ(ok("write_file", {{"path", file.string()}, {"content", "hi"}}),
              "Written 2 bytes to " + file.string());
    EXPECT_EQ(ok("read_file", {{"path", file.string()}}), "hi");
}

TEST_F(OrchestrateExecutor, NamesAreComparedExactly) {
    // Differences in case and a trailing blank are enough to miss a tool; names are neither
    // trimmed nor folded. The answer repeats the name as it was given.
    for (const char *name : {"Bash", "play_at ", "read_tool_result", "list_schedules", "nope"})
        EXPECT_EQ(error(name, json::object()), std::string("unknown tool: ") + name);
}

TEST_F(OrchestrateExecutor, ChoosingTheVideo) {
    cues(talk_, {{0, 2, "hello there"}});
    const std::string tail = ". Pass the number from list_videos unquoted and without a decimal "
                             "point, or omit it to use the video that is open.";
    // A decimal, a text and a boolean are refused, not converted, even where the value would
    // amount to 3. The message shows the value as JSON, so the text keeps its quotes.
    const std::pair<json, std::string> wrong_ids[] = {
        {json::parse("3.0"), "3.0"}, {json("3"), "\"3\""}, {json(true), "true"}};
    for (const auto &[value, written] : wrong_ids)
        EXPECT_EQ(error("find_in_video", {{"query", "x"}, {"video_id", value}}),
                  "video_id must be an integer, not " + written + tail);
    // A negative number is still an integer, so it passes the type check and fails at the lookup
    // instead.
    EXPECT_EQ(error("get_transcript", {{"video_id", -4}}),
              "No video with id -4 is in the library.");

    // Nothing open and no id: every video tool says so.
    EXPECT_EQ(error("find_in_video", {{"query", "x"}}), kNoVideoOpen);
    // A null id counts as not given and leads to the open video, unlike the wrongly typed ids
    // above.
    EXPECT_EQ(error("get_transcript", {{"video_id", nullptr}}), kNoVideoOpen);
    // The outer braces make an array and the inner ones a single object, so the sections
    // themselves are well formed and only the video is lacking.
    EXPECT_EQ(error("set_sections", {{"sections", {{{"seconds", 0}, {"title", "A"}}}}}),
              kNoVideoOpen);
    EXPECT_EQ(error("play_at", {{"seconds", 1}}), kNoVideoOpen);

    // An explicit id wins over the open video; without one the open video is used.
    open(empty_);
    EXPECT_EQ(ok("get_transcript", {{"video_id", talk_}}),
              "\"Talk\" — 1 cue(s).\n[00:00] hello there\n");
    // A video without subtitles is a normal answer and not an error, so the coach can pass it on.
    EXPECT_EQ(ok("get_transcript", json::object()), "\"Empty\" has no subtitles yet.");
    EXPECT_EQ(ok("find_in_video", {{"query", "x"}}),
              "\"Empty\" has no subtitles yet, so there is nothing to search.");
}

TEST_F(OrchestrateExecutor, FindInVideo) {
    std::vector<db::subtitles::PlainCue> list;
    // Thirty cues ten seconds apart, of which the first 25 contain the word. That is more than the
    // 20 matches one answer lists.
    for (int i = 0; i < 30; ++i)
        list.push_back({i * 10.0 + 0.25, i * 10.0 + 2, i < 25 ? "Say   HELLO again" : "quiet"});
    cues(talk_, list);
    open(talk_);
    // Case is ignored and runs of blanks in the cue text shrink to one, while the heading repeats
    // the query with its own blanks. The start 0.25 is exact in binary, so printing one decimal
    // rounds the tie to the even digit and gives 0.2.
    const auto found = ok("find_in_video", {{"query", " hello "}});
    EXPECT_EQ(found.rfind("25 match(es) for \" hello \" in \"Talk\".\n[00:00] (0.2s) Say HELLO "
                          "again\n[00:10] (10.2s) Say HELLO again\n",
                          0),
              0u)
        << found;
    // One heading, 20 matches and the closing line about the other 5 make 22 line ends.
    EXPECT_EQ(std::count(found.begin(), found.end(), '\n'), 22);
    // The 20th match has i = 19 and starts at 190.25 s, shown as 03:10. The next one, at 03:20,
    // must be left out.
    EXPECT_NE(found.find("[03:10] (190.2s)"), std::string::npos); // the 20th
    EXPECT_EQ(found.find("[03:20]"), std::string::npos);
    EXPECT_TRUE(found.ends_with("… 5 more not shown. Narrow the query to see them.\n")) << found;

    // The stored cues do contain three blanks in a row, so a literal search would have found them.
    // A query of blanks alone is treated as matching nothing.
    EXPECT_EQ(ok("find_in_video", {{"query", "   "}}),
              "No cue in \"Talk\" contains \"   \". This was an exact text search, so a paraphrase "
              "will not match — if the user may have been paraphrasing, try search_library, which "
              "matches meaning.");
    EXPECT_EQ(error("find_in_video", {{"video_id", talk_}}),
              "missing query (missing field `query`)");
}

TEST_F(OrchestrateExecutor, GetTranscript) {
    // The first three cues end at, span and start at second 10, to pin down which of them a range
    // touching that second takes in.
    cues(talk_, {{5, 10, "ends at ten"},
                 {9, 11, "spans ten"},
                 {10, 12, "starts at ten"},
                 {3725, 3727, "late  line"}});
    const auto anna = db::find_or_create_entity(db_, talk_, "Anna", 0);
    const auto stranger = db::find_or_create_entity(db_, empty_, "Elsewhere", 0);
    ASSERT_TRUE(anna && stranger);
    {
        // The block gives the connection back before the tool reads the same database.
        auto conn = db_.locked_conn();
        conn->execute("UPDATE subtitles SET entity_id = ?1 WHERE video_id = ?2 AND start_time = 9",
                      *anna, talk_);
        // An entity of another video: not among this video's speakers.
        conn->execute(
            "UPDATE subtitles SET entity_id = ?1 WHERE video_id = ?2 AND start_time = 3725",
            *stranger, talk_);
    }
    open(talk_);
    // A speaker's name appears only when the entity belongs to this video, so the last cue shows
    // none. Times take an hour part when needed: 3725 s is 1 h, 2 min and 5 s.
    EXPECT_EQ(ok("get_transcript", json::object()),
              "\"Talk\" — 4 cue(s).\n[00:05] ends at ten\n[00:09] Anna: spans ten\n"
              "[00:10] starts at ten\n[1:02:05] late line\n");
    // A cue is taken when it starts before the end of the range and ends after its beginning. For
    // 10 to 10 the cue 5–10 fails the second test and 10–12 the first, which leaves 9–11.
    EXPECT_EQ(ok("get_transcript", {{"from_seconds", 10}, {"to_seconds", 10}}),
              "\"Talk\" — 1 cue(s).\n[00:09] Anna: spans ten\n");
    // A reversed range is not refused; it simply selects nothing.
    EXPECT_EQ(ok("get_transcript", {{"from_seconds", 30}, {"to_seconds", 20}}),
              "No cues in that range of \"Talk\".");
    // Without to_seconds the range runs to the end of the video.
    EXPECT_EQ(ok("get_transcript", {{"from_seconds", 3000}}),
              "\"Talk\" — 1 cue(s).\n[1:02:05] late line\n");
}

TEST_F(OrchestrateExecutor, SetSections) {
    open(talk_);
    const std::string not_a_list =
        "sections must be an array of objects with a numeric `seconds` and a string `title`, e.g. "
        "[{\"seconds\": 0, \"title\": \"Intro\"}].";
    EXPECT_EQ(error("set_sections", json::object()), not_a_list);
    EXPECT_EQ(error("set_sections", {{"sections", json::array()}}),
              "sections must contain at least one section. To remove a media's chapters, the "
              "user does that from the Sections panel.");
    // Both arguments are wrong here, and the type of replace is reported: it is read before the
    // list is checked for being empty.
    EXPECT_EQ(error("set_sections", {{"sections", json::array()}, {"replace", "yes"}}),
              "invalid set_sections arguments (invalid type: string \"yes\", expected a boolean)");

    // Builds one section argument. Starts count in whole milliseconds, so 12.3 and 12.3004 below
    // both become 12300 and clash.
    auto section = [](json seconds, std::string title) {
        return json{{"seconds", std::move(seconds)}, {"title", std::move(title)}};
    };
    // Refusals of the stored list's rules; nothing is written.
    EXPECT_EQ(error("set_sections", {{"sections", {section(12.3, "A"), section(12.3004, "B")}}}),
              "two sections may not share a start time");
    // The refusal gives the start as stored, in milliseconds: -0.5 s is -500.
    EXPECT_EQ(error("set_sections", {{"sections", {section(-0.5, "A")}}}),
              "section start must not be negative: -500");
    // Titles are trimmed before the check, so one made of blanks is blank. The same trimming turns
    // " Middle " into "Middle" further down.
    EXPECT_EQ(error("set_sections", {{"sections", {section(0, "   ")}}}),
              "section title must not be blank (start 0ms)");
    EXPECT_EQ(stored_sections(talk_), 0u);

    // Given out of order, stored and listed by start.
    EXPECT_EQ(
        ok("set_sections",
           {{"sections", {section(60, " Middle "), section(0, "Intro"), section(3725, "End")}}}),
        "Set 3 sections on \"Talk\":\n• 00:00 Intro\n• 01:00 Middle\n• 1:02:05 End\n");

    // Three stored sections: without replace (or with null) the call is refused and they stay.
    const std::string refusal =
        "\"Talk\" already has 3 sections, and writing replaces all of them. Show the user what you "
        "would replace them with and call this again with replace=true once they agree.";
    // A null replace counts as false, so the stored chapters can be overwritten only by an
    // explicit true.
    EXPECT_EQ(error("set_sections", {{"sections", {section(5, "New")}}}), refusal);
    EXPECT_EQ(error("set_sections", {{"sections", {section(5, "New")}}, {"replace", nullptr}}),
              refusal);
    EXPECT_EQ(stored_sections(talk_), 3u);
    // The new list takes the place of the old one and is not merged with it: three sections become
    // one.
    EXPECT_EQ(ok("set_sections", {{"sections", {section(5, "New")}}, {"replace", true}}),
              "Set 1 sections on \"Talk\":\n• 00:05 New\n");
    EXPECT_EQ(stored_sections(talk_), 1u);

    // A start past the end of a media of known length.
    db::set_duration(db_, media_.string(), 100);
    // 100 s is 01:40 and 130 s is 02:10. The section at 0 would be valid, yet it is not stored
    // either, because one bad start refuses the whole call. While the length was unknown, a start
    // of 3725 was accepted.
    EXPECT_EQ(error("set_sections",
                    {{"sections", {section(0, "A"), section(130, "B")}}, {"replace", true}}),
              "\"Talk\" is 01:40 long, so 02:10 is past the end.");
    EXPECT_EQ(stored_sections(talk_), 1u);
}

TEST_F(OrchestrateExecutor, SharedToolsAnswerAsTheChatDoes) {
    // What the search was asked for, kept so that the test can check how the tool turned its
    // arguments into a query.
    struct Asked {
        std::string query;
        std::vector<std::string> types;
        std::size_t limit = 0;
    };
    std::vector<Asked> asked;
    // Stands in for the memory search and returns two fixed hits, whatever the query, so the
    // answer's form depends on the tool alone.
    search_ = [&](const std::string &query, const std::vector<std::string> &types,
                  std::size_t limit) {
        asked.push_back({query, types, limit});
        // The first hit keeps its default start and is shown without a time. The second starts at
        // 3725 s, shown as 62:05, since minutes are not carried into hours here as they are in a
        // transcript.
        memory::MemoryHit at0, noted;
        at0.source_type = "subtitle_memory";
        at0.video_title = "Talk";
        at0.text = "first line";
        noted.source_type = "study_note";
        noted.video_title = "Talk";
        noted.start_time = 3725;
        noted.text = "my summary";
        return std::vector<memory::MemoryHit>{at0, noted};
    };
    // The source types arrive as a text, which is trimmed and passed on as a list of one. The call
    // gives no limit, so the search is asked for 8 hits.
    EXPECT_EQ(ok("search_library", {{"query", "greetings"}, {"source_types", " study_note "}}),
              "[subtitle_memory] Talk — first line\n[study note] Talk @62:05 — my summary");
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].query, "greetings");
    EXPECT_EQ(asked[0].types, std::vector<std::string>{"study_note"});
    EXPECT_EQ(asked[0].limit, 8u);
    EXPECT_EQ(error("search_library", json::object()), "missing query (missing field `query`)");

    // The tool takes no arguments, so even a text in place of an object is accepted.
    const auto list = ok("list_videos", json("ignored"));
    EXPECT_EQ(list.rfind("2 videos in library. These are TITLES ONLY", 0), 0u) << list;
    // Either order of the two videos passes, so the test does not depend on which one the library
    // lists first.
    EXPECT_TRUE(list.ends_with("\n• [id " + std::to_string(empty_) +
                               "] Empty (0 subtitles)\n• [id " + std::to_string(talk_) +
                               "] Talk (0 subtitles)") ||
                list.ends_with("\n• [id " + std::to_string(talk_) + "] Talk (0 subtitles)\n• [id " +
                               std::to_string(empty_) + "] Empty (0 subtitles)"))
        << list;
    // A media-only delete is enough to take a video off the list.
    db::delete_video_media_only(db_, talk_, 1);
    db::delete_video_media_only(db_, empty_, 1);
    EXPECT_EQ(ok("list_videos", json::object()), "No videos in library.");

    EXPECT_EQ(error("use_skill", json::object()), "missing name");
}

// ---- skills ----------------------------------------------------------------------------------

namespace skill_check = skills::skill_check;

const std::string kNothingToChange = "Nothing to change — pass edits, a new description, or both.";

class SkillTools : public OrchestrateExecutor {
  protected:
    // Expects the folder form of the name, such as "greet-friends", and not the title as the
    // learner wrote it.
    std::filesystem::path skill_file(const std::string &name) {
        return home_.path() / "skills" / name / "SKILL.md";
    }
    // The checker answers `findings` and remembers what it was asked and whether the skill's
    // file was already written.
    void check_answers(std::vector<skill_check::SkillFinding> findings) {
        // The findings are captured by copy, so the caller's list may go away. Looking for the
        // file during the check, and not afterwards, is what proves that writing comes first.
        check_ = [this, findings](const skills::SkillsState &, std::string_view name, bool review) {
            checked_.push_back({std::string(name), review,
                                std::filesystem::exists(skill_file(std::string(name)))});
            return skill_check::SkillReport{std::string(name), findings};
        };
    }
    struct Checked {
        std::string name;
        bool review = false;
        bool file_written = false;
        // Lets EXPECT_EQ compare whole lists of checks, so a missing or additional call fails as
        // well as a wrong one.
        bool operator==(const Checked &) const = default;
    };
    std::vector<Checked> checked_;
    // The name has capitals and a blank on purpose: it is stored as "greet-friends", and later
    // calls must use that form.
    const json greet_ = {{"name", "Greet Friends"},
                         {"description", "Use when the learner wants to greet a friend warmly."},
                         {"body", "Say hello twice."}};
    const std::string saved_ = "Saved skill \"greet-friends\". It is available from the next turn "
                               "on, and the user can invoke it with /greet-friends.";
};

TEST_F(SkillTools, SaveSkillChecksTheWrittenSkillWithItsReview) {
    const std::vector<skill_check::SkillFinding> findings = {
        skill_check::SkillFinding::warn("missing-command", "`frobnicate` is not installed.")};
    check_answers(findings);
    // Built by the same function whose text the tool appends. The assertion below pins its opening
    // words, so an empty suffix cannot make the comparison pass unnoticed.
    const auto suffix = skill_check::findings_for_tool_result(findings);
    ASSERT_TRUE(suffix.starts_with("\n\nAn automatic check of the saved skill found problems:\n"))
        << suffix;
    EXPECT_EQ(ok("save_skill", greet_), saved_ + suffix);
    // Saving asks for the review, and the file was already there when the check ran.
    EXPECT_EQ(checked_, (std::vector<Checked>{{"greet-friends", true, true}}));
    // The coach receives the whole SKILL.md as it lies on disk, front matter included.
    EXPECT_EQ(ok("use_skill", {{"name", "greet-friends"}}),
              test::read_file(skill_file("greet-friends")));

    // A name taken already is refused before any check.
    EXPECT_EQ(error("save_skill", greet_),
              "A skill named \"greet-friends\" already exists — this tool only creates new skills. "
              "Choose a different name, or ask the user to edit the existing one.");
    // Still the one check of the first save: the refused call did not add another.
    EXPECT_EQ(checked_.size(), 1u);
    EXPECT_EQ(error("save_skill", {{"name", "x"}, {"body", "b"}}),
              "missing name (missing field `description`)");
}

TEST_F(SkillTools, CheckWithoutFindingsOrFailingLeavesTheTextBare) {
    check_answers({});
    EXPECT_EQ(ok("save_skill", greet_), saved_);
    // A check that throws must not turn a finished update into an error, because the file has been
    // written by then. The answer only loses its suffix.
    check_ = [](const skills::SkillsState &, std::string_view, bool) -> skill_check::SkillReport {
        throw Error("no provider configured");
    };
    EXPECT_EQ(
        ok("update_skill", {{"name", "greet-friends"}, {"description", "Use when greeting."}}),
        "Updated skill \"greet-friends\".");
    // Confirms that the new description reached the file in spite of the failing check.
    EXPECT_NE(test::read_file(skill_file("greet-friends")).find("description: Use when greeting."),
              std::string::npos);
    // The program's own check runs when none stands in.
    check_ = nullptr;
    // Compares the beginning only, since the real check may append findings of its own.
    EXPECT_TRUE(ok("update_skill", {{"name", "greet-friends"}, {"description", "Greeting."}})
                    .starts_with("Updated skill \"greet-friends\"."));
}

TEST_F(SkillTools, UpdateSkillAppliesEditsThenChecksWithoutReview) {
    check_answers({});
    ok("save_skill", greet_);
    // Drops the record of the save, so that what follows shows the update's check alone.
    checked_.clear();
    EXPECT_EQ(ok("update_skill",
                 {{"name", "greet-friends"}, {"edits", {{{"old", "hello"}, {"new", "hi"}}}}}),
              "Updated skill \"greet-friends\".");
    // An update is checked after writing too, but without the review that saving asks for.
    EXPECT_EQ(checked_, (std::vector<Checked>{{"greet-friends", false, true}}));
    EXPECT_NE(test::read_file(skill_file("greet-friends")).find("Say hi twice."),
              std::string::npos);

    const std::vector<skill_check::SkillFinding> findings = {skill_check::SkillFinding::warn(
        "description-length", "The description is only 9 characters.")};
    check_answers(findings);
    // Updates use another wording than saves, so the suffix comes from a different function. The
    // new description, "Greeting.", has the 9 characters the finding speaks of.
    const auto suffix = skill_check::findings_after_update(findings);
    ASSERT_TRUE(suffix.starts_with("\n\nChecks still report:\n")) << suffix;
    EXPECT_EQ(ok("update_skill", {{"name", "greet-friends"}, {"description", "Greeting."}}),
              "Updated skill \"greet-friends\"." + suffix);
}

TEST_F(SkillTools, UpdateSkillRefusalsChangeNothing) {
    check_answers({});
    ok("save_skill", greet_);
    // Placed in the built-in root alone, so the refusal comes from where the skill lies and not
    // from its name.
    test::write_file(home_.path() / "builtin" / "tidy" / "SKILL.md",
                     "---\nname: tidy\ndescription: Use when tidying.\n---\n\nTidy up.\n");
    const auto before = test::read_file(skill_file("greet-friends"));
    checked_.clear();
    const std::string g = "greet-friends";
    // Missing, empty and null edits all count as no change. Badly formed edits refuse the call
    // even beside a valid description. An old text must be unambiguous: "l" occurs twice in "Say
    // hello twice.", and the many others in the description do not count.
    struct Case {
        json args;
        std::string expected; // the whole error, or its beginning when it ends in "…"
    } cases[] = {
        {{{"name", g}}, kNothingToChange},
        {{{"name", g}, {"edits", json::array()}}, kNothingToChange},
        {{{"name", g}, {"edits", nullptr}}, kNothingToChange},
        {{{"name", g}, {"edits", "x"}},
         "bad edits: invalid type: string \"x\", expected a sequence"},
        {{{"name", g}, {"description", "New."}, {"edits", "x"}},
         "bad edits: invalid type: string \"x\", expected a sequence"},
        {{{"name", g}, {"edits", {{{"old", "Say"}}}}}, "bad edits: missing field `new`"},
        {{{"name", g}, {"edits", {{{"old", "l"}, {"new", "L"}}}}},
         "The text \"l\" appears 2 times…"},
        {{{"name", "tidy"}, {"description", "New."}},
         "\"tidy\" is a built-in skill and cannot be changed. Tell the user what you would change "
         "and why."},
        {{{"name", "nope"}, {"description", "New."}}, "Unknown skill \"nope\"."},
        {{{"description", "New."}}, "missing name (missing field `name`)"},
    };
    for (const auto &c : cases) {
        const auto got = error("update_skill", c.args);
        // The ellipsis takes three bytes in UTF-8, so dropping three bytes leaves exactly the
        // beginning to compare.
        if (c.expected.ends_with("…"))
            EXPECT_TRUE(got.starts_with(c.expected.substr(0, c.expected.size() - 3)))
                << c.args.dump() << ": " << got;
        else
            EXPECT_EQ(got, c.expected) << c.args.dump();
    }
    // One comparison after all the cases is enough, as a write by one of them would still show
    // here.
    EXPECT_EQ(test::read_file(skill_file("greet-friends")), before);
    EXPECT_TRUE(checked_.empty());
}

TEST_F(SkillTools, UseSkillNeedsATextName) {
    check_answers({});
    ok("save_skill", greet_);
    // A number is not turned into a text; it is treated as if no name had been given.
    EXPECT_EQ(error("use_skill", {{"name", 5}}), "missing name");
    EXPECT_EQ(error("use_skill", {{"name", "nope"}}),
              "Unknown skill \"nope\". Available skills: greet-friends");
}

// ---- connector tools ---------------------------------------------------------------------------

// A connector offering "notes_find" whose connection is a stand-in that counts its uses.
TEST_F(OrchestrateExecutor, OnlyToolsAConnectorOffersReachIt) {
    // Counts attempts to connect, which tells a refusal by name from a call that was really passed
    // on.
    int connects = 0;
    mcp::state::McpState state(
        home_.path() / "connectors", mcp::state::Clock::now,
        [&](const mcp::store::ConnectorConfig &,
            const std::map<std::string, std::string> &) -> mcp::client::Connected {
            ++connects;
            throw Error("server not reachable");
        });
    state.with_store([](mcp::store::Store &s) {
        // The configuration, its state and its catalogue are tied together by the same id,
        // "notes"; the tool is offered once all three are in place and the connector is enabled.
        s.configurations.push_back(
            {"notes", "Notes", {mcp::store::StdioTransport{"/bin/false", {}, {}}}, std::nullopt});
        s.states["notes"].enabled = true;
        mcp::store::ToolSnapshot tool;
        // The coach calls the exposed name, while the other one is the tool's name at its own
        // server.
        tool.exposed_name = "notes_find";
        tool.tool_name = "find";
        s.catalogues["notes"] = mcp::store::Catalog{"notes", "2026-01-01T00:00:00Z", {tool}};
    });

    // Without the connector state nothing is offered.
    EXPECT_EQ(error("notes_find", json::object()), "unknown tool: notes_find");
    connectors_ = &state;
    // Only an exact match with an offered name counts. None of these may cause a connection, which
    // the count of 0 then confirms.
    for (const char *name : {"notes_Find", "read_tool_result", "create_schedule", "bash_"})
        EXPECT_EQ(error(name, json::object()), std::string("unknown tool: ") + name);
    EXPECT_EQ(connects, 0);

    // The offered name leads to exactly one attempt, and the reason it failed comes back as the
    // tool's error text.
    const auto failed = error("notes_find", {{"q", "tea"}});
    EXPECT_EQ(connects, 1) << failed;
    EXPECT_NE(failed.find("server not reachable"), std::string::npos) << failed;

    // Switching the connector off withdraws its tools at once, although the catalogue still lists
    // them, and no second connection is tried.
    state.with_store([](mcp::store::Store &s) { s.states["notes"].enabled = false; });
    EXPECT_EQ(error("notes_find", json::object()), "unknown tool: notes_find");
    EXPECT_EQ(connects, 1);
}

// A tool server that dies during the call: what it said last is what the coach reads.
TEST_F(OrchestrateExecutor, AFailingServersOwnReasonReachesTheCoach) {
    const auto script = home_.path() / "script.json";
    test::write_file(script, "{}");
    // No connection function is passed here, so a real child process is started and its own output
    // is put to the test.
    mcp::state::McpState state(home_.path() / "connectors");
    state.with_store([&](mcp::store::Store &s) {
        // The -u option turns off Python's output buffering, so what the script prints is sent at
        // once and is not lost when it dies.
        s.configurations.push_back(
            {"notes",
             "Notes",
             {mcp::store::StdioTransport{
                 "/usr/bin/python3", {"-u", test::fake_mcp_tools_script(), script.string()}, {}}},
             std::nullopt});
        s.states["notes"].enabled = true;
        mcp::store::ToolSnapshot tool;
        tool.exposed_name = "notes_load";
        // The exposed name differs from this one on purpose; the server is asked for "die", which
        // makes it end during the call.
        tool.tool_name = "die";
        s.catalogues["notes"] = mcp::store::Catalog{"notes", "2026-01-01T00:00:00Z", {tool}};
    });
    connectors_ = &state;
    const auto failed = error("notes_load", json::object());
    EXPECT_NE(failed.find("fatal: the notes index is gone"), std::string::npos) << failed;
    state.shutdown();
}

// ---- play_at ---------------------------------------------------------------------------------

TEST_F(OrchestrateExecutor, PlayAtReportsWhereThePlayerLanded) {
    open(talk_);
    std::optional<PlayerReply> reply;
    // Answers from inside the event, using the reply the loop has set. It must be set before each
    // call because the optional is read without a check.
    player_.answer = [&](const std::string &id) {
        agent_player_ack(id, reply->ok, reply->landed_secs, reply->reason);
    };
    // Landing at 91.6 rounds to 92, shown as 01:32, and counts as reached; 60 is reported as
    // clamped. Without a landing time the requested one is named. A missing reason becomes "no
    // reason given", whereas an empty one is used as it is.
    const struct {
        PlayerReply reply;
        bool ok;
        std::string text;
    } cases[] = {
        {{true, 91.6, std::nullopt}, true, "Playing \"Talk\" from 01:32."},
        {{true, 60, std::nullopt},
         true,
         "Playing \"Talk\" from 01:00 — the player clamped there from the requested 01:32."},
        {{true, std::nullopt, std::nullopt}, true, "Playing \"Talk\" from 01:32."},
        {{false, std::nullopt, std::nullopt},
         false,
         "Could not confirm the player reached that point: no reason given."},
        {{false, std::nullopt, "the video failed to load"},
         false,
         "Could not confirm the player reached that point: the video failed to load."},
        {{false, std::nullopt, ""}, false, "Could not confirm the player reached that point: ."},
    };
    for (const auto &c : cases) {
        reply = c.reply;
        EXPECT_EQ(run("play_at", {{"seconds", 92}}), (ToolOutcome{c.ok, c.text}));
        // The entry must be gone after a refusal as well as after a success, or requests would
        // pile up in the table.
        EXPECT_EQ(pending_player_ack_count(), 0u);
    }
    const auto events = player_.events();
    ASSERT_EQ(events.size(), std::size(cases));
    EXPECT_EQ(events[0].first, "agent:play-at");
    const json first = json::parse(events[0].second);
    // The id is read from the event because earlier tests may have moved the counter. Comparing
    // the text pins the key order and shows that the integer 92 goes out as the decimal 92.0.
    EXPECT_EQ(events[0].second, R"({"requestId":")" + first["requestId"].get<std::string>() +
                                    R"(","videoId":)" + std::to_string(talk_) +
                                    R"(,"seconds":92.0})");
}

TEST_F(OrchestrateExecutor, PlayAtSilenceEndsAfterTheWait) {
    open(talk_);
    wait_ = std::chrono::milliseconds(50);
    // The wording names the program's real limit and does not follow the shortened wait.
    EXPECT_EQ(error("play_at", {{"seconds", 0}}),
              "Could not confirm the player reached that point: the player did not respond within "
              "10 seconds.");
    EXPECT_EQ(pending_player_ack_count(), 0u);
    // The answer that comes too late finds nothing and changes nothing.
    const auto id = json::parse(player_.events().at(0).second)["requestId"].get<std::string>();
    agent_player_ack(id, true, 0.0, std::nullopt);
    EXPECT_EQ(pending_player_ack_count(), 0u);
}

TEST_F(OrchestrateExecutor, PlayAtRefusalsComeBeforeTheRequest) {
    // Refused before any video is looked up: nothing is open and no id given.
    EXPECT_EQ(error("play_at", {{"seconds", -0.5}}), "seconds must be 0 or greater, got -0.5.");
    // Whole numbers are written without a decimal point, as plain_decimal gives them.
    EXPECT_EQ(error("play_at", {{"seconds", -5}}), "seconds must be 0 or greater, got -5.");
    // A text is refused even when it holds a number, just as with video_id.
    EXPECT_EQ(error("play_at", {{"seconds", "12"}}),
              "missing seconds (invalid type: string \"12\", expected f64)");

    db::set_duration(db_, media_.string(), 100);
    // 100.6 lies past the end of 100 s, and its rounded form 01:41 keeps the message from naming
    // the same time twice.
    EXPECT_EQ(error("play_at", {{"seconds", 100.6}, {"video_id", talk_}}),
              "\"Talk\" is 01:40 long, so 01:41 is past the end.");
    const auto missing = (home_.path() / "empty.mp4").string();
    EXPECT_EQ(error("play_at", {{"seconds", 1}, {"video_id", empty_}}),
              "The file for \"Empty\" is missing (" + missing +
                  ") — it was probably moved or renamed. The user can relink it from the Library.");
    db::delete_video_media_only(db_, talk_, 1);
    // The row outlives a media-only delete, so the title is still known and the answer can tell a
    // deleted video from an unknown id.
    EXPECT_EQ(error("play_at", {{"seconds", 1}, {"video_id", talk_}}),
              "\"Talk\" was deleted from the library (media-only delete) — there is no file left "
              "to play. The user needs to re-import it.");
    // Every refusal above came before the event, so the player was not asked to move.
    EXPECT_TRUE(player_.events().empty());
}

// Two requests of two turns, each answered at once; exits 0 when they took play-at-0 and play-at-1.
[[noreturn]] void request_twice_and_exit() {
    // Acknowledges from inside emit, so neither request has to use up its one-second limit.
    struct Answering final : EventSink {
        std::vector<std::string> ids;
        void emit(std::string_view, const nlohmann::ordered_json &payload) override {
            ids.push_back(payload["requestId"].get<std::string>());
            agent_player_ack(ids.back(), true, std::nullopt, std::nullopt);
        }
    };
    // Two separate sinks stand for two turns. The second must get play-at-1, which shows that the
    // counter belongs to the process and does not restart with each turn.
    Answering turn_one;
    Answering turn_two;
    request_play_at(turn_one, 1, 0, std::chrono::seconds(1));
    request_play_at(turn_two, 2, 0, std::chrono::seconds(1));
    const bool right = turn_one.ids == std::vector<std::string>{"play-at-0"} &&
                       turn_two.ids == std::vector<std::string>{"play-at-1"};
    // The exit code carries the verdict to the parent process, which cannot see the ids collected
    // here.
    std::exit(right ? 0 : 1);
}

TEST(PlayerControl, RequestIdsCountFromZeroInEachProcess) {
    // Run in a fresh process of this program, where the counter starts at 0.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The threadsafe style starts the test program anew for this statement. A plain fork would
    // inherit the counter as earlier tests left it, and the ids would not begin at 0.
    EXPECT_EXIT(request_twice_and_exit(), ::testing::ExitedWithCode(0), "");
}

TEST(PlainDecimal, ShortestFormWithoutExponent) {
    // Each value is written with the fewest digits that still identify it, and very small or large
    // ones are spelled out: -1e-7 becomes -0.0000001. All are negative, like the starts play_at
    // refuses with this text.
    const std::pair<double, const char *> cases[] = {{-5, "-5"},
                                                     {-2.5, "-2.5"},
                                                     {-0.5, "-0.5"},
                                                     {-1e-7, "-0.0000001"},
                                                     {-1e20, "-100000000000000000000"},
                                                     {-1.25e17, "-125000000000000000"},
                                                     {-123.456, "-123.456"}};
    for (const auto &[v, want] : cases)
        EXPECT_EQ(plain_decimal(v), want) << v;
}

} // namespace
} // namespace lumora::llm
