#pragma once
// The main window's size, position and maximised state, kept across starts in
// "window-state.json" of the per-user config folder: saved a moment after they change (written
// whole under a temporary name, then renamed) and put back before the window is first shown,
// fitted to the monitors present. Visibility, decorations and full screen are never kept. Where
// the windowing system places windows itself (Wayland), only the size and maximised state are.
//
//   WindowStateKeeper keeper(window, paths::user_config_dir() / kWindowStateFile, "main", ...);
//
// Main thread only.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtk/gtk.h>

namespace lumora::host::gtk {

inline constexpr const char *kWindowStateFile = "window-state.json";
// Moving or resizing sends a stream of changes; one save follows once they stop.
inline constexpr unsigned kWindowStateSaveDelayMs = 400;

struct Rect {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
};

struct WindowGeometry {
    // The window's size and place when it is neither maximised nor full screen.
    int width = 0;
    int height = 0;
    std::optional<int> x; // none where the windowing system does not tell us
    std::optional<int> y;
    bool maximized = false;
};

// The entry of `label` in the file's text; none when the file, or that entry, is missing or not
// of the form written here (a damaged file only costs the saved state).
std::optional<WindowGeometry> parse_window_state(const std::string &text, const std::string &label);
// The file's text with the entry of `label` set to `g`, other windows' entries kept.
std::string window_state_text(const std::string &old_text, const std::string &label,
                              const WindowGeometry &g);

// Fits a saved geometry to `monitors` (their work areas): the monitor under the window's centre,
// else the one it overlaps most, else the first; the size no larger than that monitor and no
// smaller than the minimum; the window wholly on it. A window placed on no monitor loses its
// position (the windowing system places it).
WindowGeometry fit_to_monitors(WindowGeometry g, const std::vector<Rect> &monitors, int min_width,
                               int min_height);

class WindowStateKeeper {
  public:
    // Restores the saved state of `label` onto `window` (not yet shown) and follows its changes.
    WindowStateKeeper(GtkWindow *window, std::filesystem::path file, std::string label,
                      int min_width, int min_height);
    // Writes a save still waiting.
    ~WindowStateKeeper();
    WindowStateKeeper(const WindowStateKeeper &) = delete;
    WindowStateKeeper &operator=(const WindowStateKeeper &) = delete;

    // What the window manager reported (the window-state signal calls it; tests without a window
    // manager call it themselves).
    void note_state(bool maximized, bool fullscreen);
    // Writes now what would be written after the delay; nothing when nothing changed.
    void flush();
    // The geometry the next save writes.
    const WindowGeometry &current() const { return current_; }

  private:
    struct Signals;
    void note_geometry();
    void schedule_save();

    GtkWindow *window_;
    std::filesystem::path file_;
    std::string label_;
    bool positions_ = true; // the windowing system lets us read and set the position
    WindowGeometry current_;
    bool fullscreen_ = false;
    bool dirty_ = false;
    guint timer_ = 0;
};

} // namespace lumora::host::gtk
