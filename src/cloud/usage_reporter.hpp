#pragma once
// Metering of billable cloud uses that go through the maker's API proxy. Events are buffered in
// memory, merged per service and sent in batches; recording never blocks and never fails.
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "http/client.hpp"

namespace lumora::usage_reporter {

using Clock = std::chrono::steady_clock;
using Instant = Clock::time_point;

enum class Service { Cartesia, Azure, Runpod };
std::string_view service_name(Service s); // "cartesia", "azure", "runpod"

struct UsageEvent {
    Service service;
    double units = 0;
    std::uint32_t count = 1;
    std::optional<double> units_aux;
    bool operator==(const UsageEvent &) const = default;
};

using Buffer = std::vector<std::pair<UsageEvent, Instant>>;

inline constexpr std::size_t kBatchSize = 20;
inline constexpr std::chrono::seconds kBatchAge{120};
inline constexpr http::Timeouts kSendTimeouts{std::chrono::seconds(5), std::chrono::seconds(15)};
// The exit flush must not hold the exit up for long.
inline constexpr http::Timeouts kExitTimeouts{std::chrono::seconds(2), std::chrono::seconds(4)};

// Number of Unicode scalar values of UTF-8 text (invalid bytes count one each).
std::size_t char_count(std::string_view text);

// Appends the event; when the buffer holds kBatchSize entries or its oldest is kBatchAge old,
// empties it and answers the merged events to send.
std::optional<std::vector<UsageEvent>> push_and_take(Buffer &buffer, UsageEvent event, Instant now);
// One event per service, in order of first appearance.
std::vector<UsageEvent> merge(const std::vector<UsageEvent> &events);
nlohmann::json payload_json(const std::vector<UsageEvent> &events);
// POSTs the events to the proxy; throws lumora::Error ("no proxy url", "no jwt", transport text,
// "usage proxy 500 Internal Server Error").
void send(const std::vector<UsageEvent> &events, const std::optional<std::string> &token,
          http::Timeouts timeouts = kSendTimeouts);

// The buffer and the latest sign-in token of one process; tests make their own.
class Reporter {
  public:
    // Returns at once; a taken batch is sent by a detached task of the asynchronous pool.
    void record(UsageEvent event, std::optional<std::string> token, Instant now = Clock::now());
    // Sends whatever is buffered with `token`, waiting for the request; failures are dropped.
    void flush_now(const std::optional<std::string> &token,
                   http::Timeouts timeouts = kSendTimeouts);
    // flush_now with the latest sign-in token seen.
    void flush_pending(http::Timeouts timeouts = kSendTimeouts);

  private:
    std::mutex buffer_mu_;
    Buffer buffer_;
    std::mutex jwt_mu_;
    std::optional<std::string> latest_jwt_;
};

Reporter &global();
inline void record(UsageEvent event, std::optional<std::string> token) {
    global().record(std::move(event), std::move(token));
}
inline void flush_now(const std::optional<std::string> &token) { global().flush_now(token); }
inline void flush_pending() { global().flush_pending(); }

// The exit work: flushes the process's pending events on the asynchronous pool and waits at most
// `bound`. True when the flush finished in time.
bool flush_at_exit(Reporter &reporter = global(),
                   std::chrono::milliseconds bound = std::chrono::seconds(6));

} // namespace lumora::usage_reporter
