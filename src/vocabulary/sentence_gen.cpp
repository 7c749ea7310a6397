#include "vocabulary/sentence_gen.hpp"

#include <atomic>
#include <exception>

#include "base/utf8.hpp"
#include "db/subtitles.hpp"

namespace lumora::vocabulary {
namespace {

// Used when no local model is known, which is every case until the model providers exist.
constexpr float kDefaultTemperature = 0.6f;

std::atomic<const std::function<void(const SentenceGenStart &)> *> g_watch{nullptr};

} // namespace

std::string example_context(const db::Database &db, std::int64_t media_id, std::int64_t subtitle_id,
                            std::string_view sentence) {
    try {
        std::string window = db::subtitle_context_window(db, media_id, subtitle_id, 1);
        if (!utf8::trim(window).empty())
            return window;
    } catch (const std::exception &) {
        // The sentence alone is context enough.
    }
    return std::string(sentence);
}

float model_temperature() { return kDefaultTemperature; }

void spawn_sentence_generation(App &, std::string card_id, std::optional<std::string> surface,
                               std::optional<std::string> sense, SentenceGenOrigin origin,
                               float temperature) {
    if (const auto *watch = g_watch.load(std::memory_order_acquire))
        (*watch)(SentenceGenStart{std::move(card_id), std::move(surface), std::move(sense),
                                  std::move(origin), temperature});
    // Nothing to start yet: the sentence needs a model provider.
}

ScopedSentenceGenWatch::ScopedSentenceGenWatch(std::function<void(const SentenceGenStart &)> watch)
    : watch_(std::move(watch)) {
    g_watch.store(&watch_, std::memory_order_release);
}

ScopedSentenceGenWatch::~ScopedSentenceGenWatch() {
    g_watch.store(nullptr, std::memory_order_release);
}

} // namespace lumora::vocabulary
