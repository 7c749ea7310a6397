#include "words/sentence_gen.hpp"

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <exception>
#include <mutex>

#include <fmt/format.h>

#include "base/error.hpp"
#include "base/logging.hpp"
#include "base/runtime.hpp"
#include "base/utf8.hpp"
#include "cards/card.hpp"
#include "cards/card_support.hpp"
#include "cards/content_rows.hpp"
#include "cards/vocab_rows.hpp"
#include "providers/llm/local_models.hpp"
#include "providers/llm/local_server.hpp"
#include "subtitles/cue_store.hpp"
#include "voice/speech.hpp"
#include "words/prompt.hpp"

namespace lumora::vocabulary {
namespace {

// The temperature when no local model is known.
constexpr float kDefaultTemperature = 0.6f;

std::atomic<ScopedSentenceGenWatch *> g_watch{nullptr};

// Background tasks still running, so a test can wait for them.
std::mutex g_running_mu;
std::condition_variable g_running_cv;
std::size_t g_running = 0;

// The outcome of recording a sentence: its clip, none when the voice could not make one, or the
// text of a recording job that broke down instead of answering.
struct Voiced {
    std::optional<std::string> path;
    std::optional<std::string> broken;
};

// The voice answers on the blocking pool; a refusal of the voice (no model, no engine) is an
// answer without a clip, anything that escapes the job is a breakdown.
Voiced voice(const std::string &sentence, const std::string &card_id) {
    try {
        auto path = runtime::run_blocking([&]() -> std::optional<std::string> {
            try {
                return voice_chat::synthesize_to_file(sentence, card_id);
            } catch (const std::exception &) {
                return std::nullopt;
            }
        });
        return {std::move(path), std::nullopt};
    } catch (const std::exception &e) {
        return {std::nullopt, std::string(e.what())};
    } catch (...) {
        return {std::nullopt, std::string("unknown failure")};
    }
}

// The exit cut the sentence off (a headless call ends right after its answer): the card waits on
// the example queue, which the next start drains.
void postpone(const db::Database &db, const std::string &card_id) {
    const std::string id = logging::escape_line_breaks(card_id);
    try {
        db::vocab_example_queue_push(db, db::vocab_get_card(db, card_id).media_id, {card_id},
                                     card::now_ms());
        std::fprintf(stderr, "[vocab] sentence for %s postponed to the next start: %s\n",
                     id.c_str(), std::string(kPostponedAtExit).c_str());
    } catch (const std::exception &e) {
        // A card deleted meanwhile needs no sentence.
        std::fprintf(stderr, "[vocab] sentence for %s not postponed: %s\n", id.c_str(), e.what());
    }
}

void run_task(const db::Database &db, const SentenceGenStart &start,
              const llm_provider::CallStop &stop) {
    try {
        generate_and_store_sentence(db, start.card_id, start.origin, start.surface, start.sense,
                                    start.temperature, stop);
    } catch (const std::exception &e) {
        if (stop.cancel && stop.cancel->load()) {
            postpone(db, start.card_id);
            return;
        }
        std::fprintf(stderr, "[vocab] sentence gen failed for %s: %s\n",
                     logging::escape_line_breaks(start.card_id).c_str(), e.what());
    }
}

} // namespace

std::string example_context(const db::Database &db, std::int64_t media_id, std::int64_t subtitle_id,
                            std::string_view sentence) {
    try {
        std::string window = db::subtitle_context_window(db, media_id, subtitle_id, 1);
        if (!utf8::trim(utf8::lossy(window)).empty())
            return window;
    } catch (const std::exception &) {
        // The sentence alone is context enough.
    }
    return std::string(sentence);
}

float model_temperature(const llm::LlmState &llm) {
    const auto path = llm.get_model_path();
    return path ? llm::temperature_for(*path) : kDefaultTemperature;
}

float model_temperature(App &app) {
    const auto *llm = app.states().try_get<llm::LlmState>();
    return llm ? model_temperature(*llm) : kDefaultTemperature;
}

void generate_and_store_sentence(const db::Database &db, const std::string &card_id,
                                 const SentenceGenOrigin &origin,
                                 const std::optional<std::string> &surface,
                                 const std::optional<std::string> &sense, float temperature,
                                 const llm_provider::CallStop &stop) {
    const std::string sentence = prompt::generate_sentence(
        {origin.target_word, origin.context, surface, sense, std::nullopt}, temperature, stop);
    const auto voiced = voice(sentence, card_id);
    // One statement checks and stores: two generations finishing together cannot both pass, and
    // a card deleted or changed meanwhile is left as it is.
    // A failing store fails the routine with the database's text.
    db::vocab_set_generated_sentence_if_unchanged(db, card_id, sentence, voiced.path,
                                                  card::now_ms(), origin.target_word,
                                                  origin.sentence, origin.generated_sentence);
}

void spawn_sentence_generation(RunningWork &work, const db::Database &db, std::string card_id,
                               std::optional<std::string> surface, std::optional<std::string> sense,
                               SentenceGenOrigin origin, float temperature) {
    SentenceGenStart start{std::move(card_id), std::move(surface), std::move(sense),
                           std::move(origin), temperature};
    if (auto *watch = g_watch.load(std::memory_order_acquire)) {
        watch->watch(start);
        if (watch->mode == ScopedSentenceGenWatch::Mode::Record)
            return;
    }
    {
        std::lock_guard lock(g_running_mu);
        ++g_running;
    }
    // Entered before the task is queued, so the exit waits for it either way.
    const auto stop = std::make_shared<std::atomic<bool>>(false);
    auto running = std::make_shared<RunningWork::Ticket>(
        work.enter("card sentence " + start.card_id, [stop] { stop->store(true); }));
    runtime::spawn([db, start = std::move(start), stop, running] {
        run_task(db, start, {stop, std::nullopt});
        running->leave();
        std::lock_guard lock(g_running_mu);
        --g_running;
        g_running_cv.notify_all();
    });
}

bool wait_for_sentences(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(g_running_mu);
    return g_running_cv.wait_until(lock, deadline, [] { return g_running == 0; });
}

std::string vocab_regen_sentence(const db::Database &db, const llm::LlmState &llm,
                                 const std::string &card_id, const llm_provider::CallStop &stop) {
    const auto card = db::vocab_get_card(db, card_id);
    prompt::SentencePromptInput input{
        card.target_word, example_context(db, card.media_id, card.subtitle_id, card.sentence),
        card.surface_form, sense_from_cached_answer(card.cached_answer), card.generated_sentence};
    std::string sentence = prompt::generate_sentence(input, model_temperature(llm), stop);
    const auto voiced = voice(sentence, card_id);
    if (voiced.broken)
        throw Error(fmt::format("TTS thread: {}", *voiced.broken));
    db::vocab_set_generated_sentence(db, card_id, sentence, voiced.path, card::now_ms());
    return sentence;
}

ScopedSentenceGenWatch::ScopedSentenceGenWatch(std::function<void(const SentenceGenStart &)> w,
                                               Mode m)
    : watch(std::move(w)), mode(m) {
    g_watch.store(this, std::memory_order_release);
}

ScopedSentenceGenWatch::~ScopedSentenceGenWatch() {
    g_watch.store(nullptr, std::memory_order_release);
    wait_idle();
}

void ScopedSentenceGenWatch::wait_idle() {
    std::unique_lock lock(g_running_mu);
    g_running_cv.wait(lock, [] { return g_running == 0; });
}

} // namespace lumora::vocabulary
