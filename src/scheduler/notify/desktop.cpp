// The desktop channel: one Notify call to the freedesktop notification service, as libnotify makes
// it, on a private session-bus connection (the shared one of GIO ends the process when the bus
// goes away).
#include <utility>

#include <gio/gio.h>

#include "base/error.hpp"
#include "base/paths.hpp"
#include "platform/dbus.hpp"
#include "scheduler/notify/notify.hpp"

namespace lumora::notify {

namespace {

// How long the service may take to answer at most, and how often a wait asks whether to go on.
constexpr int kAnswerLimitMs = 10'000;
constexpr guint kAskEveryMs = 50;

struct PendingCall {
    GVariant *reply = nullptr;
    GError *error = nullptr;
    bool done = false;
};

} // namespace

void send_local(const std::string &title, const std::string &body, const KeepGoing &keep_going) {
    // The call is answered on a context of this thread's own, turned here: the wait asks
    // `keep_going` while it lasts, so the exit's stop ends a service that never answers.
    GMainContext *context = g_main_context_new();
    g_main_context_push_thread_default(context);
    GCancellable *cancel = g_cancellable_new();
    PendingCall call;
    try {
        platform::SessionBus bus;
        GVariantBuilder actions;
        g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
        GVariantBuilder hints;
        g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
        // Title and body only: no icon, actions, sound or other hint; the server's own expiry.
        GVariant *args = g_variant_new("(susssasa{sv}i)", paths::kAppIdentifier, 0u, "",
                                       title.c_str(), body.c_str(), &actions, &hints, -1);
        g_dbus_connection_call(
            bus.get(), "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
            "org.freedesktop.Notifications", "Notify", args, G_VARIANT_TYPE("(u)"),
            G_DBUS_CALL_FLAGS_NONE, kAnswerLimitMs, cancel,
            [](GObject *source, GAsyncResult *result, gpointer data) {
                auto *c = static_cast<PendingCall *>(data);
                c->reply =
                    g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &c->error);
                c->done = true;
            },
            &call);
        GSource *ask = nullptr;
        if (keep_going) {
            ask = g_timeout_source_new(kAskEveryMs);
            g_source_set_callback(
                ask,
                [](gpointer data) -> gboolean {
                    auto *pair = static_cast<std::pair<const KeepGoing *, GCancellable *> *>(data);
                    if (!(*pair->first)())
                        g_cancellable_cancel(pair->second);
                    return G_SOURCE_CONTINUE;
                },
                new std::pair<const KeepGoing *, GCancellable *>(&keep_going, cancel),
                [](gpointer data) {
                    delete static_cast<std::pair<const KeepGoing *, GCancellable *> *>(data);
                });
            g_source_attach(ask, context);
        }
        // A cancelled call still completes (with G_IO_ERROR_CANCELLED), so the loop always ends.
        while (!call.done)
            g_main_context_iteration(context, TRUE);
        if (ask) {
            g_source_destroy(ask);
            g_source_unref(ask);
        }
    } catch (const std::exception &e) {
        g_object_unref(cancel);
        g_main_context_pop_thread_default(context);
        g_main_context_unref(context);
        throw Error(std::string("local notification: ") + e.what());
    }
    const bool stopped = g_cancellable_is_cancelled(cancel);
    g_object_unref(cancel);
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
    if (call.reply) {
        g_variant_unref(call.reply);
        return;
    }
    if (stopped) {
        if (call.error)
            g_error_free(call.error);
        throw Error("local notification: stopped, the program is closing");
    }
    if (call.error)
        g_dbus_error_strip_remote_error(call.error); // the service's own words, not the D-Bus name
    throw Error("local notification: " + platform::take_error_text(call.error));
}

} // namespace lumora::notify
