#include "http/client.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <exception>
#include <memory>
#include <mutex>

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fmt/format.h>
#include <sys/socket.h>

#include "base/logging.hpp"
#include "base/percent.hpp"

namespace lumora::http {

namespace {

void global_init() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

char lower(char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }

bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                              [](char x, char y) { return lower(x) == lower(y); });
}

std::string to_lower(std::string_view s) {
    std::string out(s);
    for (auto &c : out)
        c = lower(c);
    return out;
}

std::string_view trim_ws(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
        s.remove_prefix(1);
    while (!s.empty() &&
           (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
        s.remove_suffix(1);
    return s;
}

struct Transfer {
    const Request *request = nullptr;
    Response *response = nullptr;
    CURL *curl = nullptr;
    bool aborted = false;
    bool started = false;
    bool too_large = false;
    std::size_t received = 0;
    bool refused_connect = false;
    std::exception_ptr thrown; // from a callback: never let it cross libcurl's C frames
};

size_t write_piece(Transfer *t, std::string_view piece) {
    if (!t->started) {
        t->started = true;
        if (t->request->on_response) {
            long status = 0;
            curl_easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &status);
            if (!t->request->on_response(static_cast<int>(status), t->response->headers)) {
                t->aborted = true;
                return 0;
            }
        }
    }
    if (t->request->max_body_bytes > 0) {
        t->received += piece.size();
        if (t->received > t->request->max_body_bytes) {
            t->too_large = true;
            t->aborted = true;
            return 0;
        }
    }
    if (t->request->on_body) {
        if (!t->request->on_body(piece)) {
            t->aborted = true;
            return 0;
        }
    } else {
        t->response->body.append(piece);
    }
    return piece.size();
}

size_t on_write(char *data, size_t size, size_t n, void *user) {
    auto *t = static_cast<Transfer *>(user);
    try {
        return write_piece(t, std::string_view(data, size * n));
    } catch (...) {
        t->thrown = std::current_exception();
        t->aborted = true;
        return 0;
    }
}

int on_progress(void *user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto *t = static_cast<Transfer *>(user);
    try {
        if (t->request->keep_going())
            return 0;
    } catch (...) {
        t->thrown = std::current_exception();
    }
    t->aborted = true;
    return 1;
}

struct MultiDeleter {
    void operator()(CURLM *m) const { curl_multi_cleanup(m); }
};

// curl_easy_perform, but with waits of at most kWatchInterval: libcurl asks the progress
// callback after each wait, so a `keep_going` hook is heard within that time even while the
// peer is silent (curl_easy_perform waits up to a second).
CURLcode run_transfer(CURL *c) {
    std::unique_ptr<CURLM, MultiDeleter> multi(curl_multi_init());
    if (!multi)
        return CURLE_OUT_OF_MEMORY;
    CURLM *m = multi.get();
    if (curl_multi_add_handle(m, c) != CURLM_OK)
        return CURLE_FAILED_INIT;
    CURLcode rc = CURLE_OK;
    bool done = false;
    while (!done) {
        int running = 0;
        if (curl_multi_perform(m, &running) != CURLM_OK) {
            rc = CURLE_SEND_ERROR;
            break;
        }
        int left = 0;
        while (CURLMsg *msg = curl_multi_info_read(m, &left))
            if (msg->msg == CURLMSG_DONE && msg->easy_handle == c) {
                rc = msg->data.result;
                done = true;
            }
        if (!done && running == 0) // finished without a report: cannot happen, never spin
            break;
        if (!done && curl_multi_poll(m, nullptr, 0, static_cast<int>(kWatchInterval.count()),
                                     nullptr) != CURLM_OK) {
            rc = CURLE_RECV_ERROR;
            break;
        }
    }
    curl_multi_remove_handle(m, c);
    return rc;
}

curl_socket_t on_open_socket(void *user, curlsocktype, curl_sockaddr *address) {
    auto *t = static_cast<Transfer *>(user);
    try {
        if (!t->request->allow_connect(address->addr)) {
            t->refused_connect = true;
            return CURL_SOCKET_BAD;
        }
    } catch (...) {
        t->thrown = std::current_exception();
        return CURL_SOCKET_BAD;
    }
    return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

size_t on_header(char *data, size_t size, size_t n, void *user) {
    auto *t = static_cast<Transfer *>(user);
    std::string_view line(data, size * n);
    if (line.rfind("HTTP/", 0) == 0) {
        t->response->headers.clear(); // a new response (after "100 Continue")
    } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
        t->response->headers.emplace_back(std::string(trim_ws(line.substr(0, colon))),
                                          std::string(trim_ws(line.substr(colon + 1))));
    }
    return line.size();
}

struct CurlDeleter {
    void operator()(CURL *c) const { curl_easy_cleanup(c); }
};
struct SlistDeleter {
    void operator()(curl_slist *l) const { curl_slist_free_all(l); }
};

// Words that mark a name (header, query parameter, JSON member) as holding a credential.
constexpr std::array<std::string_view, 8> kSecretWords = {
    "key", "token", "secret", "password", "passwd", "authorization", "signature", "credential"};

bool is_secret_name(std::string_view name) {
    std::string n = to_lower(name);
    for (auto w : kSecretWords)
        if (n.find(w) != std::string::npos)
            return true;
    return n == "code" || n == "sig" || n == "auth" || n == "cookie" || n == "set-cookie" ||
           n == "jwt";
}

bool is_name_char(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' || c == '.';
}

bool is_value_end(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '&' || c == '"' || c == '\'' ||
           c == ',' || c == ';' || c == '}' || c == ']' || c == '<' || c == '>';
}

std::mutex ca_mu;
std::string &ca_file_slot() {
    static std::string path;
    return path;
}

} // namespace

