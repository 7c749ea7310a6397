#include "support/test_support.hpp"
#include "main/slots.hpp"
#include "platform/process_identity.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <netinet/in.h>
#include <poll.h>
#include <sstream>
#include <stdexcept>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char **environ;

namespace lumora::test {
namespace fs = std::filesystem;

namespace {
// The test and benchmark programs run areas without the setup step, so they fill its slots here.
[[maybe_unused]] const bool kSlotsRegistered = (main::register_slots(), true);

// The system's session configuration lists the service folders, and a call to a name nobody owns
// would start the real keyring or notification daemon with the caller's HOME and DISPLAY. This one
// lists none: a name is answered only by what the test itself puts on the bus.
std::string bus_config(const std::string &address) {
    return R"(<!DOCTYPE busconfig PUBLIC
 "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>)" +
           address +
           R"(</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)";
}
} // namespace

PrivateBus::PrivateBus() : dir_(make_temp_dir("lumora-bus")) {
    address_ = "unix:path=" + (dir_ / "bus").string();
    {
        std::ofstream config(dir_ / "bus.conf");
        config << bus_config(address_);
        if (!config.flush())
            throw std::runtime_error("could not write the test bus configuration");
    }
    // The daemon prints its address once it listens. The socket file alone is not that: it is
    // there from the bind, and a client connecting before the listen is refused.
    daemon_ = process::Child::spawn(
        "dbus-daemon",
        {"--config-file=" + (dir_ / "bus.conf").string(), "--nofork", "--print-address=1"},
        // Tests of the program's exit kill its children; the bus is the test program's own.
        {.in = process::Stdio::null,
         .out = process::Stdio::pipe,
         .err = process::Stdio::null,
         .killed_at_exit = false});
    std::string printed;
    // A generous ceiling: a machine busy with builds can take seconds to start it.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (printed.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
        pollfd p{daemon_->stdout_fd(), POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0)
            continue;
        char buf[512];
        const ssize_t n = ::read(daemon_->stdout_fd(), buf, sizeof buf);
        if (n <= 0)
            break; // it ended
        printed.append(buf, static_cast<std::size_t>(n));
    }
    if (printed.find('\n') == std::string::npos) {
        daemon_->kill_and_reap();
        std::error_code ec;
        fs::remove_all(dir_, ec);
        throw std::runtime_error("dbus-daemon did not start");
    }
    if (const char *old = std::getenv("DBUS_SESSION_BUS_ADDRESS"))
        saved_ = old;
    setenv("DBUS_SESSION_BUS_ADDRESS", address_.c_str(), 1);
}

PrivateBus::~PrivateBus() {
    daemon_->kill_and_reap();
    if (saved_)
        setenv("DBUS_SESSION_BUS_ADDRESS", saved_->c_str(), 1);
    else
        unsetenv("DBUS_SESSION_BUS_ADDRESS");
    std::error_code ec;
    fs::remove_all(dir_, ec);
}

fs::path make_temp_dir(const std::string &prefix) {
    std::string tmpl = (fs::temp_directory_path() / (prefix + "-XXXXXX")).string();
    if (!mkdtemp(tmpl.data()))
        throw std::runtime_error("mkdtemp failed");
    return tmpl;
}

TempHome::TempHome() : root_(make_temp_dir("lumora-home")) {
    const std::map<std::string, fs::path> vars = {
        {"HOME", root_},
        {"XDG_DATA_HOME", root_ / ".local/share"},
        {"XDG_CACHE_HOME", root_ / ".cache"},
        {"XDG_STATE_HOME", root_ / ".local/state"},
        {"XDG_CONFIG_HOME", root_ / ".config"},
    };
    for (const auto &[k, v] : vars) {
        if (const char *old = std::getenv(k.c_str()))
            saved_[k] = old;
        else
            unset_.push_back(k);
        setenv(k.c_str(), v.c_str(), 1);
    }
}

TempHome::~TempHome() {
    for (const auto &[k, v] : saved_)
        setenv(k.c_str(), v.c_str(), 1);
    for (const auto &k : unset_)
        unsetenv(k.c_str());
    std::error_code ec;
    fs::remove_all(root_, ec);
}

std::string read_file(const fs::path &p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void write_file(const fs::path &p, const std::string &content) {
    fs::create_directories(p.parent_path());
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << content;
}

ProcessResult run_process(const std::vector<std::string> &argv,
                          const std::map<std::string, std::string> &env, double timeout_s,
                          const std::string &stdin_text) {
    ProcessResult r;
    // Started by the one module that starts children: this process runs threads, so the child may
    // do nothing between the fork and the exec but system calls.
    process::Options options{
        .in = process::Stdio::pipe, .out = process::Stdio::pipe, .err = process::Stdio::pipe};
    for (const auto &[k, v] : env)
        options.set_env.emplace_back(k, v);
    std::unique_ptr<process::Child> child;
    try {
        child = process::Child::spawn(argv.at(0), {argv.begin() + 1, argv.end()}, options);
    } catch (const std::system_error &e) {
        r.exit_code = 127; // as a shell answers a program it cannot start
        r.err = e.what();
        return r;
    }
    // Written from a thread of its own: a program that answers before it has read all of a large
    // input would otherwise keep both sides waiting.
    std::thread feeder([&] {
        try {
            if (!stdin_text.empty())
                child->write_stdin(stdin_text);
        } catch (const std::system_error &) {
            // It stopped reading: what it answers is what the caller looks at.
        }
        child->close_stdin();
    });
    auto deadline = std::chrono::steady_clock::now() +
                    std::chrono::milliseconds(static_cast<long>(timeout_s * 1000));
    pollfd fds[2] = {{child->stdout_fd(), POLLIN, 0}, {child->stderr_fd(), POLLIN, 0}};
    int open_fds = 2;
    char buf[65536];
    while (open_fds > 0) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                        deadline - std::chrono::steady_clock::now())
                        .count();
        if (left <= 0) {
            child->kill();
            break;
        }
        if (poll(fds, 2, static_cast<int>(left)) <= 0)
            continue;
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP)))
                continue;
            ssize_t n = read(fds[i].fd, buf, sizeof buf);
            if (n <= 0) {
                fds[i].fd = -1; // the Child closes its pipe ends
                --open_fds;
            } else {
                (i == 0 ? r.out : r.err).append(buf, static_cast<std::size_t>(n));
            }
        }
    }
    child->close_stdout();
    const process::ExitStatus status = child->wait();
    feeder.join();
    r.exit_code = status.signal ? -status.signal : status.code;
    return r;
}

int listen_on_loopback(int &port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || ::listen(fd, 8) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) != 0) {
        ::close(fd);
        return -1;
    }
    port = ntohs(a.sin_port);
    return fd;
}

bool process_reaped(int pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

bool process_ended(int pid) {
    const auto stat = process_identity::stat_of(pid);
    return !stat || stat->state == 'Z';
}

std::vector<int> processes_running(std::string_view command) {
    std::vector<int> out;
    std::error_code ec;
    for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        std::string cmdline = read_file(it->path() / "cmdline");
        std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
        if (cmdline.starts_with(command))
            out.push_back(std::stoi(name));
    }
    return out;
}

bool process_ends(int pid) {
    for (int i = 0; i < 300 && !process_ended(pid); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return process_ended(pid);
}

} // namespace lumora::test
