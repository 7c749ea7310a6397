#include "connectors/mcp/client.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <future>
#include <mutex>
#include <thread>

#include <curl/curl.h>
#include <fmt/format.h>
#include <poll.h>
#include <unistd.h>

#include "base/json_strict.hpp"
#include "base/logging.hpp"
#include "base/quoted.hpp"
#include "base/store_files.hpp"
#include "base/utf8.hpp"
#include "connectors/mcp/env_guard.hpp"
#include "connectors/mcp/path_env.hpp"
#include "http/client.hpp"

namespace lumora::mcp::client {
using nlohmann::json;
using std::chrono::milliseconds;

namespace {

auto log() { return logging::logger("lumora_lib::mcp::client"); }

// A message larger than this ends the connection rather than this process's memory.
constexpr std::size_t kMaxMessageBytes = 32u << 20;

// What the client says of itself: no product, no version of this program.
json client_info() { return {{"name", "mcp-client"}, {"version", "1.0.0"}}; }

milliseconds remaining(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
    return std::max(left, milliseconds(0));
}

bool is_response(const json &m) {
    return m.is_object() && m.contains("id") && !m.contains("method") &&
           (m.contains("result") || m.contains("error"));
}

// ---- stdio -------------------------------------------------------------------------------------

class StdioClient final : public Client {
  public:
    explicit StdioClient(std::unique_ptr<process::Child> child) : child_(std::move(child)) {
        reader_ = std::thread([this] { read_loop(); });
        answerer_ = std::thread([this] { answer_loop(); });
    }

    ~StdioClient() override {
        // Input closed first, so a well-behaved server ends by itself; then killed and reaped.
        try {
            child_->close_stdin();
            child_->wait(process::Limits{.time_limit = process::fixed(kCloseGrace), .stop = {}});
        } catch (const std::exception &) {
            child_->kill_and_reap(); // outlived its grace: killed (and reaped) by the wait
        }
        stop_ = true;
        reader_.join();
        {
            std::lock_guard lock(answers_mu_);
            answers_stop_ = true;
        }
        answers_cv_.notify_all();
        answerer_.join();
    }

    std::optional<std::uint32_t> pid() const override {
        return static_cast<std::uint32_t>(child_->pid());
    }
    bool closed() const override { return gone_; }

  protected:
    json exchange(const json &message, Clock::time_point deadline,
                  const std::function<bool()> &keep_going) override {
        const std::int64_t id = message.at("id").get<std::int64_t>();
        std::future<json> answer;
        {
            std::lock_guard lock(pending_mu_);
            if (closed_)
                throw Error(closed_reason_);
            answer = pending_[id].get_future();
        }
        try {
            send(message);
        } catch (...) {
            std::lock_guard lock(pending_mu_);
            pending_.erase(id);
            throw;
        }
        // In short waits, so a stop is heard while the server takes its time.
        while (answer.wait_until(std::min(deadline, Clock::now() + http::kWatchInterval)) !=
               std::future_status::ready) {
            const bool stopped = keep_going && !keep_going();
            if (stopped || Clock::now() >= deadline) {
                std::lock_guard lock(pending_mu_);
                pending_.erase(id);
                throw Error(stopped ? std::string(kRequestStopped) : "request timed out");
            }
        }
        return answer.get();
    }

    void send(const json &message) override {
        const std::string line = message.dump() + "\n";
        std::string earlier;
        {
            // Only what the server says after our latest message can be why it failed; its
            // start-up chatter is not.
            std::lock_guard lock(stderr_mu_);
            earlier = stderr_tail_.substr(0, stderr_logged_);
            stderr_tail_.erase(0, stderr_logged_);
            stderr_logged_ = 0;
        }
        std::lock_guard lock(write_mu_);
        try {
            child_->write_stdin(line);
        } catch (const std::system_error &) {
            // The server ended before our message: what it said before it is why, and its reader
            // keeps it once it has drained the rest (a moment, bounded).
            {
                std::lock_guard stderr_lock(stderr_mu_);
                stderr_tail_.insert(0, earlier);
                stderr_logged_ += earlier.size();
            }
            const auto until = Clock::now() + milliseconds(2000);
            while (!gone_ && Clock::now() < until)
                std::this_thread::sleep_for(milliseconds(10));
            std::lock_guard pending_lock(pending_mu_);
            if (closed_ && closed_reason_ != "connection closed")
                throw Error(closed_reason_);
            throw Error("connection closed: the server is no longer reading");
        }
    }

