/*
 * Builds the window and its web view, and carries calls and events between the page and the host.
 * A script message becomes a Call whose reply closure comes from wrap_reply; route then holds it,
 * serves it as a plugin call or hands it to the registry. Two queues bridge the start: calls wait
 * for attach, events for the page's "ready" message. Work from other threads passes through
 * run_on_main and reaches the window through alive_, which the destructor sets to null. document_
 * counts page loads, so a late byte answer is not kept for a vanished page.
 */
#include "host/gtk/main_window.hpp"

#include <algorithm>
#include <cstdlib>

#include "base/app_lifecycle.hpp"
#include "base/json_text.hpp"
#include "base/logging.hpp"
#include "base/paths.hpp"
#include "host/gtk/bridge_script.hpp"
#include "host/gtk/main_thread.hpp"
#include "host/gtk/page.hpp"
#include "host/gtk/plugins.hpp"
#include "host/gtk/schemes.hpp"
#include "host/gtk/shell.hpp"

namespace lumora::host::gtk {

namespace {

auto host_log() { return logging::logger("lumora_lib::host"); }

// A missing or non-string member reads as an empty string. Callers rely on it: no kind falls
// through to "unknown message", and no args fails to parse as JSON.
std::string string_property(JSCValue *obj, const char *name) {
    std::string out;
    if (!jsc_value_object_has_property(obj, name))
        return out;
    JSCValue *v = jsc_value_object_get_property(obj, name);
    if (jsc_value_is_string(v)) {
        char *s = jsc_value_to_string(v);
        out = s;
        g_free(s);
    }
    g_object_unref(v);
    return out;
}

// Owns the page's reply channel of one call. The last reference may be dropped on a worker, so
// the WebKit objects are released on the main thread.
struct PendingReply {
    WebKitScriptMessageReply *reply;
    JSCContext *context;
    PendingReply(WebKitScriptMessageReply *r, JSCContext *c)
        : reply(webkit_script_message_reply_ref(r)), context(JSC_CONTEXT(g_object_ref(c))) {}
    ~PendingReply() {
        // Copied out of the object, because the queued function may run after this destructor has
        // finished.
        auto *r = reply;
        auto *c = context;
        run_on_main([r, c] {
            webkit_script_message_reply_unref(r);
            g_object_unref(c);
        });
    }
    // `replies` holds a byte answer for the page that asked; null when that page has gone.
    void send(commands::Outcome &&outcome, ByteReplies *replies) {
        // Written directly, in the result's own member order: the envelope used to pass through
        // nlohmann::json, which sorted every record's members.
        std::string envelope;
        if (outcome.ok && json_text::is_bytes(outcome.value)) {
            // The envelope gives the size and where the page fetches the bytes from; the page
            // receives an ArrayBuffer.
            auto &bytes = static_cast<std::vector<std::uint8_t> &>(outcome.value.get_binary());
            if (!replies) {
                envelope = R"({"ok":false,"value":"the page that asked has gone"})";
            } else {
                // Three bytes give "bytes":3 and a "fetch" path below /.byte-reply/; an empty
                // answer gives "bytes":0 without a path, since hold takes no empty vector. The
                // size is read before the vector is moved away.
                envelope = R"({"ok":true,"bytes":)" + std::to_string(bytes.size());
                if (!bytes.empty())
                    envelope += R"(,"fetch":")" + replies->hold(std::move(bytes)) + '"';
                envelope += '}';
            }
        } else {
            envelope = outcome.ok ? R"({"ok":true,"value":)" : R"({"ok":false,"value":)";
            json_text::append(envelope, outcome.value);
            envelope += '}';
        }
        JSCValue *value = jsc_value_new_string(context, envelope.c_str());
        webkit_script_message_reply_return_value(reply, value);
        g_object_unref(value);
    }
};

} // namespace

// GTK and WebKit signal handlers.
struct MainWindow::Callbacks {
    // Returning TRUE stops GTK's default of destroying the window, so closing it leaves the page
    // and its state alive.
    static gboolean on_delete(GtkWidget *, GdkEvent *, gpointer self) {
        // Once quitting has begun the close proceeds.
        if (quitting().load())
            return FALSE;
        static_cast<MainWindow *>(self)->on_close_requested();
        return TRUE;
    }

    static gboolean on_window_state(GtkWidget *, GdkEventWindowState *event, gpointer self) {
        // Other state changes, such as gaining focus, must not overwrite a fullscreen request the
        // window manager has not answered yet.
        if (event->changed_mask & GDK_WINDOW_STATE_FULLSCREEN)
            static_cast<MainWindow *>(self)->fullscreen_.store(
                (event->new_window_state & GDK_WINDOW_STATE_FULLSCREEN) != 0);
        return FALSE;
    }

