#pragma once
// Desktop pieces of the shell services: the application menu, files handed over by the desktop's
// open-with, and the media server's address for the page.
#include <string>
#include <vector>

#include <gtk/gtk.h>

#include "base/app.hpp"

namespace lumora::host::gtk {

class MainWindow;

inline constexpr const char *kMenuOpenFileEvent = "menu:open-file";
inline constexpr const char *kMenuShowShortcutsEvent = "menu:show-shortcuts";
inline constexpr const char *kMenuContactSupportEvent = "menu:contact-support";
inline constexpr const char *kMenuToggleFullscreenEvent = "menu:toggle-fullscreen";

// The application icon's name, as the desktop entry gives it; the icon is embedded.
inline constexpr const char *kAppIconName = "com.lumora";

// The icon theme folder ("share/icons" of a prefix) that holds the application icon beside the
// running program: "share/icons" in the program's folder (the build tree) or in its parent (an
// installed prefix, the program in "bin"). Empty when neither has it: the system's theme is asked.
std::string app_icon_theme_dir();

// Makes the embedded application icon known to the icon theme and the default icon of every
// window. Main thread; the first call does it, later ones do nothing.
void install_app_icon();

// Defines window.__lumoraMediaBase: a media file's <video> address is this followed by its path
// escaped with encodeURIComponent.
std::string media_base_script(const std::string &base);

// Builds the menu bar (Lumora, File, Edit, View, Window, Help) above the web view and the
// application actions behind it. The four custom items only emit their events; "About Lumora"
// shows the version and the application icon; "Close Window" (Ctrl+W) closes the window as its
// close button does. Throws lumora::Error when the window cannot take the menu.
void install_app_menu(GtkApplication *gapp, MainWindow &window, App &app);

// Files handed over by the desktop (a later launch, an open-with): the media files among them are
// queued and announced with "opened-files". Ignored until the queue is registered.
void open_files(App &app, GFile **files, int count);

} // namespace lumora::host::gtk
