/*
 * Collects usage events in a shared buffer and posts them in merged batches. Reporter::record
 * appends through push_and_take and, once a batch is due, hands it to a background task that calls
 * send; the flush calls empty the buffer early and send on the calling thread. A batch leaves the
 * buffer before it is sent, so a failed request loses it.
 */
#include "cloud/usage_reporter.hpp"

#include <algorithm>
#include <future>
#include <memory>

#include "base/error.hpp"
#include "base/logging.hpp"
#include "base/runtime.hpp"
#include "cloud/cloud_config.hpp"

namespace lumora::usage_reporter {

std::string_view service_name(Service s) {
    switch (s) {
    case Service::Cartesia:
        return "cartesia";
    case Service::Azure:
        return "azure";
    case Service::Runpod:
        return "runpod";
    }
    return "runpod";
}

std::size_t char_count(std::string_view text) {
    std::size_t n = 0;
    // Counts the bytes that do not continue a UTF-8 sequence (bit pattern 10xxxxxx), so "é",
    // stored as C3 A9, counts one.
    for (unsigned char c : text)
        if ((c & 0xC0) != 0x80)
            ++n;
    return n;
}

std::optional<std::vector<UsageEvent>> push_and_take(Buffer &buffer, UsageEvent event,
                                                     Instant now) {
    buffer.emplace_back(std::move(event), now);
    // Events are appended in arrival order, so the front is the oldest. Age is looked at only when
    // an event arrives: the 20th entry empties the buffer, and so does a push 120 seconds after
    // the first, but a quiet buffer waits for a flush.
    auto oldest_age = std::chrono::duration_cast<std::chrono::seconds>(now - buffer.front().second);
    if (buffer.size() < kBatchSize && oldest_age < kBatchAge)
        return std::nullopt;
    std::vector<UsageEvent> events;
    events.reserve(buffer.size());
    for (auto &[e, _] : buffer)
        events.push_back(std::move(e));
    buffer.clear();
    return merge(events);
}

std::vector<UsageEvent> merge(const std::vector<UsageEvent> &events) {
    std::vector<UsageEvent> out;
    for (const auto &e : events) {
        auto it = std::find_if(out.begin(), out.end(),
                               [&](const UsageEvent &o) { return o.service == e.service; });
        if (it == out.end()) {
            out.push_back(e);
            continue;
        }
        it->units += e.units;
        it->count += e.count; // unsigned: wraps on overflow
        // Absent plus absent stays absent, and absent plus 5 gives 5, so a value nobody supplied
        // is not reported as 0.
        if (e.units_aux)
            it->units_aux = it->units_aux ? *it->units_aux + *e.units_aux : *e.units_aux;
    }
    return out;
}

nlohmann::json payload_json(const std::vector<UsageEvent> &events) {
    auto list = nlohmann::json::array();
    for (const auto &e : events) {
        nlohmann::json o = {
            {"service", service_name(e.service)}, {"units", e.units}, {"count", e.count}};
        if (e.units_aux)
            o["units_aux"] = *e.units_aux;
        list.push_back(std::move(o));
    }
    return {{"events", std::move(list)}};
}

// Address, token and URL scheme are checked before the request carrying the token is built.
// Transport failures and non-success statuses both end as Error, so callers handle one type.
void send(const std::vector<UsageEvent> &events, const std::optional<std::string> &token,
          http::Timeouts timeouts) {
    auto base = cloud_config::norvane_proxy_base();
    if (!base)
        throw Error("no proxy url");
    if (!token)
        throw Error("no jwt");
    std::string url = *base + "/v1/usage";
    if (!http::is_secure_or_loopback(url))
        throw Error("insecure proxy url");
    http::Response resp;
    try {
        resp = http::perform(http::json_post(url, payload_json(events).dump(), *token, timeouts));
    } catch (const http::TransportError &e) {
        throw Error(e.what());
    }
    if (!resp.success())
        throw Error("usage proxy " + http::status_text(resp.status));
}

void Reporter::record(UsageEvent event, std::optional<std::string> token, Instant now) {
    // An event without a token leaves the last known one in place. The two mutexes are taken one
    // after the other, not nested, so their order cannot cause a deadlock.
    if (token) {
        std::lock_guard lock(jwt_mu_);
        latest_jwt_ = std::move(token);
    }
    std::optional<std::vector<UsageEvent>> taken;
    {
        std::lock_guard lock(buffer_mu_);
        taken = push_and_take(buffer_, std::move(event), now);
    }
    if (!taken)
        return;
    // The batch goes out with the latest token seen, which need not be the one passed with this
    // event.
    std::optional<std::string> jwt;
    {
        std::lock_guard lock(jwt_mu_);
        jwt = latest_jwt_;
    }
    runtime::spawn([events = std::move(*taken), jwt = std::move(jwt)] {
        try {
            send(events, jwt);
        } catch (const std::exception &) {
            // Metering never disturbs the metered work; a lost batch is accepted.
        }
    });
}

void Reporter::flush_now(const std::optional<std::string> &token, http::Timeouts timeouts) {
    // The buffer is emptied under the lock but sent after its release, so the request does not
    // hold up recording.
    std::vector<UsageEvent> events;
    {
        std::lock_guard lock(buffer_mu_);
        for (auto &[e, _] : buffer_)
            events.push_back(std::move(e));
        buffer_.clear();
    }
    events = merge(events);
    if (events.empty())
        return;
    try {
        send(events, token, timeouts);
    } catch (const std::exception &) {
    }
}

void Reporter::flush_pending(http::Timeouts timeouts) {
    std::optional<std::string> jwt;
    {
        std::lock_guard lock(jwt_mu_);
        jwt = latest_jwt_;
    }
    flush_now(jwt, timeouts);
}

Reporter &global() {
    static Reporter reporter;
    return reporter;
}

bool flush_at_exit(Reporter &reporter, std::chrono::milliseconds bound) {
    // Shared, since on a timeout this function returns while the task goes on and still has to set
    // the promise. The task holds a reference to reporter, which must outlive it.
    auto done = std::make_shared<std::promise<void>>();
    auto finished = done->get_future();
    runtime::spawn([&reporter, done] {
        reporter.flush_pending(kExitTimeouts);
        done->set_value();
    });
    if (finished.wait_for(bound) == std::future_status::ready)
        return true;
    logging::logger("lumora_lib::usage_reporter")->warn("usage flush did not finish in time");
    return false;
}

} // namespace lumora::usage_reporter
