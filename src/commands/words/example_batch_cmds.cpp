#include "commands/words/example_batch_cmds.hpp"

#include <atomic>
#include <cstdio>
#include <exception>
#include <memory>

#include "base/error.hpp"
#include "base/logging.hpp"
#include "cards/card.hpp"
#include "cards/content_rows.hpp"
#include "cards/vocab_rows.hpp"
#include "commands/table.hpp"
#include "providers/config.hpp"
#include "words/nonword.hpp"
#include "words/sentence_gen.hpp"

namespace lumora::commands {

std::vector<CommandSpec> example_batch_commands() {
    using namespace example_batch;
    constexpr auto Text = FailureType::Text;
    return {
        {"vocab_generate_examples_batch", Async, Text,
         handler(&vocab_generate_examples_batch, {"app", "state", "cardIds"})},
        {"vocab_resume_example_queue", Async, Text,
         handler(&vocab_resume_example_queue, {"app", "state", "mediaId"})},
        {"vocab_example_batch_status", Sync, FailureType::None,
         handler(&vocab_example_batch_status, {"state", "mediaId"})},
        {"vocab_cards_missing_example", Sync, Text,
         handler(&vocab_cards_missing_example, {"state", "videoId"})},
        {"vocab_classify_nonwords", Async, Text,
         handler(&vocab_classify_nonwords, {"app", "lemmas"})},
    };
}

} // namespace lumora::commands

namespace lumora::commands::example_batch {
namespace batch = vocabulary::example_batch;

namespace {

// A claimed media file gets its worker only once a provider is set up; otherwise its run stops
// at once with the set-up text, and the cards wait on the queue for a resume.
void start_claimed(App &app, AppState &state, std::int64_t media_id, std::uint64_t claim_id) {
    try {
        llm_provider::config::resolve_active_config();
    } catch (const std::exception &e) {
        batch::close_out(app, state.batch_progress, media_id, std::string(e.what()));
        throw;
    }
    batch::spawn_worker(app, state.batch_progress, state.db, media_id, claim_id,
                        vocabulary::model_temperature(app));
}

} // namespace

batch::EnqueueOutcome vocab_generate_examples_batch(App &app, AppState &state,
                                                    const std::vector<std::string> &card_ids) {
    if (card_ids.empty())
        throw Error(std::string(batch::kNoCards));
    std::int64_t media_id = 0;
    for (std::size_t i = 0; i < card_ids.size(); ++i) {
        const auto card = db::vocab_get_card(state.db, card_ids[i]);
        if (i == 0)
            media_id = card.media_id;
        else if (card.media_id != media_id)
            throw Error(std::string(batch::kMixedMedia));
    }
    // The learner asks for these cards now: a hold of the media file's queue ends.
    batch::release_queue(state.db, media_id);
    auto outcome = batch::enqueue_and_claim(state.batch_progress, state.db, media_id, card_ids,
                                            vocabulary::card::now_ms());
    if (outcome.claim_id)
        start_claimed(app, state, media_id, *outcome.claim_id);
    return outcome;
}

namespace {

batch::EnqueueOutcome resume_queue(App &app, AppState &state, std::int64_t media_id) {
    auto outcome = batch::resume(state.batch_progress, state.db, media_id);
    if (outcome.claim_id)
        start_claimed(app, state, media_id, *outcome.claim_id);
    return outcome;
}

} // namespace

batch::EnqueueOutcome vocab_resume_example_queue(App &app, AppState &state, std::int64_t media_id) {
    // Asked by the learner: a held queue runs again.
    batch::release_queue(state.db, media_id);
    return resume_queue(app, state, media_id);
}

void resume_example_queues(App &app, AppState &state) {
    std::vector<std::int64_t> media;
    try {
        media = db::vocab_example_queue_media(state.db);
        if (media.empty())
            return;
        llm_provider::config::resolve_active_config();
    } catch (const std::exception &e) {
        std::fprintf(stderr, "[vocab] example queue left for later: %s\n", e.what());
        return;
    }
    for (const auto media_id : media) {
        try {
            // A queue whose last run ended on a failure waits for the learner, unless the
            // provider set-up has changed since.
            if (const auto why = batch::queue_held(state.db, media_id)) {
                logging::logger("lumora")->info(
                    "example queue of media {} held since its last run failed ({}); "
                    "vocab_resume_example_queue runs it again",
                    media_id, logging::escape_line_breaks(*why));
                continue;
            }
            batch::release_queue(state.db, media_id);
            resume_queue(app, state, media_id);
        } catch (const std::exception &e) {
            std::fprintf(stderr, "[vocab] example queue of media %lld not resumed: %s\n",
                         static_cast<long long>(media_id), e.what());
        }
    }
}

Value vocab_example_batch_status(AppState &state, std::int64_t media_id) {
    const auto progress = batch::read_progress(state.batch_progress, media_id);
    return progress ? Value(*progress) : Value();
}

std::vector<std::string> vocab_cards_missing_example(AppState &state, std::int64_t video_id) {
    return db::vocab_cards_missing_example(state.db, video_id);
}

std::vector<std::string> vocab_classify_nonwords(App &app, const std::vector<std::string> &lemmas) {
    // The exit cuts the model call off instead of waiting out its bound for it.
    const auto work = app.work().enter_flagged("non-word check");
    return vocabulary::nonword::classify_nonwords(lemmas, {work.flag, {}});
}

} // namespace lumora::commands::example_batch
