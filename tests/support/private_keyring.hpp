#pragma once
// An unlocked gnome-keyring secret service, started once per test process on the process's own
// session bus (or, outside a test, on a private bus it then points DBUS_SESSION_BUS_ADDRESS at).
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "platform/process.hpp"
#include "support/test_support.hpp"

namespace lumora::test {

// The address of the session bus the test process runs inside (private_bus_environment.cpp);
// empty before the first test's set-up.
std::string process_bus_address();

class PrivateKeyring {
  public:
    static PrivateKeyring &instance() {
        static PrivateKeyring k;
        return k;
    }
    bool ok() const { return error_.empty(); }
    // Why the secret service could not be started.
    const std::string &error() const { return error_; }
    // Whether both daemons are installed, as the setup script leaves the machine: a secret service
    // that then fails to start is a failure, not a reason to skip.
    static bool installed() {
        return run_process(
                   {"sh", "-c", "command -v dbus-daemon && command -v gnome-keyring-daemon"}, {},
                   10)
                   .exit_code == 0;
    }

  private:
    PrivateKeyring() {
        dir_ = make_temp_dir("lumora-keyring");
        std::filesystem::create_directories(dir_ / "home");
        std::filesystem::create_directories(dir_ / "run");
        std::filesystem::permissions(dir_ / "run", std::filesystem::perms::owner_all);
        // On the bus the process runs inside: GLib keeps the first session connection for the
        // life of the process, and an earlier test (notifications, media keys) may have made it
        // there, so a secret service on a bus of its own would be out of the library's reach.
        address_ = process_bus_address();
        if (address_.empty()) {
            try {
                bus_.emplace();
            } catch (const std::exception &e) {
                error_ = e.what();
                return;
            }
            address_ = bus_->address();
        }
        std::string home = (dir_ / "home").string();
        keyring_ =
            spawn({"gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets"},
                  {{"DBUS_SESSION_BUS_ADDRESS", address_},
                   {"HOME", home},
                   {"XDG_DATA_HOME", home + "/.local/share"},
                   {"XDG_RUNTIME_DIR", (dir_ / "run").string()}},
                  "test-password");
        if (!keyring_) {
            error_ = "gnome-keyring-daemon could not be started";
            return;
        }
        bool owned = wait_until([&] {
            auto r = run_process(
                {"dbus-send", "--bus=" + address_, "--print-reply", "--dest=org.freedesktop.DBus",
                 "/", "org.freedesktop.DBus.NameHasOwner", "string:org.freedesktop.secrets"},
                {}, 5);
            return r.exit_code == 0 && r.out.find("boolean true") != std::string::npos;
        });
        if (!owned) {
            error_ = "org.freedesktop.secrets got no owner on the private bus";
            return;
        }
        if (bus_)
            setenv("DBUS_SESSION_BUS_ADDRESS", address_.c_str(), 1);
    }

    ~PrivateKeyring() {
        if (keyring_) {
            ::kill(keyring_->pid(), SIGTERM);
            keyring_->wait();
        }
        bus_.reset();
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }

    // A generous ceiling: on a machine busy with builds the daemons can take seconds to start.
    template <typename F> static bool wait_until(F ready) {
        for (int i = 0; i < 600; ++i) {
            if (ready())
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }

    // Starts a program with extra environment entries and `input` on its standard input, by the
    // one module that starts children (this process runs threads: a forked child may only exec).
    static std::unique_ptr<process::Child>
    spawn(const std::vector<std::string> &argv,
          const std::vector<std::pair<std::string, std::string>> &env, const std::string &input) {
        try {
            auto child = process::Child::spawn(
                argv.at(0), {argv.begin() + 1, argv.end()},
                {.in = process::Stdio::pipe, .killed_at_exit = false, .set_env = env});
            child->write_stdin(input);
            child->close_stdin();
            return child;
        } catch (const std::system_error &) {
            return nullptr;
        }
    }

    std::filesystem::path dir_;
    std::string address_;
    std::optional<PrivateBus> bus_;
    std::unique_ptr<process::Child> keyring_;
    std::string error_;
};

} // namespace lumora::test

// Stops the test unless the private secret service runs: skipped where it is not installed,
// failed where it is installed but did not start.
#define REQUIRE_PRIVATE_KEYRING()                                                                  \
    do {                                                                                           \
        auto &keyring_ = ::lumora::test::PrivateKeyring::instance();                               \
        if (!keyring_.ok() && ::lumora::test::PrivateKeyring::installed())                         \
            FAIL() << "the private secret service did not start: " << keyring_.error();            \
        if (!keyring_.ok())                                                                        \
            GTEST_SKIP() << "no private secret service: " << keyring_.error();                     \
    } while (false)