void set_trusted_ca_file(std::string path) {
    std::lock_guard lock(ca_mu);
    ca_file_slot() = std::move(path);
}

std::string trusted_ca_file() {
    std::lock_guard lock(ca_mu);
    return ca_file_slot();
}

std::optional<std::string> Response::header(std::string_view name) const {
    for (const auto &[k, v] : headers)
        if (iequals(k, name))
            return v;
    return std::nullopt;
}

BodyTooLarge::BodyTooLarge(std::size_t limit)
    : TransportError(fmt::format("the body is larger than {} bytes", limit), false) {}

Response perform(const Request &request) {
    global_init();
    std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
    if (!curl)
        throw TransportError("could not create an HTTP handle");
    CURL *c = curl.get();

    Response response;
    Transfer transfer;
    transfer.request = &request;
    transfer.response = &response;
    transfer.curl = c;
    char errbuf[CURL_ERROR_SIZE] = {0};

    curl_slist *list = nullptr;
    for (const auto &[k, v] : request.headers)
        list = curl_slist_append(list, (k + ": " + v).c_str());
    // Without this curl waits for "100 Continue" before sending larger bodies.
    list = curl_slist_append(list, "Expect:");
    std::unique_ptr<curl_slist, SlistDeleter> header_list(list);

    curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, request.max_redirects > 0 ? 1L : 0L);
    if (request.max_redirects > 0) {
        curl_easy_setopt(c, CURLOPT_MAXREDIRS, request.max_redirects);
        curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    }
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L); // time-outs without SIGALRM: safe on any thread
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>(request.timeouts.connect.count()));
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeouts.total.count()));
    if (request.timeouts.low_speed_time.count() > 0) {
        curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, request.timeouts.low_speed_bytes);
        curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME,
                         static_cast<long>(request.timeouts.low_speed_time.count()));
    }
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, header_list.get());
    curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, "");
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_write);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &transfer);
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &transfer);
    if (request.keep_going) {
        curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, on_progress);
        curl_easy_setopt(c, CURLOPT_XFERINFODATA, &transfer);
        curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    }
    curl_easy_setopt(c, CURLOPT_USERAGENT,
                     request.user_agent.empty() ? "Lumora/" LUMORA_VERSION
                                                : request.user_agent.c_str());
    curl_slist *pins = nullptr;
    for (const auto &entry : request.pinned_addresses)
        pins = curl_slist_append(pins, entry.c_str());
    std::unique_ptr<curl_slist, SlistDeleter> pin_list(pins);
    if (pins)
        curl_easy_setopt(c, CURLOPT_RESOLVE, pins);
    if (request.allow_connect) {
        curl_easy_setopt(c, CURLOPT_OPENSOCKETFUNCTION, on_open_socket);
        curl_easy_setopt(c, CURLOPT_OPENSOCKETDATA, &transfer);
        curl_easy_setopt(c, CURLOPT_PROXY, ""); // a proxy would be connected to instead
    }
    if (const auto ca = trusted_ca_file(); !ca.empty())
        curl_easy_setopt(c, CURLOPT_CAINFO, ca.c_str());

    if (request.method == "GET") {
        curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
    } else if (request.method == "HEAD") {
        curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
    } else {
        if (request.method != "POST")
            curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, request.method.c_str());
        // curl reads the body during the transfer: it must be the request's own storage.
        static const std::string kEmpty;
        const std::string &body = request.body ? *request.body : kEmpty;
        curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
        curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    }

    auto started = std::chrono::steady_clock::now();
    CURLcode rc = run_transfer(c);
    if (transfer.thrown)
        std::rethrow_exception(transfer.thrown);
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                  std::chrono::steady_clock::now() - started)
                  .count();
    auto log = logging::logger("lumora_lib::http");
    const std::string shown_url =
        request.log_url.empty() ? redact_url(request.url) : request.log_url;
    if (transfer.too_large) {
        log->debug("{} {}: body larger than {} bytes", request.method, shown_url,
                   request.max_body_bytes);
        throw BodyTooLarge(request.max_body_bytes);
    }
    if (rc != CURLE_OK) {
        std::string text = transfer.refused_connect
                               ? std::string("connection refused: the address is not allowed")
                           : transfer.aborted ? std::string("transfer aborted by the receiver")
                           : errbuf[0]        ? std::string(errbuf)
                                              : std::string(curl_easy_strerror(rc));
        text = redact_text(text);
        log->debug("{} {} failed after {} ms: {}", request.method, shown_url, ms, text);
        const bool connect_failed = transfer.refused_connect || rc == CURLE_COULDNT_CONNECT ||
                                    rc == CURLE_COULDNT_RESOLVE_HOST ||
                                    rc == CURLE_COULDNT_RESOLVE_PROXY;
        throw TransportError(text, rc == CURLE_OPERATION_TIMEDOUT, connect_failed);
    }
    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    response.status = static_cast<int>(status);
    log->debug("{} {} -> {} in {} ms", request.method, shown_url, status, ms);
    return response;
}

