#pragma once
// The LLM-written content of one vocabulary card, asked for by the interface: the answer card
// (with the judgement of a spoken attempt), the two IPA transcriptions and the grammar readings.
// Each asks the active provider only for what the card lacks and writes it only while the card
// still holds the word (and line) it was written for, so an edit made during the model call is
// never overwritten. Failures are lumora::Error whose text the interface shows unchanged.
// Blocking: one or more provider calls.
#include <optional>
#include <string>
#include <vector>

#include "cards/card.hpp"
#include "cards/card_support.hpp"
#include "cards/grammar.hpp"
#include "db/database.hpp"
#include "providers/complete.hpp"

namespace lumora::llm {
class LlmState;
}

namespace lumora::vocabulary {

// The card's answer: the stored one when usable, with empty categories and examples that miss
// the target repaired; else a fresh one, stored without its verdict. With a non-blank attempt,
// its verdict is judged and answered, never stored; a failed judgement fails the call (what was
// stored before stays). `stop` ends the model call under way (llm_provider::CallStopped).
card::LlmAnswer vocab_generate_answer(const db::Database &db, const llm::LlmState &llm,
                                      const std::string &card_id,
                                      const std::optional<std::string> &user_input,
                                      const llm_provider::CallStop &stop = {});

// Both transcriptions; asks for them when either is missing and writes only the ones still
// missing when the answer comes, and only while the card keeps its word. `stop` as above.
CardIpa vocab_fill_card_ipa(const db::Database &db, const llm::LlmState &llm,
                            const std::string &card_id, const llm_provider::CallStop &stop = {});

// The card's readings; asks for them when it has none usable and writes them only while the card
// keeps its word and line and still has none. `stop` as above.
std::vector<grammar::GrammarReading>
vocab_fill_card_grammar(const db::Database &db, const llm::LlmState &llm,
                        const std::string &card_id, const llm_provider::CallStop &stop = {});

} // namespace lumora::vocabulary
