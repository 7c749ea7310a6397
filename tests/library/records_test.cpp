/*
 * Checks the JSON text of library records in two ways. The first test compares it with written-out
 * strings, which fixes the key order and shows absent values as null instead of leaving their keys
 * out. The second compares the direct text writer with the text of the value form, using content
 * that is awkward to write, so the two cannot drift apart there.
 */
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "library/records.hpp"
#include "support/record_text.hpp"

namespace lumora::db::models {
namespace {

TEST(LibraryRecords, FormsKeepKeyOrderAndNulls) {
    // JSON has no NaN, so a duration that is not a number has to come out as null.
    const double nan = std::numeric_limits<double>::quiet_NaN();

    // Fields left unset show their defaults in the expected text: an empty created_at, a count of
    // 0, false flags and an empty label list.
    VideoInfo bare;
    bare.id = 3;
    bare.path = "/m/a.mp4";
    bare.title = "A";
    bare.duration_secs = nan;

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
    // The second label has no colour, which checks null inside a nested record as well.
    full.labels = {{1, "red", "#f00"}, {2, "plain", std::nullopt}};
    full.media_missing = true;

    const test::FormCase cases[] = {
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
        {"a list of records", to_text(std::vector<RelinkCandidate>{{1, "a", "/x"}, {2, "b", "/y"}}),
         R"([{"video_id":1,"title":"a","old_path":"/x"},{"video_id":2,"title":"b","old_path":"/y"}])"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(c.text, c.expected) << c.name;
}

// The library's items are also written straight to text: the text the hosts write for their
// value form, within the room they claim.
TEST(LibraryRecords, TextFormsWriteTheValueFormsText) {
    using test::record_text;
    using test::record_value_text;
    VideoInfo video;
    video.id = -4;
    // Two UTF-8 bytes for one letter, quotes and a control character: the last two need escaping
    // in JSON.
    video.path = "/m/caf\xc3\xa9 \"x\"\x01.mp4";
    video.duration_secs = std::numeric_limits<double>::quiet_NaN();
    // The byte 0xff never occurs in valid UTF-8, so this label checks that both writers treat
    // broken text alike.
    video.labels = {{1, "red", "#f00"}, {2, "bad \xff", std::nullopt}};
    VideoInfo bare;
    EXPECT_EQ(record_text(video), record_value_text(video));
    EXPECT_EQ(record_text(bare), record_value_text(bare));
}

} // namespace
} // namespace lumora::db::models
