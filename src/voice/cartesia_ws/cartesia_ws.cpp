/*
 * Speaks replies over a WebSocket: sentences from a queue go out while audio comes back to a sink,
 * and a session object keeps the connection between replies. Opening resolves the host, connects,
 * and performs the TLS and WebSocket handshakes; a driver then runs one reply by turning between
 * the interrupt flag, the queue and the pending read. Operations are asynchronous but progress
 * only while a calling thread runs the io context, so a stream is for one thread at a time. Other
 * threads reach a running reply through the locked queue and the atomic flag. A failed read or an
 * abandoned write ends the connection, and the session's next liveness check replaces it.
 */
#include "voice/cartesia_ws/cartesia_ws.hpp"

#include <chrono>
#include <cstdio>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <fmt/format.h>

#include "base/error.hpp"
#include "base/logging.hpp"
#include "base/utf8.hpp"
#include "cloud/access_token_client.hpp"
#include "cloud/usage_reporter.hpp"
#include "http/client.hpp"

namespace lumora::cartesia_ws {

namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using tcp = boost::asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

// Applied twice when opening: once to name resolution, then once to TCP and TLS together.
constexpr std::chrono::seconds kConnectTimeout{10};
constexpr std::chrono::seconds kHandshakeTimeout{10};
// How long the driver waits before it looks at the interrupt flag again.
constexpr std::chrono::milliseconds kPassTimer{100};
// How long a cancel, a ping or a close frame may take to leave before the connection is given up.
constexpr std::chrono::seconds kControlWriteLimit{10};
constexpr std::chrono::seconds kCloseLimit{2};

auto log() { return logging::logger("lumora_lib::cartesia_ws"); }

} // namespace

// ---- the connection ---------------------------------------------------------------------------

struct Stream::Impl {
    // Declared first so it is destroyed last: operations still pending on the stream are then
    // dropped without running.
    net::io_context ioc;
    ssl::context ctx{ssl::context::tls_client};
    // Empty until open_into builds it; the methods below use it unchecked, so opening comes first.
    std::optional<websocket::stream<beast::ssl_stream<beast::tcp_stream>>> ws;

    // One finished read. With an error set the payload is empty; otherwise `text` decides whether
    // drive_turn hands the payload to the wire format or treats it as raw samples.
    struct Incoming {
        beast::error_code ec;
        bool text = true;
        std::string payload;
    };
    // Belongs to the pending read while `reading` is true and must not be touched until its
    // handler has run.
    beast::flat_buffer buffer;
    bool reading = false;
    // A finished read waiting for the driver. An error stays here: the connection is over.
    std::optional<Incoming> incoming;
    // A write was abandoned half-way: nothing more can be sent on this connection.
    bool abandoned = false;

    // An io context that ran out of work is stopped, and its run calls return at once until it is
    // restarted. Without this before each run, the waiting loops would spin and no handler would
    // get its turn.
    void prepare() {
        if (ioc.stopped())
            ioc.restart();
    }

    // Can be called on each pass: it does nothing while a read is pending or a result has not been
    // taken, which keeps to Beast's limit of one read at a time and preserves a stored error. A
    // read may outlast the reply that began it; its result then waits in `incoming` for the next
    // user of the stream. The handler keeps `this`, so an Impl must not move.
    void start_read() {
        if (reading || incoming)
            return;
        reading = true;
        ws->async_read(buffer, [this](beast::error_code ec, std::size_t) {
            reading = false;
            Incoming in{ec, ws->got_text(), {}};
            if (!ec)
                in.payload = beast::buffers_to_string(buffer.data());
            // async_read appends to the buffer, so the message is copied out first and then
            // cleared; otherwise the next one would begin with this one's bytes.
            buffer.consume(buffer.size());
            incoming = std::move(in);
        });
    }

