/*
 * Checks the helpers that turn cues, times and JSON arguments into the sentences a tool answers
 * with. A helper that can refuse returns a Checked value, which holds either the result or a
 * refusal text, and refusal() takes out that text for comparison. Most expectations are complete
 * messages, so a changed word or punctuation mark fails here.
 */
#include "coach/media_tools.hpp"

#include <gtest/gtest.h>

namespace lumora::media_tools {
namespace {
using db::models::Subtitle;
using nlohmann::json;

// Times are in seconds. The entity is the key that format_transcript looks up in its map of
// speaker names; without one the cue has no speaker.
Subtitle cue(double start, double end, std::string text,
             std::optional<std::string> entity = std::nullopt) {
    Subtitle s;
    s.start_time = start;
    s.end_time = end;
    s.text = std::move(text);
    s.entity_id = std::move(entity);
    return s;
}

// An argument accepted by mistake yields "<value>", so the comparison fails with readable text
// instead of an exception from std::get.
template <typename T> std::string refusal(const Checked<T> &c) {
    return std::holds_alternative<std::string>(c) ? std::get<std::string>(c) : "<value>";
}

TEST(MediaTools, ClockLabels) {
    // Rounding to whole seconds comes before the split into fields, so a carry reaches the next
    // one: 59.5 becomes 60 and shows "01:00", and 3599.5 becomes 3600 and switches to the hour
    // form. Hours are not padded. Negative times and NaN fall back to zero.
    const std::pair<double, const char *> cases[] = {
        {0, "00:00"},   {59.5, "01:00"},   {3599.4, "59:59"}, {3599.5, "1:00:00"}, {-4, "00:00"},
        {187, "03:07"}, {3723, "1:02:03"}, {NAN, "00:00"},    {36000, "10:00:00"},
    };
    for (const auto &[t, want] : cases)
        EXPECT_EQ(clock_label(t), want) << t;
}

TEST(MediaTools, MatchingAndRanges) {
    std::vector<Subtitle> cues = {cue(0, 1, "Say hello\n  and World! now"), cue(1, 2, "ΣΟΦΟΣ"),
                                  cue(2, 3, "nothing")};
    // Both sides are lower-cased and each run of white space becomes one blank, so the query turns
    // into "hello and world" and is found across the cue's line break.
    EXPECT_EQ(find_matches(cues, "  Hello  AND world ").size(), 1u);
    // A blank query must match nothing; as an empty substring it would be found in every cue.
    EXPECT_TRUE(find_matches(cues, "   ").empty());
    EXPECT_EQ(find_matches(cues, "σοφος").size(), 1u); // final sigma lower-cased as ς
    EXPECT_EQ(normalize("ΣΟΦΟΣ"), "σοφος");

    // A cue is kept if it overlaps the range, with touching ends left out: "a" ends at 10.5 and
    // "b" starts at 19.9, so both reach inside, while "c" ends exactly at 10 and "d" starts
    // exactly at 20.
    std::vector<Subtitle> window = {cue(5, 10.5, "a"), cue(19.9, 30, "b"), cue(1, 10, "c"),
                                    cue(20, 25, "d")};
    auto kept = cues_in_range(window, 10.0, 20.0);
    ASSERT_EQ(kept.size(), 2u);
    EXPECT_EQ(kept[0].text, "a");
    EXPECT_EQ(kept[1].text, "b");
    EXPECT_EQ(cues_in_range(window, std::nullopt, std::nullopt).size(), 4u);
}

TEST(MediaTools, VideoIds) {
    // Null counts as an omitted argument: the check succeeds with an empty optional, which
    // resolve_video_id then fills from the open video.
    auto got = explicit_video_id(json(nullptr));
    ASSERT_TRUE(std::holds_alternative<std::optional<std::int64_t>>(got));
    EXPECT_FALSE(std::get<std::optional<std::int64_t>>(got));
    EXPECT_EQ(std::get<std::optional<std::int64_t>>(explicit_video_id(json(12))), 12);
    EXPECT_EQ(std::get<std::optional<std::int64_t>>(explicit_video_id(json(-3))), -3);
    const std::string tail = ". Pass the number from list_videos unquoted and without a decimal "
                             "point, or omit it to use the video that is open.";
    EXPECT_EQ(refusal(explicit_video_id(json("12"))),
              "video_id must be an integer, not \"12\"" + tail);
    // The JSON type decides, not the value: 12.0 parses as a floating-point number and is refused
    // although it is whole.
    EXPECT_EQ(refusal(explicit_video_id(json::parse("12.0"))),
              "video_id must be an integer, not 12.0" + tail);
    // This is 2^63, one more than a signed 64-bit integer holds. It must be refused, not wrapped
    // to a negative id.
    EXPECT_EQ(refusal(explicit_video_id(json::parse("9223372036854775808"))),
              "video_id must be an integer, not 9223372036854775808" + tail);

    // The open video is a fallback; an id that was passed wins over it.
    EXPECT_EQ(std::get<std::int64_t>(resolve_video_id(std::nullopt, 4)), 4);
    EXPECT_EQ(std::get<std::int64_t>(resolve_video_id(9, 4)), 9);
    EXPECT_EQ(refusal(resolve_video_id(std::nullopt, std::nullopt)),
              "No video is open, so there is nothing to read. Call list_videos to get the "
              "library's video ids, then pass one as video_id.");
}

TEST(MediaTools, TranscriptAndSearchTexts) {
    // The line break inside the first cue becomes a blank, keeping one line per cue. "e9" has no
    // entry in the name map, so that line carries no speaker.
    std::vector<Subtitle> cues = {cue(3.2, 4, "Hi\nthere", std::string("e1")),
                                  cue(65, 66, "Bye", std::string("e9"))};
    EXPECT_EQ(format_transcript("Talk", cues, {{"e1", "Ann"}}),
              "\"Talk\" — 2 cue(s).\n[00:03] Ann: Hi there\n[01:05] Bye\n");
    EXPECT_EQ(format_transcript("Talk", {}, {}), "No cues in that range of \"Talk\".");

    std::vector<Subtitle> many;
    for (int i = 0; i < 25; ++i)
        many.push_back(cue(i * 1.25, i * 1.25 + 1, "line"));
    std::string text = format_find_results("Talk", "line", many);
    EXPECT_EQ(text.rfind("25 match(es) for \"line\" in \"Talk\".\n[00:00] (0.0s) line\n", 0), 0u);
    // Of 25 matches 20 are listed: the header, 20 cue lines and the closing note make 22 newlines.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 22);
    // The second cue starts at 1.25, which binary holds exactly, so one decimal is a true tie and
    // prints as 1.2.
    EXPECT_NE(text.find("[00:01] (1.2s) line\n"), std::string::npos);
    EXPECT_TRUE(text.ends_with("… 5 more not shown. Narrow the query to see them.\n"));
    EXPECT_EQ(format_find_results("Talk", "x", {}),
              "No cue in \"Talk\" contains \"x\". This was an exact text search, so a paraphrase "
              "will not match — if the user may have been paraphrasing, try search_library, "
              "which matches meaning.");
}

TEST(MediaTools, PlayAtAndRefusals) {
    // The end itself still counts as inside, and an unknown length refuses nothing.
    EXPECT_EQ(out_of_range_reason(120.0, "T", 120), std::nullopt);
    EXPECT_EQ(out_of_range_reason(std::nullopt, "T", 1e9), std::nullopt);
    EXPECT_EQ(out_of_range_reason(120.0, "T", 120.5),
              "\"T\" is 02:00 long, so 02:01 is past the end.");
    // Sections start in milliseconds while the length is in seconds. The message names the first
    // start past the end, 61000, and not the later 62000.
    EXPECT_EQ(sections_out_of_range_reason(60.0, {{1000, "a"}, {61000, "b"}, {62000, "c"}}, "T"),
              "\"T\" is 01:00 long, so 01:01 is past the end.");
    // Deletion takes precedence over the missing file, since relinking cannot help there.
    EXPECT_EQ(missing_media_reason(5, true, "T", "/p"),
              "\"T\" was deleted from the library (media-only delete) — there is no file left to "
              "play. The user needs to re-import it.");
    EXPECT_EQ(missing_media_reason(std::nullopt, true, "T", "/p/a.mp4"),
              "The file for \"T\" is missing (/p/a.mp4) — it was probably moved or renamed. The "
              "user can relink it from the Library.");
    EXPECT_EQ(missing_media_reason(std::nullopt, false, "T", "/p"), std::nullopt);

    // The second argument is where the player really is, the third what was requested. A gap of
    // 0.6 s is reported without the clamping note, unlike the 25 s below; with no position known,
    // the requested time is named.
    EXPECT_EQ(format_play_at_result("T", 10.6, 10), "Playing \"T\" from 00:11.");
    EXPECT_EQ(format_play_at_result("T", 95, 120),
              "Playing \"T\" from 01:35 — the player clamped there from the requested 02:00.");
    EXPECT_EQ(format_play_at_result("T", std::nullopt, 61), "Playing \"T\" from 01:01.");
    EXPECT_EQ(nlohmann::ordered_json(PlayAtRequest{"play-at-1", 3, 1.5}).dump(),
              R"({"requestId":"play-at-1","videoId":3,"seconds":1.5})");
}

TEST(MediaTools, SectionArguments) {
    auto parsed = parse_section_args(json::parse(R"([{"seconds": 92.5, "title": " Intro "},
                                                     {"seconds": 0.0005, "title": "b"}])"));
    ASSERT_TRUE(std::holds_alternative<std::vector<db::sections::SectionInput>>(parsed));
    auto &list = std::get<std::vector<db::sections::SectionInput>>(parsed);
    EXPECT_EQ(list[0].start_ms, 92500);
    EXPECT_EQ(list[0].title, " Intro ");
    EXPECT_EQ(list[1].start_ms, 1); // halves away from zero
    // A product beyond the 64-bit range is held at the maximum, because converting such a double
    // directly is undefined in C++.
    EXPECT_EQ(std::get<std::vector<db::sections::SectionInput>>(
                  parse_section_args(json::parse(R"([{"seconds": 1e300, "title": "x"}])")))[0]
                  .start_ms,
              std::numeric_limits<std::int64_t>::max());

    // The title is checked before the seconds, so an entry without one, even a bare 5, is named by
    // its position counted from 1. Later complaints can name the section by its title. Absent
    // seconds are reported as null.
    const std::pair<const char *, std::string> bad[] = {
        {R"({"seconds": 1})", "sections must be an array of objects with a numeric `seconds` and "
                              "a string `title`, e.g. [{\"seconds\": 0, \"title\": \"Intro\"}]."},
        {"[]", "sections must contain at least one section. To remove a media's chapters, the "
               "user does that from the Sections panel."},
        {R"([{"seconds": 1}])", "section 1 is missing a string `title`."},
        {R"([{"seconds": 1, "title": "a"}, 5])", "section 2 is missing a string `title`."},
        {R"([{"seconds": "1:32", "title": "a"}])",
         "section \"a\" needs `seconds` as a number, not \"1:32\". Pass the raw seconds value from "
         "get_transcript — 92.5, not \"1:32\"."},
        {R"([{"title": "a"}])", "section \"a\" needs `seconds` as a number, not null. Pass the raw "
                                "seconds value from get_transcript — 92.5, not \"1:32\"."},
    };
    for (const auto &[arg, want] : bad)
        EXPECT_EQ(refusal(parse_section_args(json::parse(arg))), want) << arg;

    // Refusal needs both existing sections and no consent to replace them.
    EXPECT_EQ(existing_sections_reason(0, false, "T"), std::nullopt);
    EXPECT_EQ(existing_sections_reason(3, true, "T"), std::nullopt);
    EXPECT_EQ(existing_sections_reason(3, false, "T"),
              "\"T\" already has 3 sections, and writing replaces all of them. Show the user what "
              "you would replace them with and call this again with replace=true once they "
              "agree.");
    // The third field is the start in milliseconds: 3723000 is 3723 s, or 1:02:03.
    EXPECT_EQ(format_set_sections_result("T", {{1, 2, 0, "Intro"}, {2, 2, 3723000, "End"}}),
              "Set 2 sections on \"T\":\n• 00:00 Intro\n• 1:02:03 End\n");
}

} // namespace
} // namespace lumora::media_tools
