// The tray under Xvfb with no StatusNotifier host on the bus: it is built, and its items reach
// the window and the exit.
#include <gtest/gtest.h>

#include "base/app_lifecycle.hpp"
#include "host/gtk/tray.hpp"
#include "host/headless.hpp"

namespace lumora::host::gtk {
namespace {

TEST(Tray, BuiltWithoutAHostAndItsItemsShowAndQuit) {
    host::PrintingEventSink events{stderr};
    host::QueuedDialogs dialogs{stderr, {}};
    host::HeadlessWindow window;
    App app{events, dialogs, window};

    ASSERT_NO_THROW(build_tray(app));
    auto *tray = app.states().try_get<Tray>();
    ASSERT_NE(tray, nullptr);

    auto *show = tray->item(kTrayShowLabel);
    auto *quit = tray->item(kTrayQuitLabel);
    ASSERT_NE(show, nullptr);
    ASSERT_NE(quit, nullptr);

    EXPECT_FALSE(window.is_visible());
    gtk_menu_item_activate(show);
    EXPECT_TRUE(window.is_visible());

    bool was_quitting = quitting().load();
    EXPECT_FALSE(window.exit_code());
    gtk_menu_item_activate(quit);
    EXPECT_TRUE(quitting().load());
    EXPECT_EQ(window.exit_code(), std::optional<int>(0));
    quitting().store(was_quitting);

    app.states().clear();
}

} // namespace
} // namespace lumora::host::gtk
