/*
 * Takes and releases a D-Bus inhibit for the session. acquire_keepawake() tries two services in
 * turn over one connection and wraps the cookie it gets in a DbusKeepAwake, which owns that
 * connection. set_keepawake() keeps the handle in the state under its mutex; dropping the handle
 * sends the release call with the same cookie.
 */
#include "platform/power.hpp"

#include <atomic>
#include <cstdint>
#include <string>

#include "base/error.hpp"
#include "base/logging.hpp"
#include "platform/dbus.hpp"

namespace lumora::power {

namespace {

// Bounds each call, so two unanswered Inhibit tries take up to 6 s together.
constexpr int kCallTimeoutMs = 3000;

struct Service {
    const char *name;
    const char *path;
    const char *interface;
    // Differs between the services even in case, and D-Bus member names are case-sensitive.
    const char *release_method;
};
constexpr Service kScreenSaver{"org.freedesktop.ScreenSaver", "/org/freedesktop/ScreenSaver",
                               "org.freedesktop.ScreenSaver", "UnInhibit"};
constexpr Service kGnomeSession{"org.gnome.SessionManager", "/org/gnome/SessionManager",
                                "org.gnome.SessionManager", "Uninhibit"};
// GNOME's "inhibit the session being marked as idle" flag.
constexpr std::uint32_t kGnomeInhibitIdle = 8;

class DbusKeepAwake final : public KeepAwake {
  public:
    DbusKeepAwake(std::unique_ptr<platform::SessionBus> bus, const Service &service,
                  std::uint32_t cookie)
        : bus_(std::move(bus)), service_(service), cookie_(cookie) {}

    // Runs before bus_ is destroyed, so the connection is still there for the call. A failed
    // release is only logged.
    ~DbusKeepAwake() override {
        GError *err = nullptr;
        GVariant *reply = g_dbus_connection_call_sync(
            bus_->get(), service_.name, service_.path, service_.interface, service_.release_method,
            g_variant_new("(u)", cookie_), nullptr, G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr,
            &err);
        if (reply)
            g_variant_unref(reply);
        // Closing the connection below also ends the inhibit for services that track callers.
        if (err)
            logging::logger("lumora_lib::power")
                ->warn("keep-awake release failed: {}", platform::take_error_text(err));
    }

  private:
    std::unique_ptr<platform::SessionBus> bus_;
    Service service_;
    std::uint32_t cookie_;
};

// The call consumes the floating `args`, so nothing here frees it. Without auto-start an absent
// service fails instead of being launched, and a reply not of type (u) becomes an error.
std::uint32_t call_inhibit(GDBusConnection *conn, const Service &s, GVariant *args) {
    GError *err = nullptr;
    GVariant *reply = g_dbus_connection_call_sync(
        conn, s.name, s.path, s.interface, "Inhibit", args, G_VARIANT_TYPE("(u)"),
        G_DBUS_CALL_FLAGS_NO_AUTO_START, kCallTimeoutMs, nullptr, &err);
    if (!reply)
        throw Error(std::string(s.name) + ": " + platform::take_error_text(err));
    std::uint32_t cookie = 0;
    g_variant_get(reply, "(u)", &cookie);
    g_variant_unref(reply);
    return cookie;
}

void warn_once(const std::string &text) {
    static std::atomic<bool> warned{false};
    // exchange returns the old value, so one caller logs even when several threads fail together.
    if (!warned.exchange(true))
        logging::logger("lumora_lib::power")->warn("keep-awake unavailable: {}", text);
}

} // namespace

std::unique_ptr<KeepAwake> acquire_keepawake() {
    auto bus = std::make_unique<platform::SessionBus>();
    std::string first_error;
    try {
        auto cookie =
            call_inhibit(bus->get(), kScreenSaver, g_variant_new("(ss)", kAppName, kReason));
        // The connection is moved only after Inhibit succeeded; a refusal leaves it for the GNOME
        // try below.
        return std::make_unique<DbusKeepAwake>(std::move(bus), kScreenSaver, cookie);
    } catch (const Error &e) {
        first_error = e.what();
    }
    try {
        auto cookie = call_inhibit(bus->get(), kGnomeSession,
                                   g_variant_new("(susu)", kAppId, 0u, kReason, kGnomeInhibitIdle));
        return std::make_unique<DbusKeepAwake>(std::move(bus), kGnomeSession, cookie);
    } catch (const Error &e) {
        throw Error(first_error + "; " + e.what());
    }
}

void set_keepawake(KeepawakeState &state, bool active) {
    std::lock_guard lock(state.mu);
    if (!active) {
        state.handle.reset();
        return;
    }
    // A second cookie would replace the first handle for no gain.
    if (state.handle)
        return;
    try {
        state.handle = acquire_keepawake();
    } catch (const Error &e) {
        // The log hears of the first failure, the caller of each one.
        warn_once(e.what());
        throw;
    }
}

} // namespace lumora::power
