#pragma once
// The media schemes "localvideo" and "speakerimg" on WebKit. What a request is answered is decided
// by the core (uri_schemes); this file moves the answer onto WebKit, streaming file bodies.
#include <optional>
#include <string_view>

#include <webkit2/webkit2.h>

#include "shell/uri_schemes.hpp"

namespace lumora::host::gtk {

inline constexpr const char *kLocalVideoScheme = uri_schemes::kLocalVideoScheme;
inline constexpr const char *kSpeakerImageScheme = uri_schemes::kSpeakerImageScheme;

// The request's "Range" header, if it has one.
std::optional<std::string_view> range_header(WebKitURISchemeRequest *request);

// `known` answers whether the library holds a canonical path; it may be called on the main thread
// for every "localvideo" request.
void register_media_schemes(WebKitWebContext *context, uri_schemes::KnownMedia known);

} // namespace lumora::host::gtk
