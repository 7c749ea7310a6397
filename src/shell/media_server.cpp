/*
 * Serves local media files over HTTP from a thread of its own. The constructor makes the token,
 * the GLib context and the loop, starts the thread and waits on a promise until the socket listens
 * or has failed. From then on libsoup calls `answer` on that thread; it checks method and token,
 * lets `serve_media` choose status, headers and file window, and streams the window through a
 * `Transfer` driven by the message's signals. The destructor posts a quit into the context, joins
 * the thread and only then releases loop and context.
 */
#include "shell/media_server.hpp"

#include <atomic>
#include <future>
#include <thread>

#include <fmt/format.h>
#include <libsoup/soup.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>

#include "base/error.hpp"
#include "base/logging.hpp"

namespace lumora::media_server {
namespace fs = std::filesystem;
using uri_schemes::Response;

// Each byte becomes two digits (10 gives "0a"), so the length is fixed and the token needs no
// escaping in a URL. A failing random source throws, so no server starts with a predictable token.
std::string random_token() {
    unsigned char bytes[32];
    if (RAND_bytes(bytes, sizeof bytes) != 1)
        throw Error("no random bytes for the media token");
    std::string out;
    out.reserve(64);
    for (unsigned char b : bytes)
        out += fmt::format("{:02x}", b);
    return out;
}

namespace {

// One answer being written: the file window feeds the body a piece at a time as libsoup reports
// each piece written, so memory stays at one piece whatever the file's size.
struct Transfer {
    // Null after a failed read, so a later "wrote-chunk" does not read again.
    std::unique_ptr<uri_schemes::FileWindow> body;
};

bool append_next_piece(SoupServerMessage *msg, Transfer *t) {
    SoupMessageBody *body = soup_server_message_get_response_body(msg);
    if (!t->body || t->body->remaining() == 0) {
        soup_message_body_complete(body);
        return false;
    }
    // Never larger than what is left of the selection, so the last piece is simply shorter.
    std::vector<char> piece(static_cast<std::size_t>(
        std::min<std::uint64_t>(uri_schemes::kReadChunk, t->body->remaining())));
    try {
        // `read` may fill only part of the buffer, so `got` bytes are appended, not the buffer's
        // size. The copy is needed because `piece` is gone once this returns.
        std::size_t got = t->body->read(piece);
        soup_message_body_append(body, SOUP_MEMORY_COPY, piece.data(), got);
        return true;
    } catch (const std::exception &e) {
        // Headers are out already: end the connection so the client sees a short body.
        logging::logger("lumora_lib::media_server")->warn("media read failed: {}", e.what());
        t->body.reset();
        soup_server_message_set_status(msg, SOUP_STATUS_INTERNAL_SERVER_ERROR, nullptr);
        soup_message_body_complete(body);
        return false;
    }
}

// Takes the same time wherever the first difference is, so timing does not show how much of a
// guessed token was right. CRYPTO_memcmp needs equal lengths, hence the size test.
bool constant_time_equal(std::string_view a, std::string_view b) {
    if (a.size() != b.size())
        return false;
    return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

} // namespace

// State shared by the owner and the server thread. The token, `known`, context and loop are set
// before the thread starts, and `port` is written before the promise is fulfilled, so these need
// no lock. `partial` changes while requests run and is therefore atomic.
struct MediaServer::Impl {
    uri_schemes::KnownMedia known;
    std::string token;
    std::uint16_t port = 0;
    std::atomic<std::uint64_t> partial{0};
    std::thread thread;
    GMainContext *context = nullptr;
    GMainLoop *loop = nullptr;

    void run(std::promise<void> ready);
    void answer(SoupServerMessage *msg, const char *path);

