/*
 * Carries a vocabulary card through its life: adding it from a subtitle cue or by hand, listing
 * and showing it, editing, rating and deleting it. Adding and editing share card_edit, which turns
 * the typed word and the sentence into the stored word, its surface form and its offsets, and both
 * end by starting an example sentence in the background. Rating and previewing feed the same
 * stored schedule to the scheduler, so they start from the same state. Each changing command does
 * its main write first and treats the follow-up work as secondary, which is why the order of calls
 * inside the functions matters.
 */
#include "commands/cards/vocab_cards.hpp"

#include <cstdio>
#include <exception>

#include "base/error.hpp"
#include "base/logging.hpp"
#include "base/utf8.hpp"
#include "cards/extractor.hpp"
#include "cards/media.hpp"
#include "cards/review_rows.hpp"
#include "cards/scheduler.hpp"
#include "cards/vocab_rows.hpp"
#include "commands/table.hpp"
#include "library/content_lang.hpp"
#include "library/videos.hpp"
#include "subtitles/cue_markup.hpp"
#include "subtitles/cue_store.hpp"
#include "words/sentence_gen.hpp"

namespace lumora::commands {

// Argument names follow the parameter order of each function. vocab_count_all alone is registered
// with FailureType::None, since it has no failure to report.
std::vector<CommandSpec> vocab_cards_commands() {
    using namespace vocab_cards;
    constexpr auto Text = FailureType::Text;
    return {
        {"vocab_add_card", Async, Text,
         handler(&vocab_add_card,
                 {"app", "state", "subtitleId", "targetWord", "userNote", "cardTypeId"})},
        {"vocab_add_manual_card", Async, Text,
         handler(&vocab_add_manual_card, {"app", "state", "targetWord", "sentence", "userNote",
                                          "deckId", "mediaFile", "mediaKind", "cardTypeId"})},
        {"vocab_list_cards", Async, Text, handler(&vocab_list_cards, {"state", "mediaId"})},
        {"vocab_list_all_cards", Async, Text, handler(&vocab_list_all_cards, {"state"})},
        {"vocab_get_all_due_cards", Async, Text,
         handler(&vocab_get_all_due_cards, {"state", "deckId", "defaultOnly"})},
        {"vocab_get_study_card", Async, Text, handler(&vocab_get_study_card, {"state", "cardId"})},
        {"vocab_count_all", Async, FailureType::None, handler(&vocab_count_all, {"state"})},
        {"vocab_update_card", Async, Text,
         handler(&vocab_update_card,
                 {"app", "state", "cardId", "targetWord", "sentence", "userNote"})},
        {"vocab_delete_card", Async, Text, handler(&vocab_delete_card, {"state", "cardId"})},
        {"vocab_rate_card", Async, Text, handler(&vocab_rate_card, {"state", "cardId", "rating"})},
        {"vocab_preview_intervals", Async, Text,
         handler(&vocab_preview_intervals, {"state", "cardId"})},
    };
}

} // namespace lumora::commands

