/*
 * Checks two probes against made-up directories, so the results do not depend on the machine's own
 * hardware. One looks for a render node and, when there is none, sets the variable that turns
 * WebKit's compositing off; the other names the graphics device from driver reports, uevent files
 * and a PCI id list. Each case of the naming table gets a fresh root, so its files cannot leak
 * into the next.
 */
#include "platform/gpu.hpp"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "support/fake_http_server.hpp"
#include "support/test_support.hpp"

namespace lumora::platform {
namespace {
namespace fs = std::filesystem;

TEST(GpuProbe, RenderNodeDecidesTheCompositing) {
    const test::TempDir dir_tmp{"lumora-dri"};
    const std::filesystem::path &dir = dir_tmp.path();
    EXPECT_FALSE(has_gpu_render_node(dir / "missing"));
    EXPECT_FALSE(has_gpu_render_node(dir));
    test::write_file(dir / "card0", "");
    EXPECT_FALSE(has_gpu_render_node(dir)) << "a display card alone renders nothing off-screen";

    {
        // Clears the variable for this block only. A value inherited from the shell would count as
        // the user's own setting and change the outcome.
        test::ScopedEnv unset("WEBKIT_DISABLE_COMPOSITING_MODE", std::nullopt);
        // The result tells whether this call set the variable: it is false both when the user has
        // set it and when a render node exists.
        EXPECT_TRUE(disable_compositing_without_gpu(dir));
        EXPECT_STREQ(std::getenv("WEBKIT_DISABLE_COMPOSITING_MODE"), "1");
    }
    {
        // The learner's own setting wins, whatever it says.
        test::ScopedEnv own("WEBKIT_DISABLE_COMPOSITING_MODE", "0");
        EXPECT_FALSE(disable_compositing_without_gpu(dir));
        EXPECT_STREQ(std::getenv("WEBKIT_DISABLE_COMPOSITING_MODE"), "0");
    }
    // The name is enough here: an empty plain file called renderD128 counts as a render node.
    test::write_file(dir / "renderD128", "");
    EXPECT_TRUE(has_gpu_render_node(dir));
    {
        test::ScopedEnv unset("WEBKIT_DISABLE_COMPOSITING_MODE", std::nullopt);
        EXPECT_FALSE(disable_compositing_without_gpu(dir));
        EXPECT_EQ(std::getenv("WEBKIT_DISABLE_COMPOSITING_MODE"), nullptr);
    }
    fs::remove_all(dir);
}

// The graphics device by name, from what the kernel and the drivers report; never the processor.
TEST(GpuProbe, GraphicsDeviceFromTheProbeOutputs) {
    // The kernel writes the id as vendor:device in upper-case hex while the list uses lower case,
    // so 73BF has to match 73bf, and the fallback name prints 1002:73bf.
    const std::string amd_uevent =
        "DRIVER=amdgpu\nPCI_CLASS=30000\nPCI_ID=1002:73BF\nPCI_SLOT_NAME=0000:03:00.0\n";
    const std::string intel_uevent = "DRIVER=i915\nPCI_CLASS=30000\nPCI_ID=8086:9A49\n";
    // Vendors start at the margin, devices after one tab, subsystems after two. The 1002 0e3a line
    // is thus no device of its own, and "C 03" opens a device class, not a vendor. Intel's 9a49 is
    // left out on purpose, for the fallback case.
    const std::string pci_ids = "# comment\n"
                                "1002  Advanced Micro Devices, Inc. [AMD/ATI]\n"
                                "\t73a5  Navi 21 [Radeon RX 6950 XT]\n"
                                "\t73bf  Navi 21 [Radeon RX 6800/6800 XT / 6900 XT]\n"
                                "\t\t1002 0e3a  Radeon RX 6900 XT\n"
                                "8086  Intel Corporation\n"
                                "\t9a40  TigerLake-UP4 GT2\n"
                                "C 03  Display controller\n";
    struct Case {
        const char *why;
        std::vector<std::pair<std::string, std::string>> files; // under the made-up root
        bool with_ids;
        std::optional<std::string> expected;
    };
    // In the case with many cards, card0 is a firmware framebuffer and is passed over, and card2
    // wins over card10: cards go by number, although card10 sorts first as text.
    const Case cases[] = {
        {"nothing at all", {}, true, std::nullopt},
        {"NVIDIA's own report first",
         {{"nvidia/0000:01:00.0/information", "Model: \t\t NVIDIA GeForce RTX 3080\nIRQ:   132\n"},
          {"drm/card0/device/uevent", intel_uevent}},
         true,
         "NVIDIA GeForce RTX 3080"},
        {"named by the PCI id list",
         {{"drm/card0/device/uevent", amd_uevent}},
         true,
         "Advanced Micro Devices, Inc. [AMD/ATI] Navi 21 [Radeon RX 6800/6800 XT / 6900 XT]"},
        {"no PCI id list",
         {{"drm/card0/device/uevent", amd_uevent}},
         false,
         "AMD device 1002:73bf"},
        {"a device the list does not name",
         {{"drm/card0/device/uevent", intel_uevent}},
         true,
         "Intel device 8086:9a49"},
        {"a board's own GPU",
         {{"drm/card0/device/uevent", "DRIVER=vc4\nOF_NAME=gpu\n"}},
         true,
         "vc4"},
        {"a firmware framebuffer only",
         {{"drm/card0/device/uevent", "DRIVER=simple-framebuffer\n"}},
         true,
         std::nullopt},
        {"the card after the framebuffer, connectors and render nodes skipped",
         {{"drm/card0/device/uevent", "DRIVER=simpledrm\n"},
          {"drm/card0-HDMI-A-1/device/uevent", "DRIVER=vc4\n"},
          {"drm/renderD128/device/uevent", "DRIVER=v3d\n"},
          {"drm/card10/device/uevent", "DRIVER=v3d\n"},
          {"drm/card2/device/uevent", amd_uevent}},
         false,
         "AMD device 1002:73bf"},
        {"an empty report", {{"nvidia/0/information", "Model:   \n"}}, true, std::nullopt},
    };
    for (const auto &c : cases) {
        const test::TempDir root_tmp{"lumora-gpu"};
        const std::filesystem::path &root = root_tmp.path();
        for (const auto &[rel, text] : c.files) {
            fs::create_directories((root / rel).parent_path());
            test::write_file(root / rel, text);
        }
        test::write_file(root / "pci.ids", pci_ids);
        // The first list path does not exist. Cases with ids therefore also show that the search
        // moves on to the next path, and cases without ids find no list, even though pci.ids was
        // written.
        GraphicsSources sources{root / "nvidia", root / "drm", {root / "missing.ids"}};
        if (c.with_ids)
            sources.pci_ids.push_back(root / "pci.ids");
        EXPECT_EQ(graphics_device(sources), c.expected) << c.why;
        fs::remove_all(root);
    }
}

} // namespace
} // namespace lumora::platform
