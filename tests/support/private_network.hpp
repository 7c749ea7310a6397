#pragma once
// A network of the test's own for code that refuses loopback addresses: a thread moved into a new
// network namespace (root only) whose loopback device is up and also holds 198.18.0.1, an address
// the web guard allows. Servers and clients started from that thread live in that network; the
// rest of the test process keeps the machine's.
#include <cstring>
#include <exception>
#include <functional>
#include <string>
#include <thread>

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace lumora::test {

inline constexpr const char *kPrivateNetworkHost = "198.18.0.1";

namespace detail {
inline bool bring_up_private_network() {
    if (::unshare(CLONE_NEWNET) != 0)
        return false;
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    bool ok = true;
    ifreq lo{};
    std::strncpy(lo.ifr_name, "lo", IFNAMSIZ - 1);
    ok = ok && ::ioctl(fd, SIOCGIFFLAGS, &lo) == 0;
    lo.ifr_flags = static_cast<short>(lo.ifr_flags | IFF_UP | IFF_RUNNING);
    ok = ok && ::ioctl(fd, SIOCSIFFLAGS, &lo) == 0;
    ifreq extra{};
    std::strncpy(extra.ifr_name, "lo:1", IFNAMSIZ - 1);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    ::inet_pton(AF_INET, kPrivateNetworkHost, &address.sin_addr);
    std::memcpy(&extra.ifr_addr, &address, sizeof address);
    ok = ok && ::ioctl(fd, SIOCSIFADDR, &extra) == 0;
    ::close(fd);
    return ok;
}
} // namespace detail

// Runs `body` on a new thread inside the private network and waits for it; false (body not run)
// when the namespace cannot be made. What `body` throws is thrown here.
inline bool run_in_private_network(const std::function<void()> &body) {
    bool made = false;
    std::exception_ptr thrown;
    std::thread worker([&] {
        made = detail::bring_up_private_network();
        if (!made)
            return;
        try {
            body();
        } catch (...) {
            thrown = std::current_exception();
        }
    });
    worker.join();
    if (thrown)
        std::rethrow_exception(thrown);
    return made;
}

} // namespace lumora::test
