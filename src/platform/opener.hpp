#pragma once
// Handing a link, a file or a folder to the desktop's default handler (xdg-open), without waiting
// for it.
#include <string>

namespace lumora::platform {

// Starts the desktop's opener for `target` and returns at once; the opener is reaped in the
// background. Throws lumora::Error with the reason when it cannot be started.
void open_with_desktop(const std::string &target);

} // namespace lumora::platform
