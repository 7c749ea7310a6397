/*
 * Pins the JSON text of cue and word records: key order, nulls, number formatting and string
 * escaping. One test compares against literal text, another requires the direct text writer and
 * the value form to agree, and the last goes through an ordinary nlohmann json value.
 */
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "subtitles/records.hpp"
#include "support/record_text.hpp"

namespace lumora::db::models {
namespace {

TEST(SubtitleRecords, FormsKeepKeyOrderAndNulls) {
    // Note and marker are set to empty strings while speaker and entity are left unset, so the
    // expected text shows the difference between "" and null.
    Subtitle cue;
    cue.id = 1;
    cue.video_id = 3;
    cue.start_time = 1.25;
    cue.end_time = 2;
    cue.text = "say \"hi\"\n";
    cue.note = "";
    cue.marker_color = "";
    cue.highlights = R"([{"a":1}])";

    // 0.9f widened to double would print as 0.8999999761581421, so the expected 0.9 shows that the
    // value is written at float precision.
    Word w{5, 3, 1000, 1500, "hi", "S1", 0.9f, std::nullopt};
    // JSON has no way to write NaN, so a confidence that is not a number has to come out as null.
    Word w_nan{6, 3, 0, 1, "x", std::nullopt, std::numeric_limits<float>::quiet_NaN(), "{}"};

    const test::FormCase cases[] = {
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
    };
    for (const auto &c : cases)
        EXPECT_EQ(c.text, c.expected) << c.name;
}

// A video's cues are also written straight to text: the text the hosts write for their value
// form, within the room they claim; a row being read has its stored cue's form.
TEST(SubtitleRecords, TextFormsWriteTheValueFormsText) {
    using test::record_text;
    using test::record_value_text;
    Subtitle cue;
    cue.id = 9;
    cue.video_id = 3;
    cue.start_time = 3.6;
    // Infinity has no JSON form either; what matters here is that both writers treat it alike.
    cue.end_time = std::numeric_limits<double>::infinity();
    // Mixes escapes, a valid three-byte character and a lone lead byte that is not valid UTF-8,
    // the inputs on which two separate writers would most easily disagree.
    cue.text = "say \"hi\"\n\ttab \xe2\x80\xa6 and \xc3";
    cue.speaker = "e1";
    cue.is_edited = true;
    cue.marker_color = "none";
    cue.text_secondary = "";
    cue.highlights = R"([{"exact":"hi","color":"#ffcc00"}])";
    EXPECT_EQ(record_text(cue), record_value_text(cue));
    // A default record covers the opposite end, with empty strings and unset optionals.
    EXPECT_EQ(record_text(Subtitle{}), record_value_text(Subtitle{}));

    // The row is filled by position, so the order must follow its declaration; the nullopt in
    // tenth place is the entity id.
    const SubtitleRow row{cue.id,           cue.video_id, cue.start_time,     cue.end_time,
                          cue.text,         cue.speaker,  cue.is_edited,      cue.note,
                          cue.marker_color, std::nullopt, cue.text_secondary, cue.highlights};
    Subtitle same = cue;
    same.entity_id = std::nullopt;
    EXPECT_EQ(record_text(row), record_value_text(same));
}

TEST(SubtitleRecords, PlainJsonCarriesTheSameValues) {
    // The conversion to json is implicit here, and the confidence must keep its short form on this
    // path as well.
    nlohmann::json j = Word{5, 3, 1000, 1500, "hi", std::nullopt, 0.9f, std::nullopt};
    EXPECT_EQ(j["confidence"].dump(), "0.9");
    EXPECT_TRUE(j["speaker"].is_null());
}

} // namespace
} // namespace lumora::db::models
