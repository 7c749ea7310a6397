// The one-time launch repair of stored lemmas whose final "e" went wrong, and its log lines.
#include <set>

#include <gtest/gtest.h>

#include "base/logging.hpp"
#include "support/card_fixture.hpp"
#include "support/database_fixture.hpp"
#include "support/dictionary_fixture.hpp"
#include "words/dict_setup.hpp"
#include "words/lemma_repair.hpp"

namespace lumora::db {
namespace {

namespace fs = std::filesystem;

// "point" and "hope" are listed but "pointe" and "hop" are not, which is what lets one lemma lose
// its "e" and the other regain it. The transparent comparator lets contains take a string_view
// without building a string.
const std::set<std::string, std::less<>> kWords{"hope", "point", "visit"};
bool is_word(std::string_view w) { return kWords.contains(w); }

class LemmaRepair : public test::DatabaseTest {
  protected:
    LemmaRepair() : DatabaseTest("lemma_repair") {}
    void SetUp() override {
        DatabaseTest::SetUp();
        video_ = test::add_video(*db_, "/media/a.mp4", "a");
    }
    // Stores one token at time 0 and returns its row id. A source of nullopt becomes NULL, which
    // the repair must tell apart from "local" and "spacy".
    std::int64_t token(const std::string &lemma, const std::string &surface,
                       std::optional<std::string> source, int phrase = 0) {
        auto c = db_->locked_conn();
        c->execute("INSERT INTO lemma_tokens (video_id, lemma, surface, start_ms, is_phrase, "
                   "source) VALUES (?1, ?2, ?3, 0, ?4, ?5)",
                   video_, lemma, surface, phrase, source);
        return c->last_insert_rowid();
    }
    // A missing row and a NULL lemma both read as "?", so either shows up as a plain mismatch in
    // the test that asked.
    std::string lemma_of(std::int64_t id) {
        return db_->locked_conn()
            ->query_optional_text("SELECT lemma FROM lemma_tokens WHERE id = ?1", id)
            .value_or(std::nullopt)
            .value_or("?");
    }
    // The four generated columns are filled by a separate update after the card is stored, so that
    // a later rename has content to clear.
    std::string card(const std::string &word, const std::string &surface, std::int64_t cue) {
        auto c = test::new_card(video_, word, cue);
        c.surface_form = surface;
        const auto id = test::store(*db_, c);
        db_->locked_conn()->execute("UPDATE vocab_cards SET cached_answer = '{}', ipa_us = 'a', "
                                    "ipa_uk = 'b', grammar = '[]' WHERE card_id = ?1",
                                    id);
        return id;
    }
    // Target word and whether the generated content is still there.
    std::pair<std::string, bool> card_state(const std::string &id) {
        auto c = db_->locked_conn();
        // The flag holds only while all four columns are filled. False therefore means that at
        // least one was cleared, not that all were.
        auto st = c->prepare("SELECT target_word, cached_answer IS NOT NULL AND ipa_us IS NOT NULL "
                             "AND ipa_uk IS NOT NULL AND grammar IS NOT NULL FROM vocab_cards "
                             "WHERE card_id = ?1");
        st.bind_all(id);
        EXPECT_TRUE(st.step());
        return {st.get_text(0), st.get_int(1) != 0};
    }
    // Only the presence of the row counts, not the value in it.
    bool marked() {
        return db_->locked_conn()
            ->query_optional_text("SELECT value FROM app_settings WHERE key = ?1",
                                  kSilentERepairMarker)
            .has_value();
    }

