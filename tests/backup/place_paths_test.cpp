// The columns that name files of the data folder (a mined card's clips and frame, a take): each
// written by its place in the data folder, and made whole again by every reader, so a library
// restored into another home plays its own files. One row per column and one per reader: a
// column or a reader that skipped the shared forms would fail its own row, whatever the others do.
#include <functional>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "backup/fixtures.hpp"
#include "cards/sentence_srs/rows.hpp"
#include "progress/practice.hpp"

namespace lumora::backup {
namespace {

TEST(PlacePaths, EveryColumnKeepsItsPlaceAndEveryReaderFindsItInTheCurrentHome) {
    DataHome home;
    home.db->with_conn([](db::Connection &c) {
        c.execute("INSERT INTO videos(id, path, title) VALUES (1, '/v/a.mp4', 'a')");
        // The take's cue.
        c.execute("INSERT INTO subtitles(id, video_id, start_time, end_time, text) "
                  "VALUES (5, 1, 0, 1, 'take')");
    });
    sentence_srs::SentenceCard card;
    card.card_id = "c1";
    card.text = "Sentence";
    card.created_at = 1;
    card.clip_audio_path = (home.data / kSentenceMinesName / "c1_1.mp3").string();
    card.clip_image_path = (home.data / kSentenceMinesName / "c1.jpg").string();
    card.context_audio_path = (home.data / kSentenceMinesName / "c1.mp3").string();
    db::sentence_insert_card(*home.db, card);
    db::practice::PronunciationInput take;
    take.subtitle_id = 5;
    take.video_id = 1;
    take.language = "en";
    take.reference_text = "take";
    take.raw_json = "{}";
    take.pron_score = 80; // so the newest-score list holds it too
    take.audio_path = (home.data / kRecordingsName / "t1.wav").string();
    db::insert_pronunciation_attempt(*home.db, take);

    // Written: each column holds the place alone.
    const struct {
        const char *table;
        const char *column;
        const char *place;
    } columns[] = {
        {"sentence_cards", "clip_audio_path", "sentence_mines/c1_1.mp3"},
        {"sentence_cards", "clip_image_path", "sentence_mines/c1.jpg"},
        {"sentence_cards", "context_audio_path", "sentence_mines/c1.mp3"},
        {"pronunciation_attempts", "audio_path", "recordings/t1.wav"},
    };
    for (const auto &c : columns)
        EXPECT_EQ(home.db->with_conn([&](db::Connection &conn) {
            return conn.query_optional_text(fmt::format("SELECT {} FROM {}", c.column, c.table));
        }),
                  std::optional<std::optional<std::string>>(c.place))
            << c.table << "." << c.column;

    // Read in another home (the old one moved away): every reader answers the places in the data
    // folder of this one.
    const test::TempHome other;
    const fs::path data = paths::app_data_dir();
    ASSERT_NE(data, home.data);
    const std::pair<const char *, std::function<sentence_srs::SentenceCard()>> card_readers[] = {
        {"sentence_get_card", [&] { return db::sentence_get_card(*home.db, "c1"); }},
        {"sentence_list_cards", [&] { return db::sentence_list_cards(*home.db).at(0); }},
        {"sentence_get_all_due_cards",
         [&] { return db::sentence_get_all_due_cards(*home.db, std::nullopt, false).at(0); }},
    };
    for (const auto &[name, read] : card_readers) {
        const auto got = read();
        EXPECT_EQ(got.clip_audio_path, (data / kSentenceMinesName / "c1_1.mp3").string()) << name;
        EXPECT_EQ(got.clip_image_path, (data / kSentenceMinesName / "c1.jpg").string()) << name;
        EXPECT_EQ(got.context_audio_path, (data / kSentenceMinesName / "c1.mp3").string()) << name;
    }
    using Take = db::models::PronunciationAttemptRow;
    const std::pair<const char *, std::function<std::vector<Take>()>> take_readers[] = {
        {"list_pronunciation_attempts",
         [&] { return db::list_pronunciation_attempts(*home.db, 5, 10); }},
        {"latest_pronunciation_scores",
         [&] { return db::latest_pronunciation_scores(*home.db, 1); }},
        {"list_recent_pronunciation_attempts",
         [&] { return db::list_recent_pronunciation_attempts(*home.db, 10); }},
        {"list_oldest_pronunciation_attempts",
         [&] { return db::list_oldest_pronunciation_attempts(*home.db, 10); }},
    };
    for (const auto &[name, read] : take_readers) {
        const auto got = read();
        ASSERT_EQ(got.size(), 1u) << name;
        EXPECT_EQ(got[0].audio_path, (data / kRecordingsName / "t1.wav").string()) << name;
    }
}

} // namespace
} // namespace lumora::backup
