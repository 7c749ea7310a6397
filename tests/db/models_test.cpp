/*
 * Pins down the JSON that the database records turn into. The same record can go out by several
 * routes: through to_text, as a Json value that is then dumped, or written straight into a buffer
 * by write_json, and the tests hold these to fixed strings or to each other. Key order, nulls for
 * absent or non-finite numbers, and the short form of 32-bit floats are part of what is compared.
 * The last tests cover the ordering of word lists and conversion to plain nlohmann::json.
 */
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json_text.hpp"
#include "db/models.hpp"

namespace lumora::db::models {
namespace {

// Each record is compared with its complete text, so a key that is renamed, moved, added or
// dropped shows up. Absent optionals become null, except for pos and kind of a word list entry,
// whose keys are left out.
TEST(Models, RecordFormsKeepKeyOrderAndNulls) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();

    VideoInfo bare;
    bare.id = 3;
    bare.path = "/m/a.mp4";
    bare.title = "A";
    // JSON has no way to write NaN or infinity, so such numbers are expected as null, here and in
    // the records below.
    bare.duration_secs = nan;

    // A copy of the bare record, so id, path and title carry over; the NaN duration is replaced
    // further down.
    VideoInfo full = bare;
    full.created_at = "2024-01-02 03:04:05";
    full.subtitle_count = 12;
    full.activated_path = "/m/a.enh.mp4";
    full.is_enhanced = true;
    full.duration_secs = 61.5;
    full.whisper_model = "base";
    full.deleted_at = 9;
    full.folder_id = 2;
    full.last_opened_at = 10;
    full.norvane_import_title = "T";
    full.norvane_import_at = 11;
    full.norvane_import_cue_count = 40;
    full.labels = {{1, "red", "#f00"}, {2, "plain", std::nullopt}};
    full.media_missing = true;

    Subtitle cue;
    cue.id = 1;
    cue.video_id = 3;
    cue.start_time = 1.25;
    cue.end_time = 2;
    cue.text = "say \"hi\"\n";
    // Empty strings, unlike absent ones: note and marker_color must come out as "" while the
    // untouched speaker comes out as null.
    cue.note = "";
    cue.marker_color = "";
    // This is JSON held as text. It must be written as an escaped string and not be embedded as an
    // array.
    cue.highlights = R"([{"a":1}])";

    // 0.9f widened to double would print as 0.8999999761581421. The expected 0.9 requires the
    // shortest text that still identifies the 32-bit value.
    Word w{5, 3, 1000, 1500, "hi", "S1", 0.9f, std::nullopt};
    Word w_nan{6, 3, 0, 1, "x", std::nullopt, std::numeric_limits<float>::quiet_NaN(), "{}"};

    VocabEntry bare_entry{"go", 2, 100, 0.1f, {100, 200}, std::nullopt, false, std::nullopt};
    VocabEntry full_entry{"go on", 1, 5, 1.0f, {}, "VERB", true, "phrasal"};

    DashboardData dash;
    dash.avg_pron_score = std::nullopt;
    // Infinity here and an absent value in the line above must both end up as null, so a reader of
    // the text cannot tell them apart.
    dash.avg_composite = inf;
    dash.pron_trend = {{"2024-01-01", nan}};
    dash.frozen_days = {"2024-01-02"};

    PronunciationAttemptRow attempt;
    attempt.accuracy_score = 87.3f;
    attempt.fluency_score = -std::numeric_limits<float>::infinity();

