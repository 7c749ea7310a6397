/*
 * Answers WebKit's requests on the two media schemes. A request enters at serve, which asks
 * uri_schemes for an answer, and finish then turns that answer's status, headers and body into a
 * WebKit response. A file body is wrapped in a small GObject stream that owns the file window
 * until its last reference goes, while a text body is copied into memory. serve is reached only
 * after register_media_schemes has run on the context, and it reads the copy of the lookup made
 * there.
 */
#include "host/gtk/schemes.hpp"

#include <memory>
#include <system_error>

#include "host/gtk/page.hpp"

namespace lumora::host::gtk {

namespace {

// A GInputStream over a core file window: WebKit pulls the body piece by piece (on GIO's worker
// threads), so a large selection is never held in memory.
struct WindowStream {
    // Has to stay the first member: GObject uses one address for the instance and its parent, and
    // the casts below rely on that.
    GInputStream parent;
    // Owned, yet a raw pointer: GObject allocates the instance itself and runs no C++ constructor
    // or destructor, so init and finalize do that work.
    uri_schemes::FileWindow *window;
};
struct WindowStreamClass {
    GInputStreamClass parent_class;
};

G_DEFINE_TYPE(WindowStream, window_stream, G_TYPE_INPUT_STREAM)

gssize window_stream_read(GInputStream *stream, void *buffer, gsize count, GCancellable *,
                          GError **error) {
    auto *self = reinterpret_cast<WindowStream *>(stream);
    // A C++ exception must not unwind through GIO's C frames, so a system_error becomes -1 with
    // the GError set. GIO takes a result of 0 as the end of the body.
    try {
        return static_cast<gssize>(
            self->window->read(std::span<char>(static_cast<char *>(buffer), count)));
    } catch (const std::system_error &e) {
        g_set_error_literal(error, G_IO_ERROR, G_IO_ERROR_FAILED, e.what());
        return -1;
    }
}

void window_stream_finalize(GObject *object) {
    delete reinterpret_cast<WindowStream *>(object)->window;
    // Comes last, because the parent's finalize leads to the instance memory being freed.
    G_OBJECT_CLASS(window_stream_parent_class)->finalize(object);
}

void window_stream_class_init(WindowStreamClass *klass) {
    G_INPUT_STREAM_CLASS(klass)->read_fn = window_stream_read;
    G_OBJECT_CLASS(klass)->finalize = window_stream_finalize;
}

void window_stream_init(WindowStream *self) { self->window = nullptr; }

GInputStream *stream_of(std::unique_ptr<uri_schemes::FileWindow> window) {
    auto *s = static_cast<WindowStream *>(g_object_new(window_stream_get_type(), nullptr));
    s->window = window.release();
    return G_INPUT_STREAM(s);
}

void finish(WebKitURISchemeRequest *request, uri_schemes::Response r) {
    GInputStream *body = nullptr;
    gint64 length = 0;
    if (r.body) {
        length = static_cast<gint64>(r.body_length);
        body = stream_of(std::move(r.body));
    } else {
        // g_bytes_new copies the text. WebKit may read the body after this function has returned
        // and r is gone.
        GBytes *bytes = g_bytes_new(r.text.data(), r.text.size());
        body = g_memory_input_stream_new_from_bytes(bytes);
        g_bytes_unref(bytes);
        length = static_cast<gint64>(r.text.size());
    }
    WebKitURISchemeResponse *response = webkit_uri_scheme_response_new(body, length);
    webkit_uri_scheme_response_set_status(response, static_cast<guint>(r.status), r.reason.c_str());
    SoupMessageHeaders *headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    // Stands unless the answer has a header spelled exactly "Content-Type"; if there are several,
    // the last one wins.
    std::string content_type = "text/plain; charset=utf-8";
    for (auto &[name, value] : r.headers) {
        if (name == "Content-Type")
            content_type = value;
        soup_message_headers_append(headers, name.c_str(), value.c_str());
    }
    webkit_uri_scheme_response_set_content_type(response, content_type.c_str());
    // The page's fetch() reads the status and the range headers across schemes.
    soup_message_headers_append(headers, "Access-Control-Allow-Origin", kPageOrigin);
    soup_message_headers_append(headers, "Access-Control-Expose-Headers",
                                "Content-Range, Accept-Ranges, Content-Length");
    webkit_uri_scheme_response_set_http_headers(response, headers); // takes ownership
    webkit_uri_scheme_request_finish_with_response(request, response);
    // The response keeps its own reference to the body, and WebKit keeps the response as long as
    // it needs it, so both of ours are dropped.
    g_object_unref(response);
    g_object_unref(body);
}

void serve(WebKitURISchemeRequest *request, gpointer data) {
    const auto &known = *static_cast<uri_schemes::KnownMedia *>(data);
    const char *path = webkit_uri_scheme_request_get_path(request);
    std::string_view uri_path = path && *path ? path : "/";
    std::string_view scheme = webkit_uri_scheme_request_get_scheme(request);
    auto folders = uri_schemes::Folders::current();
    if (scheme == kSpeakerImageScheme) {
        finish(request, uri_schemes::serve_speaker_image(uri_path, folders));
        return;
    }
    finish(request, uri_schemes::serve_media(uri_path, range_header(request), folders, known));
}

} // namespace

// The view points into the request's own headers, so it must not outlive the request.
std::optional<std::string_view> range_header(WebKitURISchemeRequest *request) {
    if (SoupMessageHeaders *h = webkit_uri_scheme_request_get_http_headers(request))
        if (const char *r = soup_message_headers_get_one(h, "Range"))
            return r;
    return std::nullopt;
}

void register_media_schemes(WebKitWebContext *context, uri_schemes::KnownMedia known) {
    WebKitSecurityManager *security = webkit_web_context_get_security_manager(context);
    for (const char *scheme : {kLocalVideoScheme, kSpeakerImageScheme}) {
        // Each scheme gets its own heap copy, freed by its own destroy callback; one copy shared
        // by both would be deleted twice.
        webkit_web_context_register_uri_scheme(
            context, scheme, serve, new uri_schemes::KnownMedia(known),
            [](gpointer p) { delete static_cast<uri_schemes::KnownMedia *>(p); });
        // Secure keeps a page of secure origin from having this media blocked as mixed content;
        // CORS-enabled lets the page's cross-origin requests reach the scheme.
        webkit_security_manager_register_uri_scheme_as_secure(security, scheme);
        webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme);
    }
}

} // namespace lumora::host::gtk