    static void on_destroy(GtkWidget *, gpointer self) {
        auto *w = static_cast<MainWindow *>(self);
        // show, hide, deliver and others test this flag before they touch the widget.
        w->destroyed_ = true;
        w->visible_.store(false);
    }

    static void on_visibility(GtkWidget *widget, gpointer self) {
        static_cast<MainWindow *>(self)->visible_.store(gtk_widget_get_visible(widget));
    }

    static gboolean on_decide_policy(WebKitWebView *, WebKitPolicyDecision *decision,
                                     WebKitPolicyDecisionType type, gpointer self) {
        // Response decisions are left to WebKit. The cast below holds for the two types let
        // through here.
        if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
            type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
            return FALSE;
        WebKitNavigationAction *action = webkit_navigation_policy_decision_get_navigation_action(
            WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        const char *uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
        std::string_view target = uri ? uri : "";
        // A request for a new window is refused even when it names the page's own address.
        if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && is_page_uri(target)) {
            webkit_policy_decision_use(decision);
        } else {
            // The page never leaves its own scheme and opens no windows.
            host_log()->warn("refused navigation to {}", logging::escape_line_breaks(target));
            webkit_policy_decision_ignore(decision);
            ++static_cast<MainWindow *>(self)->refused_navigations_;
        }
        return TRUE;
    }

    static void on_load_changed(WebKitWebView *, WebKitLoadEvent event, gpointer self) {
        // A new document has no listeners yet: hold events until it says it is ready.
        if (event != WEBKIT_LOAD_STARTED)
            return;
        // Replies remember the count they were made under: a byte answer asked for at count 1 and
        // sent after a reload at 2 gets no ByteReplies and reports that the page has gone. Queued
        // events are kept and go to the new document.
        auto *w = static_cast<MainWindow *>(self);
        w->page_ready_ = false;
        // Nobody is left to fetch the answers held for the old document.
        ++w->document_;
        w->byte_replies_->clear();
    }

    static gboolean on_web_process_terminated(WebKitWebView *view,
                                              WebKitWebProcessTerminationReason reason, gpointer) {
        host_log()->error("web process ended ({}); reloading the page", static_cast<int>(reason));
        // The load passes through on_load_changed like the first one, so events queue up again
        // until the new page reports ready.
        webkit_web_view_load_uri(view, kPageUri);
        return FALSE;
    }

    static gboolean on_script_message(WebKitUserContentManager *, JSCValue *value,
                                      WebKitScriptMessageReply *reply, gpointer self) {
        auto *w = static_cast<MainWindow *>(self);
        // Wrapped before the checks, so that a refused message is answered too and its caller is
        // not left waiting.
        Reply answer = w->wrap_reply(reply, jsc_value_get_context(value));
        // Only our own page may call: a document that got here some other way is refused.
        const char *current = webkit_web_view_get_uri(w->view_);
        if (!current || !is_page_uri(current) || !jsc_value_is_object(value)) {
            answer(commands::Outcome{false, "refused"});
            return TRUE;
        }
        std::string kind = string_property(value, "kind");
        if (kind == "ready") {
            answer(commands::Outcome{true, nullptr});
            w->on_page_ready();
            return TRUE;
        }
        if (kind != "invoke") {
            answer(commands::Outcome{false, "unknown message"});
            return TRUE;
        }
        commands::Call call;
        call.name = string_property(value, "name");
        // answer has been moved from after this; later failures must go through call.reply.
        call.reply = std::move(answer);
        if (jsc_value_object_has_property(value, "bytes")) {
            // Typed arrays do not survive the message channel: raw bodies come as base64.
            std::string b64 = string_property(value, "bytes");
            gsize len = 0;
            guchar *raw = g_base64_decode(b64.c_str(), &len);
            call.args = std::vector<std::uint8_t>(raw, raw + len);
            g_free(raw);
        } else {
            // Parsing with exceptions off gives a discarded value on bad text; a throw would
            // unwind through WebKit's C signal code.
            auto args = nlohmann::json::parse(string_property(value, "args"), nullptr, false);
            if (args.is_discarded()) {
                call.reply(commands::Outcome{false, "arguments are not valid JSON"});
                return TRUE;
            }
            call.args = std::move(args);
        }
        w->route(std::move(call));
        return TRUE;
    }
};

