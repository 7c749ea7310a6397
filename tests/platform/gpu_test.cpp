#include "platform/gpu.hpp"

#include <gtest/gtest.h>

#include "support/fake_http_server.hpp"
#include "support/test_support.hpp"

namespace lumora::platform {
namespace {
namespace fs = std::filesystem;

TEST(GpuProbe, RenderNodeDecidesTheCompositing) {
    auto dir = test::make_temp_dir("lumora-dri");
    EXPECT_FALSE(has_gpu_render_node(dir / "missing"));
    EXPECT_FALSE(has_gpu_render_node(dir));
    test::write_file(dir / "card0", "");
    EXPECT_FALSE(has_gpu_render_node(dir)) << "a display card alone renders nothing off-screen";

    {
        test::ScopedEnv unset("WEBKIT_DISABLE_COMPOSITING_MODE", std::nullopt);
        EXPECT_TRUE(disable_compositing_without_gpu(dir));
        EXPECT_STREQ(std::getenv("WEBKIT_DISABLE_COMPOSITING_MODE"), "1");
    }
    {
        // The learner's own setting wins, whatever it says.
        test::ScopedEnv own("WEBKIT_DISABLE_COMPOSITING_MODE", "0");
        EXPECT_FALSE(disable_compositing_without_gpu(dir));
        EXPECT_STREQ(std::getenv("WEBKIT_DISABLE_COMPOSITING_MODE"), "0");
    }
    test::write_file(dir / "renderD128", "");
    EXPECT_TRUE(has_gpu_render_node(dir));
    {
        test::ScopedEnv unset("WEBKIT_DISABLE_COMPOSITING_MODE", std::nullopt);
        EXPECT_FALSE(disable_compositing_without_gpu(dir));
        EXPECT_EQ(std::getenv("WEBKIT_DISABLE_COMPOSITING_MODE"), nullptr);
    }
    fs::remove_all(dir);
}

} // namespace
} // namespace lumora::platform
