#include "platform/gpu.hpp"

#include <cstdlib>
#include <string>

namespace lumora::platform {

bool has_gpu_render_node(const std::filesystem::path &dri_dir) {
    std::error_code ec;
    for (std::filesystem::directory_iterator it(dri_dir, ec), end; !ec && it != end;
         it.increment(ec)) {
        if (it->path().filename().string().rfind("renderD", 0) == 0)
            return true;
    }
    return false;
}

bool disable_compositing_without_gpu(const std::filesystem::path &dri_dir) {
    if (std::getenv("WEBKIT_DISABLE_COMPOSITING_MODE") || has_gpu_render_node(dri_dir))
        return false;
    return ::setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", 0) == 0;
}

} // namespace lumora::platform
