#pragma once
// A bare TCP server on 127.0.0.1 (a free port) that reads each request head, records it and
// writes back whatever bytes the test gives, then closes the connection. Unlike a full HTTP
// server it can answer wrongly on purpose: ignore a range, announce more bytes than it sends.
#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include "support/test_support.hpp"

namespace lumora::test {

class RawHttpServer {
  public:
    // Given the request head (request line and headers), the raw bytes of the answer.
    using Responder = std::function<std::string(const std::string &head)>;

    explicit RawHttpServer(Responder respond) : respond_(std::move(respond)) {
        fd_ = listen_on_loopback(port_);
        thread_ = std::thread([this] { serve(); });
    }
    ~RawHttpServer() {
        stop_ = true;
        thread_.join();
        ::close(fd_);
    }
    RawHttpServer(const RawHttpServer &) = delete;
    RawHttpServer &operator=(const RawHttpServer &) = delete;

    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

    std::vector<std::string> heads() {
        std::lock_guard lock(mu_);
        return heads_;
    }

    // The value of a header in a recorded head (name without case), if present.
    static std::optional<std::string> header(const std::string &head, const std::string &name) {
        std::size_t pos = head.find("\r\n");
        while (pos != std::string::npos && pos + 2 < head.size()) {
            std::size_t start = pos + 2;
            std::size_t end = head.find("\r\n", start);
            std::string line = head.substr(start, end - start);
            auto colon = line.find(':');
            if (colon == name.size() && ::strncasecmp(line.c_str(), name.c_str(), colon) == 0) {
                auto v = line.substr(colon + 1);
                v.erase(0, v.find_first_not_of(' '));
                return v;
            }
            pos = end;
        }
        return std::nullopt;
    }

    // "HTTP/1.1 {status}" with the headers and the body as given; nothing is added.
    static std::string answer(const std::string &status, const std::vector<std::string> &headers,
                              const std::string &body) {
        std::string out = "HTTP/1.1 " + status + "\r\n";
        for (const auto &h : headers)
            out += h + "\r\n";
        return out + "Connection: close\r\n\r\n" + body;
    }

  private:
    void serve() {
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 20) <= 0)
                continue;
            int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0)
                continue;
            // A client that never sends or never closes must not hold the server for ever.
            timeval tv{2, 0};
            ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
            std::string head;
            char buf[4096];
            while (head.find("\r\n\r\n") == std::string::npos) {
                auto n = ::read(c, buf, sizeof buf);
                if (n <= 0)
                    break;
                head.append(buf, static_cast<std::size_t>(n));
            }
            {
                std::lock_guard lock(mu_);
                heads_.push_back(head);
            }
            const std::string out = respond_(head);
            for (std::size_t done = 0; done < out.size();) {
                auto n = ::send(c, out.data() + done, out.size() - done, MSG_NOSIGNAL);
                if (n <= 0)
                    break;
                done += static_cast<std::size_t>(n);
            }
            // Half-close first so the client reads everything sent before it sees the end.
            ::shutdown(c, SHUT_WR);
            while (::read(c, buf, sizeof buf) > 0) {
            }
            ::close(c);
        }
    }

    Responder respond_;
    int fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    std::mutex mu_;
    std::vector<std::string> heads_;
};

} // namespace lumora::test
