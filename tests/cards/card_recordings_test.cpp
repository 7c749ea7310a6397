// Pronunciation recordings and IPA transcriptions of a card, through the command table: import
// with the real converter, clearing, dangling references, and the transcription's shape.
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cards/card_media.hpp"
#include "cards/card_support.hpp"
#include "cards/media_rows.hpp"
#include "cards/vocab_rows.hpp"
#include "media/wav_io.hpp"
#include "platform/audio_fake.hpp"
#include "support/card_fixture.hpp"
#include "support/command_fixture.hpp"
#include "support/media_fixtures.hpp"
#include "support/test_support.hpp"
#include "words/card_audio.hpp"

namespace lumora::vocabulary::card_audio {
namespace {
namespace fs = std::filesystem;

// Gives each test one video and one card, "water", to work on. Commands go through answer() and
// upload(), while us() and the row reads look at the database directly, so a test sees what was
// really stored and not just what the command reported.
class CardRecordings : public test::CommandTest {
  protected:
    // The base set-up comes first because db() is used right after it.
    void SetUp() override {
        CommandTest::SetUp();
        media_ = test::add_video(db(), "/v/talk.mp4");
        id_ = test::store(db(), test::new_card(media_, "water"));
        // The private folder of converted uploads, to see that none is left behind.
        const auto probe = unique_temp_audio_path("probe", "us");
        // The folder is learnt from a path made for a dummy id. Removing that path afterwards does
        // no harm if no file was created, since fs::remove then just returns false.
        temp_dir_ = probe.parent_path();
        fs::remove(probe);
    }
    // Folds both outcomes into one string: "null" for success, whatever value came back, and the
    // message for a failure. A failure whose value is not a string would throw here.
    std::string answer(const std::string &command, nlohmann::json args) {
        auto o = call(command, std::move(args));
        return o.ok ? "null" : o.value.get<std::string>();
    }
    // An empty card means the fixture's own card; a default argument cannot name the member id_
    // itself.
    std::string upload(const fs::path &source, const std::string &accent = "us",
                       std::string card = "") {
        return answer("vocab_upload_card_audio", {{"cardId", card.empty() ? id_ : card},
                                                  {"accent", accent},
                                                  {"sourcePath", source.string()}});
    }
    std::optional<std::string> us() { return db::vocab_get_card(db(), id_).audio_us_file; }
    // Counts only files whose name starts with this card's prefix, because rfind with position 0
    // matches at the start or not at all. Files of other cards are not seen.
    std::size_t temp_files() {
        std::size_t n = 0;
        for (const auto &e : fs::directory_iterator(temp_dir_))
            n += e.path().filename().string().rfind("card_audio_" + id_, 0) == 0;
        return n;
    }
    fs::path src(const std::string &name) { return home_.path() / name; }

