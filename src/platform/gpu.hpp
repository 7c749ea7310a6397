#pragma once
// Whether this machine can render with a GPU at all: a DRM render node ("renderD128" ...) is
// what Mesa and the proprietary drivers open for off-screen GL, which the web view's compositing
// uses. Without one, GL runs on a software rasteriser.
#include <filesystem>

namespace lumora::platform {

bool has_gpu_render_node(const std::filesystem::path &dri_dir = "/dev/dri");

// Without a render node, turns the web view's compositing off (WEBKIT_DISABLE_COMPOSITING_MODE)
// unless the variable is already set: on a software rasteriser it only costs start-up time (about
// 200 ms) and processor time. Call before any thread starts. True when it set the variable.
bool disable_compositing_without_gpu(const std::filesystem::path &dri_dir = "/dev/dri");

} // namespace lumora::platform
