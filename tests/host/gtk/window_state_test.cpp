// The main window's remembered geometry: fitted to the monitors, kept in its file beside other
// windows' entries, and followed on a real window under Xvfb (no window manager: the X server
// places the window where asked, and the maximised and full-screen reports are fed by hand).
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <nlohmann/json.hpp>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <gdk/gdkx.h>
#undef None
#undef True
#undef False
#undef Status
#undef Bool

#include "host/gtk/window_state.hpp"
#include "support/test_support.hpp"

namespace lumora::host::gtk {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Checks remembered window geometry at three levels: the fitting arithmetic, the JSON text, and a
// live GTK window. The first two call fit_to_monitors, window_state_text and parse_window_state on
// plain values. The live tests attach a WindowStateKeeper to a realised but unshown window, then
// show it, move it and read back both the file and the window. Since moves and resizes are
// answered later by the X server, pump_until runs the main loop between a request and its check.
// The keeper is destroyed before its window, and that is also when pending changes are written.
TEST(WindowState, FitsTheSavedGeometryToTheMonitors) {
    const std::vector<Rect> one = {{0, 0, 1440, 900}};
    const std::vector<Rect> two = {{0, 0, 1920, 1080}, {1920, 0, 1280, 1024}};
    struct Case {
        const char *what;
        std::vector<Rect> monitors;
        WindowGeometry saved;
        WindowGeometry fitted;
    };
    // Geometry reads width, height, x, y, maximised. Partly off: a 1200 wide window on a 1440
    // screen can start no further right than 1440 - 1200 = 240, and y -50 becomes 0. Second
    // monitor: it ends at 1920 + 1280 = 3200, so x 2500 moves back to 3200 - 1200 = 2000.
    // Straddling: the centre is 1700 + 700 = 2400, past 1920, so the second monitor wins, the
    // width is cut to 1280 and x becomes 1920. A window on no monitor loses its position but keeps
    // its size; with no monitors known, only the minimum applies.
    const Case cases[] = {
        {"larger than the screen", one, {3000, 2000, 100, 100, true}, {1440, 900, 0, 0, true}},
        {"below the minimum", one, {800, 500, 10, 20, false}, {1100, 700, 10, 20, false}},
        {"partly off the screen", one, {1200, 760, 900, -50, false}, {1200, 760, 240, 0, false}},
        {"on no monitor", one, {1200, 760, 5000, 5000, false}, {1200, 760, {}, {}, false}},
        {"no position", one, {1200, 760, {}, {}, false}, {1200, 760, {}, {}, false}},
        {"second monitor", two, {1200, 800, 2500, 100, false}, {1200, 800, 2000, 100, false}},
        // Across both: the monitor under its centre.
        {"straddling", two, {1400, 800, 1700, 0, false}, {1280, 800, 1920, 0, false}},
        {"monitor unplugged", two, {1200, 800, 4000, 100, false}, {1200, 800, {}, {}, false}},
        {"no monitors", {}, {900, 900, 5, 5, false}, {1100, 900, 5, 5, false}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // 1100 by 700 is the minimum size, which is why 800 by 500 grows to it and a width of 900
        // becomes 1100.
        WindowGeometry g = fit_to_monitors(c.saved, c.monitors, 1100, 700);
        EXPECT_EQ(g.width, c.fitted.width);
        EXPECT_EQ(g.height, c.fitted.height);
        EXPECT_EQ(g.x, c.fitted.x);
        EXPECT_EQ(g.y, c.fitted.y);
        EXPECT_EQ(g.maximized, c.fitted.maximized);
    }
}

TEST(WindowState, FileKeepsOtherWindowsAndSkipsWhatItDidNotWrite) {
    std::string text = window_state_text(R"({"other": {"width": 5, "height": 6}})", "main",
                                         {1200, 760, 30, 40, true});
    // Compared as parsed JSON, so key order and spacing in the text do not matter.
    EXPECT_EQ(json::parse(text), json::parse(R"({"other": {"width": 5, "height": 6},
        "main": {"width": 1200, "height": 760, "x": 30, "y": 40, "maximized": true}})"));
    auto back = parse_window_state(text, "main");
    ASSERT_TRUE(back);
    EXPECT_EQ(back->width, 1200);
    EXPECT_EQ(back->x, 30);
    EXPECT_TRUE(back->maximized);
    // Without a position (Wayland) none is written or read.
    text = window_state_text("", "main", {1200, 760, {}, {}, false});
    EXPECT_EQ(json::parse(text)["main"].count("x"), 0u);
    EXPECT_EQ(parse_window_state(text, "main")->x, std::nullopt);

    // Each text fails at a different point: no JSON, a root or an entry that is not an object, a
    // width of the wrong type, a zero size, a height too large for a 32-bit int, and a repeated
    // key whose second, empty entry must not leave the first one's size in use.
    for (const char *damaged :
         {"", "not json", "[1]", R"({"main": 3})", R"({"main": {"width": "wide", "height": 700}})",
          R"({"main": {"width": 0, "height": 700}})",
          R"({"main": {"width": 1200, "height": 99999999999}})",
          R"({"main": {"width": 1200, "height": 700}, "main": {}})"}) {
        SCOPED_TRACE(damaged);
        EXPECT_EQ(parse_window_state(damaged, "main"), std::nullopt);
    }
    // A damaged file is replaced whole by the next save.
    EXPECT_EQ(json::parse(window_state_text("not json", "main", {1200, 760, {}, {}, false})),
              json::parse(R"({"main": {"width": 1200, "height": 760, "maximized": false}})"));
}

// Runs the default main loop until the condition holds, or returns false after the time limit. The
// condition is tested first, so one that is already true returns without handling any event.
bool pump_until(const std::function<bool()> &done, double seconds = 10) {
    auto deadline = std::chrono::steady_clock::now() +
                    std::chrono::milliseconds(static_cast<long>(seconds * 1000));
    // The iteration below blocks until something happens. This empty 10 ms timer wakes it, so the
    // condition and the deadline are looked at again even when no event arrives.
    guint tick = g_timeout_add(
        10, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
    bool ok = true;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) {
            ok = false;
            break;
        }
        g_main_context_iteration(nullptr, TRUE);
    }
    // Reached on success and on timeout alike, so no timer is left running into the next wait.
    g_source_remove(tick);
    return ok;
}

// A window like the main one: its minimum size, not yet shown.
GtkWindow *new_window() {
    // GTK holds its own reference to a toplevel window, so callers end it with gtk_widget_destroy.
    auto *w = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
    gtk_window_set_default_size(w, 1440, 900);
    GdkGeometry geometry{};
    geometry.min_width = 1100;
    geometry.min_height = 700;
    gtk_window_set_geometry_hints(w, nullptr, &geometry, GDK_HINT_MIN_SIZE);
    // Creates the underlying X window without showing it, so a keeper can be attached before the
    // window first appears.
    gtk_widget_realize(GTK_WIDGET(w));
    return w;
}

// Position and size as one value, so a wait can compare all four numbers at once.
struct Placed {
    int x, y, width, height;
    bool operator==(const Placed &) const = default;
};
Placed placed(GtkWindow *w) {
    Placed p{};
    gtk_window_get_position(w, &p.x, &p.y);
    gtk_window_get_size(w, &p.width, &p.height);
    return p;
}

// The states the window asks the window manager for, as it would read them.
std::vector<std::string> requested_states(GtkWindow *w) {
    // The window must be realised, or there is no GdkWindow to ask.
    GdkWindow *gdk = gtk_widget_get_window(GTK_WIDGET(w));
    Display *display = GDK_DISPLAY_XDISPLAY(gdk_window_get_display(gdk));
    Atom type = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char *data = nullptr;
    std::vector<std::string> out;
    // The bare zeros are X's False, whose macro is undefined above. The call also succeeds when
    // the property is absent, with null data, and the list then stays empty. At most 64 atoms are
    // read.
    if (XGetWindowProperty(display, GDK_WINDOW_XID(gdk), XInternAtom(display, "_NET_WM_STATE", 0),
                           0, 64, 0, XA_ATOM, &type, &format, &count, &after, &data) == Success &&
        data) {
        // Xlib returns 32-bit properties as an array of longs, the width of Atom, so the cast also
        // holds where long is 64 bits.
        auto *atoms = reinterpret_cast<Atom *>(data);
        for (unsigned long i = 0; i < count; ++i) {
            char *name = XGetAtomName(display, atoms[i]);
            out.emplace_back(name);
            XFree(name);
        }
        XFree(data);
    }
    return out;
}

// Reads the file afresh on each call, and throws if it is not valid JSON.
json saved(const fs::path &file) { return json::parse(test::read_file(file)); }

TEST(WindowState, MovedResizedAndMaximisedWindowComesBackSoButNeverFullScreen) {
    test::TempHome home;
    const fs::path file = home.path() / "config" / kWindowStateFile;

    GtkWindow *w = new_window();
    auto keeper = std::make_unique<WindowStateKeeper>(w, file, "main", 1100, 700);
    gtk_widget_show(GTK_WIDGET(w));
    gtk_window_move(w, 120, 80);
    gtk_window_resize(w, 1200, 760);
    // Nothing calls flush() here, so this shows the keeper saving by itself once the main loop
    // runs.
    ASSERT_TRUE(pump_until([&] { return fs::exists(file); })) << "nothing saved";
    EXPECT_EQ(saved(file)["main"], json::parse(R"({"width": 1200, "height": 760, "x": 120,
                                                   "y": 80, "maximized": false})"));

    // Full screen: the screen-sized geometry is not taken for the window's own, nor kept.
    keeper->note_state(false, true);
    // The keeper was told of full screen before this resize, so it can tell the screen-sized
    // geometry apart when it arrives.
    gtk_window_move(w, 0, 0);
    gtk_window_resize(w, 1440, 900);
    ASSERT_TRUE(pump_until([&] { return placed(w) == Placed{0, 0, 1440, 900}; }));
    // Forces out anything pending, so the old width in the file is not merely a save that had yet
    // to happen.
    keeper->flush();
    EXPECT_EQ(saved(file)["main"]["width"], 1200);
    keeper->note_state(false, false);
    gtk_window_move(w, 120, 80);
    gtk_window_resize(w, 1200, 760);
    // Waits until the window is back at its normal geometry before maximising is reported, as that
    // geometry is what the file must keep.
    ASSERT_TRUE(pump_until([&] { return placed(w) == Placed{120, 80, 1200, 760}; }));
    keeper->note_state(true, false);
    keeper.reset(); // writes what waits
    gtk_widget_destroy(GTK_WIDGET(w));
    EXPECT_EQ(saved(file)["main"], json::parse(R"({"width": 1200, "height": 760, "x": 120,
                                                   "y": 80, "maximized": true})"));

    // The next start: the same place and size, and the window asks to be maximised.
    w = new_window();
    keeper = std::make_unique<WindowStateKeeper>(w, file, "main", 1100, 700);
    gtk_widget_show(GTK_WIDGET(w));
    ASSERT_TRUE(pump_until([&] { return gtk_widget_get_mapped(GTK_WIDGET(w)); }));
    // The result is ignored on purpose: on a timeout the comparison below prints the actual
    // numbers.
    pump_until([&] { return placed(w) == Placed{120, 80, 1200, 760}; }, 2);
    EXPECT_EQ(placed(w), (Placed{120, 80, 1200, 760}));
    // No window manager acts on the request, so the window keeps its normal size while the wish to
    // be maximised shows only in this property.
    auto states = requested_states(w);
    EXPECT_NE(std::find(states.begin(), states.end(), "_NET_WM_STATE_MAXIMIZED_HORZ"),
              states.end());
    EXPECT_EQ(std::find(states.begin(), states.end(), "_NET_WM_STATE_FULLSCREEN"), states.end());
    keeper.reset();
    gtk_widget_destroy(GTK_WIDGET(w));
}

TEST(WindowState, SavedSizeLargerThanTheScreenIsClamped) {
    test::TempHome home;
    const fs::path file = home.path() / kWindowStateFile;
    // Too large both ways and starting left of the screen, so size and position both need
    // correcting.
    test::write_file(file, R"({"main": {"width": 4000, "height": 3000, "x": -500, "y": 200,
                                        "maximized": false}})");
    GtkWindow *w = new_window();
    auto keeper = std::make_unique<WindowStateKeeper>(w, file, "main", 1100, 700);
    gtk_widget_show(GTK_WIDGET(w));
    GdkRectangle screen;
    // Measured rather than written in, so the test does not depend on the size of the virtual
    // screen. A window cut down to the whole work area can only sit at its origin.
    gdk_monitor_get_workarea(gdk_display_get_monitor(gdk_display_get_default(), 0), &screen);
    const Placed expected{screen.x, screen.y, screen.width, screen.height};
    pump_until([&] { return placed(w) == expected; }, 2);
    EXPECT_EQ(placed(w), expected);
    keeper.reset();
    gtk_widget_destroy(GTK_WIDGET(w));
}

} // namespace
} // namespace lumora::host::gtk