    std::int64_t media_ = 0;
    std::string id_;
    fs::path temp_dir_;
};

TEST_F(CardRecordings, TypesSizesAndAccentsAreCheckedFirst) {
    test::write_file(src("word.aac"), "x");
    test::write_file(src("word"), "x");
    EXPECT_EQ(upload(src("word.aac")), "unsupported audio type; allowed: wav, mp3, m4a, ogg");
    EXPECT_EQ(upload(src("word")), "unsupported audio type; allowed: wav, mp3, m4a, ogg");
    // Both the suffix and the accent are wrong here, and the accent is the one reported, so it is
    // checked before the type.
    EXPECT_EQ(upload(src("word.aac"), "US"), "unknown accent: US");
    EXPECT_EQ(upload(src("gone.wav")), "No such file or directory");

    // Exactly the limit passes the size check (and then fails to convert); a larger file not.
    test::write_file(src("limit.wav"), "");
    // This is 10 × 1,048,576 bytes. The file holds only zeros, so getting as far as the
    // converter's error proves that the size was accepted.
    fs::resize_file(src("limit.wav"), 10'485'760);
    EXPECT_EQ(upload(src("limit.wav")).rfind("ffmpeg audio conversion failed: ", 0), 0u);
    // This is 10.5 × 1,048,576 bytes, which the message still shows as 10 MB.
    fs::resize_file(src("limit.wav"), 11'010'048);
    EXPECT_EQ(upload(src("limit.wav")), "audio is 10 MB; the limit is 10 MB");
    EXPECT_FALSE(us());
    EXPECT_EQ(temp_files(), 0u);

    // Accents are matched by exact case in these commands too.
    for (const char *command : {"vocab_play_word_tts", "vocab_clear_card_audio"})
        EXPECT_EQ(answer(command, {{"cardId", id_}, {"accent", "Uk"}}), "unknown accent: Uk");
}

TEST_F(CardRecordings, ImportsBecome24kMonoWavAndShareOneName) {
    // The names cover the four allowed types, and "e.MP3" adds that the case of the suffix does
    // not matter.
    struct Case {
        const char *name;
    } cases[] = {{"a.wav"}, {"b.mp3"}, {"c.m4a"}, {"d.ogg"}, {"e.MP3"}};
    std::vector<std::string> names;
    for (const auto &c : cases) {
        const fs::path file = src(c.name);
        test::make_audio_only(file, 0.5);
        ASSERT_EQ(upload(file), "null") << c.name;
        ASSERT_TRUE(us());
        const auto path = card_media::resolve(*us());
        auto [samples, rate] = wav_io::load_mono_f32(path);
        EXPECT_EQ(rate, 24'000) << c.name;
        // Half a second at 24,000 samples a second is 12,000. The tenth of tolerance leaves room
        // for the padding that lossy formats add.
        EXPECT_NEAR(static_cast<double>(samples.size()), 12'000, 1'200) << c.name;
        // The first 44 bytes are the plain WAV header. Its fields are little-endian, so byte 22 is
        // the low byte of the channel count and byte 34 that of the bits per sample.
        const std::string head = test::read_file(path).substr(0, 44);
        EXPECT_EQ(head[22], 1) << c.name;  // mono
        EXPECT_EQ(head[34], 16) << c.name; // 16-bit
        // Two sources may convert to the same bytes and so share a name. The loop below therefore
        // skips any name equal to the last one, whose file is still in use.
        names.push_back(*us());
    }
    // Each import released the one before it, which no card names any more.
    for (std::size_t i = 0; i + 1 < names.size(); ++i)
        if (names[i] != names.back())
            EXPECT_FALSE(fs::exists(card_media::resolve(names[i]))) << i;
    EXPECT_EQ(temp_files(), 0u);

    // The same bytes again: the same name, and its file stays.
    ASSERT_EQ(upload(src("a.wav")), "null");
    const auto again = *us();
    ASSERT_EQ(upload(src("a.wav")), "null");
    EXPECT_EQ(*us(), again);
    EXPECT_TRUE(fs::exists(card_media::resolve(again)));

    // A second card sharing it keeps the file while the first clears its reference.
    const auto other = test::store(db(), test::new_card(media_, "wall", 2));
    // The second card refers to the file under the other accent, so the check for remaining users
    // has to span both cards and both accents.
    ASSERT_EQ(upload(src("a.wav"), "uk", other), "null");
    EXPECT_EQ(answer("vocab_clear_card_audio", {{"cardId", id_}, {"accent", "us"}}), "null");
    EXPECT_FALSE(us());
    EXPECT_TRUE(fs::exists(card_media::resolve(again)));
    EXPECT_EQ(answer("vocab_clear_card_audio", {{"cardId", other}, {"accent", "uk"}}), "null");
    // With the last reference cleared, the file goes as well.
    EXPECT_FALSE(fs::exists(card_media::resolve(again)));
}

TEST_F(CardRecordings, PlayingPlaysAtUnitGainAndClearsADanglingReference) {
    EXPECT_EQ(answer("vocab_play_word_tts", {{"cardId", id_}, {"accent", "us"}}),
              "no recording for the us pronunciation");
    test::make_audio_only(src("w.wav"), 0.2);
    ASSERT_EQ(upload(src("w.wav")), "null");

    // The fake device runs at the 24,000 Hz mono of the stored file, so played samples line up one
    // to one with the file's. The clip of 0.2 s has about 4,800 of them, hence the bound of 4,000
    // below.
    auto out = audio_fake::FakeOutput::make({{24000, 1}, 480, 50.0});
    Io io;
    io.output = out->provider();
    play_word(db(), id_, "us", io);
    EXPECT_GT(out->played().size(), 4'000u);
    auto [samples, rate] = wav_io::load_mono_f32(card_media::resolve(*us()));
    // Equal values at the same index show that the sound is neither scaled nor shifted.
    EXPECT_NEAR(out->played().at(1000), samples.at(1000), 1e-3);

    // A playback task that dies (here its device provider) is named as such; a device's own
    // failure would pass up as it is.
    Io dying;
    dying.output = []() -> std::unique_ptr<audio_output::OutputDevice> {
        throw std::runtime_error("device gone");
    };
    EXPECT_EQ(test::error_of([&] { play_word(db(), id_, "us", dying); }),
              "Playback thread: device gone");

    // Deletes the file behind the store's back, so the row now names something that is gone.
    // Playing then answers as if there had never been a recording, and drops the reference from
    // the row.
    fs::remove(card_media::resolve(*us()));
    EXPECT_EQ(answer("vocab_play_word_tts", {{"cardId", id_}, {"accent", "us"}}),
              "no recording for the us pronunciation");
    EXPECT_FALSE(us());
    EXPECT_NE(answer("vocab_play_word_tts", {{"cardId", "vc_none"}, {"accent", "us"}}), "null");
}

TEST_F(CardRecordings, TranscriptionsAreTidiedOrRefused) {
    // Parentheses are needed: with braces this would be a string of two characters.
    const std::string forty(40, 'a');
    struct Case {
        std::optional<std::string> ipa;
        std::string answer;
        // The rows run in order on one card, so a refused one expects the value left by the row
        // before: "//" and the 41 characters both leave "ˈwɔː tə" in place. Blank text and null
        // clear the value, whereas empty delimiters are an error. The plain "ˈwɔːtər" is there to
        // give the final null something to clear.
        std::optional<std::string> stored; // after the call
    } cases[] = {
        {"/ˈwɔːtər/", "null", "ˈwɔːtər"},
        {" [ ˈwɔː   tə ]] ", "null", "ˈwɔː tə"},
        {"//", "empty transcription", "ˈwɔː tə"},
        {forty + "b", "transcription is too long (max 40 characters)", "ˈwɔː tə"},
        {forty, "null", forty},
        {"   ", "null", std::nullopt},
        {"ˈwɔːtər", "null", "ˈwɔːtər"},
        {std::nullopt, "null", std::nullopt},
    };
    for (const auto &c : cases) {
        nlohmann::json args{{"cardId", id_}, {"accent", "uk"}};
        // A missing transcription is sent as an explicit null, so the key is present in each call.
        args["ipa"] = c.ipa ? nlohmann::json(*c.ipa) : nlohmann::json(nullptr);
        EXPECT_EQ(answer("vocab_set_card_ipa", args), c.answer) << c.ipa.value_or("null");
        EXPECT_EQ(db::vocab_get_card(db(), id_).ipa_uk, c.stored) << c.ipa.value_or("null");
    }
    // The calls above set the uk side only, and the us side must stay untouched.
    EXPECT_FALSE(db::vocab_get_card(db(), id_).ipa_us);
    EXPECT_EQ(answer("vocab_set_card_ipa", {{"cardId", id_}, {"accent", "US"}, {"ipa", "a"}}),
              "unknown accent: US");
}

// What the learner sets by hand on a card that is not there is refused, never a success that
// stored nothing.
TEST_F(CardRecordings, AnUnknownCardIsRefused) {
    const nlohmann::json reading = {{"pos", "noun"}, {"form", "plural"}};
    // Each command appears once with a value and once with the form that clears it (null or an
    // empty list), since clearing on a missing card could easily pass for success.
    for (const auto &[command, args] : std::vector<std::pair<std::string, nlohmann::json>>{
             {"vocab_set_card_ipa", {{"cardId", "vc_none"}, {"accent", "us"}, {"ipa", "a"}}},
             {"vocab_set_card_ipa", {{"cardId", "vc_none"}, {"accent", "uk"}, {"ipa", nullptr}}},
             {"vocab_set_card_grammar", {{"cardId", "vc_none"}, {"readings", {reading}}}},
             {"vocab_set_card_grammar",
              {{"cardId", "vc_none"}, {"readings", nlohmann::json::array()}}},
         })
        EXPECT_EQ(answer(command, args), "Query returned no rows") << command << args;
    // The card that is there takes both.
    EXPECT_EQ(answer("vocab_set_card_ipa", {{"cardId", id_}, {"accent", "us"}, {"ipa", "a"}}),
              "null");
    EXPECT_EQ(answer("vocab_set_card_grammar", {{"cardId", id_}, {"readings", {reading}}}), "null");
    EXPECT_TRUE(db::vocab_get_card(db(), id_).grammar);
}

} // namespace
} // namespace lumora::vocabulary::card_audio
