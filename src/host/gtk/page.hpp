#pragma once
// The interface page: served from the embedded assets under a scheme of our own, with the
// content security policy the web view enforces and the rule that keeps navigation on the page.
#include <memory>
#include <string>
#include <string_view>

#include <webkit2/webkit2.h>

#include "host/gtk/byte_replies.hpp"

namespace lumora::host::gtk {

inline constexpr const char *kPageScheme = "lumora-ui";
inline constexpr const char *kPageOrigin = "lumora-ui://app";
inline constexpr const char *kPageUri = "lumora-ui://app/index.html";

// Scripts of our own (with evaluation and blob:), inline styles, images also from data:, blob: and
// "speakerimg", media also from data:, blob: and "localvideo", fonts also from data:, workers and
// frames from blob:, connections only to our own origin and the hosted sign-in service, no
// plug-in objects, no framing by other pages. `media_origin` (the loopback media server, when it
// runs) is admitted for media only.
std::string content_security_policy(std::string_view media_origin = {});

// True for addresses the main frame may show: the page's own origin, and blob:/about:blank.
bool is_page_uri(std::string_view uri);

std::string_view content_type_for(std::string_view path);

// Registers the page scheme on `context` (secure, CORS-enabled) serving the embedded assets and,
// once each, the byte answers held in `replies`.
void register_page_scheme(WebKitWebContext *context, std::shared_ptr<ByteReplies> replies);

} // namespace lumora::host::gtk
