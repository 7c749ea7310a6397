#pragma once
// The one HTTP client of the program: libcurl with a connect and a total time-out on every
// request, so an unresponsive server can never hang a command or the exit. Secrets that travel in
// headers or URLs are redacted before anything reaches the log.
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"

struct sockaddr;

namespace lumora::http {

struct Timeouts {
    std::chrono::milliseconds connect{10'000};
    std::chrono::milliseconds total{60'000}; // 0: no limit on the whole transfer
    // A transfer that moves fewer than `low_speed_bytes` a second, sent and received together,
    // for `low_speed_time` ends with a time-out: where no total limit fits (an upload of any size,
    // an answer that comes only after the server's work), a stalled peer still cannot hang it.
    // 0 s: no such limit.
    std::chrono::seconds low_speed_time{0};
    long low_speed_bytes = 1;
};

using Headers = std::vector<std::pair<std::string, std::string>>;

struct Request {
    std::string method = "GET";
    std::string url;
    Headers headers;
    std::optional<std::string> body; // sent as is; set "Content-Type" in `headers`
    Timeouts timeouts;
    // When set, the answer body is handed over in pieces instead of being collected; returning
    // false aborts the transfer (a TransportError follows).
    std::function<bool(std::string_view)> on_body;
    // When set, called once before the first body piece with the status and headers; returning
    // false aborts the transfer (a TransportError follows). Not called for an empty body.
    std::function<bool(int, const Headers &)> on_response;
    // The address as log lines show it, for an address that carries a secret in its path, where
    // redact_url() cannot see it. Empty: redact_url(url).
    std::string log_url;
    // When set, asked at least every `kWatchInterval` while the transfer runs, also while no byte
    // moves (connecting, waiting for the headers or the next piece); returning false aborts the
    // transfer (a TransportError follows). Cancel flags and idle limits hang on this.
    std::function<bool()> keep_going;
    // Empty: the program's own user agent.
    std::string user_agent;
    // Addresses the request must use for a host instead of asking the resolver, each as libcurl's
    // resolve list writes them: "host:port:address[,address...]" (IPv6 in brackets).
    std::vector<std::string> pinned_addresses;
    // When set, asked before every connection with the address about to be connected to; false
    // refuses the connection (a TransportError follows, nothing is sent). Such a request also
    // ignores proxy settings, so the address judged is the one really connected to.
    std::function<bool(const sockaddr &)> allow_connect;
    // 0: no limit; otherwise a body (as decoded) of more bytes ends the transfer with BodyTooLarge.
    std::size_t max_body_bytes = 0;
    // 0: a redirect is answered as it came; otherwise up to this many are followed (http and
    // https only).
    long max_redirects = 0;
};

// How often `Request::keep_going` is asked at the least.
inline constexpr std::chrono::milliseconds kWatchInterval{50};

struct Response {
    int status = 0;
    Headers headers; // names as the server wrote them
    std::string body;

    bool success() const { return status >= 200 && status <= 299; }
    std::optional<std::string> header(std::string_view name) const; // case-insensitive
};

// The request could not be sent or no complete answer arrived (refused, time-out, TLS ...).
class TransportError : public Error {
  public:
    using Error::Error;
    bool timed_out() const { return timed_out_; }
    // No connection could be made (refused, host not found): nothing was sent.
    bool connect_failed() const { return connect_failed_; }
    TransportError(std::string message, bool timed_out, bool connect_failed = false)
        : Error(std::move(message)), timed_out_(timed_out), connect_failed_(connect_failed) {}

  private:
    bool timed_out_ = false;
    bool connect_failed_ = false;
};

// The answer's body was larger than the request's `max_body_bytes`.
class BodyTooLarge : public TransportError {
  public:
    explicit BodyTooLarge(std::size_t limit);
};

// Sends one request (http and https only, redirects followed only when asked) and waits for its
// answer. Throws TransportError; any status is a Response. An exception thrown by one of the
// request's callbacks ends the transfer and passes through unchanged.
Response perform(const Request &request);

// Shorthand for a JSON body with an optional bearer token.
Request json_post(std::string url, std::string body, const std::optional<std::string> &bearer,
                  Timeouts timeouts);

// A certificate bundle trusted in place of the system's for every TLS connection the program
// makes (HTTPS here, and the mail relay): tests trust their own authority this way. Empty: the
// system's store again.
void set_trusted_ca_file(std::string path);
// The bundle set above; empty when the system's store is used.
std::string trusted_ca_file();

// "Internal Server Error" for 500; empty for a status without a standard phrase.
std::string_view reason_phrase(int status);
// "500 Internal Server Error", or just the number.
std::string status_text(int status);

// True for https URLs, and for http URLs whose host is a loopback address: the only places a
// credential of the learner may be sent.
bool is_secure_or_loopback(std::string_view url);

// `text` as a query value: every byte but the unreserved ones (A-Z a-z 0-9 - . _ ~) as %XX.
std::string query_value(std::string_view text);

// ---- redaction ---------------------------------------------------------------------------------

inline constexpr std::string_view kRedacted = "[redacted]";

// True for headers that carry credentials (Authorization, API keys, cookies ...).
bool is_secret_header(std::string_view name);
// The header as it may be logged: "Authorization: Bearer [redacted]".
std::string redact_header(std::string_view name, std::string_view value);
// The URL with the values of credential-like query parameters and any user info replaced.
std::string redact_url(std::string_view url);
// Free text (an error body, a curl message) with bearer tokens and key=value credentials replaced.
std::string redact_text(std::string_view text);

} // namespace lumora::http
