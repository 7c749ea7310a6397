/*
 * Offers four commands that write content for one vocabulary card through the language model, each
 * handing over to the function of the same name in the vocabulary namespace. Each wrapper first
 * enters the application's work under its own label, then passes the entry's flag down with the
 * database, the model state and the card id. Failures are not caught here and leave through the
 * command table, where the four are listed as Text.
 */
#include "commands/words/vocab_content.hpp"

#include <atomic>
#include <memory>

#include "commands/table.hpp"
#include "providers/llm/local_server.hpp"
#include "words/card_content.hpp"
#include "words/sentence_gen.hpp"

namespace lumora::commands {

std::vector<CommandSpec> vocab_content_commands() {
    using namespace vocab_content;
    constexpr auto Text = FailureType::Text;
    return {
        {"vocab_generate_answer", Async, Text,
         handler(&vocab_generate_answer, {"app", "state", "llm", "cardId", "userInput"})},
        {"vocab_fill_card_ipa", Async, Text,
         handler(&vocab_fill_card_ipa, {"app", "state", "llm", "cardId"})},
        {"vocab_fill_card_grammar", Async, Text,
         handler(&vocab_fill_card_grammar, {"app", "state", "llm", "cardId"})},
        {"vocab_regen_sentence", Async, Text,
         handler(&vocab_regen_sentence, {"app", "state", "llm", "cardId"})},
    };
}

} // namespace lumora::commands

namespace lumora::commands::vocab_content {

vocabulary::card::LlmAnswer vocab_generate_answer(App &app, AppState &state, llm::LlmState &llm,
                                                  const std::string &card_id,
                                                  const std::optional<std::string> &user_input) {
    // The exit cuts the model call off instead of waiting out its bound for it.
    const auto work = app.work().enter_flagged("card answer");
    // The vocabulary:: prefix is needed because the wrapper bears the same name. `user_input` goes
    // on as given, none included.
    return vocabulary::vocab_generate_answer(state.db, llm, card_id, user_input, {work.flag, {}});
}

vocabulary::CardIpa vocab_fill_card_ipa(App &app, AppState &state, llm::LlmState &llm,
                                        const std::string &card_id) {
    // The entry is a named local so that it lasts until the model call has returned; a temporary
    // would be gone before the call began.
    const auto work = app.work().enter_flagged("card transcription");
    return vocabulary::vocab_fill_card_ipa(state.db, llm, card_id, {work.flag, {}});
}

std::vector<vocabulary::grammar::GrammarReading>
vocab_fill_card_grammar(App &app, AppState &state, llm::LlmState &llm, const std::string &card_id) {
    const auto work = app.work().enter_flagged("card grammar");
    return vocabulary::vocab_fill_card_grammar(state.db, llm, card_id, {work.flag, {}});
}

std::string vocab_regen_sentence(App &app, AppState &state, llm::LlmState &llm,
                                 const std::string &card_id) {
    // Entered before the card is read, so the flag covers the database steps of the call as well
    // as the model's.
    const auto work = app.work().enter_flagged("card new sentence");
    return vocabulary::vocab_regen_sentence(state.db, llm, card_id, {work.flag, {}});
}

} // namespace lumora::commands::vocab_content
