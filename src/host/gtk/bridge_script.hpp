#pragma once
#include <string_view>

namespace lumora::host::gtk {

// Injected into the page at document start: window.__lumora.invoke(name, args) -> Promise,
// window.__lumora.listen(event, handler) -> unlisten, and window.__emit for the host's events.
std::string_view bridge_script();

} // namespace lumora::host::gtk
