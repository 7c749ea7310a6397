// Every core test process runs inside a home and a session bus of its own, set up before the
// first test: the programs and hosts the tests start claim their names there, never on the bus of
// the desktop the tests were started from, and a library that writes beside HOME (a runtime's
// device file, a sound server's folder) writes into the process's home, never the caller's.
#include <memory>
#include <stdexcept>
#include <string>

#include <gio/gio.h>
#include <gtest/gtest.h>

#include "support/test_support.hpp"

namespace {

std::string g_process_bus;               // set while the environment's bus runs
GDBusConnection *g_shared_bus = nullptr; // GLib's shared connection to it

class PrivateBusEnvironment : public ::testing::Environment {
  public:
    void SetUp() override {
        home_ = std::make_unique<lumora::test::TempHome>();
        bus_ = std::make_unique<lumora::test::PrivateBus>();
        g_process_bus = bus_->address();
        // GLib keeps one shared session connection while anyone holds it, and the secret service
        // library holds it from its first call for the life of the process. Made here, it is
        // this bus, where the keyring runs; made first under a test's own short-lived bus, every
        // later keyring call would go to a closed connection.
        GError *err = nullptr;
        shared_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
        if (!shared_) {
            const std::string why = err ? err->message : "unknown error";
            g_clear_error(&err);
            throw std::runtime_error("no connection to the test session bus: " + why);
        }
        // The bus stops after the last test while the library may still hold the connection: its
        // closing must not end the process with a signal.
        g_dbus_connection_set_exit_on_close(shared_, FALSE);
        g_shared_bus = shared_;
    }
    void TearDown() override {
        g_shared_bus = nullptr;
        g_clear_object(&shared_);
        g_process_bus.clear();
        bus_.reset();
        home_.reset();
    }

  private:
    std::unique_ptr<lumora::test::TempHome> home_;
    std::unique_ptr<lumora::test::PrivateBus> bus_;
    GDBusConnection *shared_ = nullptr;
};

[[maybe_unused]] ::testing::Environment *const g_bus =
    ::testing::AddGlobalTestEnvironment(new PrivateBusEnvironment);

} // namespace

namespace lumora::test {
std::string process_bus_address() { return g_process_bus; }
bool process_bus_lost() { return g_shared_bus && g_dbus_connection_is_closed(g_shared_bus); }
} // namespace lumora::test
