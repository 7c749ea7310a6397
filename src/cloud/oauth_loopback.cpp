/*
 * Runs a short-lived HTTP listener on its own thread to catch a sign-in redirect. start_listener
 * binds the socket and hands it to run_listener, which waits for one connection, a stop request or
 * the deadline. serve takes that connection, pulls the code or error out of the request with
 * request_target and parse_callback, answers with the page and emits the event. The listeners sit
 * in a list guarded by a mutex; each start joins those that have ended, and stop_all stops and
 * joins the rest.
 */
#include "cloud/oauth_loopback.hpp"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

#include "base/error.hpp"
#include "base/logging.hpp"
#include "base/percent.hpp"
#include "base/utf8.hpp"

namespace lumora::oauth_loopback {

namespace {

using SteadyClock = std::chrono::steady_clock;

// Owns one descriptor and closes it exactly once. A move leaves -1 behind, which the destructor
// skips, and that lets start_listener pass the socket to the thread while its own early throws
// still close it.
class Fd {
  public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0)
            ::close(fd_);
    }
    Fd(Fd &&o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
    Fd &operator=(Fd &&) = delete;
    int get() const { return fd_; }

  private:
    int fd_;
};

std::string os_error(int err) { return fmt::format("{} (os error {})", std::strerror(err), err); }

// The thread holds its own reference to the flag, so storing to it stays valid while this entry is
// being destroyed and its jthread joined.
struct Listener {
    std::jthread thread;
    std::shared_ptr<std::atomic<bool>> done;
};

std::mutex g_listeners_mu;
std::list<Listener> g_listeners;

bool is_ws(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// send may take only part of the data, so the loop continues with the rest. MSG_NOSIGNAL turns a
// closed connection into an error return instead of a SIGPIPE that would end the process.
void write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return; // the browser went away; nothing to do
        data.remove_prefix(static_cast<size_t>(n));
    }
}

void serve(int fd, EventSink &events) {
    // The read must block for the receive timeout to apply; on a non-blocking socket recv would
    // return at once if the request had not arrived yet.
    int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0)
        ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    timeval tv{static_cast<time_t>(kReadTimeout.count()), 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);

    char buf[kMaxRequestBytes];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    // A failed or timed-out read becomes an empty request, which parses to a callback with neither
    // code nor error; the page and the event still go out.
    std::string request = utf8::lossy(std::string_view(buf, n > 0 ? static_cast<size_t>(n) : 0));
    OAuthCallback cb = parse_callback(request_target(request));

    std::string answer = fmt::format("HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\n"
                                     "Content-Length: {}\r\nConnection: close\r\n\r\n{}",
                                     kPage.size(), kPage);
    write_all(fd, answer);
    events.emit(kEvent, to_json(cb));

    // Read what is left of a long request before closing, so the close does not reset the
    // connection under the browser before it has read the page.
    ::shutdown(fd, SHUT_WR);
    // Each drain read waits at most 300 ms, and 64 reads of 2048 bytes stop it at 131,072 bytes,
    // so a peer that keeps sending cannot hold the thread for good.
    timeval drain{0, 300'000};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &drain, sizeof drain);
    for (int i = 0; i < 64 && ::recv(fd, buf, sizeof buf, 0) > 0; ++i) {
    }
}

void run_listener(std::stop_token stop, Fd listener, EventSink &events,
                  std::chrono::milliseconds deadline, std::shared_ptr<std::atomic<bool>> done) {
    auto until = SteadyClock::now() + deadline;
    auto finish = [&](std::optional<std::string> error) {
        events.emit(kEvent, to_json(OAuthCallback{std::nullopt, std::move(error)}));
    };
    while (true) {
        if (stop.stop_requested())
            break;
        int conn = ::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC);
        if (conn >= 0) {
            Fd c(conn);
            serve(c.get(), events);
            break;
        }
        int err = errno;
        // These four errors mean that no connection is ready or that one vanished before it was
        // accepted, so waiting goes on; other errors end the listener with an event.
        if (err != EAGAIN && err != EWOULDBLOCK && err != EINTR && err != ECONNABORTED) {
            finish("accept: " + os_error(err));
            break;
        }
        // The deadline is checked only after accept came back empty, so a connection already
        // queued at that moment is still served.
        auto now = SteadyClock::now();
        if (now >= until) {
            finish("timeout");
            break;
        }
        // Waits for a connection at most one poll interval, so stop requests and the deadline
        // are noticed promptly.
        auto wait = std::min<SteadyClock::duration>(kPollInterval, until - now);
        // Rounding up matters near the deadline: with 0.4 ms left, truncation would give poll a
        // timeout of 0 and the loop would spin.
        pollfd p{listener.get(), POLLIN, 0};
        ::poll(&p, 1, static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(wait).count()));
    }
    // Set last, once the events are out, so that start_listener joins only threads with nothing
    // left to do.
    done->store(true);
}

} // namespace