// Order matters here: the schemes, scripts and message handler are in place before the view
// exists, and the page is loaded last, with the signal handlers connected. dialogs_ gets a
// function, not a pointer, because window_ is not created yet when it is built.
MainWindow::MainWindow(GtkApplication *app, Hooks hooks)
    : hooks_(std::move(hooks)), dialogs_([this] { return window_; }),
      alive_(std::make_shared<MainWindow *>(this)) {
    mark_main_thread();

    window_ = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
    // An own reference, so that window_ stays a valid pointer even if GTK destroys the window
    // first.
    g_object_ref_sink(window_);
    gtk_widget_set_name(GTK_WIDGET(window_), kWindowLabel);
    gtk_window_set_role(window_, kWindowLabel);
    gtk_window_set_title(window_, kWindowTitle);
    gtk_window_set_default_size(window_, kWindowWidth, kWindowHeight);
    GdkGeometry geometry{};
    geometry.min_width = kWindowMinWidth;
    geometry.min_height = kWindowMinHeight;
    gtk_window_set_geometry_hints(window_, nullptr, &geometry, GDK_HINT_MIN_SIZE);
    if (app)
        gtk_window_set_application(window_, app);

    // WebKit keeps its storage and caches in our folders, not in its defaults.
    std::string data_dir = (paths::app_data_dir() / "webview").string();
    std::string cache_dir = (paths::cache_dir() / "webview").string();
    WebKitWebsiteDataManager *data =
        webkit_website_data_manager_new("base-data-directory", data_dir.c_str(),
                                        "base-cache-directory", cache_dir.c_str(), nullptr);
    WebKitWebContext *context = webkit_web_context_new_with_website_data_manager(data);
    g_object_unref(data);
    register_page_scheme(context, byte_replies_);
    register_media_schemes(context, hooks_.known_media);

    WebKitUserContentManager *ucm = webkit_user_content_manager_new();
    std::string script(bridge_script());
    // Top frame alone, at document start: the bridge is there before the page's own scripts run,
    // and embedded frames do not get it.
    WebKitUserScript *user_script =
        webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(ucm, user_script);
    webkit_user_script_unref(user_script);
    if (!hooks_.media_base.empty()) {
        WebKitUserScript *media = webkit_user_script_new(
            media_base_script(hooks_.media_base).c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
            WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
        webkit_user_content_manager_add_script(ucm, media);
        webkit_user_script_unref(media);
    }
    // Connected before the name is registered, so no message can arrive without a handler. The
    // signal's detail has to match the registered name.
    g_signal_connect(ucm, "script-message-with-reply-received::host",
                     G_CALLBACK(Callbacks::on_script_message), this);
    webkit_user_content_manager_register_script_message_handler_with_reply(ucm, "host", nullptr);

    WebKitSettings *settings = webkit_settings_new();
    const char *devtools = std::getenv("LUMORA_DEVTOOLS");
    // On when the value begins with 1; unset, empty or anything else leaves the tools off.
    webkit_settings_set_enable_developer_extras(settings, devtools && *devtools == '1');
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);

    std::string csp = content_security_policy(hooks_.media_origin);
    // The context, content manager and default policy can be set at construction only, hence
    // g_object_new with properties.
    view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                         "user-content-manager", ucm, "settings", settings,
                                         "default-content-security-policy", csp.c_str(), nullptr));
    g_object_ref_sink(view_);
    // Keeps the reference from webkit_user_content_manager_new until the destructor; settings and
    // context are left to the view.
    ucm_ = ucm;
    g_object_unref(settings);
    g_object_unref(context);

    g_signal_connect(view_, "decide-policy", G_CALLBACK(Callbacks::on_decide_policy), this);
    g_signal_connect(view_, "load-changed", G_CALLBACK(Callbacks::on_load_changed), this);
    g_signal_connect(view_, "web-process-terminated",
                     G_CALLBACK(Callbacks::on_web_process_terminated), this);
    g_signal_connect(window_, "delete-event", G_CALLBACK(Callbacks::on_delete), this);
    g_signal_connect(window_, "window-state-event", G_CALLBACK(Callbacks::on_window_state), this);
    g_signal_connect(window_, "show", G_CALLBACK(Callbacks::on_visibility), this);
    g_signal_connect(window_, "hide", G_CALLBACK(Callbacks::on_visibility), this);
    g_signal_connect(window_, "destroy", G_CALLBACK(Callbacks::on_destroy), this);

    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
    gtk_widget_show(GTK_WIDGET(view_));
    // The native window exists from now on, shown or not.
    gtk_widget_realize(GTK_WIDGET(window_));
    // Where and how large the learner left it, before it is first shown.
    state_keeper_ =
        std::make_unique<WindowStateKeeper>(window_, paths::user_config_dir() / kWindowStateFile,
                                            kWindowLabel, kWindowMinWidth, kWindowMinHeight);
    webkit_web_view_load_uri(view_, kPageUri);
}