    std::int64_t video_ = 0;
};

TEST_F(LemmaRepair, RevertsRestoresAndRenamesOnce) {
    // "pointe" is undone for both sources, and the capital in "Pointed" makes no difference.
    const auto reverted_local = token("pointe", "pointing", "local");
    const auto reverted_cloud = token("pointe", "Pointed", "spacy");
    // Putting an "e" back depends on the source: the same "hop" from "hoping" changes for "spacy"
    // but stays for "local" and for NULL.
    const auto restored = token("hop", "hoping", "spacy");
    const auto kept_local = token("hop", "hoping", "local");
    const auto kept_unsourced = token("hop", "hoping", std::nullopt);
    // Differs from the first token only in the phrase flag, which is enough to leave it alone.
    const auto phrase = token("pointe", "pointing", "local", 1);
    const auto renamed = card("hop", "hoping", 1);
    // Cue 2 also gets a "hope" card below, so renaming this one would put the same word on the
    // same cue twice. It must keep both its old word and its content.
    const auto collides = card("hop", "hoping", 2);
    card("hope", "hope", 2);
    const auto unchanged = card("Visit", "Visiting", 3);

    // The counts cover changed rows only: two of the six tokens reverted, one restored, and one of
    // the four cards renamed.
    const auto counts = repair_silent_e_lemmas(*db_, is_word);
    ASSERT_TRUE(counts);
    EXPECT_EQ(counts->reverted, 2);
    EXPECT_EQ(counts->restored, 1);
    EXPECT_EQ(counts->renamed, 1);
    EXPECT_EQ(lemma_of(reverted_local), "point");
    EXPECT_EQ(lemma_of(reverted_cloud), "point");
    EXPECT_EQ(lemma_of(restored), "hope");
    EXPECT_EQ(lemma_of(kept_local), "hop");
    EXPECT_EQ(lemma_of(kept_unsourced), "hop");
    EXPECT_EQ(lemma_of(phrase), "pointe");
    EXPECT_EQ(card_state(renamed), std::make_pair(std::string("hope"), false));
    EXPECT_EQ(card_state(collides), std::make_pair(std::string("hop"), true));
    EXPECT_EQ(card_state(unchanged), std::make_pair(std::string("Visit"), true));
    EXPECT_TRUE(marked());

    // The marker stops a second run before anything is read.
    const auto again = token("pointe", "pointing", "local");
    // No value means the repair had already been done, as opposed to counts of zero from a run
    // that found nothing to change.
    EXPECT_EQ(repair_silent_e_lemmas(*db_, is_word), std::nullopt);
    EXPECT_EQ(lemma_of(again), "pointe");
}

TEST_F(LemmaRepair, AFailureRollsEverythingBack) {
    const auto t = token("pointe", "pointing", "local");
    const auto c = card("hop", "hoping", 1);
    // The card pass fails after the token pass has written.
    db_->locked_conn()->execute_batch("CREATE TRIGGER refuse BEFORE UPDATE OF target_word ON "
                                      "vocab_cards BEGIN SELECT RAISE(ABORT, 'injected'); END;");
    // The trigger watches target_word alone, so the token update goes through first and the error
    // then reaches the caller with its text unchanged.
    EXPECT_EQ(test::error_of([&] { repair_silent_e_lemmas(*db_, is_word); }), "injected");
    // The token is back to its old lemma although its update had succeeded, so tokens, cards and
    // marker stand or fall together.
    EXPECT_EQ(lemma_of(t), "pointe");
    EXPECT_EQ(card_state(c), std::make_pair(std::string("hop"), true));
    EXPECT_FALSE(marked());

    db_->locked_conn()->execute_batch("DROP TRIGGER refuse");
    // With no marker left behind, the next call does the whole repair again.
    ASSERT_TRUE(repair_silent_e_lemmas(*db_, is_word));
    EXPECT_EQ(lemma_of(t), "point");
}

TEST_F(LemmaRepair, LaunchRunLogsItsOutcome) {
    test::TempHome home;
    const fs::path logs = test::make_temp_dir("lumora-log");
    logging::init({.log_dir = logs, .console = nullptr});
    // Reads the whole file afresh on each call, so every check sees all the lines logged so far.
    auto log_text = [&] { return test::read_file(logs / logging::kLogFileName); };
    const std::string target = "[lumora_lib::vocabulary::dict_setup]";
    // Cached dictionary state would outlive a test, so it is cleared before the first run and
    // again at the end.
    vocabulary::nlp::testing::reset_cache();

    token("pointe", "pointing", "local");
    vocabulary::dict_setup::run_silent_e_repair(*db_);
    EXPECT_NE(log_text().find(target + "[WARN] [vocab] silent-e repair skipped, no dictionary: "
                                       "dictionary.db not found at "),
              std::string::npos)
        << log_text();
    // A run skipped for want of a dictionary must stay unmarked, or later launches would never
    // repair anything.
    EXPECT_FALSE(marked());

    // The cache is not reset here: the failed lookup above must not be remembered, so that the
    // next run finds the new file.
    test::write_dictionary(test::app_dictionary(), {{"point", "a1", "noun"}});
    // This refuses the marker itself, so the run fails even though the repair's token work needs
    // no settings row.
    db_->locked_conn()->execute_batch("CREATE TRIGGER refuse BEFORE INSERT ON app_settings BEGIN "
                                      "SELECT RAISE(ABORT, 'disk says no'); END;");
    vocabulary::dict_setup::run_silent_e_repair(*db_);
    EXPECT_NE(log_text().find(target + "[ERROR] [vocab] silent-e repair failed (will retry next "
                                       "launch): disk says no"),
              std::string::npos);

    db_->locked_conn()->execute_batch("DROP TRIGGER refuse");
    vocabulary::dict_setup::run_silent_e_repair(*db_);
    vocabulary::dict_setup::run_silent_e_repair(*db_); // marker: no line
    // Once marked, a launch does not read the dictionary at all: without one, no warning.
    fs::remove(test::app_dictionary());
    // Without this reset a cached dictionary could hide the missing file, and the absence of a
    // warning would prove nothing.
    vocabulary::nlp::testing::reset_cache();
    vocabulary::dict_setup::run_silent_e_repair(*db_);
    logging::shutdown();
    const auto text = log_text();
    // One reverted token here also shows that the failed run was rolled back; had its change
    // stayed, this run would have found nothing to revert.
    EXPECT_NE(text.find(target + "[INFO] [vocab] silent-e repair: 1 tokens reverted, 0 restored, "
                                 "0 cards renamed\n"),
              std::string::npos)
        << text;
    // One warning, one error and one success make three lines; the two runs after the marker add
    // none.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 3);
    vocabulary::nlp::testing::reset_cache();
    fs::remove_all(logs);
}

} // namespace
} // namespace lumora::db
