#include "words/example_batch.hpp"

#include "words/example_batch_stop.hpp"

#include <condition_variable>
#include <cstdio>
#include <exception>
#include <memory>
#include <utility>

#include <fmt/format.h>

#include "base/logging.hpp"
#include "base/runtime.hpp"
#include "base/sha256.hpp"
#include "cards/card.hpp"
#include "cards/card_support.hpp"
#include "cards/content_rows.hpp"
#include "cards/vocab_rows.hpp"
#include "providers/complete.hpp"
#include "providers/config.hpp"
#include "providers/error.hpp"
#include "words/sentence_gen.hpp"

namespace lumora::vocabulary {
namespace {
// A card's outcome: its error text, and whether that error is a lasting refusal.
struct CardOutcome {
    std::optional<std::string> error;
    bool lasting = false;
};
// generate_example_for_card with a stop: it ends the model request under way and the attempts
// after it (the card's error is then the stop's text). The batch's own cards go through it.
CardOutcome generate_example_until(const db::Database &db, const std::string &card_id,
                                   float temperature, const llm_provider::CallStop &stop);
} // namespace
} // namespace lumora::vocabulary

namespace lumora::vocabulary::example_batch {
namespace {

std::atomic<std::uint64_t> g_next_claim_id{1};

// Workers and card tasks still alive, abandoned ones included, so shutdown and tests can wait.
std::mutex g_live_mu;
std::condition_variable g_live_cv;
std::size_t g_live = 0;

void live_up() {
    std::lock_guard lock(g_live_mu);
    ++g_live;
}

void live_down() {
    {
        std::lock_guard lock(g_live_mu);
        --g_live;
    }
    g_live_cv.notify_all();
}

// drain_step, answering with the record as the drain left it: read under the same lock, so a
// claim that follows at once cannot pass off the next run's record as this run's last.
std::optional<std::pair<DrainResult, BatchProgress>>
drain_with_record(Registry &registry, const db::Database &db, std::int64_t media_id) {
    using Step = std::pair<DrainResult, BatchProgress>;
    return registry.locked([&](auto &m) -> std::optional<Step> {
        auto it = m.find(media_id);
        if (it == m.end())
            return std::nullopt;
        auto &p = it->second;
        std::vector<std::string> ids;
        try {
            ids = db::vocab_example_queue_take(db, media_id);
        } catch (const std::exception &e) {
            // Taking this for an empty queue would end the run as done with its cards still
            // queued; a stopped run with the reason lets the learner resume it.
            p.running = false;
            p.error = e.what();
            return Step{QueueUnreadable{e.what()}, p};
        }
        if (ids.empty()) {
            p.running = false;
            p.error.reset();
            return Step{QueueEmpty{}, p};
        }
        p.total += static_cast<std::uint32_t>(ids.size());
        return Step{Drained{std::move(ids)}, p};
    });
}

class Run;
// Runs not yet destroyed, so stop_runs can find those of a registry that is going away.
std::mutex g_runs_mu;
std::vector<std::weak_ptr<Run>> g_runs;

std::string error_text(const std::exception_ptr &e) {
    try {
        std::rethrow_exception(e);
    } catch (const std::exception &ex) {
        return ex.what();
    } catch (...) {
        return "unknown failure";
    }
}

// One worker's run. The card tasks hold it, so the last of them (or the worker itself) drives the
// run on: there is no thread that waits for cards. Every step that touches the registry runs
// under the run's lock and only while the run is not over, so stop_runs can cut a run off before
// the registry goes away.
class Run : public std::enable_shared_from_this<Run> {
  public:
    Run(App &app, Registry &registry, const db::Database &db, std::int64_t media_id,
        std::uint64_t claim_id, float temperature)
        : app_(app), registry_(registry), db_(db), media_id_(media_id), temperature_(temperature),
          guard_(std::in_place, app, registry, media_id, claim_id) {
        live_up();
    }
    ~Run() { live_down(); }
    Run(const Run &) = delete;
    Run &operator=(const Run &) = delete;

