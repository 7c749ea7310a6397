/*
 * Launches xdg-open detached with the target as its single argument, no shell parsing it; start
 * failures surface as Error.
 */
#include "platform/opener.hpp"

#include <system_error>

#include "base/error.hpp"
#include "platform/process.hpp"

namespace lumora::platform {

void open_with_desktop(const std::string &target) {
    try {
        process::spawn_detached("xdg-open", {target});
    } catch (const std::system_error &e) {
        throw Error(e.code().message());
    }
}

} // namespace lumora::platform