    struct Case {
        const char *name;
        std::string text;
        std::string expected;
    };
    // The name is printed when a case fails. Adjacent raw strings join into one, so the expected
    // texts contain no line breaks. A whole-number double keeps its fraction, as in end_time 2
    // written as 2.0, while integer fields have none.
    const Case cases[] = {
        {"video without optional values", to_text(bare),
         R"({"id":3,"path":"/m/a.mp4","title":"A","created_at":"","subtitle_count":0,)"
         R"("activated_path":null,"is_enhanced":false,"duration_secs":null,"whisper_model":null,)"
         R"("deleted_at":null,"folder_id":null,"last_opened_at":null,"norvane_import_title":null,)"
         R"("norvane_import_at":null,"norvane_import_cue_count":null,"labels":[],)"
         R"("media_missing":false})"},
        {"video with every value", to_text(full),
         R"({"id":3,"path":"/m/a.mp4","title":"A","created_at":"2024-01-02 03:04:05",)"
         R"("subtitle_count":12,"activated_path":"/m/a.enh.mp4","is_enhanced":true,)"
         R"("duration_secs":61.5,"whisper_model":"base","deleted_at":9,"folder_id":2,)"
         R"("last_opened_at":10,"norvane_import_title":"T","norvane_import_at":11,)"
         R"("norvane_import_cue_count":40,"labels":[{"id":1,"name":"red","color":"#f00"},)"
         R"({"id":2,"name":"plain","color":null}],"media_missing":true})"},
        {"cue without speaker, JSON text kept as a string", to_text(cue),
         R"({"id":1,"video_id":3,"start_time":1.25,"end_time":2.0,"text":"say \"hi\"\n",)"
         R"("speaker":null,"is_edited":false,"note":"","marker_color":"","entity_id":null,)"
         R"("text_secondary":null,"highlights":"[{\"a\":1}]"})"},
        {"word confidence as the shortest 32-bit text", to_text(w),
         R"({"id":5,"video_id":3,"start_time":1000,"end_time":1500,"text":"hi","speaker":"S1",)"
         R"("confidence":0.9,"prosody_json":null})"},
        {"word confidence not a number", to_text(w_nan),
         R"({"id":6,"video_id":3,"start_time":0,"end_time":1,"text":"x","speaker":null,)"
         R"("confidence":null,"prosody_json":"{}"})"},
        {"word list entry leaves out absent pos and kind", to_text(bare_entry),
         R"({"text":"go","count":2,"first_start_time":100,"avg_confidence":0.1,)"
         R"("occurrences":[100,200],"is_phrase":false})"},
        {"word list entry with pos and kind", to_text(full_entry),
         R"({"text":"go on","count":1,"first_start_time":5,"avg_confidence":1.0,"occurrences":[],)"
         R"("pos":"VERB","is_phrase":true,"kind":"phrasal"})"},
        {"dashboard averages absent and infinite", to_text(dash),
         R"({"streakDays":0,"bestStreak":0,"todayCount":0,"totalEvents":0,"watchTodayMs":0,)"
         R"("watchTotalMs":0,"pronCount":0,"dictationCount":0,"vocabReviewCount":0,)"
         R"("shadowReviewCount":0,"avgPronScore":null,"avgComposite":null,"activityHeatmap":[],)"
         R"("dailyActivity":[],"pronTrend":[{"day":"2024-01-01","value":null}],)"
         R"("compositeTrend":[],"frozenDays":["2024-01-02"]})"},
        {"attempt with 32-bit scores", to_text(attempt),
         R"({"id":0,"subtitle_id":0,"video_id":0,"created_at":0,"language":"",)"
         R"("reference_text":"","audio_path":null,"accuracy_score":87.3,"fluency_score":null,)"
         R"("completeness_score":null,"pron_score":null,"raw_json":"","fidelity_json":null,)"
         R"("composite_score":null})"},
        {"a list of records", to_text(std::vector<RelinkCandidate>{{1, "a", "/x"}, {2, "b", "/y"}}),
         R"([{"video_id":1,"title":"a","old_path":"/x"},{"video_id":2,"title":"b","old_path":"/y"}])"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(c.text, c.expected) << c.name;
}

// The records that come in long lists are also written straight to text: the text the hosts write
// for their value form, within the room they claim; a row being read has its stored cue's form.
TEST(Models, TextFormsWriteTheValueFormsText) {
    // Writes into a buffer of exactly the size json_room claims. write_json returns the position
    // just past the last character and the text is cut there by length, so no terminator is
    // needed. The claim is an upper bound, hence the comparison with "at most".
    auto text_of = [](const auto &record) {
        std::vector<char> room(json_room(record));
        const char *end = write_json(room.data(), record);
        EXPECT_LE(end - room.data(), static_cast<std::ptrdiff_t>(room.size()));
        return std::string(room.data(), static_cast<std::size_t>(end - room.data()));
    };
    // What the hosts write for the value form (invalid UTF-8 replaced).
    auto value_text = [](const auto &record) { return json_text::dump(Json(record)); };
    VideoInfo video;
    video.id = -4;
    // Holds the cases that the direct writer has to treat as the library does: a two-byte
    // character, quotes and a control character. The label "bad \xff" below adds a byte that is
    // never valid in UTF-8.
    video.path = "/m/caf\xc3\xa9 \"x\"\x01.mp4";
    video.duration_secs = std::numeric_limits<double>::quiet_NaN();
    video.labels = {{1, "red", "#f00"}, {2, "bad \xff", std::nullopt}};
    VideoInfo bare;
    EXPECT_EQ(text_of(video), value_text(video));
    EXPECT_EQ(text_of(bare), value_text(bare));

    Subtitle cue;
    cue.id = 9;
    cue.video_id = 3;
    cue.start_time = 3.6;
    cue.end_time = std::numeric_limits<double>::infinity();
    // The text ends in \xc3, the first byte of a two-byte character whose second is absent. Both
    // routes must replace it in the same way, even at the very end of the string.
    cue.text = "say \"hi\"\n\ttab \xe2\x80\xa6 and \xc3";
    cue.speaker = "e1";
    cue.is_edited = true;
    cue.marker_color = "none";
    cue.text_secondary = "";
    cue.highlights = R"([{"exact":"hi","color":"#ffcc00"}])";
    EXPECT_EQ(text_of(cue), value_text(cue));
    // A default cue covers the other extreme, with empty text and no optional values set.
    EXPECT_EQ(text_of(Subtitle{}), value_text(Subtitle{}));

    // The values are given by position, so they must follow the order of the row's fields. The
    // nullopt stands in the place of entity_id, which the copy below therefore leaves empty as
    // well.
    const SubtitleRow row{cue.id,           cue.video_id, cue.start_time,     cue.end_time,
                          cue.text,         cue.speaker,  cue.is_edited,      cue.note,
                          cue.marker_color, std::nullopt, cue.text_secondary, cue.highlights};
    Subtitle same = cue;
    same.entity_id = std::nullopt;
    EXPECT_EQ(text_of(row), value_text(same));
}

TEST(Models, StatisticsDifferOnlyInTheirExtraKeys) {
    SentenceStatCard card;
    card.card_id = "c1";
    SentenceStatData sentences;
    sentences.rating_counts = {1, 2, 3, 4};
    sentences.recent_cards = {card};
    Json s = sentences;
    // The keys are gathered in the order in which the object yields them. The expected list is not
    // alphabetical, so this also shows that Json keeps the order of insertion.
    std::vector<std::string> keys;
    for (auto &[k, _] : s.items())
        keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{
                        "total", "newCount", "learningCount", "relearningCount", "youngCount",
                        "matureCount", "dueNow", "todayReviewed", "suspendedCount", "dailyReviews",
                        "dailyAdded", "heatmap", "intervalHistogram", "difficultyHistogram",
                        "stabilityHistogram", "ratingCounts", "recentCards"}));
    // The four numbers are positional and gain their names here: the first is "again", the last
    // "easy".
    EXPECT_EQ(s["ratingCounts"].dump(), R"({"again":1,"hard":2,"good":3,"easy":4})");
    EXPECT_EQ(s["recentCards"][0].dump(),
              R"({"cardId":"c1","text":"","cardKind":"","mediaTitle":"","learningState":"",)"
              R"("intervalDays":0,"difficulty":null,"stability":null,"dueAtMs":null,)"
              R"("createdAt":0,"videoId":null,"startMs":0})");