    // Takes what is queued and starts its first cards, or ends the run when nothing is.
    void drain() {
        std::lock_guard lock(mu_);
        drain_locked();
    }

    // Ends the run without touching the registry again: its record stops now with kStopped as
    // its error, so the last event never looks like a finished run while cards stay queued.
    void stop() {
        std::lock_guard lock(mu_);
        if (!over_ && guard_) {
            guard_->release(std::string(kStopped));
            stopped_ = true;
        }
        // The cards in flight end their model requests now instead of waiting out their
        // attempts; they stay queued for the next run.
        cancel_->store(true);
        end_locked();
    }

    bool uses(const Registry &registry) const { return &registry_ == &registry; }

  private:
    void drain_locked() {
        if (over_)
            return;
        std::optional<std::pair<DrainResult, BatchProgress>> step;
        try {
            step = drain_with_record(registry_, db_, media_id_);
        } catch (...) {
            step.reset();
        }
        auto *drained = step ? std::get_if<Drained>(&step->first) : nullptr;
        if (step)
            emit(app_, step->second);
        if (!drained) {
            end_locked();
            return;
        }
        ids_ = std::move(drained->ids);
        next_ = 0;
        in_flight_ = 0;
        failures_in_row_ = 0;
        start_more(); // a drain never answers an empty list, so a card is now in flight
    }

    // Starts cards in queue order up to the limit; false when none is in flight afterwards.
    bool start_more() {
        while (in_flight_ < kInFlight && next_ < ids_.size()) {
            std::string id = ids_[next_++];
            ++in_flight_;
            live_up();
            // Running work while it lasts: the exit's stop ends its model request at once.
            auto ticket = std::make_shared<RunningWork::Ticket>(app_.work().enter(
                "example sentence " + id, [cancel = cancel_] { cancel->store(true); }));
            runtime::spawn([self = shared_from_this(), id = std::move(id), ticket] {
                auto outcome = generate_example_until(self->db_, id, self->temperature_,
                                                      {self->cancel_, std::nullopt});
                self->finished(id, outcome);
                ticket->leave();
                live_down();
            });
        }
        return in_flight_ > 0;
    }

    // One card's outcome, in the order cards finish.
    void finished(const std::string &card_id, const CardOutcome &outcome) {
        const auto &error = outcome.error;
        std::lock_guard lock(mu_);
        // The exit's stop may reach the cards (their running-work entries) before the run: the
        // run stops here as stop() would, and the card is not counted as failed.
        if (!over_ && cancel_->load()) {
            if (guard_) {
                guard_->release(std::string(kStopped));
                stopped_ = true;
            }
            end_locked();
        }
        if (over_) {
            // Abandoned: never counted, and the registry is not touched. After the exit's stop a
            // card whose sentence was stored leaves the queue all the same, so a resume does not
            // pay for the same model calls again; a failed one stays queued for it. (A run ended
            // by its failures keeps its cards in flight queued, to be tried afresh.)
            if (stopped_ && !error) {
                try {
                    db::vocab_example_queue_resolve(db_, card_id);
                } catch (const std::exception &) {
                    // The resume writes its sentence again at worst.
                }
            }
            return;
        }
        --in_flight_;
        if (outcome.lasting && error) {
            // Every card after it would meet the same refusal: the card stays queued uncounted,
            // the run stops, and the queue is held until the learner resumes it or the set-up
            // changes.
            hold(*error);
            std::fprintf(
                stderr, "[vocab] example queue of media %lld stopped, its cards kept queued: %s\n",
                static_cast<long long>(media_id_), logging::escape_line_breaks(*error).c_str());
            close_out(app_, registry_, media_id_, error);
            end_locked();
            return;
        }
        try {
            db::vocab_example_queue_resolve(db_, card_id);
        } catch (const std::exception &) {
            // The row goes with the next run at worst; the outcome still counts.
        }
        try {
            record(app_, registry_, media_id_, card_id, error);
            failures_in_row_ = error ? failures_in_row_ + 1 : 0;
            if (failures_in_row_ >= kFailureLimit) {
                hold(*error);
                close_out(app_, registry_, media_id_, error);
                end_locked();
                return;
            }
            if (start_more())
                return;
        } catch (...) {
            close_out(app_, registry_, media_id_, error_text(std::current_exception()));
            end_locked();
            return;
        }
        drain_locked();
    }

