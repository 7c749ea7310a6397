#pragma once
// Example sentences for many cards of one media file at once: the cards wait on the persistent
// example queue, and one background worker per media file drains it, two cards at a time, while
// an in-memory progress record per media file (kept in the shared application state) is pushed
// to the interface as "vocab-example-batch-progress" after every change.
//
// Thread safety: every registry operation may run on any thread; the registry's one lock is held
// only for map updates and, in drain_step, for the queue read that decides whether a run ends.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/app.hpp"
#include "db/database.hpp"

namespace lumora::vocabulary::example_batch {

inline constexpr std::string_view kProgressEvent = "vocab-example-batch-progress";
inline constexpr std::string_view kNoCards = "no cards to generate";
inline constexpr std::string_view kMixedMedia = "all cards must belong to one media";
// The error of a run cut off by the program's exit, its remaining cards still queued.
inline constexpr std::string_view kStopped = "stopped";
// Card failures in a row that stop a run.
inline constexpr std::uint32_t kFailureLimit = 3;
// Card generations in flight per worker.
inline constexpr std::size_t kInFlight = 2;

struct BatchProgress {
    std::int64_t media_id = 0;
    std::uint32_t total = 0;
    std::uint32_t done = 0;
    std::uint32_t failed = 0;
    bool running = false;
    std::optional<std::string> error;
    std::vector<std::string> failed_card_ids;
    // Which worker owns the record; never shown to the interface.
    std::uint64_t claim_id = 0;

    void record_failure(const std::string &card_id);
    bool operator==(const BatchProgress &) const = default;
};
// {"mediaId", "total", "done", "failed", "running", "error", "failedCardIds"}, in that order.
void to_json(nlohmann::ordered_json &j, const BatchProgress &p);

struct EnqueueOutcome {
    // Present exactly when this call claimed the media file (and so must start its worker).
    std::optional<std::uint64_t> claim_id;
    std::uint64_t queued = 0;
    bool started() const { return claim_id.has_value(); }
};
// {"queued", "started"}.
void to_json(nlohmann::ordered_json &j, const EnqueueOutcome &o);

// The progress records by media id behind one plain lock. Entries are never removed: a media
// file's last run stays readable until its next claim replaces the record.
class Registry {
  public:
    // Runs `op` with the map under the lock.
    template <typename F> auto locked(F &&op) {
        std::lock_guard lock(mu_);
        return std::forward<F>(op)(entries_);
    }
    template <typename F> auto locked(F &&op) const {
        std::lock_guard lock(mu_);
        return std::forward<F>(op)(entries_);
    }
    std::optional<BatchProgress> get(std::int64_t media_id) const;
    std::size_t size() const;
    void clear();