    // Runs handlers until `done`; when `give_up` says so first, every pending operation on the
    // connection is cancelled (they then finish with an error) and the connection is abandoned.
    void run_until(const bool &done, const std::function<bool()> &give_up) {
        while (!done) {
            prepare();
            ioc.run_one_for(kPassTimer);
            // `done` is tested again because the write may have finished in this very pass and
            // must not be abandoned then.
            if (!done && give_up()) {
                abandoned = true;
                beast::error_code ignored;
                beast::get_lowest_layer(*ws).socket().cancel(ignored);
                // Cancelling only asks the operation to finish. The handler writes to the caller's
                // locals, so returning before it has run would leave it with dangling references.
                while (!done) {
                    prepare();
                    ioc.run_one();
                }
            }
        }
    }

    // The message is not copied, so its bytes must last until the handler has run; waiting here
    // ensures that, even for a temporary string. A pending read may finish meanwhile and is kept
    // in `incoming`.
    beast::error_code write(std::string_view message, const std::function<bool()> &give_up) {
        if (abandoned)
            return net::error::operation_aborted;
        bool done = false;
        beast::error_code result;
        ws->text(true);
        ws->async_write(net::buffer(message.data(), message.size()),
                        [&](beast::error_code ec, std::size_t) {
                            result = ec;
                            done = true;
                        });
        run_until(done, give_up);
        return result;
    }
};

namespace {

// The deadline counts from this call, not from the first test, so the predicate is made right
// where the write starts. The steady clock keeps changes of the wall clock out of it.
std::function<bool()> limit(std::chrono::seconds seconds) {
    return [deadline = Clock::now() + seconds] { return Clock::now() >= deadline; };
}

bool is_ip_address(const std::string &host) {
    beast::error_code ec;
    net::ip::make_address(host, ec);
    return !ec;
}

// Runs the io context until `done`.
void wait(Stream::Impl &impl, const bool &done) {
    // Has no limit of its own: the operation waited for must end by a timeout of its layer or by a
    // cancel, or this blocks for good.
    while (!done) {
        impl.prepare();
        impl.ioc.run_one();
    }
}

// Runs the io context until `done` or the deadline, then cancels through `cancel`.
void wait_for(Stream::Impl &impl, const bool &done, Clock::time_point deadline,
              const std::function<void()> &cancel) {
    while (!done && Clock::now() < deadline) {
        impl.prepare();
        impl.ioc.run_one_until(deadline);
    }
    if (!done) {
        cancel();
        // Even after the cancel the handler has to run, since it refers to the caller's variables.
        wait(impl, done);
    }
}

void open_into(Stream::Impl &impl, const Endpoint &where) {
    // Verification is set up before the stream is made, because a TLS session takes its settings
    // from the context when it is created.
    impl.ctx.set_verify_mode(ssl::verify_peer);
    if (const auto ca = http::trusted_ca_file(); !ca.empty())
        impl.ctx.load_verify_file(ca);
    else
        impl.ctx.set_default_verify_paths();
    impl.ws.emplace(impl.ioc, impl.ctx);
    auto &ws = *impl.ws;

    // Name resolution.
    tcp::resolver resolver(impl.ioc);
    bool done = false;
    beast::error_code ec;
    tcp::resolver::results_type addresses;
    resolver.async_resolve(where.host, where.port,
                           [&](beast::error_code e, tcp::resolver::results_type r) {
                               ec = e;
                               addresses = std::move(r);
                               done = true;
                           });
    // The resolver lies outside the TCP stream's timer and needs its own deadline. Its cancel
    // arrives as operation_aborted, which is why that code is reported as a time-out.
    wait_for(impl, done, Clock::now() + kConnectTimeout, [&] { resolver.cancel(); });
    if (ec)
        throw Error(ec == net::error::operation_aborted ? "name resolution timed out"
                                                        : ec.message());

    // TCP, then TLS with the peer's certificate checked against the host.
    auto &tcp_layer = beast::get_lowest_layer(ws);
    // One deadline covers the TCP connection and the TLS handshake: if connecting takes 3 s, TLS
    // has 7 s left.
    tcp_layer.expires_after(kConnectTimeout);
    done = false;
    tcp_layer.async_connect(addresses, [&](beast::error_code e, const tcp::endpoint &) {
        ec = e;
        done = true;
    });
    wait(impl, done);
    if (ec)
        throw Error(ec == beast::error::timeout ? "connection timed out" : ec.message());
    // The name travels in the first TLS message, so it is set before the handshake; a server with
    // several certificates picks one by it. TLS does not allow an IP address there, so those are
    // skipped.
    if (!is_ip_address(where.host) &&
        !SSL_set_tlsext_host_name(ws.next_layer().native_handle(), where.host.c_str()))
        throw Error("TLS: the host name cannot be sent");
    // verify_peer alone accepts a valid certificate of any host; this also requires it to match
    // the one asked for.
    ws.next_layer().set_verify_callback(ssl::host_name_verification(where.host));
    done = false;
    ws.next_layer().async_handshake(ssl::stream_base::client, [&](beast::error_code e) {
        ec = e;
        done = true;
    });
    wait(impl, done);
    if (ec)
        throw Error(ec == beast::error::timeout ? "TLS handshake timed out"
                                                : "TLS: " + ec.message());

    // The WebSocket handshake, under its own time limit; afterwards no limit on the connection:
    // a reply may wait for the vendor as long as it takes.
    tcp_layer.expires_never();
    websocket::stream_base::timeout limits{};
    limits.handshake_timeout = kHandshakeTimeout;
    limits.idle_timeout = websocket::stream_base::none();
    limits.keep_alive_pings = false;
    ws.set_option(limits);
    // Nothing but what the handshake needs goes with it.
    ws.set_option(websocket::stream_base::decorator(
        [](websocket::request_type &req) { req.erase(beast::http::field::user_agent); }));
    // An IPv6 address needs its brackets back so that its colons are not read as a port: "::1"
    // with port 8443 gives "[::1]:8443". The default port 443 is left out.
    const std::string host =
        where.host.find(':') != std::string::npos ? "[" + where.host + "]" : where.host;
    const std::string host_header = where.port == "443" ? host : host + ":" + where.port;
    done = false;
    ws.async_handshake(host_header, where.target, [&](beast::error_code e) {
        ec = e;
        done = true;
    });
    wait(impl, done);
    if (ec)
        throw Error(ec == beast::error::timeout ? "handshake timed out" : ec.message());
    ws.binary(false);
}

} // namespace

