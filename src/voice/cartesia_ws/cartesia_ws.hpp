#pragma once
// The cloud voice's streaming socket: one TLS WebSocket to the vendor's "/tts/websocket", opened
// once per voice session with the vendor key or a service token of the maker's proxy, kept alive
// by a ping before each reply (reopened when the ping fails), and driven one reply at a time:
// sentences go out as soon as they are cut, audio chunks come back to a sink, a barge-in cancels
// the reply's context. Everything blocks its calling thread; one thread at a time uses a socket
// (`CartesiaWebSocket::mu`). The credential travels percent-encoded in the query and never appears
// in an error text or a log line.
//
//   auto socket = CartesiaWebSocket::connect_with_key(voice, "en", key);
//   socket->ensure_alive();
//   std::lock_guard lock(socket->mu);
//   auto outcome = drive_turn(*socket->stream, wire, sentences, interrupt, sink);
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "voice/cartesia_ws/wire.hpp"

namespace lumora::cartesia_ws {

inline constexpr const char *kPath = "/tts/websocket";

// One open connection: its own I/O context, the TLS WebSocket and the read in progress, which
// survives from one reply to the next (a late message of a cancelled reply is then skipped).
class Stream {
  public:
    struct Impl;
    explicit Stream(std::unique_ptr<Impl> impl);
    ~Stream();
    Stream(const Stream &) = delete;
    Stream &operator=(const Stream &) = delete;

    // A ping with an empty payload, sent and flushed. Throws Error with the cause.
    void ping();
    // The close frame without code or reason, then the connection ends; failures are ignored.
    void close();

    Impl &impl() { return *impl_; }

  private:
    std::unique_ptr<Impl> impl_;
};

// The request target's address: wss on the host and port of cartesia::base_url(), path kPath,
// query "api_key" (the credential, percent-encoded) and "cartesia_version". Throws Error when the
// base URL is not usable.
struct Endpoint {
    std::string host;
    std::string port;
    std::string target; // path and query: holds the credential, never shown
    std::string shown;  // "wss://host:port/tts/websocket", for logs
};
Endpoint endpoint(const std::string &credential);

// Opens the socket (name resolution, TCP, verified TLS, handshake; 10 s for the connection and
// 10 s for the handshake). Throws Error "Cartesia WS connect: {}" with the cause.
std::unique_ptr<Stream> open_stream(const std::string &credential);

// Sentences of one reply for the driver: unbounded, so the reply stream never waits on the
// vendor. None is the end mark; a closed queue counts as ended.
class SentenceQueue {
  public:
    void push(std::optional<std::string> sentence);
    void close();
    enum class Got { Sentence, End, Empty };
    Got try_pop(std::string &out);
    // Called (from the pushing thread) after every push and at close; empty: nobody.
    void set_waker(std::function<void()> waker);

  private:
    std::mutex mu_;
    std::deque<std::optional<std::string>> items_;
    bool closed_ = false;
    std::function<void()> waker_;
};

// Each received chunk of samples, in arrival order.
using AudioSink = std::function<void(std::vector<float>)>;

struct TurnOutcome {
    bool interrupted = false;
    std::size_t chars_sent = 0; // Unicode characters of the trimmed sentences sent
};

// Drives one reply: sends each non-blank sentence (trimmed) as it comes, the end message after the
// last, reads the vendor's answers once something was sent, answers pings, and ends at "done"
// (success), at the interrupt flag (one cancel when something was sent; success, interrupted) or
// at the first failure. An empty reply sends nothing. Throws Error "Cartesia WS push: {}",
// "Cartesia WS read: {}", "Cartesia WS closed by server", "Cartesia WS closed unexpectedly" and
// Wire::read's errors. No time limit of its own: the flag is seen at least every 100 ms.
TurnOutcome drive_turn(Stream &stream, const Wire &wire, SentenceQueue &sentences,
                       const std::atomic<bool> &interrupt, const AudioSink &sink);

// The socket of one voice session and what reopening it needs.
class CartesiaWebSocket {
  public:
    std::string voice_id;
    std::string language;
    std::optional<std::string> vendor_key; // opened with the key
    std::optional<std::string> sign_in;    // opened through the maker's proxy
    std::mutex mu;                         // held for every exchange on the stream
    std::unique_ptr<Stream> stream;

    // Through the proxy: a service token for the sign-in token (cached while young), then the
    // socket; writes "[cartesia_ws] connected (proxy token)" on standard error. Throws Error with
    // the token client's text or open_stream's.
    static std::shared_ptr<CartesiaWebSocket> connect_via_proxy(std::string voice_id,
                                                                std::string language,
                                                                std::optional<std::string> sign_in);
    // With the vendor key; writes "[cartesia_ws] connected (static key)".
    static std::shared_ptr<CartesiaWebSocket>
    connect_with_key(std::string voice_id, std::string language, std::string key);

    // Under the lock: a ping; when it fails, "[cartesia_ws] ping failed — reconnecting" on
    // standard error and the socket reopened with the same key or a fresh proxy token. Throws
    // Error with the token client's text or open_stream's.
    void ensure_alive();
    // Under the lock: the close frame, then the socket is dropped. For the end of a session.
    void close();
};

} // namespace lumora::cartesia_ws