namespace lumora::commands::vocab_cards {
namespace {

using vocabulary::card::VocabCard;
namespace scheduler = vocabulary::scheduler;

constexpr const char *kEmptyTarget = "target_word is empty";

// Ids and texts from the interface are printed one record to a line.
std::string shown(std::string_view text) { return logging::escape_line_breaks(text); }

// Runs before any write in the commands that use it, so a word that yields no edit stops them with
// nothing changed. The offsets in the result belong to exactly the `sentence` passed in, so that
// same text has to be the one stored.
vocabulary::extractor::CardEdit card_edit(const std::string &target_word,
                                          std::string_view sentence) {
    auto edit = vocabulary::extractor::compute_card_edit(target_word, sentence);
    if (!edit)
        throw Error(kEmptyTarget);
    return std::move(*edit);
}

// The example sentence of a new or edited card, written in the background. Whatever happens
// there, the command has already done its work.
void start_example(App &app, const AppState &state, const std::string &card_id,
                   const std::string &surface_form, const std::string &target_word,
                   const std::string &sentence, std::string context) {
    // Covers the start of the job as well as reading the model temperature: a failure in either is
    // printed and the caller still returns its result.
    try {
        vocabulary::spawn_sentence_generation(
            app.work(), state.db, card_id, surface_form, std::nullopt,
            vocabulary::SentenceGenOrigin{target_word, sentence, std::move(context), std::nullopt},
            vocabulary::model_temperature(app));
    } catch (const std::exception &e) {
        std::fprintf(stderr, "[vocab] sentence gen failed for %s: %s\n", shown(card_id).c_str(),
                     e.what());
    }
}

// Filled by position, so the order here has to follow the fields of CardSchedule: last review,
// stability, difficulty, interval.
scheduler::CardSchedule schedule_of(const VocabCard &card) {
    return {card.last_review_ms, card.stability, card.difficulty, card.interval_days};
}

} // namespace

vocabulary::AddCardResult vocab_add_card(App &app, AppState &state, std::int64_t subtitle_id,
                                         const std::string &target_word,
                                         const std::optional<std::string> &user_note,
                                         const std::optional<std::string> &card_type_id) {
    std::optional<std::string> type = card_type_id;
    // An unset optional never equals the literal, so this needs no has_value check: "classic"
    // becomes none, none stays none, and other values pass through.
    if (type == "classic")
        type.reset();
    const auto cue = db::get_subtitle(state.db, subtitle_id);
    // A video without a title gives an empty string and does not stop the card from being added.
    std::string title = db::get_media_title(state.db, cue.video_id).value_or("");
    // The card's sentence is the cue's words; the target's offsets are counted in it.
    std::string sentence =
        srt::cue_words_text(cue.text, content_lang::resolve_for_video(state.db, cue.video_id));
    // Has to come before the duplicate lookup, which searches by the word as card_edit returns it
    // and not as it was typed.
    auto edit = card_edit(target_word, sentence);
    if (auto existing =
            db::vocab_existing_card_id(state.db, cue.video_id, edit.target_word, subtitle_id))
        return {*existing, false};

    VocabCard c;
    c.card_id = vocabulary::card::gen_card_id();
    c.media_id = cue.video_id;
    // Copied here because the same title is moved into source_title further down.
    c.media_title = title;
    c.subtitle_id = subtitle_id;
    // From here on the local `sentence` and the strings in `edit` are moved out; later steps read
    // them from `c`.
    c.sentence = std::move(sentence);
    c.target_word = std::move(edit.target_word);
    c.surface_form = std::move(edit.surface_form);
    // These offsets were counted in the sentence now held in c.sentence; changing that text
    // afterwards would leave them pointing at the wrong place.
    c.target_start = edit.start;
    c.target_end = edit.end;
    c.start_ms = vocabulary::card::cue_ms(cue.start_time);
    c.end_ms = vocabulary::card::cue_ms(cue.end_time);
    // A new card gets its state and creation time here; the schedule fields not set in this block
    // keep the defaults of VocabCard.
    c.learning_state = scheduler::learning_state_text(scheduler::LearningState::New);
    c.created_at = vocabulary::card::now_ms();
    c.user_note = vocabulary::card::note_or_none(user_note);
    c.source_title = std::move(title);
    c.card_type_id = std::move(type);
    // A false result means that no row was written. It is answered with the existing card if the
    // second lookup finds one, and with an error otherwise.
    if (!db::vocab_insert_card(state.db, c)) {
        // The same word on the same cue was added at the same moment elsewhere: that card is the
        // answer, so nobody is handed the id of a card that was never stored.
        if (auto existing =
                db::vocab_existing_card_id(state.db, c.media_id, c.target_word, subtitle_id))
            return {*existing, false};
        throw Error("card was not stored: " + c.card_id);
    }
    // Started only after the insert has succeeded, so the job never works for a card that was not
    // stored. The context comes from the cue and its video here, while a manual card has only its
    // own sentence to offer.
    start_example(app, state, c.card_id, c.surface_form, c.target_word, c.sentence,
                  vocabulary::example_context(state.db, c.media_id, subtitle_id, c.sentence));
    return {c.card_id, true};
}

vocabulary::AddManualCardResult vocab_add_manual_card(
    App &app, AppState &state, const std::string &target_word, const std::string &sentence,
    const std::optional<std::string> &user_note, const std::optional<std::string> &deck_id,
    const std::optional<std::string> &media_file, const std::optional<std::string> &media_kind,
    const std::optional<std::string> &card_type_id) {
    // The check runs on a trimmed copy, so a sentence of spaces alone is refused, while an
    // accepted one is passed on as it was typed, outer spaces included. The offsets depend on
    // that, as they are counted in the untrimmed text.
    if (utf8::trim(utf8::lossy(sentence)).empty())
        throw Error("sentence is empty");
    const auto edit = card_edit(target_word, sentence);
    if (media_file.has_value() != media_kind.has_value())
        throw Error("mediaFile and mediaKind must be set together");
    if (media_file)
        vocabulary::validate_media_ref(*media_file, *media_kind);

    // When `created` is false the id belongs to a card that was already there, so the early return
    // leaves its media alone and starts no example for it.
    auto [card_id, created] =
        db::vocab_add_manual_card(state.db, edit, sentence, user_note, deck_id, card_type_id);
    if (!created)
        return {std::move(card_id), false};
    if (media_file) {
        // The card exists by now. If attaching fails, the card stays without its media, the
        // problem is printed and the command still answers created.
        try {
            vocabulary::attach_card_media(state.db, card_id, media_file, media_kind);
        } catch (const std::exception &e) {
            std::fprintf(stderr, "[vocab] attaching media to %s failed: %s\n",
                         shown(card_id).c_str(), e.what());
        }
    }
    start_example(app, state, card_id, edit.surface_form, edit.target_word, sentence, sentence);
    return {std::move(card_id), true};
}

std::vector<vocabulary::card::CardListItem> vocab_list_cards(AppState &state,
                                                             std::int64_t media_id) {
    // Both list commands send their rows through resolved_list, so the items have one form whether
    // they come from a single video or from all.
    return vocabulary::resolved_list(db::vocab_list_all_cards(state.db, media_id));
}

std::vector<vocabulary::card::CardListItem> vocab_list_all_cards(AppState &state) {
    return vocabulary::resolved_list(db::vocab_list_all_cards_global(state.db));
}

std::vector<vocabulary::card::StudyCard>
vocab_get_all_due_cards(AppState &state, const std::optional<std::string> &deck_id,
                        const std::optional<bool> &default_only) {
    // A missing defaultOnly counts as false.
    return vocabulary::vocab_get_all_due_cards(state.db, deck_id, default_only.value_or(false));
}

vocabulary::card::StudyCard vocab_get_study_card(AppState &state, const std::string &card_id) {
    return vocabulary::resolved_study_card(db::vocab_get_card(state.db, card_id));
}

std::pair<std::int64_t, std::int64_t> vocab_count_all(AppState &state) {
    return vocabulary::vocab_count_all(state.db);
}

void vocab_update_card(App &app, AppState &state, const std::string &card_id,
                       const std::string &target_word, const std::string &sentence,
                       const std::optional<std::string> &user_note) {
    // Read before the update, because the resets below compare the old word and sentence with the
    // new ones and the row will no longer hold the old values.
    const auto before = db::vocab_get_card(state.db, card_id);
    const auto edit = card_edit(target_word, sentence);
    // Word, surface form, sentence and offsets go in together: the offsets are valid only for this
    // sentence.
    db::vocab_update_card_fields(state.db, card_id, edit.target_word, edit.surface_form, sentence,
                                 edit.start, edit.end, vocabulary::card::note_or_none(user_note));
    // Pronunciation is judged by the word alone, whereas the grammar reset below also compares the
    // sentences, since a reading depends on how the word is used.
    vocabulary::reset_pronunciation_after_edit(state.db, card_id, before.target_word,
                                               edit.target_word);
    vocabulary::reset_grammar_after_edit(state.db, card_id, before.target_word, edit.target_word,
                                         before.sentence, sentence);
    start_example(app, state, card_id, edit.surface_form, edit.target_word, sentence, sentence);
}

void vocab_delete_card(AppState &state, const std::string &card_id) {
    // The file names are collected first, as they can no longer be read from the card once it is
    // deleted.
    const std::optional<std::string> files[] = {
        vocabulary::previous_media_file(state.db, card_id),
        vocabulary::previous_audio_file(state.db, card_id, "us"),
        vocabulary::previous_audio_file(state.db, card_id, "uk"),
    };
    db::vocab_delete_card(state.db, card_id);
    // Done after the delete, so the card no longer counts as a user of its own files. An entry may
    // be unset, for a card without that file.
    for (const auto &file : files)
        vocabulary::reclaim_media_file(state.db, file);
}

vocabulary::RateResult vocab_rate_card(AppState &state, const std::string &card_id,
                                       const std::string &rating) {
    const auto card = db::vocab_get_card(state.db, card_id);
    const auto before = scheduler::learning_state_from_text(card.learning_state);
    // The new schedule is worked out from the stored numbers, state and step together; nothing is
    // written until the scheduler has accepted the rating and returned.
    const auto next =
        scheduler::schedule_card(schedule_of(card), before, card.current_step_index, rating);
    const std::string_view state_text = scheduler::learning_state_text(next.state);
    // Written before the log, so a failed log cannot cost the learner the review.
    db::vocab_update_card_state(state.db, card_id, next.stability, next.difficulty,
                                next.interval_days, next.last_review_ms, state_text, next.step,
                                next.due_ms);
    try {
        // The state as the card stored it, as the sentence cards log it: a text the scheduler
        // does not know is kept, not logged as the "New" it is scheduled as.
        db::vocab_log_review(state.db, card_id, rating, card.learning_state,
                             vocabulary::card::now_ms());
    } catch (const std::exception &e) {
        // The card stays advanced; only this rating's log and its reward chance are lost.
        std::fprintf(stderr, "[vocab] review log for %s dropped: %s\n", shown(card_id).c_str(),
                     e.what());
    }
    // Answers the same state, step and due time that were just written, with no second read of the
    // card.
    return {std::string(state_text), next.step, next.due_ms};
}

std::array<std::int64_t, 4> vocab_preview_intervals(AppState &state, const std::string &card_id) {
    const auto card = db::vocab_get_card(state.db, card_id);
    // Takes the stored schedule, state and step just as vocab_rate_card does, but no rating, as
    // the result covers all four.
    return scheduler::preview_intervals(schedule_of(card),
                                        scheduler::learning_state_from_text(card.learning_state),
                                        card.current_step_index);
}

} // namespace lumora::commands::vocab_cards
