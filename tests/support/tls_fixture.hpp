#pragma once
// TLS for fakes of outside services: a test certificate authority and a server certificate for
// 127.0.0.1 made once per test process with the openssl program, a connection over an accepted
// socket that can start in plain text and upgrade (STARTTLS), and an HTTPS server that answers
// each request with the bytes a test gives. The client trusts the authority through
// http::set_trusted_ca_file.
#include <atomic>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include "support/test_support.hpp"

namespace lumora::test {

class TestCa {
  public:
    static TestCa &instance() {
        static TestCa ca;
        return ca;
    }
    bool ok() const { return error_.empty(); }
    const std::string &error() const { return error_; }
    std::string ca_file() const { return (dir_ / "ca.pem").string(); }
    SSL_CTX *server_context() const { return ctx_; }

  private:
    TestCa() {
        dir_ = make_temp_dir("lumora-test-ca");
        const auto d = dir_.string();
        write_file(dir_ / "ext.cnf", "subjectAltName=IP:127.0.0.1,DNS:localhost\n"
                                     "basicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n");
        const std::vector<std::vector<std::string>> steps = {
            {"openssl",
             "req",
             "-x509",
             "-newkey",
             "ec",
             "-pkeyopt",
             "ec_paramgen_curve:prime256v1",
             "-nodes",
             "-keyout",
             d + "/ca.key",
             "-out",
             d + "/ca.pem",
             "-days",
             "2",
             "-subj",
             "/CN=Lumora Test CA",
             "-addext",
             "basicConstraints=critical,CA:TRUE",
             "-addext",
             "keyUsage=critical,keyCertSign,cRLSign"},
            {"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
             "-nodes", "-keyout", d + "/server.key", "-out", d + "/server.csr", "-subj",
             "/CN=127.0.0.1"},
            {"openssl", "x509", "-req", "-in", d + "/server.csr", "-CA", d + "/ca.pem", "-CAkey",
             d + "/ca.key", "-CAcreateserial", "-out", d + "/server.pem", "-days", "2", "-extfile",
             d + "/ext.cnf"},
        };
        for (const auto &argv : steps) {
            auto r = run_process(argv, {}, 30);
            if (r.exit_code != 0) {
                error_ = "openssl failed: " + r.err;
                return;
            }
        }
        ctx_ = SSL_CTX_new(TLS_server_method());
        if (!ctx_ || SSL_CTX_use_certificate_chain_file(ctx_, (dir_ / "server.pem").c_str()) != 1 ||
            SSL_CTX_use_PrivateKey_file(ctx_, (dir_ / "server.key").c_str(), SSL_FILETYPE_PEM) != 1)
            error_ = "the server certificate could not be loaded";
    }
    ~TestCa() {
        if (ctx_)
            SSL_CTX_free(ctx_);
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }

    std::filesystem::path dir_;
    std::string error_;
    SSL_CTX *ctx_ = nullptr;
};

// One accepted connection, plain until start_tls(). Reads give up after 10 s of silence, so a
// client that stops talking cannot hang the fake.
class TestConn {
  public:
    explicit TestConn(int fd) : fd_(fd) {
        timeval tv{10, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    }
    ~TestConn() {
        if (ssl_) {
            SSL_shutdown(ssl_);
            SSL_free(ssl_);
        }
        ::close(fd_);
    }
    TestConn(const TestConn &) = delete;
    TestConn &operator=(const TestConn &) = delete;

    bool start_tls(SSL_CTX *ctx) {
        buffer_.clear();
        ssl_ = SSL_new(ctx);
        SSL_set_fd(ssl_, fd_);
        return SSL_accept(ssl_) == 1;
    }
    bool tls() const { return ssl_ != nullptr; }

    void write(const std::string &bytes) {
        if (ssl_)
            SSL_write(ssl_, bytes.data(), static_cast<int>(bytes.size()));
        else
            (void)!::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    }
    // One line without its CRLF; none when the peer closed or went silent.
    std::optional<std::string> read_line() {
        while (true) {
            if (auto eol = buffer_.find("\r\n"); eol != std::string::npos) {
                std::string line = buffer_.substr(0, eol);
                buffer_.erase(0, eol + 2);
                return line;
            }
            if (!fill())
                return std::nullopt;
        }
    }
    std::optional<std::string> read_exact(std::size_t n) {
        while (buffer_.size() < n)
            if (!fill())
                return std::nullopt;
        std::string out = buffer_.substr(0, n);
        buffer_.erase(0, n);
        return out;
    }

  private:
    bool fill() {
        char chunk[4096];
        const long n =
            ssl_ ? SSL_read(ssl_, chunk, sizeof chunk) : ::recv(fd_, chunk, sizeof chunk, 0);
        if (n <= 0)
            return false;
        buffer_.append(chunk, static_cast<std::size_t>(n));
        return true;
    }

    int fd_;
    SSL *ssl_ = nullptr;
    std::string buffer_;
};

// Accepts connections on 127.0.0.1 one after another on its own thread and hands each to `serve`.
class LoopbackAcceptor {
  public:
    using Serve = std::function<void(TestConn &)>;
    explicit LoopbackAcceptor(Serve serve) : serve_(std::move(serve)) {
        fd_ = listen_on_loopback(port_);
        thread_ = std::thread([this] { run(); });
    }
    ~LoopbackAcceptor() {
        stop_ = true;
        thread_.join();
        ::close(fd_);
    }
    LoopbackAcceptor(const LoopbackAcceptor &) = delete;
    LoopbackAcceptor &operator=(const LoopbackAcceptor &) = delete;
    int port() const { return port_; }

  private:
    void run() {
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0)
                continue;
            const int c = ::accept(fd_, nullptr, nullptr);
            if (c < 0)
                continue;
            TestConn conn(c);
            serve_(conn);
        }
    }

    Serve serve_;
    int fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// An HTTPS server with the test authority's certificate: records each request (head and body)
// and writes back the raw bytes `respond` gives for it.
class TlsHttpServer {
  public:
    struct Seen {
        std::string head; // request line and headers
        std::string body;
    };
    using Responder = std::function<std::string(const Seen &)>;

    explicit TlsHttpServer(Responder respond)
        : respond_(std::move(respond)), acceptor_([this](TestConn &c) { serve(c); }) {}

    std::string url() const { return "https://127.0.0.1:" + std::to_string(acceptor_.port()); }
    std::vector<Seen> requests() {
        std::lock_guard lock(mu_);
        return seen_;
    }

    // A complete answer with a JSON body.
    static std::string json_answer(int status, const std::string &reason, const std::string &body) {
        return "HTTP/1.1 " + std::to_string(status) + " " + reason +
               "\r\nContent-Type: application/json\r\nContent-Length: " +
               std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
    }

  private:
    void serve(TestConn &conn) {
        if (!conn.start_tls(TestCa::instance().server_context()))
            return;
        Seen seen;
        std::size_t length = 0;
        while (auto line = conn.read_line()) {
            if (line->empty())
                break;
            seen.head += *line + "\r\n";
            constexpr std::string_view kLength = "content-length:";
            if (line->size() > kLength.size()) {
                std::string name = line->substr(0, kLength.size());
                for (auto &ch : name)
                    ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
                if (name == kLength)
                    length = std::stoul(line->substr(kLength.size()));
            }
        }
        if (auto body = conn.read_exact(length))
            seen.body = *body;
        {
            std::lock_guard lock(mu_);
            seen_.push_back(seen);
        }
        conn.write(respond_(seen));
    }

    Responder respond_;
    std::mutex mu_;
    std::vector<Seen> seen_;
    LoopbackAcceptor acceptor_; // last: its thread stops before the members it uses go
};

} // namespace lumora::test