  private:
    void read_loop() {
        const int fd = child_->stdout_fd();
        int err_fd = child_->stderr_fd();
        std::string buffer;
        char chunk[65536];
        std::string reason = "connection closed";
        while (!stop_) {
            pollfd p[2] = {{fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
            const int r = ::poll(p, err_fd >= 0 ? 2 : 1, 100);
            if (r < 0 && errno == EINTR)
                continue;
            if (r <= 0)
                continue;
            if (err_fd >= 0 && (p[1].revents & (POLLIN | POLLHUP | POLLERR)) && !read_stderr())
                err_fd = -1;
            if (!(p[0].revents & (POLLIN | POLLHUP | POLLERR)))
                continue;
            const ssize_t n = ::read(fd, chunk, sizeof chunk);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;
            buffer.append(chunk, static_cast<std::size_t>(n));
            std::size_t nl;
            while ((nl = buffer.find('\n')) != std::string::npos) {
                std::string line = buffer.substr(0, nl);
                buffer.erase(0, nl + 1);
                handle_line(line);
            }
            if (buffer.size() > kMaxMessageBytes) {
                reason = "connection closed: the server sent a message over 32 MiB";
                break;
            }
        }
        // What a dying server says last on its standard error is usually why: it is what the
        // caller (and the coach) should read, so it is drained for a moment and kept.
        const auto until = Clock::now() + milliseconds(300);
        while (err_fd >= 0 && !stop_ && Clock::now() < until) {
            pollfd p{err_fd, POLLIN, 0};
            const int r = ::poll(&p, 1, 50);
            if (r < 0 && errno == EINTR)
                continue;
            if (r <= 0 || !read_stderr())
                break;
        }
        if (reason == "connection closed")
            if (auto said = last_stderr_line(); !said.empty())
                reason += ": the server said " + debug_quoted(said);
        close_all(reason);
    }

    // Reads what is there of the child's standard error into the kept tail, logging each whole
    // line; false at its end.
    bool read_stderr() {
        char chunk[4096];
        const ssize_t n = ::read(child_->stderr_fd(), chunk, sizeof chunk);
        if (n < 0 && errno == EINTR)
            return true;
        if (n <= 0)
            return false;
        std::lock_guard lock(stderr_mu_);
        stderr_tail_.append(chunk, static_cast<std::size_t>(n));
        std::size_t nl;
        while ((nl = stderr_tail_.find('\n', stderr_logged_)) != std::string::npos) {
            const auto line = utf8::trim_ascii(
                std::string_view(stderr_tail_).substr(stderr_logged_, nl - stderr_logged_));
            if (!line.empty())
                log()->debug("tool server (pid {}): {}", child_->pid(), utf8::lossy(line));
            stderr_logged_ = nl + 1;
        }
        if (stderr_tail_.size() > kStderrTail) {
            const std::size_t cut = stderr_tail_.size() - kStderrTail;
            stderr_tail_.erase(0, cut);
            stderr_logged_ = stderr_logged_ > cut ? stderr_logged_ - cut : 0;
        }
        return true;
    }

    std::string last_stderr_line() {
        std::lock_guard lock(stderr_mu_);
        std::string_view rest = utf8::trim_ascii(stderr_tail_);
        const auto nl = rest.rfind('\n');
        if (nl != std::string_view::npos)
            rest = utf8::trim_ascii(rest.substr(nl + 1));
        return utf8::lossy(std::string(utf8::first_chars(rest, 500)));
    }

    void handle_line(std::string_view line) {
        line = utf8::trim_ascii(line);
        if (line.empty())
            return;
        json m;
        try {
            m = json_strict::parse(line);
        } catch (const std::exception &e) {
            log()->debug("ignoring a line that is not JSON: {}", e.what());
            return;
        }
        if (!m.is_object())
            return;
        if (m.contains("method")) {
            if (m.contains("id")) {
                // Answered from a thread of its own: the reader never waits for the write lock,
                // so a caller blocked writing to a full pipe cannot stop us draining the server.
                {
                    std::lock_guard lock(answers_mu_);
                    answers_.push_back(answer_server_request(m));
                }
                answers_cv_.notify_one();
            }
            return; // notifications need nothing from us
        }
        if (!is_response(m) || !m["id"].is_number_integer())
            return;
        std::lock_guard lock(pending_mu_);
        auto it = pending_.find(m["id"].get<std::int64_t>());
        if (it == pending_.end())
            return;
        it->second.set_value(std::move(m));
        pending_.erase(it);
    }

    void answer_loop() {
        std::unique_lock lock(answers_mu_);
        while (true) {
            answers_cv_.wait(lock, [this] { return answers_stop_ || !answers_.empty(); });
            if (answers_.empty())
                return;
            json answer = std::move(answers_.front());
            answers_.pop_front();
            lock.unlock();
            try {
                send(answer);
            } catch (const std::exception &) {
            }
            lock.lock();
        }
    }

    void close_all(const std::string &reason) {
        std::lock_guard lock(pending_mu_);
        closed_ = true;
        gone_ = true;
        closed_reason_ = reason;
        for (auto &[id, promise] : pending_)
            promise.set_exception(std::make_exception_ptr(Error(reason)));
        pending_.clear();
    }

    // The last bytes of the child's standard error, and how much of them is logged.
    static constexpr std::size_t kStderrTail = 4096;
    std::mutex stderr_mu_;
    std::string stderr_tail_;
    std::size_t stderr_logged_ = 0;
    std::unique_ptr<process::Child> child_;
    std::mutex write_mu_;
    std::mutex pending_mu_;
    std::map<std::int64_t, std::promise<json>> pending_;
    bool closed_ = false;
    std::atomic<bool> gone_{false}; // closed_, readable without the lock
    std::string closed_reason_;
    std::atomic<bool> stop_{false};
    std::thread reader_;
    std::mutex answers_mu_;
    std::condition_variable answers_cv_;
    std::deque<json> answers_;
    bool answers_stop_ = false;
    std::thread answerer_;
};

// ---- streamable HTTP ---------------------------------------------------------------------------

// Events of a "text/event-stream" body, fed in pieces: each event's "data" lines joined.
class SseParser {
  public:
    template <typename F> void feed(std::string_view piece, F &&on_data) {
        buffer_.append(piece);
        std::size_t nl;
        while ((nl = buffer_.find('\n')) != std::string::npos) {
            std::string line = buffer_.substr(0, nl);
            buffer_.erase(0, nl + 1);
            if (!line.empty() && line.back() == '\r')
                line.pop_back();
            if (line.empty()) {
                if (!data_.empty())
                    on_data(data_);
                data_.clear();
                has_data_ = false;
            } else if (line.starts_with("data:")) {
                std::string_view v = std::string_view(line).substr(5);
                if (v.starts_with(' '))
                    v.remove_prefix(1);
                if (has_data_)
                    data_ += '\n';
                data_.append(v);
                has_data_ = true;
            }
        }
        if (buffer_.size() + data_.size() > kMaxMessageBytes)
            throw Error("the server sent an event over 32 MiB");
    }

  private:
    std::string buffer_;
    std::string data_;
    bool has_data_ = false;
};

// How long the closing of an HTTP session may hold the one closing the connection.
constexpr milliseconds kSessionEndLimit{2'000};

class HttpClient final : public Client {
  public:
    HttpClient(std::string url, http::Headers headers)
        : url_(std::move(url)), headers_(std::move(headers)) {}
    // A session the server gave is ended, so the server can let go of it at once rather than at
    // its own expiry; a server that refuses (405) or is gone changes nothing here.
    ~HttpClient() override {
        std::optional<std::string> session;
        std::string version;
        {
            std::lock_guard lock(state_mu_);
            session = session_;
            version = version_;
        }
        if (!session || gone_)
            return;
        http::Request req;
        req.method = "DELETE";
        req.url = url_;
        req.headers = headers_;
        req.headers.emplace_back("Mcp-Session-Id", *session);
        if (!version.empty())
            req.headers.emplace_back("MCP-Protocol-Version", version);
        req.timeouts.connect = kSessionEndLimit;
        req.timeouts.total = kSessionEndLimit;
        try {
            http::perform(req);
        } catch (const std::exception &) {
            // The server ends the session at its own expiry.
        }
    }

    bool closed() const override { return gone_; }

  protected:
    json exchange(const json &message, Clock::time_point deadline,
                  const std::function<bool()> &keep_going) override {
        auto answer = post(message, deadline, message.at("id"), keep_going);
        if (keep_going && !keep_going())
            throw Error(std::string(kRequestStopped));
        if (!answer)
            throw Error("the server sent no answer");
        return *answer;
    }
    void send(const json &message) override {
        post(message, Clock::now() + milliseconds(10'000), nullptr);
    }

  private:
    std::optional<json> post(const json &message, Clock::time_point deadline, const json &want,
                             const std::function<bool()> &keep_going = {}) {
        http::Request req;
        req.keep_going = keep_going;
        req.method = "POST";
        req.url = url_;
        req.body = message.dump();
        req.headers = headers_;
        req.headers.emplace_back("Content-Type", "application/json");
        req.headers.emplace_back("Accept", "application/json, text/event-stream");
        {
            std::lock_guard lock(state_mu_);
            if (session_)
                req.headers.emplace_back("Mcp-Session-Id", *session_);
            // The version agreed on; in the stateless revision also on its discovery.
            const std::string v =
                version_.empty() && stateless_ ? std::string(kStatelessRevision) : version_;
            if (!v.empty() && message.value("method", "") != "initialize")
                req.headers.emplace_back("MCP-Protocol-Version", v);
        }
        const milliseconds left = remaining(deadline);
        if (left.count() == 0)
            throw Error("request timed out");
        req.timeouts.total = left;
        req.timeouts.connect = std::min(left, milliseconds(10'000));

        int status = 0;
        bool sse = false;
        std::optional<json> answer;
        std::string body;
        SseParser parser;
        req.on_response = [&](int st, const http::Headers &hs) {
            status = st;
            for (const auto &[k, v] : hs) {
                if (strcasecmp(k.c_str(), "Content-Type") == 0)
                    sse = utf8::trim_ascii(v).starts_with("text/event-stream");
                if (strcasecmp(k.c_str(), "Mcp-Session-Id") == 0 && st >= 200 && st < 300) {
                    std::lock_guard lock(state_mu_);
                    session_ = std::string(utf8::trim_ascii(v));
                }
            }
            return true;
        };
        req.on_body = [&](std::string_view piece) {
            if (!sse || status < 200 || status > 299) {
                if (body.size() + piece.size() > kMaxMessageBytes)
                    throw Error("the server sent an answer over 32 MiB");
                body.append(piece);
                return true;
            }
            parser.feed(piece, [&](const std::string &data) {
                json m;
                try {
                    m = json_strict::parse(data);
                } catch (const std::exception &) {
                    return;
                }
                if (!m.is_object())
                    return;
                if (m.contains("method")) {
                    if (m.contains("id"))
                        post(answer_server_request(m), Clock::now() + milliseconds(10'000),
                             nullptr);
                } else if (is_response(m) && !want.is_null() && m["id"] == want) {
                    answer = std::move(m);
                }
            });
            return !answer; // the stream may stay open after our answer: leave it then
        };
        try {
            auto res = http::perform(req);
            if (status == 0) {
                // No body, so no callback: take the session from the answer's headers.
                status = res.status;
                if (auto s = res.header("Mcp-Session-Id"); s && res.success()) {
                    std::lock_guard lock(state_mu_);
                    session_ = std::string(utf8::trim_ascii(*s));
                }
            }
            if (!res.body.empty() && body.empty() && !sse)
                body = res.body;
        } catch (const http::TransportError &e) {
            if (!answer)
                throw Error(e.what());
        }
        if (answer)
            return answer;
        if (status < 200 || status > 299) {
            // A server answers 404 to a session it no longer knows: this client is done.
            if (status == 404) {
                std::lock_guard lock(state_mu_);
                if (session_)
                    gone_ = true;
            }
            // A JSON-RPC error sent with the status carries the server's own reason: it is
            // answered as such rather than cut into an excerpt.
            if (!want.is_null()) {
                json m = json_strict::parse_or_discarded(body);
                if (is_response(m) && m.contains("error") && (m["id"] == want || m["id"].is_null()))
                    return m;
            }
            std::string excerpt = utf8::lossy(body.substr(0, 300));
            throw HttpStatusError(status, "HTTP " + http::status_text(status) +
                                              (excerpt.empty() ? "" : ": " + excerpt));
        }
        if (want.is_null() || sse)
            return std::nullopt;
        try {
            json m = json_strict::parse(body);
            if (is_response(m))
                return m;
        } catch (const std::exception &e) {
            throw Error(std::string("the server's answer is not JSON: ") + e.what());
        }
        throw Error("the server's answer is not a JSON-RPC response");
    }

    std::string url_;
    http::Headers headers_;
    std::optional<std::string> session_; // guarded by state_mu_
    std::atomic<bool> gone_{false};
};

bool valid_header_name(std::string_view name) {
    if (name.empty())
        return false;
    static constexpr std::string_view kSpecials = "!#$%&'*+-.^_`|~";
    return std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               kSpecials.find(c) != std::string_view::npos;
    });
}

} // namespace

// ---- the protocol ------------------------------------------------------------------------------

json Client::answer_server_request(const json &message) {
    json out = {{"jsonrpc", "2.0"}, {"id", message["id"]}};
    if (message.value("method", "") == "ping")
        out["result"] = json::object();
    else
        out["error"] = {{"code", -32601}, {"message", "Method not found"}};
    return out;
}

json Client::call(const std::string &method, json params, Clock::time_point deadline,
                  const std::function<bool()> &keep_going) {
    if (!params.is_object())
        params = json::object();
    {
        std::lock_guard lock(state_mu_);
        if (stateless_) {
            json &meta = params["_meta"];
            if (!meta.is_object())
                meta = json::object();
            meta["io.modelcontextprotocol/protocolVersion"] = std::string(kStatelessRevision);
            meta["io.modelcontextprotocol/clientCapabilities"] = json::object();
            meta["io.modelcontextprotocol/clientInfo"] = client_info();
        }
    }
    json message = {{"jsonrpc", "2.0"},
                    {"id", next_id_.fetch_add(1)},
                    {"method", method},
                    {"params", std::move(params)}};
    json answer = exchange(message, deadline, keep_going);
    if (answer.contains("error")) {
        const json &e = answer["error"];
        const int code =
            e.is_object() && e.value("code", json()).is_number_integer() ? e["code"].get<int>() : 0;
        std::string text = e.is_object() && e.value("message", json()).is_string()
                               ? e["message"].get<std::string>()
                               : e.dump();
        throw RpcError(code, text);
    }
    return answer["result"];
}

json Client::request(const std::string &method, json params, milliseconds limit,
                     const std::function<bool()> &keep_going) {
    const auto deadline = Clock::now() + limit;
    try {
        return call(method, std::move(params), deadline, keep_going);
    } catch (const RpcError &) {
        throw;
    } catch (const HttpStatusError &) {
        throw;
    } catch (const Error &) {
        // Either transport's own wording of a missed deadline becomes one text naming the limit.
        if (Clock::now() >= deadline)
            throw Error(fmt::format("request timed out after {} s",
                                    static_cast<double>(limit.count()) / 1000.0));
        throw;
    }
}

void Client::notify(const std::string &method, json params) {
    json message = {{"jsonrpc", "2.0"}, {"method", method}};
    if (!params.is_null())
        message["params"] = std::move(params);
    send(message);
}

namespace {

// A refusal that means "I do not know this method": JSON-RPC's "method not found", or an HTTP
// endpoint answering a client error to the request as a whole.
bool unknown_method(const std::exception &e) {
    if (const auto *rpc = dynamic_cast<const RpcError *>(&e))
        return rpc->code() == -32601;
    if (const auto *http = dynamic_cast<const HttpStatusError *>(&e))
        return http->status() == 400 || http->status() == 404 || http->status() == 405;
    return false;
}

bool offers_stateless(const json &found) {
    if (!found.is_object())
        return false;
    if (!found.contains("supportedVersions"))
        return true;
    const json &versions = found["supportedVersions"];
    return versions.is_array() &&
           std::find(versions.begin(), versions.end(), json(kStatelessRevision)) != versions.end();
}

} // namespace

void Client::handshake(milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    // "initialize" goes first: a server of the session revision accepts nothing but "ping"
    // before it (some end the connection, some answer HTTP 500). Discovery is asked only of a
    // server that refuses "initialize" as an unknown method, which is how a server of the
    // stateless revision answers it.
    json init;
    try {
        init = call("initialize",
                    {{"protocolVersion", std::string(kSessionRevision)},
                     {"capabilities", json::object()},
                     {"clientInfo", client_info()}},
                    deadline);
    } catch (const Error &refused) {
        if (!unknown_method(refused))
            throw;
        {
            std::lock_guard lock(state_mu_);
            stateless_ = true;
        }
        json found;
        try {
            found = call("server/discover", json::object(), deadline);
        } catch (const Error &) {
            found = nullptr; // the server's answer to initialize is the one worth showing
        }
        std::lock_guard lock(state_mu_);
        if (!offers_stateless(found)) {
            stateless_ = false;
            throw;
        }
        version_ = std::string(kStatelessRevision);
        server_info_ = found.value("serverInfo", found);
        return;
    }
    {
        std::lock_guard lock(state_mu_);
        version_ = init.is_object() && init.value("protocolVersion", json()).is_string()
                       ? init["protocolVersion"].get<std::string>()
                       : std::string(kSessionRevision);
        server_info_ = init.is_object() ? init.value("serverInfo", json::object()) : json::object();
    }
    notify("notifications/initialized", json::object());
}

std::string Client::protocol_version() const {
    std::lock_guard lock(state_mu_);
    return version_;
}

bool Client::stateless() const {
    std::lock_guard lock(state_mu_);
    return stateless_;
}

json Client::server_info() const {
    std::lock_guard lock(state_mu_);
    return server_info_;
}

// ---- opening and connecting --------------------------------------------------------------------

std::shared_ptr<Client>
open_stdio(const std::string &program, const std::vector<std::string> &args,
           std::vector<std::pair<std::string, std::string>> set_env,
           std::vector<std::string> unset_env,
           const std::optional<std::pair<std::filesystem::path, sandbox::Policy>> &confined) {
    process::Options o;
    o.in = process::Stdio::pipe;
    o.out = process::Stdio::pipe;
    o.err = process::Stdio::pipe; // read by the client: a failing server's reason is kept
    o.own_group = true;
    o.set_env = std::move(set_env);
    o.unset_env = std::move(unset_env);
    if (!confined)
        return std::make_shared<StdioClient>(process::Child::spawn(program, args, o));
    auto launch = sandbox::confine(confined->first, confined->second, program, args, o);
    return std::make_shared<StdioClient>(sandbox::spawn(launch, o));
}

std::shared_ptr<Client> open_http(std::string url,
                                  std::vector<std::pair<std::string, std::string>> headers) {
    return std::make_shared<HttpClient>(std::move(url), std::move(headers));
}

std::vector<std::pair<std::string, std::string>> build_headers(const std::string &name,
                                                               const std::string &value) {
    const std::string trimmed(utf8::trim_ascii(name));
    if (!valid_header_name(trimmed))
        throw Error("invalid header name " + debug_quoted(name) + ": invalid HTTP header name");
    for (unsigned char c : value)
        if ((c < 0x20 && c != 0x09) || c == 0x7f)
            throw Error("invalid header value for " + debug_quoted(name) +
                        ": invalid HTTP header value");
    return {{trimmed, value}};
}

void ensure_crypto_provider() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::filesystem::path plugin_data_dir(const std::filesystem::path &plugins_dir,
                                      const std::string &owner) {
    return plugins_dir.parent_path() / kPluginDataFolder / owner;
}

Connected connect(const store::ConnectorConfig &config,
                  const std::map<std::string, std::string> &secrets, milliseconds limit,
                  const std::filesystem::path &plugins_dir) {
    if (const auto *s = config.transport.stdio()) {
        const auto program = path_env::resolve_command(s->command);
        if (!program)
            throw Error("command not found: " + s->command);
        std::vector<std::pair<std::string, std::string>> set_env = {
            {"PATH", path_env::login_shell_path()}};
        // This program's own credentials stay here; only the connector's declared keys carry
        // secrets into the child.
        std::vector<std::string> unset_env = env_guard::program_secret_vars();
        for (const auto &key : s->env_keys) {
            try {
                env_guard::validate_env_keys({key});
            } catch (const Error &e) {
                log()->warn("connector {}: dropping env key — {}", config.id, e.what());
                continue;
            }
            if (auto it = secrets.find(key); it != secrets.end()) {
                std::erase(unset_env, key);
                set_env.emplace_back(key, it->second);
            }
        }
        // Downloaded code runs confined by what is allowed, as an unattended shell command does
        // but with the network: its plugin's folder (the manifest and skills this program reads)
        // read-only, a data folder of its own as its home; it never runs as the learner's own
        // program.
        std::optional<std::pair<std::filesystem::path, sandbox::Policy>> confined;
        if (config.owner) {
            auto confinement = sandbox::availability();
            if (!confinement.usable())
                throw Error("spawn failed: a plugin's tool server runs only confined, and "
                            "bubblewrap cannot confine it here: " +
                            confinement.problem);
            sandbox::Policy policy;
            policy.home = sandbox::Home::Tools;
            policy.network = sandbox::Network::NoAbstract;
            // It keeps the network, so it gets the way out of it this computer is set up with:
            // the proxy and the certificates to trust (their files shown where they are).
            for (const char *name : {"HTTP_PROXY", "HTTPS_PROXY", "NO_PROXY", "http_proxy",
                                     "https_proxy", "no_proxy", "SSL_CERT_FILE", "SSL_CERT_DIR"})
                if (const char *v = std::getenv(name); v && *v) {
                    set_env.emplace_back(name, v);
                    if (std::string_view(name).starts_with("SSL_") && *v == '/')
                        policy.readable.emplace_back(v);
                }
            policy.report_start = false; // a failed start ends the handshake with bwrap's words
            std::error_code ec;
            if (!plugins_dir.empty()) {
                // The plugin's own folder, as installed: a link there is never followed.
                if (const auto folder = plugins_dir / *config.owner;
                    std::filesystem::is_directory(std::filesystem::symlink_status(folder, ec)))
                    policy.readable.push_back(folder);
                // Its writable home: both folders are the program's own, never a link's target
                // (a link would hand the server whatever folder it leads to).
                const auto data = plugin_data_dir(plugins_dir, *config.owner);
                try {
                    store_files::own_folder(data.parent_path());
                    store_files::own_folder(data);
                } catch (const Error &e) {
                    throw Error(std::string("spawn failed: the plugin's data folder cannot be "
                                            "made: ") +
                                e.what());
                }
                policy.own_home = data;
            }
            confined.emplace(std::move(*confinement.program), std::move(policy));
        }
        std::shared_ptr<Client> client;
        try {
            client =
                open_stdio(*program, s->args, std::move(set_env), std::move(unset_env), confined);
        } catch (const std::system_error &e) {
            throw Error(std::string("spawn failed: ") + e.code().message());
        }
        try {
            client->handshake(limit);
        } catch (const std::exception &e) {
            // A confinement bwrap could not make ends the server before it says anything, with
            // bwrap's own words as its last line.
            const std::string why = e.what();
            if (const auto at = why.find("bwrap: "); confined && at != std::string::npos)
                throw Error("spawn failed: " + std::string(sandbox::kCouldNotStart) +
                            why.substr(at));
            throw Error("handshake failed: " + why);
        }
        return {client, client->pid()};
    }
    const auto &h = *config.transport.http();
    ensure_crypto_provider();
    std::vector<std::pair<std::string, std::string>> headers;
    if (auto it = secrets.find("token");
        it != secrets.end() && !utf8::trim_ascii(it->second).empty())
        headers = build_headers(h.header_name, it->second);
    auto client = open_http(h.url, std::move(headers));
    try {
        client->handshake(limit);
    } catch (const std::exception &e) {
        throw Error(std::string("connect failed: ") + e.what());
    }
    return {client, std::nullopt};
}

} // namespace lumora::mcp::client