Request json_post(std::string url, std::string body, const std::optional<std::string> &bearer,
                  Timeouts timeouts) {
    Request r;
    r.method = "POST";
    r.url = std::move(url);
    r.headers.emplace_back("Content-Type", "application/json");
    if (bearer)
        r.headers.emplace_back("Authorization", "Bearer " + *bearer);
    r.body = std::move(body);
    r.timeouts = timeouts;
    return r;
}

std::string_view reason_phrase(int status) {
    switch (status) {
    case 100:
        return "Continue";
    case 101:
        return "Switching Protocols";
    case 200:
        return "OK";
    case 201:
        return "Created";
    case 202:
        return "Accepted";
    case 204:
        return "No Content";
    case 206:
        return "Partial Content";
    case 301:
        return "Moved Permanently";
    case 302:
        return "Found";
    case 303:
        return "See Other";
    case 304:
        return "Not Modified";
    case 307:
        return "Temporary Redirect";
    case 308:
        return "Permanent Redirect";
    case 400:
        return "Bad Request";
    case 401:
        return "Unauthorized";
    case 402:
        return "Payment Required";
    case 403:
        return "Forbidden";
    case 404:
        return "Not Found";
    case 405:
        return "Method Not Allowed";
    case 406:
        return "Not Acceptable";
    case 408:
        return "Request Timeout";
    case 409:
        return "Conflict";
    case 410:
        return "Gone";
    case 411:
        return "Length Required";
    case 413:
        return "Payload Too Large";
    case 414:
        return "URI Too Long";
    case 415:
        return "Unsupported Media Type";
    case 416:
        return "Range Not Satisfiable";
    case 422:
        return "Unprocessable Entity";
    case 425:
        return "Too Early";
    case 426:
        return "Upgrade Required";
    case 428:
        return "Precondition Required";
    case 429:
        return "Too Many Requests";
    case 431:
        return "Request Header Fields Too Large";
    case 451:
        return "Unavailable For Legal Reasons";
    case 500:
        return "Internal Server Error";
    case 501:
        return "Not Implemented";
    case 502:
        return "Bad Gateway";
    case 503:
        return "Service Unavailable";
    case 504:
        return "Gateway Timeout";
    case 505:
        return "HTTP Version Not Supported";
    case 507:
        return "Insufficient Storage";
    case 511:
        return "Network Authentication Required";
    default:
        return {};
    }
}

std::string status_text(int status) {
    auto phrase = reason_phrase(status);
    return phrase.empty() ? std::to_string(status) : fmt::format("{} {}", status, phrase);
}

bool is_secure_or_loopback(std::string_view url) {
    global_init();
    CURLU *u = curl_url();
    if (!u)
        return false;
    std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> guard(u, curl_url_cleanup);
    if (curl_url_set(u, CURLUPART_URL, std::string(url).c_str(), 0) != CURLUE_OK)
        return false;
    char *scheme = nullptr;
    char *host = nullptr;
    if (curl_url_get(u, CURLUPART_SCHEME, &scheme, 0) != CURLUE_OK)
        return false;
    std::string s = to_lower(scheme);
    curl_free(scheme);
    if (s == "https")
        return true;
    if (s != "http")
        return false;
    if (curl_url_get(u, CURLUPART_HOST, &host, 0) != CURLUE_OK)
        return false;
    std::string h = to_lower(host);
    curl_free(host);
    if (h == "localhost" || h == "[::1]")
        return true;
    in_addr addr{};
    if (inet_pton(AF_INET, h.c_str(), &addr) == 1)
        return (ntohl(addr.s_addr) >> 24) == 127;
    return false;
}

