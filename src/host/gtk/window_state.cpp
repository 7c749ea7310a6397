/*
 * Keeps one window's geometry in a JSON file shared by several windows, one entry for each label.
 * The constructor reads the entry, fits it to the monitors and applies it, then connects two
 * signal handlers. These update the current geometry and start a delayed save, which flush carries
 * out. Two flags steer this: one marks unsaved changes, the other full screen, during which no
 * geometry is taken. A save reads the file again under a lock and replaces only its own entry, so
 * entries written by others meanwhile survive.
 */
#include "host/gtk/window_state.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "base/atomic_file.hpp"
#include "base/json_strict.hpp"
#include "base/logging.hpp"
#include "base/paths.hpp"
#include "base/store_files.hpp"
#include "base/store_lock.hpp"

// Last: Xlib's macros (None, True, Status, Bool ...) would clash with names in the headers above.
#include <gdk/gdkx.h>
#undef None
#undef True
#undef False
#undef Status
#undef Bool

namespace lumora::host::gtk {

namespace {

using nlohmann::json;

auto host_log() { return logging::logger("lumora_lib::host"); }

// Saved sizes beyond this are nobody's monitor; the file is damaged.
constexpr int kMaxCoordinate = 1 << 20;

// Unparsable text and JSON that is not an object both read as an empty object. A reader then finds
// no entry, and a save starts the file afresh with its own entry alone.
json object_of(const std::string &text) {
    try {
        json j = json_strict::parse(text);
        if (j.is_object())
            return j;
    } catch (const std::exception &) {
    }
    return json::object();
}

// A member that is missing, not an integer (such as 800.0) or outside low..high gives none. The
// range is tested on the 64-bit value, before the cast to int could cut it.
std::optional<int> int_member(const json &entry, const char *key, int low, int high) {
    auto it = entry.find(key);
    if (it == entry.end() || !it->is_number_integer())
        return std::nullopt;
    auto v = it->get<std::int64_t>();
    if (v < low || v > high)
        return std::nullopt;
    return static_cast<int>(v);
}

// The shared area in pixels, 0 when the two only touch. Spans 0..100 and 60..160 share min(100,
// 160) - max(0, 60) = 40. Both sides must be positive, because two negative ones would multiply to
// a positive area.
long overlap(const Rect &a, const Rect &b) {
    const long w = std::min(a.x + a.width, b.x + b.width) - std::max(a.x, b.x);
    const long h = std::min(a.y + a.height, b.y + b.height) - std::max(a.y, b.y);
    return w > 0 && h > 0 ? w * h : 0;
}

} // namespace

std::optional<WindowGeometry> parse_window_state(const std::string &text,
                                                 const std::string &label) {
    const json all = object_of(text);
    auto it = all.find(label);
    if (it == all.end() || !it->is_object())
        return std::nullopt;
    WindowGeometry g;
    auto width = int_member(*it, "width", 1, kMaxCoordinate);
    auto height = int_member(*it, "height", 1, kMaxCoordinate);
    // Without a usable size the whole entry is refused, while a bad position or maximised flag
    // below only loses that part.
    if (!width || !height)
        return std::nullopt;
    g.width = *width;
    g.height = *height;
    g.x = int_member(*it, "x", -kMaxCoordinate, kMaxCoordinate);
    g.y = int_member(*it, "y", -kMaxCoordinate, kMaxCoordinate);
    // Half a position cannot be used, so x and y are kept or dropped together. Later code relies
    // on this when it tests both.
    if (!g.x || !g.y)
        g.x = g.y = std::nullopt;
    auto max = it->find("maximized");
    g.maximized = max != it->end() && max->is_boolean() && max->get<bool>();
    return g;
}

std::string window_state_text(const std::string &old_text, const std::string &label,
                              const WindowGeometry &g) {
    json all = object_of(old_text);
    json entry = {{"width", g.width}, {"height", g.height}, {"maximized", g.maximized}};
    // Without a position the keys are left out, which parse_window_state reads back as none.
    if (g.x && g.y) {
        entry["x"] = *g.x;
        entry["y"] = *g.y;
    }
    all[label] = std::move(entry);
    return all.dump(2) + "\n";
}

WindowGeometry fit_to_monitors(WindowGeometry g, const std::vector<Rect> &monitors, int min_width,
                               int min_height) {
    // The minimum is applied first, so that the centre and overlaps below are computed with the
    // size the window will at least have.
    g.width = std::max(g.width, min_width);
    g.height = std::max(g.height, min_height);
    if (monitors.empty())
        return g;
    const Rect *on = nullptr;
    if (g.x && g.y) {
        const Rect window{*g.x, *g.y, g.width, g.height};
        // For x = 1800 and width 800 the centre is 2200, which lies on a second monitor starting
        // at 1920 although the left edge is on the first.
        const long cx = *g.x + g.width / 2L;
        const long cy = *g.y + g.height / 2L;
        for (const auto &m : monitors)
            if (cx >= m.x && cx < m.x + m.width && cy >= m.y && cy < m.y + m.height) {
                on = &m;
                break;
            }
        // Starting from 0 with a strict comparison, a monitor that shares no area is not chosen,
        // and of two equal overlaps the earlier monitor wins.
        long best = 0;
        for (const auto &m : monitors)
            if (!on && overlap(window, m) > best) {
                best = overlap(window, m);
                on = &m;
            }
        if (!on)
            g.x = g.y = std::nullopt;
    }
    const Rect &m = on ? *on : monitors.front();
    // Never below the minimum, which the window refuses anyway.
    g.width = std::max(std::min(g.width, m.width), min_width);
    g.height = std::max(std::min(g.height, m.height), min_height);
    if (g.x && g.y) {
        // On a monitor spanning 0..1920, a window 800 wide at 1500 moves to 1120. The outer max
        // comes last, so a window larger than the monitor starts at its left edge and sticks out
        // on the right.
        g.x = std::max(m.x, std::min(*g.x, m.x + m.width - g.width));
        g.y = std::max(m.y, std::min(*g.y, m.y + m.height - g.height));
    }
    return g;
}

struct WindowStateKeeper::Signals {
    // Returning FALSE lets the event go on to other handlers, GTK's own among them.
    static gboolean on_configure(GtkWidget *, GdkEventConfigure *, gpointer self) {
        static_cast<WindowStateKeeper *>(self)->note_geometry();
        return FALSE;
    }
    static gboolean on_state(GtkWidget *, GdkEventWindowState *event, gpointer self) {
        const auto s = event->new_window_state;
        static_cast<WindowStateKeeper *>(self)->note_state((s & GDK_WINDOW_STATE_MAXIMIZED) != 0,
                                                           (s & GDK_WINDOW_STATE_FULLSCREEN) != 0);
        return FALSE;
    }
};

// The keeper takes no reference to the window, so the window must outlive it: the destructor still
// disconnects from it.
WindowStateKeeper::WindowStateKeeper(GtkWindow *window, std::filesystem::path file,
                                     std::string label, int min_width, int min_height)
    : window_(window), file_(std::move(file)), label_(std::move(label)) {
    GdkDisplay *display = gtk_widget_get_display(GTK_WIDGET(window_));
    // Only X11 lets a client read and choose its own place; elsewhere the size alone is kept.
    positions_ = GDK_IS_X11_DISPLAY(display);
    // With nothing saved, the window's present size is the starting point that later events are
    // compared with.
    gtk_window_get_size(window_, &current_.width, &current_.height);

    std::optional<WindowGeometry> saved;
    if (auto text = store_files::read_or_set_aside(file_))
        saved = parse_window_state(*text, label_);
    if (saved) {
        std::vector<Rect> monitors;
        for (int i = 0, n = gdk_display_get_n_monitors(display); i < n; ++i) {
            GdkRectangle r;
            gdk_monitor_get_workarea(gdk_display_get_monitor(display, i), &r);
            monitors.push_back({r.x, r.y, r.width, r.height});
        }
        if (!positions_)
            saved->x = saved->y = std::nullopt;
        current_ = fit_to_monitors(*saved, monitors, min_width, min_height);
        // The normal size and place are set before maximising, so that the window has them to
        // return to when it is restored.
        gtk_window_resize(window_, current_.width, current_.height);
        if (current_.x && current_.y)
            gtk_window_move(window_, *current_.x, *current_.y);
        if (current_.maximized)
            gtk_window_maximize(window_);
    }
    g_signal_connect(window_, "configure-event", G_CALLBACK(Signals::on_configure), this);
    g_signal_connect(window_, "window-state-event", G_CALLBACK(Signals::on_state), this);
}

WindowStateKeeper::~WindowStateKeeper() {
    // The handlers and the timer hold a bare pointer to this object. Both must be gone before it
    // is: the handlers here, the timer in flush.
    g_signal_handlers_disconnect_by_data(window_, this);
    flush();
}

void WindowStateKeeper::note_geometry() {
    // The size of a maximised or full-screen window is the monitor's, not the window's own.
    if (current_.maximized || fullscreen_)
        return;
    GdkWindow *gdk = gtk_widget_get_window(GTK_WIDGET(window_));
    // GDK is asked as well, because the flags above change only through note_state and know
    // nothing of tiling. A tiled size would otherwise be saved as the window's own.
    if (gdk && (gdk_window_get_state(gdk) & (GDK_WINDOW_STATE_MAXIMIZED |
                                             GDK_WINDOW_STATE_FULLSCREEN | GDK_WINDOW_STATE_TILED)))
        return;
    WindowGeometry g = current_;
    gtk_window_get_size(window_, &g.width, &g.height);
    if (positions_) {
        int x = 0, y = 0;
        gtk_window_get_position(window_, &x, &y);
        g.x = x;
        g.y = y;
    }
    if (g.width == current_.width && g.height == current_.height && g.x == current_.x &&
        g.y == current_.y)
        return;
    current_ = g;
    schedule_save();
}

void WindowStateKeeper::note_state(bool maximized, bool fullscreen) {
    // Recorded before the early return, since note_geometry needs it even when nothing has to be
    // saved.
    fullscreen_ = fullscreen;
    // Full screen says nothing of the maximised state under it.
    if (fullscreen || maximized == current_.maximized)
        return;
    current_.maximized = maximized;
    schedule_save();
}

void WindowStateKeeper::schedule_save() {
    // Each change restarts the wait: changes at 0 and 300 ms lead to one save at about 700 ms.
    dirty_ = true;
    if (timer_)
        g_source_remove(timer_);
    timer_ = g_timeout_add(
        kWindowStateSaveDelayMs,
        [](gpointer self) -> gboolean {
            auto *k = static_cast<WindowStateKeeper *>(self);
            // The return value below ends this source, so the id is cleared first and flush does
            // not remove it a second time.
            k->timer_ = 0;
            k->flush();
            return G_SOURCE_REMOVE;
        },
        this);
}

void WindowStateKeeper::flush() {
    if (timer_) {
        g_source_remove(timer_);
        timer_ = 0;
    }
    if (!dirty_)
        return;
    // Cleared before writing, so a save that fails is not repeated until another change sets it
    // again.
    dirty_ = false;
    try {
        // Another window's program may save its own window meanwhile: from read to rename here.
        paths::create_private_dirs(file_.parent_path());
        const store_lock::Held held(store_lock::beside(file_));
        // The file is read again here, under the lock, since its text may have changed after the
        // constructor read it.
        std::string old_text = store_files::read_or_set_aside(file_).value_or("");
        atomic_file::write_file_in_turn(file_, window_state_text(old_text, label_, current_));
    } catch (const std::exception &e) {
        // Only the next start's window placement is lost.
        host_log()->warn("window state not saved: {}", e.what());
    }
}

} // namespace lumora::host::gtk