  private:
    mutable std::mutex mu_;
    std::unordered_map<std::int64_t, BatchProgress> entries_;
};

// The next claim id of the process: unique and increasing, starting at 1.
std::uint64_t next_claim_id();

// ---- registry operations -------------------------------------------------------------------

// A fresh running record with a new claim id, unless a worker already runs for the media file.
std::optional<std::uint64_t> claim_if_idle(Registry &registry, std::int64_t media_id);

// What one drain found: the queued ids ("total" has grown by their number), an empty queue (the
// run has ended normally), or a queue that could not be read (the run has stopped with the
// read's text as its error). The last two are decided under the same lock as a claim, so a card
// pushed as a worker ends either reaches that worker or finds the media file idle.
struct Drained {
    std::vector<std::string> ids;
};
struct QueueEmpty {};
struct QueueUnreadable {
    std::string error;
};
using DrainResult = std::variant<Drained, QueueEmpty, QueueUnreadable>;
// Nothing when the media file has no record.
std::optional<DrainResult> drain_step(Registry &registry, const db::Database &db,
                                      std::int64_t media_id);

std::optional<BatchProgress> read_progress(const Registry &registry, std::int64_t media_id);

// Counts one finished card ("done", or "failed" with the id listed and a line on standard error)
// and answers the updated record.
std::optional<BatchProgress> record_outcome(Registry &registry, std::int64_t media_id,
                                            const std::string &card_id,
                                            const std::optional<std::string> &error);

// Queues the ids (all or none, at `now_ms`), then claims the media file when it is idle. "queued"
// counts every id given. Throws the push's failure, having claimed nothing.
EnqueueOutcome enqueue_and_claim(Registry &registry, const db::Database &db, std::int64_t media_id,
                                 const std::vector<std::string> &card_ids, std::int64_t now_ms);
// Claims the media file for the cards already queued; nothing is claimed when none are. Throws
// the queue read's failure.
EnqueueOutcome resume(Registry &registry, const db::Database &db, std::int64_t media_id);

// ---- operations that tell the interface --------------------------------------------------------

// Sends the record as "vocab-example-batch-progress"; a failure to send is dropped.
void emit(App &app, const BatchProgress &progress);
void record(App &app, Registry &registry, std::int64_t media_id, const std::string &card_id,
            const std::optional<std::string> &error);
// Stops the media file's run with `error` (replacing any earlier one) and emits the record.
void close_out(App &app, Registry &registry, std::int64_t media_id,
               const std::optional<std::string> &error);

// Held by a worker for its whole life: at its end, a record still running under this claim stops
// with no error and is emitted. A newer claim's record is left alone.
class ClaimGuard {
  public:
    ClaimGuard(App &app, Registry &registry, std::int64_t media_id, std::uint64_t claim_id)
        : app_(app), registry_(registry), media_id_(media_id), claim_id_(claim_id) {}
    ~ClaimGuard() { release(); }
    ClaimGuard(const ClaimGuard &) = delete;
    ClaimGuard &operator=(const ClaimGuard &) = delete;
    // Releases now, the record stopping with `error`; later calls (and the destructor) do
    // nothing.
    void release(const std::optional<std::string> &error = std::nullopt);

  private:
    App &app_;
    Registry &registry_;
    std::int64_t media_id_;
    std::uint64_t claim_id_;
    bool released_ = false;
};

// ---- the worker ------------------------------------------------------------------------------

// Drains the media file's queue until it is empty or three cards in a row have failed, at most
// kInFlight cards at a time, handling outcomes in the order they finish. It returns once the
// first cards are started; the run goes on in the card tasks on the asynchronous pool, so no
// pool thread waits on a card. Cards abandoned at a stop keep their queue rows and are never
// counted. `registry` and `db` must outlive the run (see wait_idle).
void run_worker(App &app, Registry &registry, const db::Database &db, std::int64_t media_id,
                std::uint64_t claim_id, float temperature);
// run_worker as a detached task of the asynchronous pool.
void spawn_worker(App &app, Registry &registry, const db::Database &db, std::int64_t media_id,
                  std::uint64_t claim_id, float temperature);

// ---- holds ------------------------------------------------------------------------------------

// A media file's queue whose last run ended on a failure, or met a refusal that does not pass by
// itself, is held: a start does not resume it while the provider set-up is the one that failed,
// so the refusal does not turn the queued cards into failures at every start. The learner's resume
// (or a new batch of the media file) releases it. Kept in the settings table, by media id.
inline constexpr std::string_view kHeldSetting = "vocab_example_queue_held";
// Holds the queue with `reason`, against the provider set-up in use now.
void hold_queue(const db::Database &db, std::int64_t media_id, const std::string &reason);
void release_queue(const db::Database &db, std::int64_t media_id);
// Why the queue is held, while the provider set-up is still the one it was held against; none
// when it is not held or the set-up has changed since (the cause may be gone).
std::optional<std::string> queue_held(const db::Database &db, std::int64_t media_id);
// Whether a card's failure is a refusal that will not pass by itself: the key refused, the quota
// spent, no provider (or no running local server) to ask. The others are the card's own.
bool lasting_refusal(const std::exception &e);

// Waits until no worker and no card task (abandoned ones included) is left, or the time runs out;
// true when idle. For shutdown and tests.
bool wait_idle(std::chrono::milliseconds timeout);

} // namespace lumora::vocabulary::example_batch

namespace lumora::vocabulary {

// The per-card step of a batch: reads the card, then writes its sentence as a new card's would
// be written (generate_and_store_sentence). The card's error text, or none; a card edited or
// deleted while its sentence was written counts as done. Blocking.
std::optional<std::string> generate_example_for_card(const db::Database &db,
                                                     const std::string &card_id, float temperature);

} // namespace lumora::vocabulary
