#pragma once
// Whether this machine can render with a GPU at all: a DRM render node ("renderD128" ...) is
// what Mesa and the proprietary drivers open for off-screen GL, which the web view's compositing
// uses. Without one, GL runs on a software rasteriser. And which graphics device it has, by name.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lumora::platform {

bool has_gpu_render_node(const std::filesystem::path &dri_dir = "/dev/dri");

// Without a render node, turns the web view's compositing off (WEBKIT_DISABLE_COMPOSITING_MODE)
// unless the variable is already set: on a software rasteriser it only costs start-up time (about
// 200 ms) and processor time. Call before any thread starts. True when it set the variable.
bool disable_compositing_without_gpu(const std::filesystem::path &dri_dir = "/dev/dri");

// Where the graphics probe reads; tests point it at a made-up tree.
struct GraphicsSources {
    std::filesystem::path nvidia = "/proc/driver/nvidia/gpus"; // a folder per device
    std::filesystem::path drm = "/sys/class/drm";              // "cardN/device/uevent"
    std::vector<std::filesystem::path> pci_ids = {"/usr/share/misc/pci.ids",
                                                  "/usr/share/hwdata/pci.ids"};
};

// The machine's graphics device by name, never its processor: the model NVIDIA's driver reports,
// else the first display card the kernel drives (named as the PCI id list names it when one is
// installed, else by vendor and ids, else by its driver); none without one. A firmware
// framebuffer is not a graphics device.
std::optional<std::string> graphics_device(const GraphicsSources &sources = {});

// The probe's readers. The "Model:" of NVIDIA's "information" file.
std::optional<std::string> parse_nvidia_model(std::string_view information);
// A display card from its "uevent" text and, when installed, the PCI id list's text.
std::optional<std::string> describe_card(std::string_view uevent,
                                         std::optional<std::string_view> pci_ids);

} // namespace lumora::platform