Stream::Stream(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here, where Impl is complete, as the unique_ptr must be able to delete it.
Stream::~Stream() = default;

// Throws when the connection is known to be over or the ping cannot be written. It returns once
// the ping has left and does not wait for the pong.
void Stream::ping() {
    auto &im = *impl_;
    // A read that already ended the connection tells more than a ping that might still leave.
    im.prepare();
    // Runs the handlers that are ready without blocking, so a read left over from an interrupted
    // reply can report its end here.
    im.ioc.poll();
    if (im.incoming && im.incoming->ec)
        throw Error(im.incoming->ec.message());
    if (im.abandoned)
        throw Error("the connection was abandoned");
    bool done = false;
    beast::error_code result;
    im.ws->async_ping({}, [&](beast::error_code ec) {
        result = ec;
        done = true;
    });
    im.run_until(done, limit(kControlWriteLimit));
    if (result)
        throw Error(result.message());
}

// Does nothing on a connection that has already ended. Errors and a missed limit are swallowed,
// since the stream is given up either way.
void Stream::close() {
    auto &im = *impl_;
    if (im.abandoned || (im.incoming && im.incoming->ec))
        return;
    bool done = false;
    im.ws->async_close(websocket::close_reason(websocket::close_code::none),
                       [&](beast::error_code) { done = true; });
    wait_for(im, done, Clock::now() + kCloseLimit, [&] {
        beast::error_code ignored;
        beast::get_lowest_layer(*im.ws).socket().cancel(ignored);
    });
    // From here on writes fail at once, ping throws and a second close returns immediately.
    im.abandoned = true;
}

// ---- opening ----------------------------------------------------------------------------------

Endpoint endpoint(const std::string &credential) {
    const std::string base = cartesia::base_url(); // https://authority[/prefix]
    std::string rest = base.substr(std::string_view("https://").size());
    const auto slash = rest.find('/');
    const std::string authority = rest.substr(0, slash);
    const std::string prefix = slash == std::string::npos ? "" : rest.substr(slash);
    // An "@" would put user data before the host, and a "?" or "#" would end the path before kPath
    // and the query are appended.
    if (authority.find_first_of("@?#") != std::string::npos ||
        prefix.find_first_of("?#") != std::string::npos)
        throw Error(fmt::format("{} must be an https URL of a host", cartesia::kBaseUrlEnv));
    Endpoint e;
    e.port = "443";
    // Brackets are handled first because the address has colons of its own. In "[::1]:8443" the
    // "]" is at index 4, so the host is the 3 characters from index 1 and the port starts at index
    // 6.
    if (authority.starts_with('[')) { // [IPv6]:port
        const auto close = authority.find(']');
        if (close == std::string::npos)
            throw Error(fmt::format("{} has a malformed host", cartesia::kBaseUrlEnv));
        e.host = authority.substr(1, close - 1);
        if (close + 1 < authority.size() && authority[close + 1] == ':')
            e.port = authority.substr(close + 2);
    } else if (const auto colon = authority.rfind(':'); colon != std::string::npos) {
        e.host = authority.substr(0, colon);
        e.port = authority.substr(colon + 1);
    } else {
        e.host = authority;
    }
    // Also catches an authority such as "localhost:", whose port is empty.
    if (e.host.empty() || e.port.empty() ||
        e.port.find_first_not_of("0123456789") != std::string::npos)
        throw Error(fmt::format("{} has a malformed host", cartesia::kBaseUrlEnv));
    // The credential is percent-encoded: a token holding "&", "#" or "+" would otherwise change
    // the request.
    e.target = fmt::format("{}{}?api_key={}&cartesia_version={}", prefix, kPath,
                           http::query_value(credential), cartesia::kApiVersion);
    const std::string shown_host = authority.starts_with('[') ? "[" + e.host + "]" : e.host;
    // The form for the log: it leaves out the query and with it the credential.
    e.shown = fmt::format("wss://{}:{}{}{}", shown_host, e.port, prefix, kPath);
    return e;
}

// Every Error raised while opening leaves with one common prefix. The Impl lives on the heap, so
// handing it to the Stream moves only the pointer and handlers that keep `this` stay valid.
std::unique_ptr<Stream> open_stream(const std::string &credential) {
    try {
        const Endpoint where = endpoint(credential);
        log()->debug("connecting to {}", where.shown);
        auto impl = std::make_unique<Stream::Impl>();
        try {
            open_into(*impl, where);
        } catch (const Error &e) {
            log()->debug("connecting to {} failed: {}", where.shown, e.what());
            throw;
        } catch (const boost::system::system_error &e) {
            // Errors from setting up TLS, such as a certificate file that cannot be loaded, become
            // Error so that the outer handler adds the prefix to them too.
            throw Error(e.code().message());
        }
        return std::make_unique<Stream>(std::move(impl));
    } catch (const Error &e) {
        throw Error(fmt::format("Cartesia WS connect: {}", e.what()));
    }
}

// ---- the sentence queue -----------------------------------------------------------------------

void SentenceQueue::push(std::optional<std::string> sentence) {
    std::lock_guard lock(mu_);
    items_.push_back(std::move(sentence));
    // Under the lock, so a driver that has taken its waker away is never woken afterwards.
    if (waker_)
        waker_();
}

// Sentences still queued are delivered first, because try_pop looks at `closed_` only once the
// queue is empty.
void SentenceQueue::close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    if (waker_)
        waker_();
}

