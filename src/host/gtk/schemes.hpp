#pragma once
// The media schemes "localvideo" and "speakerimg". Registration and the WebKit plumbing live
// here; what a request is answered is decided by one plain function.
#include <string>
#include <string_view>

#include <webkit2/webkit2.h>

namespace lumora::host::gtk {

inline constexpr const char *kLocalVideoScheme = "localvideo";
inline constexpr const char *kSpeakerImageScheme = "speakerimg";

struct SchemeRequest {
    std::string scheme;
    std::string uri;
    std::string method;
    std::string range; // the Range header, empty when absent
};

struct SchemeAnswer {
    int status = 403;
    std::string reason = "Forbidden";
    std::string content_type = "text/plain; charset=utf-8";
    std::string body = "Forbidden";
};

// Nothing is admitted yet: every request is refused until the library can vouch for files.
SchemeAnswer decide_media_request(const SchemeRequest &request);

void register_media_schemes(WebKitWebContext *context);

} // namespace lumora::host::gtk
