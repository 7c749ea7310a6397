/*
 * Answers requests for the page's own scheme from inside the process, and holds the content policy
 * and the address test that go with it. Registering the scheme gives WebKit one handler plus a
 * shared store of byte answers. Each request is checked against the page origin first, then goes
 * by its path either to that store or to the embedded assets, whose content type follows from the
 * file suffix. Refusals and misses are answered as well, with a status and a short plain text.
 */
#include "host/gtk/page.hpp"

#include <array>
#include <utility>

#include "base/logging.hpp"
#include "host/assets.hpp"
#include "host/gtk/schemes.hpp"
#include "shell/uri_schemes.hpp"

namespace lumora::host::gtk {

std::string content_security_policy(std::string_view media_origin) {
    std::string media = "media-src 'self' data: blob: localvideo:";
    if (!media_origin.empty())
        media += " " + std::string(media_origin);
    // The hosted sign-in service is reached over HTTPS and its realtime socket; the page reads
    // media ranges with fetch() from "localvideo".
    return "default-src 'self'; "
           "script-src 'self' 'unsafe-eval' blob:; "
           "style-src 'self' 'unsafe-inline'; "
           "img-src 'self' data: blob: speakerimg:; " +
           media + "; " +
           "font-src 'self' data:; "
           "worker-src blob:; "
           "frame-src blob:; "
           "child-src blob:; "
           "connect-src 'self' localvideo: https://*.supabase.co wss://*.supabase.co; "
           "object-src 'none'; "
           "frame-ancestors 'none'";
}

bool is_page_uri(std::string_view uri) {
    const std::string origin = kPageOrigin;
    if (uri == origin)
        return true;
    if (uri.starts_with(origin + "/"))
        return true;
    // A blob: address carries the origin that created it, so only blobs made by the page itself
    // pass.
    if (uri.starts_with("blob:" + origin + "/"))
        return true;
    return uri == "about:blank";
}

std::string_view content_type_for(std::string_view path) {
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 14> kTypes = {{
        {".html", "text/html; charset=utf-8"},
        {".js", "text/javascript; charset=utf-8"},
        {".mjs", "text/javascript; charset=utf-8"},
        {".css", "text/css; charset=utf-8"},
        {".json", "application/json"},
        {".svg", "image/svg+xml"},
        {".png", "image/png"},
        {".jpg", "image/jpeg"},
        {".webp", "image/webp"},
        {".ico", "image/x-icon"},
        {".woff2", "font/woff2"},
        {".woff", "font/woff"},
        {".wasm", "application/wasm"},
        {".txt", "text/plain; charset=utf-8"},
    }};
    // Suffixes are compared with case, at the very end of the path: "data.json" does not match
    // ".js", and "LOGO.PNG" falls through to the generic type below.
    for (const auto &[ext, type] : kTypes)
        if (path.ends_with(ext))
            return type;
    return "application/octet-stream";
}

namespace {

const assets::Asset *find_asset(std::string_view path) {
    for (const auto &a : assets::all())
        if (a.path == path)
            return &a;
    return nullptr;
}

// The reason serves as both status text and body. The stream neither copies nor frees it (no
// destroy function is given), so callers must pass text that outlives the request, such as a
// literal; -1 means the text is nul-terminated.
void finish_status(WebKitURISchemeRequest *request, int status, const char *reason) {
    GInputStream *body = g_memory_input_stream_new_from_data(reason, -1, nullptr);
    WebKitURISchemeResponse *response = webkit_uri_scheme_response_new(body, -1);
    webkit_uri_scheme_response_set_status(response, status, reason);
    webkit_uri_scheme_response_set_content_type(response, "text/plain; charset=utf-8");
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(body);
}

// A piece of a held byte answer: WebKit reads it from the answer's own storage.
void serve_byte_reply(WebKitURISchemeRequest *request, ByteReplies &replies,
                      std::string_view path) {
    BytePiece piece = replies.piece(path, range_header(request));
    if (piece.status == 404) {
        finish_status(request, 404, "Not Found");
        return;
    }
    if (piece.status == 416) {
        finish_status(request, 416, uri_schemes::kRangeNotSatisfiable);
        return;
    }
    // Past the two refusals the answer is always 206, with the length of this piece rather than of
    // the whole answer; Content-Range tells the page where the piece lies.
    const auto size = static_cast<gint64>(g_bytes_get_size(piece.bytes.get()));
    // The stream takes its own reference on the bytes, so WebKit can go on reading after `piece`
    // has gone out of scope here.
    GInputStream *body = g_memory_input_stream_new_from_bytes(piece.bytes.get());
    WebKitURISchemeResponse *response = webkit_uri_scheme_response_new(body, size);
    webkit_uri_scheme_response_set_status(response, 206, "Partial Content");
    webkit_uri_scheme_response_set_content_type(response, "application/octet-stream");
    SoupMessageHeaders *headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Range", piece.content_range.c_str());
    // Fetched once: no cache keeps a copy.
    soup_message_headers_append(headers, "Cache-Control", "no-store");
    webkit_uri_scheme_response_set_http_headers(response, headers); // takes ownership
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(body);
}

void serve_page(WebKitURISchemeRequest *request, gpointer data) {
    // Only our one origin; anything else under the scheme is refused.
    std::string uri = webkit_uri_scheme_request_get_uri(request);
    if (!uri.starts_with(std::string(kPageOrigin) + "/")) {
        finish_status(request, 403, "Forbidden");
        return;
    }
    std::string_view path = webkit_uri_scheme_request_get_path(request);
    // Byte answers are looked for before assets, so an asset whose path began with this prefix
    // could not be reached.
    if (path.starts_with(kByteReplyPath)) {
        serve_byte_reply(request, **static_cast<std::shared_ptr<ByteReplies> *>(data), path);
        return;
    }
    // Assets are looked up without a leading slash: "/index.html" becomes "index.html", and a
    // plain "/" ends up empty and gets the index page.
    while (path.starts_with('/'))
        path.remove_prefix(1);
    if (path.empty())
        path = "index.html";
    const assets::Asset *asset = find_asset(path);
    if (!asset) {
        logging::logger("lumora_lib::host")->warn("no embedded asset {}", path);
        finish_status(request, 404, "Not Found");
        return;
    }
    // The assets are static data of the executable: no copy.
    GInputStream *body =
        g_memory_input_stream_new_from_data(asset->data, static_cast<gssize>(asset->size), nullptr);
    WebKitURISchemeResponse *response =
        webkit_uri_scheme_response_new(body, static_cast<gint64>(asset->size));
    webkit_uri_scheme_response_set_status(response, 200, "OK");
    std::string type(content_type_for(path));
    webkit_uri_scheme_response_set_content_type(response, type.c_str());
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(body);
}

} // namespace

// The handler gets a heap copy of the shared pointer, which WebKit deletes through the destroy
// function. The store therefore lives as long as the registration, even if every other owner has
// let go of it.
void register_page_scheme(WebKitWebContext *context, std::shared_ptr<ByteReplies> replies) {
    webkit_web_context_register_uri_scheme(
        context, kPageScheme, serve_page, new std::shared_ptr<ByteReplies>(std::move(replies)),
        [](gpointer p) { delete static_cast<std::shared_ptr<ByteReplies> *>(p); });
    WebKitSecurityManager *security = webkit_web_context_get_security_manager(context);
    webkit_security_manager_register_uri_scheme_as_secure(security, kPageScheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kPageScheme);
}

} // namespace lumora::host::gtk