// Does not wait for a sentence; `out` is written only when the answer is Sentence. An end mark is
// used up by one call, while a closed and empty queue answers End each time.
SentenceQueue::Got SentenceQueue::try_pop(std::string &out) {
    std::lock_guard lock(mu_);
    if (items_.empty())
        return closed_ ? Got::End : Got::Empty;
    auto item = std::move(items_.front());
    items_.pop_front();
    if (!item)
        return Got::End;
    out = std::move(*item);
    return Got::Sentence;
}

// The waker is called with the lock held, so it must be brief and must not call back into the
// queue. Once this returns, the previous waker is neither running nor called again.
void SentenceQueue::set_waker(std::function<void()> waker) {
    std::lock_guard lock(mu_);
    waker_ = std::move(waker);
}

// ---- one reply --------------------------------------------------------------------------------

namespace {

// While it lives, a push posts an empty handler to the io context, which ends the driver's wait
// early instead of letting the pass timer run out. The waker refers to that context, so it is
// removed on every way out of the turn, exceptions included.
struct WakerScope {
    SentenceQueue &queue;
    WakerScope(SentenceQueue &q, net::io_context &ioc) : queue(q) {
        queue.set_waker([&ioc] { net::post(ioc, [] {}); });
    }
    ~WakerScope() { queue.set_waker(nullptr); }
};

// Tells a proper close handshake from a connection that just went away, and both from any other
// read error.
[[noreturn]] void fail_read(const beast::error_code &ec) {
    if (ec == websocket::error::closed)
        throw Error("Cartesia WS closed by server");
    if (ec == net::error::eof || ec == ssl::error::stream_truncated ||
        ec == net::error::connection_reset || ec == net::error::broken_pipe)
        throw Error("Cartesia WS closed unexpectedly");
    throw Error(fmt::format("Cartesia WS read: {}", ec.message()));
}

} // namespace

