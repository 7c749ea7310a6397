#pragma once
// The LLM-written content of one vocabulary card: the answer card with the judgement of a spoken
// attempt, the IPA and grammar fill, and a new example sentence. Failures answer the failing
// step's plain text.
#include <optional>
#include <string>
#include <vector>

#include "cards/card.hpp"
#include "cards/card_support.hpp"
#include "cards/grammar.hpp"
#include "commands/registry.hpp"
#include "commands/state.hpp"

namespace lumora::llm {
class LlmState;
}

namespace lumora::commands {

// The area's entries of the command table.
std::vector<CommandSpec> vocab_content_commands();

} // namespace lumora::commands

namespace lumora::commands::vocab_content {

vocabulary::card::LlmAnswer vocab_generate_answer(App &app, AppState &state, llm::LlmState &llm,
                                                  const std::string &card_id,
                                                  const std::optional<std::string> &user_input);
// Each model call below ends when the exit begins, as the answer's does.
vocabulary::CardIpa vocab_fill_card_ipa(App &app, AppState &state, llm::LlmState &llm,
                                        const std::string &card_id);
std::vector<vocabulary::grammar::GrammarReading>
vocab_fill_card_grammar(App &app, AppState &state, llm::LlmState &llm, const std::string &card_id);
// The new sentence.
std::string vocab_regen_sentence(App &app, AppState &state, llm::LlmState &llm,
                                 const std::string &card_id);

} // namespace lumora::commands::vocab_content
