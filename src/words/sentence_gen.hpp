#pragma once
// The example sentence of a vocabulary card and its recording: written in the background when a
// card is added or edited (so that the command answers at once) and by the example batch, stored
// only while the card is as it was when the writing began; or written anew on the learner's
// request (`vocab_regen_sentence`). Also the context the sentence is written for and the sampling
// temperature of the local model.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/app.hpp"
#include "db/database.hpp"
#include "providers/complete.hpp"

namespace lumora::llm {
class LlmState;
}

namespace lumora::vocabulary {

// The card as it stood when a generation began; a result is stored only if the card still
// holds its target word, sentence and generated sentence. The context only feeds the prompt.
struct SentenceGenOrigin {
    std::string target_word;
    std::string sentence;
    std::string context;
    std::optional<std::string> generated_sentence;
};

// The cue with one neighbour on each side (trimmed texts joined by spaces); `sentence` itself
// when that cannot be read or is blank. Never fails.
std::string example_context(const db::Database &db, std::int64_t media_id, std::int64_t subtitle_id,
                            std::string_view sentence);

// The sampling temperature of the selected (or default) local model's family; 0.6 when no local
// model is known.
float model_temperature(const llm::LlmState &llm);
// The same for the local model state the setup step registered with `app`; 0.6 without one.
float model_temperature(App &app);

// The background sentence work keeps its own clone of the database handle, so it needs nothing
// else of the application and may outlive the command that started it.
//
// Writes one sentence, records it with the card voice on the blocking pool (no recording when the
// voice cannot make one) and stores both on the card in one statement that changes the row only
// while it still matches `origin`: a card edited, given a sentence by another generation, or
// deleted meanwhile keeps what it has, and that counts as success. Throws lumora::Error with the
// model request's failure, or with the database's text when the store itself fails; `stop` ends
// the model request (llm_provider::CallStopped, nothing stored). Blocking.
void generate_and_store_sentence(const db::Database &db, const std::string &card_id,
                                 const SentenceGenOrigin &origin,
                                 const std::optional<std::string> &surface,
                                 const std::optional<std::string> &sense, float temperature,
                                 const llm_provider::CallStop &stop = {});

// Why a sentence the exit cut off was left for the next start.
inline constexpr std::string_view kPostponedAtExit = "the program is closing";

// Starts generate_and_store_sentence as a task of its own and returns at once. The task is
// running work of `work` from now on: the exit cuts its model request off and waits for it, and
// the card is put on the example queue for the next start ("[vocab] sentence for {card id}
// postponed to the next start: ..."). Any other failure is written to standard error as
// "[vocab] sentence gen failed for {card id}: {text}"; nothing else learns of it.
void spawn_sentence_generation(RunningWork &work, const db::Database &db, std::string card_id,
                               std::optional<std::string> surface, std::optional<std::string> sense,
                               SentenceGenOrigin origin, float temperature);

// Waits until every task spawn_sentence_generation started has ended, or `deadline` passes; true
// when none is left. For a headless call, which finishes the sentences its command asked for.
bool wait_for_sentences(std::chrono::steady_clock::time_point deadline);

// A new sentence for the card in the same sense, unlike its current one, stored at once whatever
// the card holds then, with its recording when the voice can make one. Throws lumora::Error: the
// card's read, the request's failure, "TTS thread: {}" when the recording job itself broke down
// (nothing stored then), or the store's failure; `stop` ends the model request
// (llm_provider::CallStopped, nothing stored). Blocking.
std::string vocab_regen_sentence(const db::Database &db, const llm::LlmState &llm,
                                 const std::string &card_id,
                                 const llm_provider::CallStop &stop = {});

// One start, as spawn_sentence_generation received it.
struct SentenceGenStart {
    std::string card_id;
    std::optional<std::string> surface;
    std::optional<std::string> sense;
    SentenceGenOrigin origin;
    float temperature = 0;
};
// For tests: while one lives, every start is handed to `watch` on the starting thread first.
// Recording only notes the starts (nothing runs); Running also runs them, and wait_idle() (and the
// destructor) wait until every task started meanwhile has ended. One at a time, not nested.
class ScopedSentenceGenWatch {
  public:
    enum class Mode { Record, Run };
    explicit ScopedSentenceGenWatch(std::function<void(const SentenceGenStart &)> watch,
                                    Mode mode = Mode::Record);
    ~ScopedSentenceGenWatch();
    ScopedSentenceGenWatch(const ScopedSentenceGenWatch &) = delete;
    ScopedSentenceGenWatch &operator=(const ScopedSentenceGenWatch &) = delete;
    void wait_idle();

    std::function<void(const SentenceGenStart &)> watch;
    Mode mode;
};

} // namespace lumora::vocabulary
