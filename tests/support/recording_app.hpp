#pragma once
// An application handle for tests: events are recorded, dialogs answer nothing, the window is a
// headless record.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/app.hpp"
#include "host/headless.hpp"

namespace lumora::test {

class RecordingSink final : public EventSink {
  public:
    void emit(std::string_view name, const nlohmann::ordered_json &payload) override {
        {
            std::lock_guard lock(mu_);
            events_.emplace_back(std::string(name), nlohmann::json(payload));
        }
        cv_.notify_all();
    }
    std::vector<std::pair<std::string, nlohmann::json>> events() {
        std::lock_guard lock(mu_);
        return events_;
    }
    bool wait_for(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        std::unique_lock lock(mu_);
        return cv_.wait_for(lock, timeout, [&] { return events_.size() >= n; });
    }
    // Waits until `done` holds for the events so far (it is called with the lock held).
    template <typename Done> bool wait_until(Done done, std::chrono::milliseconds timeout) {
        std::unique_lock lock(mu_);
        return cv_.wait_for(lock, timeout, [&] { return done(std::as_const(events_)); });
    }

  private:
    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<std::pair<std::string, nlohmann::json>> events_;
};

struct RecordingApp {
    RecordingSink events;
    host::QueuedDialogs dialogs{stderr, {}};
    host::HeadlessWindow window;
    App app{events, dialogs, window};
};

} // namespace lumora::test
