/*
 * Fills in the parts of a card that a language model writes, asking for them only when the card
 * lacks them. Each call reads the card, waits for the model, and guards its write against edits
 * made meanwhile: the answer through a conditional write on word and sentence, transcriptions and
 * grammar by reading the card a second time. Repairs of a stored answer are best effort and keep
 * the old content on failure, while a failed first answer, verdict, transcription or grammar call
 * reaches the caller.
 */
#include "words/card_content.hpp"

#include <exception>

#include "base/logging.hpp"
#include "base/utf8.hpp"
#include "cards/content_rows.hpp"
#include "cards/vocab_rows.hpp"
#include "words/prompt.hpp"
#include "words/sentence_gen.hpp"

namespace lumora::vocabulary {
namespace {

auto log() { return logging::logger("lumora_lib::vocabulary"); }

bool has_text(const std::optional<std::string> &text) {
    // The lossy step comes first so that malformed UTF-8 can be trimmed too. Text of only white
    // space counts as no attempt.
    return text && !utf8::trim(utf8::lossy(*text)).empty();
}

float content_temperature(const llm::LlmState &llm) {
    return prompt::card_content_temperature(model_temperature(llm));
}

// Stores the answer as it is now, only while the card still holds the word and line it was made
// for. A failed write is dropped: the next request finds what was there before.
void store_answer(const db::Database &db, const card::VocabCard &card,
                  const card::LlmAnswer &answer) {
    try {
        // `card` must be the copy read before the model call. A copy read again just before the
        // write would match the row after an edit as well, and the guard would do nothing.
        db::vocab_set_cached_answer_if_unchanged(db, card.card_id, card::to_text(answer),
                                                 card.target_word, card.sentence);
    } catch (const std::exception &) {
    }
}

} // namespace

card::LlmAnswer vocab_generate_answer(const db::Database &db, const llm::LlmState &llm,
                                      const std::string &card_id,
                                      const std::optional<std::string> &user_input,
                                      const llm_provider::CallStop &stop) {
    const auto card = db::vocab_get_card(db, card_id);
    const bool attempted = has_text(user_input);
    auto cached = card::usable_answer(card.cached_answer);
    const float temperature = content_temperature(llm);

    card::LlmAnswer answer;
    if (!cached) {
        // A failure here leaves the call with nothing stored, since there is no older answer to
        // fall back on.
        answer = prompt::generate_answer(card.target_word, card.media_id, card.sentence,
                                         card.start_ms, card.end_ms, temperature, stop);
        answer.verdict.reset();
        store_answer(db, card, answer);
    } else {
        answer = std::move(*cached);
        // The two repairs are independent and each is stored as soon as it succeeds, so a failed
        // example repair does not undo new categories.
        if (answer.categories.empty()) {
            try {
                answer.categories = prompt::generate_categories_only(
                    card.target_word, card.sentence, temperature, stop);
                store_answer(db, card, answer);
            } catch (const std::exception &) {
                // The categories stay empty; the next request tries again.
            }
        }
        if (prompt::examples_need_repair(answer.example_sentences, card.target_word,
                                         card.surface_form)) {
            try {
                // The assignment happens only once the model call has returned, so an exception
                // leaves the old examples in `answer`.
                answer.example_sentences = prompt::generate_examples_only(
                    card.target_word, card.surface_form, card.sentence, answer.definition,
                    temperature, stop);
                store_answer(db, card, answer);
            } catch (const std::exception &e) {
                log()->warn(
                    "[vocab] example repair for {} ({}) failed, keeping cached examples: {}",
                    logging::escape_line_breaks(card.card_id), card.target_word, e.what());
            }
        }
    }

    // Drops a verdict that came with the stored answer, so the one returned belongs to this
    // request's attempt. The new one is set after the last store and so never reaches the card.
    answer.verdict.reset();
    // `attempted` also proves that `user_input` holds a value, which the dereference below relies
    // on.
    if (attempted)
        answer.verdict = prompt::generate_verdict_only(card.target_word, card.sentence,
                                                       answer.definition, answer.contextual_meaning,
                                                       *user_input, temperature, stop);
    return answer;
}

CardIpa vocab_fill_card_ipa(const db::Database &db, const llm::LlmState &llm,
                            const std::string &card_id, const llm_provider::CallStop &stop) {
    const auto card = db::vocab_get_card(db, card_id);
    const auto [us_missing, uk_missing] = prompt::columns_to_fill(card.ipa_us, card.ipa_uk);
    if (!us_missing && !uk_missing)
        return {card.ipa_us, card.ipa_uk};

    // One model call brings both transcriptions, even when one column is already filled; with US
    // present and UK missing, only the UK text is written below.
    auto [us, uk] = prompt::generate_ipa_only(card.target_word, content_temperature(llm), stop);

    // The model call takes time in which the card can be edited, so the row is read again before
    // anything is written. If the word has changed, the new texts are dropped and the card's
    // present values returned.
    const auto now = db::vocab_get_card(db, card_id);
    if (now.target_word != card.target_word)
        return {now.ipa_us, now.ipa_uk};
    // Worked out again because a column may have been filled during the call; such a value stays
    // and is the one returned.
    const auto [fill_us, fill_uk] = prompt::columns_to_fill(now.ipa_us, now.ipa_uk);
    CardIpa out{now.ipa_us, now.ipa_uk};
    if (fill_us) {
        // The write comes before the move, which leaves `us` without its text.
        db::vocab_set_ipa(db, card_id, "us", us);
        out.ipa_us = std::move(us);
    }
    if (fill_uk) {
        db::vocab_set_ipa(db, card_id, "uk", uk);
        out.ipa_uk = std::move(uk);
    }
    return out;
}

std::vector<grammar::GrammarReading> vocab_fill_card_grammar(const db::Database &db,
                                                             const llm::LlmState &llm,
                                                             const std::string &card_id,
                                                             const llm_provider::CallStop &stop) {
    const auto card = db::vocab_get_card(db, card_id);
    if (!grammar::needs_fill(card.grammar))
        return grammar::parse_stored(card.grammar);

    auto readings = prompt::generate_grammar_only(card.target_word, card.surface_form,
                                                  card.sentence, content_temperature(llm), stop);

    const auto now = db::vocab_get_card(db, card_id);
    // The sentence is compared as well as the word, because the readings were made from both.
    // Readings that arrived in the meantime win over the ones just made.
    if (now.target_word != card.target_word || now.sentence != card.sentence ||
        !grammar::needs_fill(now.grammar))
        return grammar::parse_stored(now.grammar);
    db::vocab_set_grammar(db, card_id, grammar::to_json(readings));
    return readings;
}

} // namespace lumora::vocabulary
