#pragma once
// A stand-in for the cloud voice's streaming endpoint: a TLS WebSocket server on 127.0.0.1 with the
// test authority's certificate (Boost.Beast, one thread per connection). It records the request
// target of every connection, every message, pong and close frame it receives, and answers each
// text message through a script the test gives (by default like the vendor: one audio chunk per
// sentence, "done" after the end message).
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <nlohmann/json.hpp>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "base/base64.hpp"
#include "support/tls_fixture.hpp"

namespace lumora::test {

class FakeWsServer {
  public:
    using Socket =
        boost::beast::websocket::stream<boost::asio::ssl::stream<boost::asio::ip::tcp::socket>>;

    // One accepted client, as the script sees it.
    struct Conn {
        boost::asio::io_context ioc;
        boost::asio::ssl::context ctx;
        Socket ws;
        int shutdown_fd = -1; // a duplicate of the socket, for ending it from another thread
        std::string target;

        Conn(SSL_CTX *native, int fd)
            : ctx((SSL_CTX_up_ref(native), native)), ws(ioc, ctx), shutdown_fd(::dup(fd)) {
            boost::beast::get_lowest_layer(ws).assign(boost::asio::ip::tcp::v4(), fd);
        }
        ~Conn() { ::close(shutdown_fd); }
        void send_text(const std::string &text) {
            ws.text(true);
            ws.write(boost::asio::buffer(text));
        }
        void send_binary(const std::string &bytes) {
            ws.binary(true);
            ws.write(boost::asio::buffer(bytes));
        }
        void ping(const std::string &payload) {
            ws.ping(boost::beast::websocket::ping_data(payload.c_str()));
        }
        void close() { ws.close(boost::beast::websocket::close_code::normal); }
        // The connection ends without a close frame or TLS close.
        void drop() { ::shutdown(shutdown_fd, SHUT_RDWR); }
    };
    using Script = std::function<void(Conn &, const nlohmann::json &message)>;

    // Little-endian float bytes.
    static std::string f32_bytes(const std::vector<float> &samples) {
        std::string bytes(samples.size() * 4, '\0');
        std::memcpy(bytes.data(), samples.data(), bytes.size());
        return bytes;
    }
    static std::string chunk(const std::string &context_id, const std::vector<float> &samples) {
        return nlohmann::json{{"type", "chunk"},
                              {"context_id", context_id},
                              {"data", base64::encode(f32_bytes(samples))}}
            .dump();
    }
    static std::string done(const std::string &context_id) {
        return nlohmann::json{{"type", "done"}, {"context_id", context_id}}.dump();
    }
    // Like the vendor: one chunk [0.5] per sentence with text, "done" after the end message.
    static void vendor(Conn &c, const nlohmann::json &m) {
        if (m.contains("cancel"))
            return;
        const std::string ctx = m.value("context_id", "");
        if (!m.value("transcript", "").empty())
            c.send_text(chunk(ctx, {0.5f}));
        if (!m.value("continue", true))
            c.send_text(done(ctx));
    }

    explicit FakeWsServer(Script script = &vendor) : script_(std::move(script)) {
        listen_fd_ = listen_on_loopback(port_);
        acceptor_ = std::thread([this] { accept_loop(); });
    }
    ~FakeWsServer() {
        stop_ = true;
        acceptor_.join();
        ::close(listen_fd_);
        {
            std::lock_guard lock(mu_);
            for (auto &c : conns_)
                ::shutdown(c->shutdown_fd, SHUT_RDWR);
        }
        for (auto &t : threads_)
            t.join();
    }
    FakeWsServer(const FakeWsServer &) = delete;
    FakeWsServer &operator=(const FakeWsServer &) = delete;

    std::string base_url() const { return "https://127.0.0.1:" + std::to_string(port_); }
    int port() const { return port_; }

    void set_script(Script script) {
        std::lock_guard lock(mu_);
        script_ = std::move(script);
    }

    std::vector<std::string> targets() const { return locked(targets_); }
    std::vector<nlohmann::json> messages() const { return locked(messages_); }
    std::vector<std::string> pongs() const { return locked(pongs_); }
    // The code of each close frame received (0: none given).
    std::vector<int> closes() const { return locked(closes_); }

    // Waits until `ready` holds (checked under the server's lock) or 10 s pass.
    bool wait_until(const std::function<bool()> &ready,
                    std::chrono::milliseconds timeout = std::chrono::seconds(10)) const {
        std::unique_lock lock(mu_);
        return cv_.wait_for(lock, timeout, ready);
    }
    std::size_t message_count() const {
        return messages_.size(); // only under wait_until's lock
    }
    std::size_t close_count() const { return closes_.size(); }
    std::size_t pong_count() const { return pongs_.size(); }

  private:
    template <typename T> T locked(const T &v) const {
        std::lock_guard lock(mu_);
        return v;
    }
    void note(const std::function<void()> &change) {
        {
            std::lock_guard lock(mu_);
            change();
        }
        cv_.notify_all();
    }

    void accept_loop() {
        while (!stop_) {
            pollfd p{listen_fd_, POLLIN, 0};
            if (::poll(&p, 1, 20) <= 0)
                continue;
            const int fd = ::accept(listen_fd_, nullptr, nullptr);
            if (fd < 0)
                continue;
            auto conn = std::make_shared<Conn>(TestCa::instance().server_context(), fd);
            std::lock_guard lock(mu_);
            conns_.push_back(conn);
            threads_.emplace_back([this, conn] { serve(*conn); });
        }
    }

    void serve(Conn &c) {
        namespace beast = boost::beast;
        namespace websocket = boost::beast::websocket;
        try {
            c.ws.next_layer().handshake(boost::asio::ssl::stream_base::server);
            beast::flat_buffer buffer;
            beast::http::request<beast::http::string_body> request;
            beast::http::read(c.ws.next_layer(), buffer, request);
            c.target = std::string(request.target());
            note([&] { targets_.push_back(c.target); });
            c.ws.control_callback([this](websocket::frame_type kind, beast::string_view payload) {
                if (kind == websocket::frame_type::pong)
                    note([&] { pongs_.emplace_back(payload); });
            });
            c.ws.accept(request);
            while (true) {
                beast::flat_buffer in;
                beast::error_code ec;
                c.ws.read(in, ec);
                if (ec == websocket::error::closed) {
                    note([&] { closes_.push_back(static_cast<int>(c.ws.reason().code)); });
                    return;
                }
                if (ec)
                    return;
                if (!c.ws.got_text())
                    continue;
                auto message = nlohmann::json::parse(beast::buffers_to_string(in.data()));
                note([&] { messages_.push_back(message); });
                Script script;
                {
                    std::lock_guard lock(mu_);
                    script = script_;
                }
                script(c, message);
            }
        } catch (const std::exception &) {
            // The client went away or the script ended the connection.
        }
    }

    Script script_;
    int listen_fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    mutable std::mutex mu_;
    mutable std::condition_variable cv_;
    std::vector<std::shared_ptr<Conn>> conns_;
    std::vector<std::thread> threads_;
    std::vector<std::string> targets_;
    std::vector<nlohmann::json> messages_;
    std::vector<std::string> pongs_;
    std::vector<int> closes_;
    std::thread acceptor_;
};

} // namespace lumora::test
