#pragma once
// A private session bus with an unlocked gnome-keyring secret service, started once per test
// process and pointed to by DBUS_SESSION_BUS_ADDRESS. Use it before anything in the process
// connects to a session bus: GLib keeps the first connection for the life of the process.
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include "support/test_support.hpp"

namespace lumora::test {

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
        try {
            bus_.emplace();
        } catch (const std::exception &e) {
            error_ = e.what();
            return;
        }
        address_ = bus_->address();
        std::string home = (dir_ / "home").string();
        keyring_pid_ =
            spawn({"gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets"},
                  {"DBUS_SESSION_BUS_ADDRESS=" + address_, "HOME=" + home,
                   "XDG_DATA_HOME=" + home + "/.local/share",
                   "XDG_RUNTIME_DIR=" + (dir_ / "run").string()},
                  "test-password");
        if (keyring_pid_ <= 0) {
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
        setenv("DBUS_SESSION_BUS_ADDRESS", address_.c_str(), 1);
    }

    ~PrivateKeyring() {
        if (keyring_pid_ > 0) {
            ::kill(keyring_pid_, SIGTERM);
            ::waitpid(keyring_pid_, nullptr, 0);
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

    // Starts a program with extra environment entries and `input` on its standard input.
    static pid_t spawn(const std::vector<std::string> &argv, const std::vector<std::string> &env,
                       const std::string &input = {}) {
        int in[2];
        if (::pipe(in) != 0)
            return -1;
        const pid_t parent = ::getpid();
        pid_t pid = ::fork();
        if (pid == 0) {
            // The daemons end with the test process, however it ends.
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (::getppid() != parent)
                ::_exit(127);
            ::dup2(in[0], 0);
            ::close(in[0]);
            ::close(in[1]);
            for (const auto &e : env)
                ::putenv(const_cast<char *>(e.c_str()));
            std::vector<char *> args;
            for (const auto &a : argv)
                args.push_back(const_cast<char *>(a.c_str()));
            args.push_back(nullptr);
            ::execvp(args[0], args.data());
            ::_exit(127);
        }
        ::close(in[0]);
        if (!input.empty()) {
            ssize_t n = ::write(in[1], input.data(), input.size());
            (void)n;
        }
        ::close(in[1]);
        return pid;
    }

    std::filesystem::path dir_;
    std::string address_;
    std::optional<PrivateBus> bus_;
    pid_t keyring_pid_ = -1;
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
