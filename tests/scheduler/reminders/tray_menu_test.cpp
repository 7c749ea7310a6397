// The tray's menu as data and what its items do, without a display: "Review now" navigates even
// when the window cannot be shown, and "Quit" raises the quitting flag before the exit request.
#include <gtest/gtest.h>

#include "base/app_lifecycle.hpp"
#include "scheduler/reminders/tray_menu.hpp"
#include "support/recording_app.hpp"

namespace lumora::reminders {
namespace {

TEST(TrayMenu, ThreeItemsInOrder) {
    // Stops the test on a wrong size, before the indexing below could run past the end.
    ASSERT_EQ(kTrayMenu.size(), 3u);
    EXPECT_EQ(kTrayMenu[0].id, "open");
    EXPECT_EQ(kTrayMenu[0].text, "Open lumora");
    EXPECT_EQ(kTrayMenu[1].id, "review");
    EXPECT_EQ(kTrayMenu[1].text, "Review now");
    EXPECT_EQ(kTrayMenu[2].id, "quit");
    EXPECT_EQ(kTrayMenu[2].text, "Quit");
}

// Items are matched by id. The window is hidden again before each step, so that a show left over
// from the step before cannot pass for a new one.
TEST(TrayMenu, OpenShowsReviewNavigatesOtherIdsDoNothing) {
    test::RecordingApp a;
    on_tray_item(a.app, "open");
    EXPECT_TRUE(a.window.is_visible());
    EXPECT_TRUE(a.events.events().empty());

    a.window.hide();
    on_tray_item(a.app, "review");
    EXPECT_TRUE(a.window.is_visible());
    ASSERT_EQ(a.events.events().size(), 1u);
    EXPECT_EQ(a.events.events()[0].first, "navigate");
    EXPECT_EQ(a.events.events()[0].second, "dashboard");

    a.window.hide();
    on_tray_item(a.app, "settings");
    // This is the label and not the id "quit": the match is case-sensitive.
    on_tray_item(a.app, "Quit");
    EXPECT_FALSE(a.window.is_visible());
    EXPECT_EQ(a.events.events().size(), 1u);
    EXPECT_FALSE(a.window.exit_code());
}

// A window whose requests can fail, noting the quitting flag when asked to exit.
class ScriptedWindow final : public WindowControl {
  public:
    // Makes show() and request_exit() throw, as if the window had been destroyed.
    bool gone = false;
    bool flag_at_exit = false;
    std::optional<int> exit_code;
    void show() override {
        if (gone)
            throw std::runtime_error("no window");
    }
    void hide() override {}
    bool is_visible() override { return false; }
    void set_fullscreen(bool) override {}
    bool is_fullscreen() override { return false; }
    void set_title(const std::string &) override {}
    void request_exit(int code) override {
        // Both values are noted before the throw, so a test can check the request even when it
        // fails.
        flag_at_exit = quitting().load();
        exit_code = code;
        if (gone)
            throw std::runtime_error("no window");
    }
    void request_restart() override {}
};

// app is built from the three members above it and must stay last, because members are initialised
// in the order they are declared.
struct ScriptedApp {
    test::RecordingSink events;
    host::QueuedDialogs dialogs{stderr, {}};
    ScriptedWindow window;
    App app{events, dialogs, window};
};

TEST(TrayMenu, ReviewNavigatesWithoutAWindow) {
    ScriptedApp a;
    // show() now throws, so the navigate event has to be sent despite that failure.
    a.window.gone = true;
    EXPECT_NO_THROW(on_tray_item(a.app, "review"));
    ASSERT_EQ(a.events.events().size(), 1u);
    EXPECT_EQ(a.events.events()[0].second, "dashboard");
}

TEST(TrayMenu, QuitRaisesTheFlagBeforeAskingToExit) {
    // The flag is shared by the whole process. Its value is put back at the end so that later
    // tests do not see it raised.
    const bool before = quitting().load();
    for (bool gone : {false, true}) {
        // Lowered in each round, or the flag from the first would satisfy the second.
        quitting().store(false);
        ScriptedApp a;
        a.window.gone = gone;
        EXPECT_NO_THROW(on_tray_item(a.app, "quit"));
        EXPECT_TRUE(a.window.flag_at_exit);
        EXPECT_EQ(a.window.exit_code, std::optional<int>(0));
        EXPECT_TRUE(quitting().load());
    }
    quitting().store(before);
}

} // namespace
} // namespace lumora::reminders