// Each pass checks the interrupt flag, then takes at most one queue item, then at most one
// message, and waits only when there was nothing to do. Whatever was handled leads back to the
// top, so the flag is looked at between any two steps, and sentences already queued go out before
// received audio is handled.
TurnOutcome drive_turn(Stream &stream, const Wire &wire, SentenceQueue &sentences,
                       const std::atomic<bool> &interrupt, const AudioSink &sink) {
    auto &im = stream.impl();
    im.prepare();
    auto work = net::make_work_guard(im.ioc); // the pass timer waits even with nothing pending
    WakerScope waker(sentences, im.ioc);
    // A write still pending a pass after it began while the learner barged in is abandoned: the
    // peer has stopped reading.
    const auto until_barge_in = [&] {
        // Each call makes a new predicate with its own start time, so a write gets at least one
        // 100 ms pass even if the flag is already set.
        return [&interrupt, started = Clock::now()] {
            return interrupt.load() && Clock::now() - started >= kPassTimer;
        };
    };
    bool sent_anything = false;
    bool text_finished = false;
    TurnOutcome outcome;
    while (true) {
        if (interrupt.load()) {
            // Without a sentence sent there is nothing to cancel. The result is ignored because
            // the reply ends regardless; on an abandoned connection write returns at once.
            if (sent_anything)
                (void)im.write(wire.cancel(), limit(kControlWriteLimit));
            outcome.interrupted = true;
            return outcome;
        }
        if (!text_finished) {
            std::string sentence;
            const auto got = sentences.try_pop(sentence);
            if (got == SentenceQueue::Got::Sentence) {
                const auto trimmed = utf8::trim(sentence);
                if (trimmed.empty())
                    continue;
                if (auto ec = im.write(wire.text(trimmed), until_barge_in())) {
                    if (interrupt.load())
                        continue; // abandoned for the barge-in: the top of the loop ends it
                    throw Error(fmt::format("Cartesia WS push: {}", ec.message()));
                }
                sent_anything = true;
                // Counted after the write succeeded and on the trimmed text, so neither a failed
                // sentence nor its outer white space adds to the total.
                outcome.chars_sent += usage_reporter::char_count(trimmed);
                continue;
            }
            if (got == SentenceQueue::Got::End) {
                if (!sent_anything)
                    return outcome; // an empty reply: no traffic at all
                if (auto ec = im.write(wire.end(), until_barge_in())) {
                    if (interrupt.load())
                        continue;
                    throw Error(fmt::format("Cartesia WS push: {}", ec.message()));
                }
                // The queue is not asked again; the remaining passes only receive until the wire
                // format reports Done.
                text_finished = true;
                continue;
            }
        }
        if (sent_anything) {
            im.start_read();
            if (im.incoming) {
                if (im.incoming->ec)
                    fail_read(im.incoming->ec); // kept: the connection is over
                auto in = std::move(*im.incoming);
                // Emptying the slot lets the next pass start another read. An error is left in it
                // instead, so that ping and close see that the connection is over.
                im.incoming.reset();
                if (!in.text) {
                    sink(bytes_to_f32(
                        std::span(reinterpret_cast<const std::uint8_t *>(in.payload.data()),
                                  in.payload.size())));
                    continue;
                }
                auto event = wire.read(in.payload);
                if (auto *audio = std::get_if<Audio>(&event)) {
                    sink(std::move(audio->samples));
                } else if (std::holds_alternative<Done>(event)) {
                    return outcome;
                }
                continue;
            }
        }
        im.prepare();
        // Ends early for a finished read or a queue wake-up. Setting the interrupt flag wakes
        // nobody, so on an idle connection a barge-in is noticed after at most about 100 ms.
        im.ioc.run_one_for(kPassTimer);
    }
}

