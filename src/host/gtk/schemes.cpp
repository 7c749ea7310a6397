#include "host/gtk/schemes.hpp"

#include "host/gtk/page.hpp"

namespace lumora::host::gtk {

SchemeAnswer decide_media_request(const SchemeRequest &) {
    return SchemeAnswer{};
}

namespace {

void serve_media(WebKitURISchemeRequest *request, gpointer) {
    SchemeRequest req;
    req.scheme = webkit_uri_scheme_request_get_scheme(request);
    req.uri = webkit_uri_scheme_request_get_uri(request);
    if (const char *m = webkit_uri_scheme_request_get_http_method(request))
        req.method = m;
    if (SoupMessageHeaders *h = webkit_uri_scheme_request_get_http_headers(request)) {
        if (const char *r = soup_message_headers_get_one(h, "Range"))
            req.range = r;
    }
    SchemeAnswer answer = decide_media_request(req);

    GBytes *bytes = g_bytes_new(answer.body.data(), answer.body.size());
    GInputStream *body = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse *response =
        webkit_uri_scheme_response_new(body, static_cast<gint64>(answer.body.size()));
    webkit_uri_scheme_response_set_status(response, static_cast<guint>(answer.status),
                                          answer.reason.c_str());
    webkit_uri_scheme_response_set_content_type(response, answer.content_type.c_str());
    // The page's fetch() must be able to read the status and the range headers.
    SoupMessageHeaders *headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Access-Control-Allow-Origin", kPageOrigin);
    soup_message_headers_append(headers, "Access-Control-Expose-Headers",
                                "Content-Range, Accept-Ranges, Content-Length");
    webkit_uri_scheme_response_set_http_headers(response, headers); // takes ownership
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(body);
    g_bytes_unref(bytes);
}

} // namespace

void register_media_schemes(WebKitWebContext *context) {
    WebKitSecurityManager *security = webkit_web_context_get_security_manager(context);
    for (const char *scheme : {kLocalVideoScheme, kSpeakerImageScheme}) {
        webkit_web_context_register_uri_scheme(context, scheme, serve_media, nullptr, nullptr);
        webkit_security_manager_register_uri_scheme_as_secure(security, scheme);
        webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme);
    }
}

} // namespace lumora::host::gtk
