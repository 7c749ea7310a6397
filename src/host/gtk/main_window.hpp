#pragma once
// The window "main": a GtkWindow holding the web view that shows the interface page, the bridge
// between the page and the command registry, and the host's EventSink and WindowControl.
#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "base/app.hpp"
#include "commands/registry.hpp"
#include "host/gtk/byte_replies.hpp"
#include "host/gtk/dialogs.hpp"
#include "host/gtk/window_state.hpp"
#include "shell/uri_schemes.hpp"

namespace lumora::host::gtk {

inline constexpr const char *kWindowLabel = "main";
inline constexpr const char *kWindowTitle = "Lumora";
inline constexpr int kWindowWidth = 1440;
inline constexpr int kWindowHeight = 900;
inline constexpr int kWindowMinWidth = 1100;
inline constexpr int kWindowMinHeight = 700;
// Links of our own URL scheme ("lumora:...") reach the page as this event, the links of one
// opening as an array of texts; the page asks for the last one with plugin:deep-link|get_current.
inline constexpr const char *kDeepLinkScheme = "lumora";
inline constexpr const char *kDeepLinkEvent = "deep-link";
// Longer links are dropped: nothing of ours needs them, and the page should not have to bound them.
inline constexpr std::size_t kMaxDeepLinkLength = 8192;
// After leaving full screen the window manager animates; hiding waits for it.
inline constexpr unsigned kHideAfterFullscreenMs = 600;

using Reply = std::function<void(commands::Outcome)>;

class MainWindow final : public EventSink, public WindowControl {
  public:
    struct Hooks {
        std::function<void(int)> request_exit; // called on the main thread
        std::function<void()> request_restart; // called on the main thread
        // Every name handed to the registry (tests watch that "plugin:" names never are).
        std::function<void(const std::string &)> on_dispatch;
        // After the first answer of a bridge call has been handed to the page.
        std::function<void()> on_first_answer;
        // The library check of "localvideo"; without it only the media folders are served.
        uri_schemes::KnownMedia known_media;
        // The loopback media server for <video>: its origin (admitted as a media source) and the
        // base address the page prefixes to an escaped path. Empty when it does not run.
        std::string media_origin;
        std::string media_base;
        // A location the learner chose in the page's save dialog; commands that write where the
        // page says accept only such locations.
        std::function<void(const std::string &)> on_save_chosen;
    };

    // Builds the window (not shown) and starts loading the page. Main thread only.
    MainWindow(GtkApplication *app, Hooks hooks);
    ~MainWindow() override;
    MainWindow(const MainWindow &) = delete;
    MainWindow &operator=(const MainWindow &) = delete;

    // Serves bridge calls through `registry` from now on; calls that arrived earlier run now.
    void attach(commands::Registry &registry);
    const commands::Registry *registry() const { return registry_; }
    const Hooks &hooks() const { return hooks_; }

    GtkWindow *gtk_window() const { return window_; }
    WebKitWebView *web_view() const { return view_; }
    GtkDialogs &dialogs() { return dialogs_; }
    WindowStateKeeper &state_keeper() { return *state_keeper_; }
    bool page_ready() const { return page_ready_; }
    // Byte answers waiting for the page to fetch them.
    std::size_t held_byte_replies() const { return byte_replies_->size(); }
    // How many navigations and new windows the page has been refused (main thread).
    std::size_t refused_navigations() const { return refused_navigations_; }

    // EventSink: any thread. Delivered in order once the page has said it is ready.
    void emit(std::string_view name, const nlohmann::ordered_json &payload) override;

    // WindowControl: any thread.
    void show() override;
    void hide() override;
    bool is_visible() override { return visible_.load(); }
    void set_fullscreen(bool on) override;
    bool is_fullscreen() override { return fullscreen_.load(); }
    void set_title(const std::string &title) override;
    void request_exit(int code) override;
    void request_restart() override;

    // Main thread. Keeps the links of our scheme among `uris` (others are dropped), the last one
    // as the current link, and announces them to the page; false when none was ours.
    bool open_deep_links(const std::vector<std::string> &uris);
    // The last link opened; none before any.
    const std::optional<std::string> &current_deep_link() const { return deep_link_; }

    // Routes one call from the page (main thread).
    void route(commands::Call &&call);

  private:
    struct Callbacks;
    friend struct Callbacks;

    void deliver(const std::string &name, const std::string &payload_text);
    void on_page_ready();
    void on_close_requested();
    Reply wrap_reply(WebKitScriptMessageReply *reply, JSCContext *context);

    Hooks hooks_;
    // Our own references: the widgets stay valid objects even after GTK destroyed them.
    GtkWindow *window_ = nullptr;
    WebKitWebView *view_ = nullptr;
    WebKitUserContentManager *ucm_ = nullptr;
    bool destroyed_ = false; // the window was closed for good (quitting)
    GtkDialogs dialogs_;
    std::unique_ptr<WindowStateKeeper> state_keeper_;
    commands::Registry *registry_ = nullptr;
    std::vector<commands::Call> pending_calls_;
    std::deque<std::pair<std::string, std::string>> pending_events_;
    bool page_ready_ = false;
    std::size_t refused_navigations_ = 0;
    // Counts the documents loaded; an answer goes only to the document that asked.
    unsigned document_ = 0;
    std::shared_ptr<ByteReplies> byte_replies_ = std::make_shared<ByteReplies>();
    bool answered_once_ = false;
    std::optional<std::string> deep_link_;
    std::atomic<bool> visible_{false};
    std::atomic<bool> fullscreen_{false};
    // Cleared when the window goes; callbacks that may run later check it first.
    std::shared_ptr<MainWindow *> alive_;
};

} // namespace lumora::host::gtk