// Clearing the shared pointer first lets functions still queued for this window see that it has
// gone. The handlers are disconnected before the widget is destroyed, so on_destroy does not run
// on a half-dismantled object.
MainWindow::~MainWindow() {
    *alive_ = nullptr;
    state_keeper_.reset();
    g_signal_handlers_disconnect_by_data(window_, this);
    g_signal_handlers_disconnect_by_data(view_, this);
    g_signal_handlers_disconnect_by_data(ucm_, this);
    if (!destroyed_)
        gtk_widget_destroy(GTK_WIDGET(window_));
    g_object_unref(view_);
    g_object_unref(ucm_);
    g_object_unref(window_);
}

// The registry is borrowed, not owned. It is set before the held calls are routed again, as route
// would otherwise put them straight back; they keep the order in which they came.
void MainWindow::attach(commands::Registry &registry) {
    registry_ = &registry;
    auto pending = std::move(pending_calls_);
    pending_calls_.clear();
    for (auto &call : pending)
        route(std::move(call));
}

Reply MainWindow::wrap_reply(WebKitScriptMessageReply *reply, JSCContext *context) {
    auto pending = std::make_shared<PendingReply>(reply, context);
    auto alive = alive_;
    // May be called from a worker and after the window has gone: pending and alive_ are shared,
    // and the document count is the one at the time of the call.
    return [pending, alive, document = document_](commands::Outcome outcome) {
        // Moved all the way: a byte answer may be the size of a film's spectrogram.
        run_on_main([pending, alive, document, outcome = std::move(outcome)]() mutable {
            MainWindow *w = *alive;
            pending->send(std::move(outcome),
                          w && w->document_ == document ? w->byte_replies_.get() : nullptr);
            if (w && !w->answered_once_) {
                // Set before the hook runs, which may end the program; later answers then skip it.
                w->answered_once_ = true;
                if (w->hooks_.on_first_answer)
                    w->hooks_.on_first_answer();
            }
        });
    };
}

void MainWindow::route(commands::Call &&call) {
    if (!registry_) {
        // The setup step has not finished: hold the call until the table is in place.
        pending_calls_.push_back(std::move(call));
        return;
    }
    // Checked after the hold above, so plugin calls wait for attach as well; they bypass
    // on_dispatch and the dispatch below.
    if (is_plugin_call(call.name)) {
        serve_plugin(*this, std::move(call));
        return;
    }
    if (hooks_.on_dispatch)
        hooks_.on_dispatch(call.name);
    registry_->dispatch_or_reject(std::move(call));
}

void MainWindow::emit(std::string_view name, const nlohmann::ordered_json &payload) {
    // The payload is turned into text on the calling thread, so the caller may change or drop it
    // as soon as this returns. Events sent from one thread keep their order, queued or not.
    run_on_main([alive = alive_, name = std::string(name), text = json_text::dump(payload)] {
        MainWindow *w = *alive;
        if (!w)
            return;
        if (!w->page_ready_) {
            w->pending_events_.emplace_back(name, text);
            return;
        }
        w->deliver(name, text);
    });
}

void MainWindow::deliver(const std::string &name, const std::string &payload_text) {
    if (destroyed_)
        return;
    // The event travels as arguments: nothing from the payload becomes script text.
    GVariantDict dict;
    g_variant_dict_init(&dict, nullptr);
    g_variant_dict_insert(&dict, "name", "s", name.c_str());
    g_variant_dict_insert(&dict, "payload", "s", payload_text.c_str());
    // No window pointer goes along: the callback uses just the source view, so it may run after
    // the window object is gone.
    webkit_web_view_call_async_javascript_function(
        view_, "return window.__emit(name, payload);", -1, g_variant_dict_end(&dict), nullptr,
        nullptr, nullptr,
        [](GObject *source, GAsyncResult *result, gpointer) {
            GError *error = nullptr;
            JSCValue *v = webkit_web_view_call_async_javascript_function_finish(
                WEBKIT_WEB_VIEW(source), result, &error);
            if (v)
                g_object_unref(v);
            if (error) {
                host_log()->warn("event not delivered: {}", error->message);
                g_error_free(error);
            }
        },
        nullptr);
}