    static void on_request(SoupServer *, SoupServerMessage *msg, const char *path, GHashTable *,
                           gpointer self) {
        static_cast<Impl *>(self)->answer(msg, path);
    }
};

void MediaServer::Impl::run(std::promise<void> ready) {
    // Must come before the server is made to listen: its sources attach to the thread's default
    // context, which is the one `loop` runs.
    g_main_context_push_thread_default(context);
    // Raw paths: the file path is decoded once, by the same routine as "localvideo".
    SoupServer *server = soup_server_new("server-header", "Lumora", "raw-paths", TRUE, nullptr);
    // A null path registers the handler for all paths, so `answer` sees each request.
    soup_server_add_handler(server, nullptr, &Impl::on_request, this, nullptr);
    GError *err = nullptr;
    if (!soup_server_listen_local(server, 0, SOUP_SERVER_LISTEN_IPV4_ONLY, &err)) {
        std::string text = err ? err->message : "unknown error";
        g_clear_error(&err);
        g_object_unref(server);
        g_main_context_pop_thread_default(context);
        // Wakes the constructor, which joins this thread and rethrows the error; the loop is never
        // run on this path.
        ready.set_exception(std::make_exception_ptr(Error("media server: " + text)));
        return;
    }
    // Port 0 was asked for, so the real number is known only from the listening address.
    GSList *uris = soup_server_get_uris(server);
    if (uris)
        port = static_cast<std::uint16_t>(g_uri_get_port(static_cast<GUri *>(uris->data)));
    g_slist_free_full(uris, reinterpret_cast<GDestroyNotify>(g_uri_unref));
    // The port has to be stored before this, because fulfilling the promise lets the constructor
    // return and `port()` be called.
    ready.set_value();

    g_main_loop_run(loop);

    soup_server_disconnect(server);
    g_object_unref(server);
    // Let finished transfers release their windows before the context goes.
    while (g_main_context_iteration(context, FALSE)) {
    }
    g_main_context_pop_thread_default(context);
}

void MediaServer::Impl::answer(SoupServerMessage *msg, const char *path) {
    auto send_error = [&](int status, const char *text) {
        soup_server_message_set_status(msg, static_cast<guint>(status), nullptr);
        soup_server_message_set_response(msg, "text/plain", SOUP_MEMORY_COPY, text, strlen(text));
    };
    const char *method = soup_server_message_get_method(msg);
    // libsoup interns method names, so comparing pointers is enough.
    const bool head = method == SOUP_METHOD_HEAD;
    if (method != SOUP_METHOD_GET && !head)
        return send_error(405, "Method Not Allowed");

    // "/" token, then the file path exactly as "localvideo" receives it.
    std::string_view p = path ? path : "";
    // The length test goes first so that `p[0]` and the token's slice exist: with 64 digits, a
    // path needs at least 65 characters.
    if (p.size() < token.size() + 1 || p[0] != '/' ||
        !constant_time_equal(p.substr(1, token.size()), token))
        return send_error(403, uri_schemes::kForbidden);
    // The slash after the token stays in `rest`: "/TOKEN/%2Fv%2Fa.mp4" leaves "/%2Fv%2Fa.mp4", and
    // `decode_scheme_path` drops that slash. A bare token leaves nothing, which `serve_media`
    // answers with 404.
    std::string_view rest = p.substr(1 + token.size());
    if (!rest.empty() && rest[0] != '/')
        return send_error(403, uri_schemes::kForbidden);

    SoupMessageHeaders *req = soup_server_message_get_request_headers(msg);
    const char *range = soup_message_headers_get_one(req, "Range");
    std::optional<std::string_view> range_header;
    if (range)
        range_header = range;

    // No window: the web view's player takes a short answer to an open range as the end of the
    // file. The body is still streamed a piece at a time.
    Response r = uri_schemes::serve_media(rest, range_header, uri_schemes::Folders::current(),
                                          known, /*window=*/0);
    soup_server_message_set_status(msg, static_cast<guint>(r.status), r.reason.c_str());
    SoupMessageHeaders *out = soup_server_message_get_response_headers(msg);
    // Headers are copied here too, because a 416 carries the file's size in Content-Range.
    if (!r.body && r.status >= 400) {
        for (auto &[name, value] : r.headers)
            soup_message_headers_replace(out, name.c_str(), value.c_str());
        soup_server_message_set_response(msg, "text/plain", SOUP_MEMORY_COPY, r.text.data(),
                                         r.text.size());
        return;
    }
    for (auto &[name, value] : r.headers) {
        if (name == "Content-Length")
            continue; // set through the encoding below
        soup_message_headers_replace(out, name.c_str(), value.c_str());
    }
    soup_message_headers_set_content_length(out, static_cast<goffset>(r.body_length));
    // Counted before the HEAD branch, so a HEAD answer counts, and so does a transfer that fails
    // later.
    if (r.status == 206)
        ++partial;
    SoupMessageBody *body = soup_server_message_get_response_body(msg);
    // Otherwise libsoup would keep the written pieces, and memory would grow with the file.
    soup_message_body_set_accumulate(body, FALSE);
    if (head) {
        soup_message_body_complete(body);
        return;
    }
    // Owned by the message's signals from here on; the "finished" handler deletes it.
    auto *t = new Transfer{std::move(r.body)};
    g_signal_connect(msg, "wrote-chunk", G_CALLBACK(+[](SoupServerMessage *m, gpointer data) {
                         append_next_piece(m, static_cast<Transfer *>(data));
                     }),
                     t);
    g_signal_connect(msg, "finished", G_CALLBACK(+[](SoupServerMessage *m, gpointer data) {
                         // Both handlers carry `t` as their data, so this removes them together,
                         // and no later signal can reach the deleted object.
                         g_signal_handlers_disconnect_matched(m, G_SIGNAL_MATCH_DATA, 0, 0, nullptr,
                                                              nullptr, data);
                         delete static_cast<Transfer *>(data);
                     }),
                     t);
    // The first piece is queued by hand, since "wrote-chunk" fires only after a piece has been
    // written.
    append_next_piece(msg, t);
}

MediaServer::MediaServer(uri_schemes::KnownMedia known) : impl_(std::make_unique<Impl>()) {
    impl_->known = std::move(known);
    impl_->token = random_token();
    impl_->context = g_main_context_new();
    impl_->loop = g_main_loop_new(impl_->context, FALSE);
    std::promise<void> ready;
    auto started = ready.get_future();
    // The thread holds a bare pointer to the Impl, so it must be joined before the Impl is
    // destroyed: by the catch below on failure, by the destructor otherwise.
    impl_->thread = std::thread(
        [impl = impl_.get(), r = std::move(ready)]() mutable { impl->run(std::move(r)); });
    try {
        started.get();
    } catch (...) {
        // The destructor does not run for a constructor that throws, so its clean-up is repeated
        // here. Destroying a thread that is still joinable would terminate the program.
        impl_->thread.join();
        g_main_loop_unref(impl_->loop);
        g_main_context_unref(impl_->context);
        throw;
    }
}

MediaServer::~MediaServer() {
    // Quit from inside the server's context, so a loop that has not started running yet still
    // sees the request.
    g_main_context_invoke(
        impl_->context,
        +[](gpointer loop) -> gboolean {
            g_main_loop_quit(static_cast<GMainLoop *>(loop));
            return G_SOURCE_REMOVE;
        },
        impl_->loop);
    // Joined before the context is released, because `run` still iterates it after the loop has
    // quit.
    if (impl_->thread.joinable())
        impl_->thread.join();
    g_main_loop_unref(impl_->loop);
    g_main_context_unref(impl_->context);
}

std::uint16_t MediaServer::port() const { return impl_->port; }

std::uint64_t MediaServer::partial_answers() const { return impl_->partial.load(); }

std::string MediaServer::origin() const { return fmt::format("http://127.0.0.1:{}", impl_->port); }

std::string MediaServer::base_url() const { return origin() + "/" + impl_->token + "/"; }

std::string MediaServer::url_for(const fs::path &file) const {
    return base_url() + uri_schemes::encode_path_segment(file.native());
}

} // namespace lumora::media_server