    // The sentence statistics have 17 keys. Without suspendedCount and ratingCounts 15 remain, and
    // the size check makes sure that nothing else was added in their place.
    Json v = VocaStatData{};
    EXPECT_FALSE(v.contains("suspendedCount"));
    EXPECT_FALSE(v.contains("ratingCounts"));
    EXPECT_EQ(v.size(), 15u);
}

TEST(Models, ShortestRoundTripForEvery32BitSample) {
    // The written text must read back as the same float and be no longer than needed.
    const float samples[] = {0.9f,       0.1f,        1e-7f,       3.4028235e38f, 1.17549435e-38f,
                             123456.79f, 0.33333334f, 16777216.0f, -0.0f,         5e-45f};
    for (float f : samples) {
        std::string text = real32(f).dump();
        // Reading the text back must give the same float, with no tolerance allowed.
        EXPECT_EQ(std::strtof(text.c_str(), nullptr), f) << text;
        // Nine significant digits are enough for any 32-bit float. With a sign, a point and an
        // exponent such as e-38 that makes 15 characters, so digits left over from a conversion to
        // double would tend to exceed the limit.
        EXPECT_LE(text.size(), 16u) << text;
    }
    EXPECT_EQ(real32(0.9f).dump(), "0.9");
    EXPECT_TRUE(real32(std::numeric_limits<float>::infinity()).is_null());
}

TEST(Models, WordListSortIsStableByCount) {
    // Equal counts come in pairs: b and d have 3, a and c have 1. Sorted by falling count with
    // ties kept in their original order, the list reads b, d, e, a, c.
    std::vector<VocabEntry> list = {{"a", 1}, {"b", 3}, {"c", 1}, {"d", 3}, {"e", 2}};
    sort_by_count(list);
    std::string order;
    for (auto &e : list)
        order += e.text;
    EXPECT_EQ(order, "bdeac");
}

TEST(Models, PlainJsonCarriesTheSameValues) {
    // Plain nlohmann::json sorts its keys, so the values are looked up by name and the whole text
    // is not compared. The confidence must keep its short form on this route too.
    nlohmann::json j = Word{5, 3, 1000, 1500, "hi", std::nullopt, 0.9f, std::nullopt};
    EXPECT_EQ(j["confidence"].dump(), "0.9");
    EXPECT_TRUE(j["speaker"].is_null());
}

} // namespace
} // namespace lumora::db::models
