#pragma once
// A local HTTP server for client tests (cpp-httplib on 127.0.0.1, a free port), recording every
// request it receives (and, through scoped_env.hpp, a scoped environment variable).
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "support/scoped_env.hpp"
#include "support/test_support.hpp"

namespace lumora::test {

struct SeenRequest {
    std::string method;
    std::string path;
    std::string body;
    std::string authorization;
    httplib::Headers headers; // every header, names without case
};

class FakeHttpServer {
  public:
    using Handler = std::function<void(const httplib::Request &, httplib::Response &)>;

    // `host`: the address to listen on (another one than loopback inside a private network).
    explicit FakeHttpServer(std::string host = "127.0.0.1") : host_(std::move(host)) {
        port_ = server_.bind_to_any_port(host_);
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        // stop() before the accept loop runs would be lost and the loop would never end.
        while (!server_.is_running())
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ~FakeHttpServer() {
        server_.stop();
        thread_.join();
    }

    std::string url() const { return "http://" + host_ + ":" + std::to_string(port_); }
    int port() const { return port_; }

    void get(const std::string &path, Handler h) { server_.Get(path, wrap(std::move(h))); }
    void post(const std::string &path, Handler h) { server_.Post(path, wrap(std::move(h))); }
    void del(const std::string &path, Handler h) { server_.Delete(path, wrap(std::move(h))); }

    std::vector<SeenRequest> requests() {
        std::lock_guard lock(mu_);
        return seen_;
    }
    std::size_t count() {
        std::lock_guard lock(mu_);
        return seen_.size();
    }
    bool wait_for(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        std::unique_lock lock(mu_);
        return cv_.wait_for(lock, timeout, [&] { return seen_.size() >= n; });
    }

  private:
    httplib::Server::Handler wrap(Handler h) {
        return [this, h = std::move(h)](const httplib::Request &req, httplib::Response &res) {
            {
                std::lock_guard lock(mu_);
                seen_.push_back({req.method, req.path, req.body,
                                 req.get_header_value("Authorization"), req.headers});
            }
            cv_.notify_all();
            h(req, res);
        };
    }

    std::string host_;
    httplib::Server server_;
    int port_ = 0;
    std::thread thread_;
    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<SeenRequest> seen_;
};

// A server that accepts connections (they wait in the backlog) but never answers.
class SilentServer {
  public:
    SilentServer() { fd_ = listen_on_loopback(port_); }
    ~SilentServer() { ::close(fd_); }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  private:
    int fd_ = -1;
    int port_ = 0;
};

} // namespace lumora::test
