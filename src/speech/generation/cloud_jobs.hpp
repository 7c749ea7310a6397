/*
 * Polls one remote job until it yields a result of type T or an error that ends the wait. Each
 * turn checks cancellation and the deadline, asks for the status, and then returns, throws or
 * pauses. Unreadable or failed replies take a retry branch with its own counter, and readable ones
 * reset it. Time is read and spent through WaitClock, so a replaced clock controls the whole loop.
 */
#pragma once
// Waiting for a job of the analysis service: a status request at once and then every 2 s, until
// the job is done, fails, is cancelled, runs past its deadline or the service stays unreachable.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "base/app.hpp"
#include "base/error.hpp"
#include "cloud/prosody_client.hpp"
#include "speech/generation/whisper_events.hpp"

namespace lumora::commands::generation {

// Counted from the start of each wait, so every piece of a split recording has its own 30 minutes.
inline constexpr std::chrono::seconds kJobDeadline{1800};
inline constexpr std::chrono::seconds kPollPause{2};
// Failures in a row that are tolerated; the 16th ends the wait.
inline constexpr unsigned kMaxTransientFailures = 15;

// The clock and the pause of a wait; tests replace both so nothing really waits.
struct WaitClock {
    // A steady clock keeps the deadline unaffected by changes to the system time.
    std::function<std::chrono::steady_clock::time_point()> now = [] {
        return std::chrono::steady_clock::now();
    };
    std::function<void(std::chrono::milliseconds)> sleep = [](std::chrono::milliseconds d) {
        std::this_thread::sleep_for(d);
    };
};

// Throws lumora::Error with the text that ends the wait ("GENERATION_CANCELLED" on cancellation).
template <typename T>
T await_cloud_job(EventSink &events, const prosody_api::ProsodyClient &client,
                  prosody_api::JobKind kind, const std::string &job_id, const std::string &label,
                  const std::string &working_line, const std::shared_ptr<std::atomic<bool>> &cancel,
                  const WaitClock &clock = WaitClock{}) {
    using namespace prosody_api;
    const auto deadline = clock.now() + kJobDeadline;
    const std::string path(path_segment(kind));
    unsigned failures = 0;
    std::string last_line;
    // Retry notices are remembered too, so the working line appears again once contact returns.
    auto show = [&](const std::string &line) {
        events.emit(kWhisperLineEvent, nlohmann::json{{"text", line}});
        last_line = line;
    };
    for (;;) {
        // A null flag means the wait cannot be cancelled. The flag is read once per turn, so a
        // cancellation takes effect after the current request and pause.
        if (cancel && cancel->load(std::memory_order_acquire))
            throw Error("GENERATION_CANCELLED");
        if (clock.now() >= deadline)
            throw Error(label + " timed out — the job is still running on the server");
        RawPoll raw = client.poll_job_raw(kind, job_id);
        std::optional<JobStatus<T>> status;
        if (raw.status) {
            try {
                status = parse_job_status<T>(*raw.status);
            } catch (const std::exception &e) {
                // A reply that cannot be parsed is treated as transient and retried.
                raw.failure = PollFailure{
                    true, path + " poll parse: error decoding response body: " + e.what()};
            }
        }
        if (!status) {
            // Without a status there must be a failure, set either by the client or by the catch
            // above.
            const PollFailure &f = *raw.failure;
            if (!f.transient)
                throw Error(f.text);
            ++failures;
            if (failures > kMaxTransientFailures)
                throw Error(label + " lost contact with the server (" + f.text +
                            ") — the job may still be running; try again in a moment");
            std::fprintf(stderr, "[%s poll] transient failure %u: %s\n", path.c_str(), failures,
                         f.text.c_str());
            show("[Cloud] lost contact, retrying (" + std::to_string(failures) + "/" +
                 std::to_string(kMaxTransientFailures) + ")");
            clock.sleep(kPollPause);
            continue;
        }
        // Ten failures, one good reply and ten more failures therefore do not end the wait.
        failures = 0;
        JobPoll<T> p = classify_poll<T>(kind, std::move(*status));
        if (p.kind == JobPoll<T>::Kind::Done)
            return std::move(*p.result);
        if (p.kind == JobPoll<T>::Kind::Failed)
            throw Error(p.text);
        // Positions count from zero, so 0 is shown as 1.
        std::string line =
            p.position ? "[Cloud] queued (position " +
                             std::to_string(static_cast<std::uint64_t>(*p.position) + 1) + ")"
                       : working_line;
        // An unchanged line is not sent again on every poll.
        if (line != last_line)
            show(line);
        clock.sleep(kPollPause);
    }
}

} // namespace lumora::commands::generation
