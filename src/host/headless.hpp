#pragma once
// The host without a display: events are printed to standard error, dialogs are answered from a
// queue (filled by tests through LUMORA_HEADLESS_DIALOGS, a JSON array of answers), the window
// is a record of what was asked of it.
#include <atomic>
#include <cstdio>
#include <deque>
#include <mutex>
#include <optional>

#include "base/app.hpp"

namespace lumora::host {

inline constexpr const char *kDialogAnswersEnv = "LUMORA_HEADLESS_DIALOGS";

class PrintingEventSink final : public EventSink {
  public:
    explicit PrintingEventSink(std::FILE *out) : out_(out) {}
    void emit(std::string_view name, const nlohmann::ordered_json &payload) override;

  private:
    std::FILE *out_;
    std::mutex mu_;
};

// Each dialog is printed as "dialog KIND JSON" (a message with its title, text, kind and buttons)
// and takes the next queued answer: for a message the index of the button (a missing answer
// dismisses it: -1), for open an array of paths or null, for save a path or null.
class QueuedDialogs final : public Dialogs {
  public:
    QueuedDialogs(std::FILE *out, std::deque<nlohmann::json> answers)
        : out_(out), answers_(std::move(answers)) {}
    static std::deque<nlohmann::json> answers_from_env();

    std::optional<std::vector<std::string>> open(const OpenDialogOptions &o) override;
    std::optional<std::string> save(const SaveDialogOptions &o) override;
    int message(const MessageDialogOptions &o) override;

  private:
    std::optional<nlohmann::json> next(const char *kind, const nlohmann::json &shown);
    std::FILE *out_;
    std::mutex mu_;
    std::deque<nlohmann::json> answers_;
};

class HeadlessWindow final : public WindowControl {
  public:
    void show() override { visible_ = true; }
    void hide() override { visible_ = false; }
    bool is_visible() override { return visible_; }
    void set_fullscreen(bool on) override { fullscreen_ = on; }
    bool is_fullscreen() override { return fullscreen_; }
    void set_title(const std::string &) override {}
    void request_exit(int code) override { exit_code_ = code; }
    void request_restart() override {}
    std::optional<int> exit_code() const {
        int c = exit_code_.load();
        return c < 0 ? std::nullopt : std::optional<int>(c);
    }

  private:
    std::atomic<bool> visible_{false};
    std::atomic<bool> fullscreen_{false};
    std::atomic<int> exit_code_{-1};
};

} // namespace lumora::host
