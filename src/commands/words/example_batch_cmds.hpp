#pragma once
// Example sentences for many cards at once (the batch commands, its progress record and the cards
// still without a sentence) and the model's pick of the non-words of a word list.
#include <cstdint>
#include <string>
#include <vector>

#include "commands/registry.hpp"
#include "commands/state.hpp"
#include "words/example_batch.hpp"

namespace lumora::commands {

// The area's entries of the command table.
std::vector<CommandSpec> example_batch_commands();

} // namespace lumora::commands

namespace lumora::commands::example_batch {

// Queues the cards (all of one media file) and starts the media file's worker unless one runs.
// Throws "no cards to generate", a card read's failure, "all cards must belong to one media", the
// queue's failure, or the provider set-up failure (the cards stay queued and the stopped record
// carries that text).
vocabulary::example_batch::EnqueueOutcome
vocab_generate_examples_batch(App &app, AppState &state, const std::vector<std::string> &card_ids);
// Starts a worker for the cards left on the media file's queue, when there are any and none runs;
// a hold of the queue ends.
vocabulary::example_batch::EnqueueOutcome vocab_resume_example_queue(App &app, AppState &state,
                                                                     std::int64_t media_id);
// At start-up: a worker for every media file with cards left on the queue by an exit (a stopped
// batch, a new card's sentence the last exit cut off), when a provider is set up; a queue held
// since its last run failed waits for the learner's resume, unless the provider set-up has
// changed since. Failures are written to standard error; nothing throws.
void resume_example_queues(App &app, AppState &state);
// The media file's progress record, or null when it never had a batch.
Value vocab_example_batch_status(AppState &state, std::int64_t media_id);
std::vector<std::string> vocab_cards_missing_example(AppState &state, std::int64_t video_id);
// The non-words of `lemmas`; the exit ends the model call under way.
std::vector<std::string> vocab_classify_nonwords(App &app, const std::vector<std::string> &lemmas);

} // namespace lumora::commands::example_batch
