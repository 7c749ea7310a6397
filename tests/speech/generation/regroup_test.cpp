#include "speech/generation/regroup.hpp"

#include <filesystem>

#include <gtest/gtest.h>

#include "commands/error.hpp"
#include "commands/speech/generation.hpp"
#include "commands/state.hpp"
#include "library/videos.hpp"
#include "subtitles/cue_store.hpp"
#include "subtitles/merge.hpp"
#include "subtitles/word_rows.hpp"
#include "support/command_fixture.hpp"

namespace lumora {
namespace {
namespace fs = std::filesystem;
using db::models::Word;
using subtitle_gen::GeneratedSubtitle;
using subtitle_gen::merge_words;
using test::error_of;

Word w(std::int64_t s, std::int64_t e, std::string text, std::optional<std::string> sp = "A") {
    Word x;
    x.start_time = s;
    x.end_time = e;
    x.text = std::move(text);
    x.speaker = std::move(sp);
    return x;
}

const subtitle_gen::MergeLimits kLimits{0.4, 8.5, 25};

std::vector<std::string> texts(const std::vector<GeneratedSubtitle> &cues) {
    std::vector<std::string> out;
    for (const auto &c : cues)
        out.push_back(c.text);
    return out;
}

TEST(MergeWords, SentenceEndPauseClosingAndMinimumDuration) {
    auto cues =
        merge_words({w(0, 400, "Hello"), w(450, 900, "world."), w(1000, 1300, "Next")}, kLimits);
    ASSERT_EQ(cues.size(), 2u);
    EXPECT_EQ(cues[0].text, "Hello world.");
    EXPECT_DOUBLE_EQ(cues[0].start, 0.0);
    EXPECT_DOUBLE_EQ(cues[0].end, 1.0); // the 0.1 s pause is closed, not joined
    EXPECT_DOUBLE_EQ(cues[1].start, 1.0);
    EXPECT_DOUBLE_EQ(cues[1].end, 1.8);
    EXPECT_TRUE(merge_words({}, kLimits).empty());
}

TEST(MergeWords, GroupingLimits) {
    // A pause of exactly 0.4 s keeps words together; 0.401 s splits (then the lone word folds back
    // unless its group is a sentence end; use two-word groups to see the split).
    EXPECT_EQ(texts(merge_words({w(0, 300, "a"), w(700, 1000, "b"), w(1000, 1300, "c")}, kLimits)),
              std::vector<std::string>{"a b c"});
    auto split = merge_words(
        {w(0, 300, "a"), w(300, 600, "b"), w(1001, 1300, "c"), w(1300, 1600, "d")}, kLimits);
    EXPECT_EQ(texts(split), (std::vector<std::string>{"a b", "c d"}));

    // The 26th word opens a group and is not folded back into a group of 25.
    std::vector<Word> many;
    for (int i = 0; i < 26; ++i)
        many.push_back(w(i * 100, i * 100 + 90, "w"));
    auto cues = merge_words(many, kLimits);
    ASSERT_EQ(cues.size(), 2u);
    EXPECT_EQ(cues[1].text, "w");

    // A lone word after a long pause folds back into a short group of the same speaker.
    auto folded =
        merge_words({w(0, 300, "one"), w(300, 600, "two"), w(5000, 5300, "three")}, kLimits);
    EXPECT_EQ(texts(folded), std::vector<std::string>{"one two three"});
    EXPECT_DOUBLE_EQ(folded[0].end, 5.3);

    // Alternating speakers never fold; blank words count but add no text.
    auto alt = merge_words({w(0, 1000, "x", "A"), w(3000, 4000, "y", "B"), w(6000, 7000, "z", "A")},
                           kLimits);
    EXPECT_EQ(texts(alt), (std::vector<std::string>{"x", "y", "z"}));
    EXPECT_EQ(alt[1].speaker, "B");
    auto blank =
        merge_words({w(0, 500, " hi "), w(500, 1500, "  "), w(1500, 2000, "there")}, kLimits);
    EXPECT_EQ(texts(blank), std::vector<std::string>{"hi there"});
}

TEST(MergeWords, JoiningAndLongCues) {
    // Two two-word groups 0.1 s apart (the pause splits because max_gap is smaller here) join.
    auto joined = merge_words(
        {w(0, 300, "a"), w(300, 600, "b"), w(700, 900, "c"), w(900, 1200, "d")}, {0.05, 8.5, 25});
    EXPECT_EQ(texts(joined), std::vector<std::string>{"a b c d"});
    // An 8 s cue is cut to 6 s.
    auto long_cue = merge_words({w(0, 4000, "long"), w(4000, 8000, "cue")}, kLimits);
    ASSERT_EQ(long_cue.size(), 1u);
    EXPECT_DOUBLE_EQ(long_cue[0].end, 6.0);
}

// A cue the store would drop as shorter than 0.3 s joins a neighbour, so no word is lost: a short
// sentence just before the next word joins the cue after it; a word cut short by the next
// speaker's overlapping word joins its own speaker's cue before it.
TEST(MergeWords, TooShortCuesJoinANeighbour) {
    const struct {
        const char *what;
        std::vector<Word> words;
        std::vector<std::string> texts;
        std::vector<std::pair<double, double>> times;
    } cases[] = {
        {"short sentence",
         {w(0, 200, "Yes."), w(250, 600, "I"), w(600, 1000, "agree.")},
         {"Yes. I agree."},
         {{0.0, 1.05}}}, // the last cue lengthened to 0.8 s
        {"overlapped word",
         {w(0, 500, "So"), w(500, 900, "okay."), w(1500, 2000, "well"), w(1550, 2000, "No,", "B"),
          w(2000, 2500, "thanks.", "B")},
         {"So okay. well", "No, thanks."},
         {{0.0, 1.55}, {1.55, 2.5}}},
        {"overlapped first word",
         {w(0, 500, "well"), w(50, 900, "No,", "B"), w(900, 1500, "thanks.", "B")},
         {"well No, thanks."},
         {{0.0, 1.5}}},
    };
    for (const auto &c : cases) {
        const auto cues = merge_words(c.words, kLimits);
        EXPECT_EQ(texts(cues), c.texts) << c.what;
        ASSERT_EQ(cues.size(), c.times.size()) << c.what;
        for (std::size_t i = 0; i < cues.size(); ++i) {
            EXPECT_NEAR(cues[i].start, c.times[i].first, 1e-9) << c.what << " " << i;
            EXPECT_NEAR(cues[i].end, c.times[i].second, 1e-9) << c.what << " " << i;
        }
    }
}

TEST(Regroup, CoverageRule) {
    using commands::generation::words_cover_all_cues;
    EXPECT_TRUE(words_cover_all_cues({}, {}));
    EXPECT_TRUE(words_cover_all_cues({{0, 1000}}, {{0.5, 2.0}}));
    EXPECT_FALSE(words_cover_all_cues({{0, 1000}}, {{1.0, 2.0}})); // only touches
    EXPECT_FALSE(words_cover_all_cues({{0, 1000}}, {{0.5, 2.0}, {3.0, 4.0}}));
    EXPECT_TRUE(words_cover_all_cues({{0, 1000}}, {{0.9994, 2.0}})); // the cue starts at 999 ms
}

class RegroupCommand : public test::CommandTest {
  protected:
    void SetUp() override {
        CommandTest::SetUp();
        video_ = db::upsert_video(state_->db, "/media/a.mp4", "a").id;
    }
    void add_word(std::int64_t s, std::int64_t e, const std::string &text) {
        state_->db.locked_conn()->execute(
            "INSERT INTO words (video_id, start_time, end_time, text) VALUES (?1, ?2, ?3, ?4)",
            video_, s, e, text);
    }
    std::int64_t video_ = 0;
};

TEST_F(RegroupCommand, RefusalsKeepTheCuesAndSuccessReplacesThem) {
    EXPECT_EQ(error_of([&] { commands::generation::regenerate_subtitles(*state_, video_); }),
              "No word data found. Run transcription first to generate subtitles.");
    db::smart_replace_subtitles(
        state_->db, video_,
        {{"old one", std::nullopt, 0.0, 1.0}, {"old two", std::nullopt, 5.0, 6.0}});
    add_word(100, 400, "Hi");
    EXPECT_EQ(error_of([&] { commands::generation::regenerate_subtitles(*state_, video_); }),
              "Word data covers only part of the subtitle track (per-card prosody analysis). Run a "
              "full transcription before regenerating subtitles.");
    EXPECT_EQ(db::get_subtitles(state_->db, video_).size(), 2u);

    add_word(400, 700, "there.");
    add_word(5100, 5600, "Bye");
    auto cues = commands::generation::regenerate_subtitles(*state_, video_);
    ASSERT_EQ(cues.size(), 2u);
    EXPECT_EQ(cues[0].text, "Hi there.");
    EXPECT_EQ(cues[1].text, "Bye");
    EXPECT_EQ(db::get_words(state_->db, video_).size(), 3u); // words stay

    // A 250 ms sentence before the next word is stored, not dropped by the 0.3 s rule.
    add_word(8000, 8500, "Right.");
    add_word(9000, 9200, "Yes.");
    add_word(9250, 9600, "I");
    add_word(9600, 10000, "agree.");
    cues = commands::generation::regenerate_subtitles(*state_, video_);
    ASSERT_EQ(cues.size(), 3u);
    EXPECT_EQ(cues[2].text, "Yes. I agree.");
}

} // namespace
} // namespace lumora
