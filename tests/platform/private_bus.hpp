/*
 * Puts a scripted D-Bus object on the session bus from its own thread and connection, and polls
 * the bus until a name has an owner. The constructor starts run() on that thread and blocks until
 * run() reports success or an error through ready_ and error_, which mu_ guards. From then on
 * calls reach the handler inside the main loop, until the destructor quits the loop and joins. The
 * handler therefore runs on the service thread, so a test that shares data with it must
 * synchronise that data itself.
 */
#pragma once
// A session bus of the test's own (dbus-daemon started for the test and stopped after it) and a
// small fake D-Bus service to stand in for desktop services such as the screen saver.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gio/gio.h>

#include "support/test_support.hpp"

namespace lumora::test {

// PrivateBus: in support/test_support.hpp.

// One object with one interface on its own connection and thread; methods are answered by
// `on_call`, which gets the method name and parameters and returns the reply (or nullptr).
class FakeService {
  public:
    using Handler = std::function<GVariant *(const std::string &method, GVariant *params)>;
    FakeService(std::string bus_name, std::string object_path, std::string introspection_xml,
                Handler on_call);
    ~FakeService();

  private:
    void run();
    std::string name_, path_, xml_;
    // Called on the service thread without mu_ held, one call at a time, so a slow handler delays
    // the next caller.
    Handler on_call_;
    GMainContext *context_ = nullptr;
    GMainLoop *loop_ = nullptr;
    std::thread thread_;
    std::mutex mu_;
    // Means that start-up is over, not that it succeeded: an empty error_ tells the two apart.
    bool ready_ = false;
    std::string error_;
    std::condition_variable cv_;
};

// Waits (up to `timeout_ms`) until `name` has an owner on the session bus.
bool wait_for_name(const std::string &name, int timeout_ms = 5000);

inline FakeService::FakeService(std::string bus_name, std::string object_path,
                                std::string introspection_xml, Handler on_call)
    : name_(std::move(bus_name)), path_(std::move(object_path)), xml_(std::move(introspection_xml)),
      on_call_(std::move(on_call)) {
    context_ = g_main_context_new();
    loop_ = g_main_loop_new(context_, FALSE);
    // Started in the body, once every member exists, because run() uses the context, loop, mutex
    // and condition variable at once.
    thread_ = std::thread([this] { run(); });
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, std::chrono::seconds(10), [&] { return ready_; }) || !error_.empty())
        throw std::runtime_error("fake service " + name_ + " did not start: " + error_);
}

inline FakeService::~FakeService() {
    // The quit is queued as a source on the service's context, not called from here. If run() has
    // set ready_ but not yet entered the loop, a direct quit would be lost when the loop starts,
    // and the join would hang; a queued one waits for the loop.
    g_main_context_invoke(
        context_,
        +[](gpointer loop) -> gboolean {
            g_main_loop_quit(static_cast<GMainLoop *>(loop));
            return G_SOURCE_REMOVE;
        },
        loop_);
    thread_.join();
    g_main_loop_unref(loop_);
    g_main_context_unref(context_);
}

inline void FakeService::run() {
    // GDBus delivers method calls to the context that is the thread's default at registration.
    // Without this they would go to the global context, which this class does not run.
    g_main_context_push_thread_default(context_);
    auto fail = [&](const std::string &e) {
        std::lock_guard lock(mu_);
        error_ = e;
        ready_ = true;
        cv_.notify_all();
    };
    GError *err = nullptr;
    gchar *address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &err);
    // A separate connection, not the process-wide shared one, so closing it at the end disturbs no
    // other user of the bus.
    GDBusConnection *conn =
        address
            ? g_dbus_connection_new_for_address_sync(
                  address,
                  static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                    G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                  nullptr, nullptr, &err)
            : nullptr;
    g_free(address);
    GDBusNodeInfo *node = conn ? g_dbus_node_info_new_for_xml(xml_.c_str(), &err) : nullptr;
    if (!node) {
        fail(err ? err->message : "no connection");
        if (conn)
            g_object_unref(conn);
        g_main_context_pop_thread_default(context_);
        return;
    }
    static const GDBusInterfaceVTable vtable = {
        +[](GDBusConnection *, const gchar *, const gchar *, const gchar *, const gchar *method,
            GVariant *params, GDBusMethodInvocation *inv, gpointer self) {
            GVariant *reply = static_cast<FakeService *>(self)->on_call_(method, params);
            // Takes over the invocation and a floating reply; a null reply is sent as an empty
            // result.
            g_dbus_method_invocation_return_value(inv, reply);
        },
        nullptr,
        nullptr,
        {}};
    // The object is exported before the name is requested, so a client that sees the name can call
    // it at once.
    guint reg = g_dbus_connection_register_object(conn, path_.c_str(), node->interfaces[0], &vtable,
                                                  this, nullptr, &err);
    GVariant *owned = g_dbus_connection_call_sync(
        conn, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "RequestName", g_variant_new("(su)", name_.c_str(), 4u /* do not queue */),
        G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &err);
    if (!reg || !owned) {
        fail(err ? err->message : "registration failed");
    } else {
        g_variant_unref(owned);
        std::lock_guard lock(mu_);
        ready_ = true;
        cv_.notify_all();
    }
    if (reg)
        g_main_loop_run(loop_);
    if (reg)
        g_dbus_connection_unregister_object(conn, reg);
    g_dbus_node_info_unref(node);
    g_dbus_connection_close_sync(conn, nullptr, nullptr);
    g_object_unref(conn);
    // Runs what the shutdown left queued on this context, without blocking, while it is still the
    // thread's default.
    while (g_main_context_iteration(context_, FALSE)) {
    }
    g_main_context_pop_thread_default(context_);
}

// A timeout of zero or less returns false without asking. The deadline is checked only between
// polls, so a slow gdbus call can overrun it.
inline bool wait_for_name(const std::string &name, int timeout_ms) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (std::chrono::steady_clock::now() < deadline) {
        auto r = run_process({"gdbus", "call", "--session", "--dest", "org.freedesktop.DBus",
                              "--object-path", "/org/freedesktop/DBus", "--method",
                              "org.freedesktop.DBus.NameHasOwner", name});
        if (r.out.find("true") != std::string::npos)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

} // namespace lumora::test
