// The desktop channel: one Notify call to the freedesktop notification service, as libnotify makes
// it, on a private session-bus connection (the shared one of GIO ends the process when the bus
// goes away).
#include <gio/gio.h>

#include "base/error.hpp"
#include "base/paths.hpp"
#include "platform/dbus.hpp"
#include "scheduler/notify/notify.hpp"

namespace lumora::notify {

void send_local(const std::string &title, const std::string &body) {
    try {
        platform::SessionBus bus;
        GVariantBuilder actions;
        g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
        GVariantBuilder hints;
        g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
        // Title and body only: no icon, actions, sound or other hint; the server's own expiry.
        GVariant *args = g_variant_new("(susssasa{sv}i)", paths::kAppIdentifier, 0u, "",
                                       title.c_str(), body.c_str(), &actions, &hints, -1);
        GError *err = nullptr;
        GVariant *reply = g_dbus_connection_call_sync(
            bus.get(), "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
            "org.freedesktop.Notifications", "Notify", args, G_VARIANT_TYPE("(u)"),
            G_DBUS_CALL_FLAGS_NONE, 10'000, nullptr, &err);
        if (!reply) {
            if (err)
                g_dbus_error_strip_remote_error(err); // the service's own words, not the D-Bus name
            throw Error(platform::take_error_text(err));
        }
        g_variant_unref(reply);
    } catch (const std::exception &e) {
        throw Error(std::string("local notification: ") + e.what());
    }
}

} // namespace lumora::notify