std::string query_value(std::string_view text) { return percent::encode(text); }

bool is_secret_header(std::string_view name) {
    std::string n = to_lower(name);
    return n == "authorization" || n == "proxy-authorization" || n == "cookie" ||
           n == "set-cookie" || is_secret_name(n);
}

std::string redact_header(std::string_view name, std::string_view value) {
    if (!is_secret_header(name))
        return fmt::format("{}: {}", name, value);
    // Keep the scheme word ("Bearer", "Basic"): it helps reading a log and reveals nothing.
    auto space = value.find(' ');
    if (space != std::string_view::npos && space > 0 &&
        std::all_of(value.begin(), value.begin() + space,
                    [](char c) { return std::isalpha(static_cast<unsigned char>(c)); }))
        return fmt::format("{}: {} {}", name, value.substr(0, space), kRedacted);
    return fmt::format("{}: {}", name, kRedacted);
}

std::string redact_url(std::string_view url) {
    std::string out;
    // User info: scheme://user:password@host
    auto scheme_end = url.find("://");
    std::string_view rest = url;
    if (scheme_end != std::string_view::npos) {
        out.append(url.substr(0, scheme_end + 3));
        rest = url.substr(scheme_end + 3);
        auto authority_end = rest.find_first_of("/?#");
        auto at = rest.substr(0, authority_end).rfind('@');
        if (at != std::string_view::npos) {
            out.append(kRedacted);
            rest = rest.substr(at);
        }
    }
    auto q = rest.find('?');
    if (q == std::string_view::npos) {
        out.append(rest);
        return out;
    }
    out.append(rest.substr(0, q + 1));
    std::string_view query = rest.substr(q + 1);
    std::string_view fragment;
    if (auto hash = query.find('#'); hash != std::string_view::npos) {
        fragment = query.substr(hash);
        query = query.substr(0, hash);
    }
    bool first = true;
    while (true) {
        auto amp = query.find('&');
        std::string_view piece = query.substr(0, amp);
        if (!first)
            out.push_back('&');
        first = false;
        auto eq = piece.find('=');
        if (eq != std::string_view::npos && is_secret_name(piece.substr(0, eq))) {
            out.append(piece.substr(0, eq + 1));
            out.append(kRedacted);
        } else {
            out.append(piece);
        }
        if (amp == std::string_view::npos)
            break;
        query = query.substr(amp + 1);
    }
    out.append(fragment);
    return out;
}

std::string redact_text(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    size_t i = 0;
    while (i < text.size()) {
        // "Bearer <token>" / "Basic <credentials>"
        for (std::string_view scheme : {"bearer ", "basic "}) {
            if (i + scheme.size() <= text.size() &&
                iequals(text.substr(i, scheme.size()), scheme) &&
                (i == 0 || !is_name_char(text[i - 1]))) {
                size_t v = i + scheme.size();
                while (v < text.size() && text[v] == ' ')
                    ++v;
                size_t e = v;
                while (e < text.size() && !is_value_end(text[e]))
                    ++e;
                if (e > v) {
                    out.append(text.substr(i, v - i));
                    out.append(kRedacted);
                    i = e;
                }
                break;
            }
        }
        if (i >= text.size())
            break;
        if (!is_name_char(text[i]) || (i > 0 && is_name_char(text[i - 1]))) {
            out.push_back(text[i++]);
            continue;
        }
        // A name followed by "=", ":" or "\":" and a value.
        size_t e = i;
        while (e < text.size() && is_name_char(text[e]))
            ++e;
        std::string_view name = text.substr(i, e - i);
        size_t v = e;
        if (v < text.size() && (text[v] == '"' || text[v] == '\''))
            ++v;
        while (v < text.size() && text[v] == ' ')
            ++v;
        if (is_secret_name(name) && v < text.size() && (text[v] == '=' || text[v] == ':')) {
            ++v;
            while (v < text.size() && text[v] == ' ')
                ++v;
            if (v < text.size() && (text[v] == '"' || text[v] == '\''))
                ++v;
            // "Bearer" after the separator is handled by the scheme rule on the next pass.
            size_t end = v;
            while (end < text.size() && !is_value_end(text[end]))
                ++end;
            bool scheme_follows = false;
            for (std::string_view scheme : {"bearer ", "basic "})
                if (v + scheme.size() <= text.size() &&
                    iequals(text.substr(v, scheme.size()), scheme))
                    scheme_follows = true;
            out.append(text.substr(i, v - i));
            if (scheme_follows) {
                i = v;
            } else {
                if (end > v)
                    out.append(kRedacted);
                i = end;
            }
            continue;
        }
        out.append(name);
        i = e;
    }
    return out;
}

} // namespace lumora::http
