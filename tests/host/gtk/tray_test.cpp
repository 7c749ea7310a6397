// The tray under Xvfb with no StatusNotifier host on the bus: it is built with the reminders'
// three items, and they reach the window, the interface and the exit.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <filesystem>

#include <libayatana-appindicator/app-indicator.h>

#include "base/app_lifecycle.hpp"
#include "host/gtk/shell.hpp"
#include "host/gtk/tray.hpp"
#include "host/headless.hpp"
#include "support/recording_app.hpp"
#include "support/test_support.hpp"

namespace lumora::host::gtk {
namespace {

TEST(Tray, BuiltWithoutAHostAndItsItemsShowNavigateAndQuit) {
    test::RecordingSink events;
    host::QueuedDialogs dialogs{stderr, {}};
    host::HeadlessWindow window;
    App app{events, dialogs, window};

    ASSERT_NO_THROW(build_tray(app));
    auto *tray = app.states().try_get<Tray>();
    ASSERT_NE(tray, nullptr);

    GList *children = gtk_container_get_children(GTK_CONTAINER(tray->menu()));
    std::vector<std::string> labels;
    for (GList *l = children; l; l = l->next)
        labels.push_back(GTK_IS_MENU_ITEM(l->data) ? gtk_menu_item_get_label(GTK_MENU_ITEM(l->data))
                                                   : "(separator)");
    g_list_free(children);
    EXPECT_EQ(labels, (std::vector<std::string>{"Open lumora", "Review now", "Quit"}));

    auto *open = tray->item("Open lumora");
    auto *review = tray->item("Review now");
    auto *quit = tray->item("Quit");
    ASSERT_NE(open, nullptr);
    ASSERT_NE(review, nullptr);
    ASSERT_NE(quit, nullptr);

    EXPECT_FALSE(window.is_visible());
    gtk_menu_item_activate(open);
    EXPECT_TRUE(window.is_visible());
    EXPECT_TRUE(events.events().empty());
    window.hide();
    gtk_menu_item_activate(review);
    EXPECT_TRUE(window.is_visible());
    ASSERT_EQ(events.events().size(), 1u);
    EXPECT_EQ(events.events()[0].first, "navigate");
    EXPECT_EQ(events.events()[0].second, "dashboard");

    bool was_quitting = quitting().load();
    EXPECT_FALSE(window.exit_code());
    gtk_menu_item_activate(quit);
    EXPECT_TRUE(quitting().load());
    EXPECT_EQ(window.exit_code(), std::optional<int>(0));
    quitting().store(was_quitting);

    app.states().clear();
}

TEST(Tray, ShowsTheProgramsOwnIconFromTheFolderBesideIt) {
    test::RecordingSink events;
    host::QueuedDialogs dialogs{stderr, {}};
    host::HeadlessWindow window;
    App app{events, dialogs, window};
    build_tray(app);
    AppIndicator *indicator = app.states().try_get<Tray>()->indicator();
    EXPECT_STREQ(app_indicator_get_icon(indicator), kAppIconName);
    // The tray host reads the icon from the theme folder the indicator names.
    const char *theme = app_indicator_get_icon_theme_path(indicator);
    ASSERT_NE(theme, nullptr);
    const auto svg = std::filesystem::path(theme) / "hicolor/scalable/apps/com.lumora.svg";
    EXPECT_TRUE(std::filesystem::is_regular_file(svg)) << svg;
    EXPECT_EQ(test::read_file(svg), test::read_file(LUMORA_SOURCE_DIR "/resources/com.lumora.svg"));
    app.states().clear();
}

} // namespace
} // namespace lumora::host::gtk
