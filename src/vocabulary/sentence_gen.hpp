#pragma once
// The example sentence of a vocabulary card, written in the background when a card is added or
// edited so that the command answers at once: the context the sentence is written for, the
// sampling temperature, and the start of the task. Writing the sentence needs the model
// providers; until they exist the start is a hook that runs nothing, and the temperature is the
// one used when no local model is known.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/app.hpp"
#include "db/database.hpp"

namespace lumora::vocabulary {

// The card as it stood when a generation began; a result is stored only if the card still
// matches it.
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

// The sampling temperature of card-content prompts.
float model_temperature();

// Starts writing the card's example sentence and returns at once; the caller never learns how it
// ended.
void spawn_sentence_generation(App &app, std::string card_id, std::optional<std::string> surface,
                               std::optional<std::string> sense, SentenceGenOrigin origin,
                               float temperature);

// One start, as spawn_sentence_generation received it.
struct SentenceGenStart {
    std::string card_id;
    std::optional<std::string> surface;
    std::optional<std::string> sense;
    SentenceGenOrigin origin;
    float temperature = 0;
};
// While one lives, every start is handed to `watch` on the starting thread before anything else
// happens; tests see the starts through it. One at a time, not nested; starts still running must
// end before it is destroyed.
class ScopedSentenceGenWatch {
  public:
    explicit ScopedSentenceGenWatch(std::function<void(const SentenceGenStart &)> watch);
    ~ScopedSentenceGenWatch();
    ScopedSentenceGenWatch(const ScopedSentenceGenWatch &) = delete;
    ScopedSentenceGenWatch &operator=(const ScopedSentenceGenWatch &) = delete;

  private:
    std::function<void(const SentenceGenStart &)> watch_;
};

} // namespace lumora::vocabulary
