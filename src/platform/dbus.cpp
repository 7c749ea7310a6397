/*
 * Opens a private session bus connection in two steps, the address lookup and then the
 * authenticated connect, and closes it on destruction. Either step can fail with a GError, whose
 * text take_error_text copies out and frees on its way into the thrown Error.
 */
#include "platform/dbus.hpp"

#include "base/error.hpp"

namespace lumora::platform {

std::string take_error_text(GError *err) {
    if (!err)
        return "unknown error";
    std::string text = err->message ? err->message : "unknown error";
    g_error_free(err);
    return text;
}

SessionBus::SessionBus() {
    GError *err = nullptr;
    gchar *address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &err);
    if (!address)
        throw Error("no D-Bus session bus: " + take_error_text(err));
    conn_ = g_dbus_connection_new_for_address_sync(
        address,
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &err);
    g_free(address);
    if (!conn_)
        throw Error("no D-Bus session bus: " + take_error_text(err));
    g_dbus_connection_set_exit_on_close(conn_, FALSE);
}

SessionBus::~SessionBus() {
    if (!conn_)
        return;
    // Closed explicitly, since g_object_unref alone leaves the connection open for as long as
    // something else holds a reference.
    g_dbus_connection_close_sync(conn_, nullptr, nullptr);
    g_object_unref(conn_);
}

} // namespace lumora::platform