nlohmann::json to_json(const OAuthCallback &cb) {
    return {{"code", cb.code ? nlohmann::json(*cb.code) : nlohmann::json(nullptr)},
            {"error", cb.error ? nlohmann::json(*cb.error) : nlohmann::json(nullptr)}};
}

std::uint16_t start_listener(EventSink &events, std::chrono::milliseconds deadline) {
    Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (fd.get() < 0)
        throw Error("bind: " + os_error(errno));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the system pick a free port; getsockname below reads back which one it was.
    addr.sin_port = 0;
    if (::bind(fd.get(), reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 ||
        ::listen(fd.get(), 16) != 0)
        throw Error("bind: " + os_error(errno));
    socklen_t len = sizeof addr;
    if (::getsockname(fd.get(), reinterpret_cast<sockaddr *>(&addr), &len) != 0)
        throw Error("addr: " + os_error(errno));
    // accept must not block, or run_listener could notice neither a stop request nor the deadline.
    int flags = ::fcntl(fd.get(), F_GETFL);
    if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags | O_NONBLOCK) != 0)
        throw Error("nonblocking: " + os_error(errno));
    std::uint16_t port = ntohs(addr.sin_port);

    auto done = std::make_shared<std::atomic<bool>>(false);
    std::list<Listener> finished;
    {
        std::lock_guard lock(g_listeners_mu);
        for (auto it = g_listeners.begin(); it != g_listeners.end();) {
            // The successor is taken before the splice, because the splice moves this node into
            // the other list and its next pointer would then lead there.
            auto next = std::next(it);
            if (it->done->load())
                finished.splice(finished.end(), g_listeners, it);
            it = next;
        }
        g_listeners.push_back(Listener{
            std::jthread(run_listener, std::move(fd), std::ref(events), deadline, done), done});
    }
    // Done after the lock is released, so a join does not hold up other callers.
    finished.clear(); // joins threads that have already ended
    logging::logger("lumora_lib::oauth_loopback")
        ->info("sign-in callback listening on port {}", port);
    return port;
}

void stop_all() {
    std::list<Listener> all;
    {
        std::lock_guard lock(g_listeners_mu);
        all.swap(g_listeners);
    }
    // Every thread is asked to stop before the first join, so the poll waits of up to 120 ms
    // overlap instead of adding up. A thread already inside serve finishes its exchange first, and
    // the join waits for it.
    for (auto &l : all)
        l.thread.request_stop();
    all.clear(); // jthread joins
}

// For "/?code=a%2Fb&state=x" the code is "a/b" and the error stays empty. Other keys are ignored,
// a repeated key takes its last value, and "code" without "=" gives an empty string, not an absent
// code.
OAuthCallback parse_callback(std::string_view target) {
    OAuthCallback out;
    auto q = target.find('?');
    if (q == std::string_view::npos)
        return out;
    std::string_view query = target.substr(q + 1);
    while (true) {
        auto amp = query.find('&');
        std::string_view piece = query.substr(0, amp);
        auto eq = piece.find('=');
        std::string_view key = piece.substr(0, eq);
        std::string_view value =
            eq == std::string_view::npos ? std::string_view() : piece.substr(eq + 1);
        if (key == "code")
            out.code = urldecode(value);
        else if (key == "error")
            out.error = urldecode(value);
        if (amp == std::string_view::npos)
            break;
        query = query.substr(amp + 1);
    }
    return out;
}

std::string urldecode(std::string_view text) {
    return utf8::lossy(percent::decode(text, percent::kFormValue));
}

// Returns the second whitespace-separated word of the first line: "GET /?code=abc HTTP/1.1" gives
// "/?code=abc". A line with fewer than two words gives "".
std::string request_target(std::string_view request) {
    std::string_view line = request.substr(0, request.find('\n'));
    if (!line.empty() && line.back() == '\r')
        line.remove_suffix(1);
    int field = 0;
    size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && is_ws(line[i]))
            ++i;
        if (i >= line.size())
            break;
        size_t start = i;
        while (i < line.size() && !is_ws(line[i]))
            ++i;
        if (++field == 2)
            return std::string(line.substr(start, i - start));
    }
    return {};
}

} // namespace lumora::oauth_loopback