// ---- the session's socket ---------------------------------------------------------------------

std::shared_ptr<CartesiaWebSocket>
CartesiaWebSocket::connect_via_proxy(std::string voice_id, std::string language,
                                     std::optional<std::string> sign_in) {
    const std::string token = access_token_client::get_access_token(sign_in);
    auto stream = open_stream(token);
    std::fprintf(stderr, "[cartesia_ws] connected (proxy token)\n");
    auto socket = std::make_shared<CartesiaWebSocket>();
    socket->voice_id = std::move(voice_id);
    socket->language = std::move(language);
    socket->sign_in = std::move(sign_in);
    socket->stream = std::move(stream);
    return socket;
}

std::shared_ptr<CartesiaWebSocket>
CartesiaWebSocket::connect_with_key(std::string voice_id, std::string language, std::string key) {
    auto stream = open_stream(key);
    std::fprintf(stderr, "[cartesia_ws] connected (static key)\n");
    auto socket = std::make_shared<CartesiaWebSocket>();
    socket->voice_id = std::move(voice_id);
    socket->language = std::move(language);
    // Moved only now, since opening the stream needed the key; reconnecting uses it again.
    socket->vendor_key = std::move(key);
    socket->stream = std::move(stream);
    return socket;
}

// Holds the lock through the ping and a reconnection, so a concurrent close waits. A missing
// stream, as after close(), is opened again just like one whose ping failed, including a
// connection abandoned during a barge-in.
void CartesiaWebSocket::ensure_alive() {
    std::lock_guard lock(mu);
    try {
        if (stream) {
            stream->ping();
            return;
        }
    } catch (const Error &e) {
        log()->debug("ping failed: {}", e.what());
    }
    std::fprintf(stderr, "[cartesia_ws] ping failed — reconnecting\n");
    const std::string credential =
        vendor_key ? *vendor_key : access_token_client::fetch_and_cache(sign_in);
    // Replaced only once the new stream is open: if opening throws, the old one stays and the next
    // call tries again.
    stream = open_stream(credential);
}

void CartesiaWebSocket::close() {
    std::lock_guard lock(mu);
    if (stream)
        stream->close();
    // The socket object remains usable: with no stream left, ensure_alive opens a new one.
    stream.reset();
}

} // namespace lumora::cartesia_ws