// Filters the links and sends the accepted ones as a single event. False means none passed, and
// then no event is sent and deep_link_ keeps its value; with several, the last accepted one stays
// there.
bool MainWindow::open_deep_links(const std::vector<std::string> &uris) {
    nlohmann::ordered_json links = nlohmann::ordered_json::array();
    for (const auto &uri : uris) {
        char *scheme = g_uri_parse_scheme(uri.c_str());
        // Schemes are case-insensitive; "lumora-ui" is another scheme.
        const bool ours = scheme && g_ascii_strcasecmp(scheme, kDeepLinkScheme) == 0;
        g_free(scheme);
        // Rejects spaces and control characters. Without the unsigned cast a UTF-8 byte such as
        // 0xC3 would be negative where char is signed, and be refused.
        const bool printable = std::all_of(uri.begin(), uri.end(), [](char c) {
            return static_cast<unsigned char>(c) > 0x20 && c != 0x7f;
        });
        if (!ours || !printable || uri.size() > kMaxDeepLinkLength)
            continue;
        host_log()->info("deep link {}", uri);
        links.push_back(uri);
        deep_link_ = uri;
    }
    if (links.empty())
        return false;
    emit(kDeepLinkEvent, links);
    return true;
}

// The flag goes up first and the queue is emptied by moving it, so each held event is handed to
// deliver once, in order.
void MainWindow::on_page_ready() {
    page_ready_ = true;
    auto events = std::move(pending_events_);
    pending_events_.clear();
    for (auto &[name, text] : events)
        deliver(name, text);
}

// Closing hides the window; the program goes on. From fullscreen the window first leaves that
// state and is hidden kHideAfterFullscreenMs later.
void MainWindow::on_close_requested() {
    if (!fullscreen_.load()) {
        gtk_widget_hide(GTK_WIDGET(window_));
        return;
    }
    gtk_window_unfullscreen(window_);
    fullscreen_.store(false);
    // The timer takes a raw pointer, so a heap copy of the shared alive_ goes with it and is
    // deleted by its destroy notify. The window may be gone when the timer fires, hence the test
    // for null.
    auto *alive = new std::shared_ptr<MainWindow *>(alive_);
    g_timeout_add_full(
        G_PRIORITY_DEFAULT, kHideAfterFullscreenMs,
        [](gpointer data) -> gboolean {
            MainWindow *w = **static_cast<std::shared_ptr<MainWindow *> *>(data);
            if (w && !w->destroyed_)
                gtk_widget_hide(GTK_WIDGET(w->window_));
            return G_SOURCE_REMOVE;
        },
        alive, [](gpointer data) { delete static_cast<std::shared_ptr<MainWindow *> *>(data); });
}

void MainWindow::show() {
    // Presenting also shows a hidden window; alive_ is captured in place of this, since a worker's
    // request may run after the destructor.
    run_on_main([alive = alive_] {
        if (MainWindow *w = *alive; w && !w->destroyed_)
            gtk_window_present(w->window_);
    });
}

void MainWindow::hide() {
    run_on_main([alive = alive_] {
        if (MainWindow *w = *alive; w && !w->destroyed_)
            gtk_widget_hide(GTK_WIDGET(w->window_));
    });
}

void MainWindow::set_fullscreen(bool on) {
    run_on_main([alive = alive_, on] {
        MainWindow *w = *alive;
        if (!w || w->destroyed_)
            return;
        // Without a window manager no state change comes back; the request is the state until
        // the window manager says otherwise.
        w->fullscreen_.store(on);
        if (on)
            gtk_window_fullscreen(w->window_);
        else
            gtk_window_unfullscreen(w->window_);
    });
}

void MainWindow::set_title(const std::string &title) {
    run_on_main([alive = alive_, title] {
        if (MainWindow *w = *alive; w && !w->destroyed_)
            gtk_window_set_title(w->window_, title.c_str());
    });
}

// The decision lies with the hook; without one, or once the window has gone, the request is
// dropped. On the main thread the hook runs before this returns.
void MainWindow::request_exit(int code) {
    run_on_main([alive = alive_, code] {
        if (MainWindow *w = *alive; w && w->hooks_.request_exit)
            w->hooks_.request_exit(code);
    });
}

void MainWindow::request_restart() {
    run_on_main([alive = alive_] {
        if (MainWindow *w = *alive; w && w->hooks_.request_restart)
            w->hooks_.request_restart();
    });
}

} // namespace lumora::host::gtk