    void end_locked() {
        over_ = true;
        guard_.reset();
    }

    void hold(const std::string &reason) {
        held_ = true;
        try {
            hold_queue(db_, media_id_, reason);
        } catch (const std::exception &e) {
            std::fprintf(stderr, "[vocab] example queue of media %lld not held: %s\n",
                         static_cast<long long>(media_id_), e.what());
        }
    }

    App &app_;
    Registry &registry_;
    db::Database db_;
    std::int64_t media_id_;
    float temperature_;

    std::mutex mu_;
    std::optional<ClaimGuard> guard_;
    std::vector<std::string> ids_;
    std::size_t next_ = 0;
    std::size_t in_flight_ = 0;
    std::uint32_t failures_in_row_ = 0;
    bool over_ = false;
    bool stopped_ = false; // ended by stop(), the program's exit
    bool held_ = false;    // ended on a failure, its queue held
    // Raised by stop(): read by the card tasks' model requests without the run's lock.
    const std::shared_ptr<std::atomic<bool>> cancel_ = std::make_shared<std::atomic<bool>>(false);
};

} // namespace

void BatchProgress::record_failure(const std::string &card_id) {
    ++failed;
    failed_card_ids.push_back(card_id);
}

void to_json(nlohmann::ordered_json &j, const BatchProgress &p) {
    j = nlohmann::ordered_json::object();
    j["mediaId"] = p.media_id;
    j["total"] = p.total;
    j["done"] = p.done;
    j["failed"] = p.failed;
    j["running"] = p.running;
    j["error"] = p.error ? nlohmann::ordered_json(*p.error) : nlohmann::ordered_json();
    j["failedCardIds"] = p.failed_card_ids;
}

void to_json(nlohmann::ordered_json &j, const EnqueueOutcome &o) {
    j = nlohmann::ordered_json::object();
    j["queued"] = o.queued;
    j["started"] = o.started();
}

std::optional<BatchProgress> Registry::get(std::int64_t media_id) const {
    return locked([&](const auto &m) -> std::optional<BatchProgress> {
        auto it = m.find(media_id);
        if (it == m.end())
            return std::nullopt;
        return it->second;
    });
}

std::size_t Registry::size() const {
    return locked([](const auto &m) { return m.size(); });
}

void Registry::clear() {
    locked([](auto &m) { m.clear(); });
}

std::uint64_t next_claim_id() { return g_next_claim_id.fetch_add(1, std::memory_order_seq_cst); }

std::optional<std::uint64_t> claim_if_idle(Registry &registry, std::int64_t media_id) {
    return registry.locked([&](auto &m) -> std::optional<std::uint64_t> {
        auto it = m.find(media_id);
        if (it != m.end() && it->second.running)
            return std::nullopt;
        BatchProgress fresh;
        fresh.media_id = media_id;
        fresh.running = true;
        fresh.claim_id = next_claim_id();
        m.insert_or_assign(media_id, fresh);
        return fresh.claim_id;
    });
}

std::optional<DrainResult> drain_step(Registry &registry, const db::Database &db,
                                      std::int64_t media_id) {
    auto step = drain_with_record(registry, db, media_id);
    if (!step)
        return std::nullopt;
    return std::move(step->first);
}

std::optional<BatchProgress> read_progress(const Registry &registry, std::int64_t media_id) {
    return registry.get(media_id);
}

std::optional<BatchProgress> record_outcome(Registry &registry, std::int64_t media_id,
                                            const std::string &card_id,
                                            const std::optional<std::string> &error) {
    return registry.locked([&](auto &m) -> std::optional<BatchProgress> {
        auto it = m.find(media_id);
        if (it == m.end())
            return std::nullopt;
        if (error) {
            std::fprintf(stderr, "[vocab] example batch: %s failed: %s\n",
                         logging::escape_line_breaks(card_id).c_str(),
                         logging::escape_line_breaks(*error).c_str());
            it->second.record_failure(card_id);
        } else {
            ++it->second.done;
        }
        return it->second;
    });
}

EnqueueOutcome enqueue_and_claim(Registry &registry, const db::Database &db, std::int64_t media_id,
                                 const std::vector<std::string> &card_ids, std::int64_t now_ms) {
    db::vocab_example_queue_push(db, media_id, card_ids, now_ms);
    return {claim_if_idle(registry, media_id), card_ids.size()};
}

EnqueueOutcome resume(Registry &registry, const db::Database &db, std::int64_t media_id) {
    const auto ids = db::vocab_example_queue_take(db, media_id);
    if (ids.empty())
        return {};
    return {claim_if_idle(registry, media_id), ids.size()};
}

void emit(App &app, const BatchProgress &progress) {
    try {
        app.events().emit(kProgressEvent, nlohmann::ordered_json(progress));
    } catch (const std::exception &) {
        // The interface asks for the record again when it needs it.
    }
}

void record(App &app, Registry &registry, std::int64_t media_id, const std::string &card_id,
            const std::optional<std::string> &error) {
    if (auto p = record_outcome(registry, media_id, card_id, error))
        emit(app, *p);
}

void close_out(App &app, Registry &registry, std::int64_t media_id,
               const std::optional<std::string> &error) {
    auto copy = registry.locked([&](auto &m) -> std::optional<BatchProgress> {
        auto it = m.find(media_id);
        if (it == m.end())
            return std::nullopt;
        it->second.running = false;
        it->second.error = error;
        return it->second;
    });
    if (copy)
        emit(app, *copy);
}

void ClaimGuard::release(const std::optional<std::string> &error) {
    if (std::exchange(released_, true))
        return;
    auto copy = registry_.locked([&](auto &m) -> std::optional<BatchProgress> {
        auto it = m.find(media_id_);
        if (it == m.end() || it->second.claim_id != claim_id_ || !it->second.running)
            return std::nullopt;
        it->second.running = false;
        it->second.error = error;
        return it->second;
    });
    if (copy)
        emit(app_, *copy);
}

namespace {

std::shared_ptr<Run> new_run(App &app, Registry &registry, const db::Database &db,
                             std::int64_t media_id, std::uint64_t claim_id, float temperature) {
    auto run = std::make_shared<Run>(app, registry, db, media_id, claim_id, temperature);
    std::lock_guard lock(g_runs_mu);
    std::erase_if(g_runs, [](const auto &w) { return w.expired(); });
    g_runs.push_back(run);
    return run;
}

} // namespace

void run_worker(App &app, Registry &registry, const db::Database &db, std::int64_t media_id,
                std::uint64_t claim_id, float temperature) {
    new_run(app, registry, db, media_id, claim_id, temperature)->drain();
}

void spawn_worker(App &app, Registry &registry, const db::Database &db, std::int64_t media_id,
                  std::uint64_t claim_id, float temperature) {
    // The run exists (and can be stopped) from now on, not only once the task starts.
    runtime::spawn(
        [run = new_run(app, registry, db, media_id, claim_id, temperature)] { run->drain(); });
}

void stop_runs(Registry &registry) {
    std::vector<std::shared_ptr<Run>> runs;
    {
        std::lock_guard lock(g_runs_mu);
        for (const auto &w : g_runs)
            if (auto run = w.lock(); run && run->uses(registry))
                runs.push_back(std::move(run));
    }
    for (const auto &run : runs)
        run->stop();
}

namespace {

// The holds are read, changed and written back under one lock of the process.
std::mutex g_holds_mu;

nlohmann::json read_holds(const db::Database &db) {
    auto holds = nlohmann::json::parse(db.setting_get(kHeldSetting).value_or("{}"), nullptr, false);
    return holds.is_object() ? holds : nlohmann::json::object();
}

// What a held queue is held against: the provider, its address, model and key, as a digest (the
// key never reaches the settings table). Empty when there is no provider set up.
std::string provider_setup() {
    try {
        const auto c = llm_provider::config::resolve_active_config();
        const std::string text = fmt::format("{}\n{}\n{}\n{}", static_cast<int>(c.provider),
                                             c.base_url, c.model, c.api_key.value_or(""));
        return sha256::hex({reinterpret_cast<const std::uint8_t *>(text.data()), text.size()});
    } catch (const std::exception &) {
        return {};
    }
}

} // namespace

void hold_queue(const db::Database &db, std::int64_t media_id, const std::string &reason) {
    const std::string setup = provider_setup();
    std::lock_guard lock(g_holds_mu);
    auto holds = read_holds(db);
    holds[std::to_string(media_id)] = {{"reason", reason}, {"setup", setup}};
    db.setting_set(kHeldSetting, holds.dump());
}

void release_queue(const db::Database &db, std::int64_t media_id) {
    std::lock_guard lock(g_holds_mu);
    auto holds = read_holds(db);
    if (holds.erase(std::to_string(media_id)) > 0)
        db.setting_set(kHeldSetting, holds.dump());
}

std::optional<std::string> queue_held(const db::Database &db, std::int64_t media_id) {
    nlohmann::json held;
    {
        std::lock_guard lock(g_holds_mu);
        const auto holds = read_holds(db);
        const auto it = holds.find(std::to_string(media_id));
        if (it == holds.end() || !it->is_object())
            return std::nullopt;
        held = *it;
    }
    const std::string reason = held.value("reason", std::string());
    if (held.value("setup", std::string()) != provider_setup())
        return std::nullopt;
    return reason;
}

bool lasting_refusal(const std::exception &e) {
    namespace pe = llm_provider::error;
    if (dynamic_cast<const pe::LastingRefusal *>(&e))
        return true;
    if (const auto *p = dynamic_cast<const pe::ProviderError *>(&e))
        return pe::is_lasting(*p);
    // Not the provider's answer: a refusal only when there is no provider to ask at all.
    try {
        llm_provider::config::resolve_active_config();
        return false;
    } catch (const std::exception &) {
        return true;
    }
}

bool wait_idle(std::chrono::milliseconds timeout) {
    std::unique_lock lock(g_live_mu);
    return g_live_cv.wait_for(lock, timeout, [] { return g_live == 0; });
}

} // namespace lumora::vocabulary::example_batch

namespace lumora::vocabulary {

namespace {

CardOutcome generate_example_until(const db::Database &db, const std::string &card_id,
                                   float temperature, const llm_provider::CallStop &stop) {
    try {
        const auto card = db::vocab_get_card(db, card_id);
        SentenceGenOrigin origin{
            card.target_word, card.sentence,
            example_context(db, card.media_id, card.subtitle_id, card.sentence),
            card.generated_sentence};
        generate_and_store_sentence(db, card_id, origin, card.surface_form,
                                    sense_from_cached_answer(card.cached_answer), temperature,
                                    stop);
        return {};
    } catch (const std::exception &e) {
        const bool stopped = stop.cancel && stop.cancel->load();
        return {std::string(e.what()), !stopped && example_batch::lasting_refusal(e)};
    } catch (...) {
        return {std::string("unknown failure")};
    }
}

} // namespace

std::optional<std::string>
generate_example_for_card(const db::Database &db, const std::string &card_id, float temperature) {
    return generate_example_until(db, card_id, temperature, {}).error;
}

} // namespace lumora::vocabulary
