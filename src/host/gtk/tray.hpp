#pragma once
// The tray icon (a StatusNotifier item through libayatana-appindicator, showing the program's own
// icon) drawing the reminders' menu: open the window, open it on the dashboard, quit. Without a
// StatusNotifier host on the session bus the library only warns and start-up goes on (the icon is
// then given by name alone, with no folder); an indicator or menu that cannot be built is an error
// of the setup step.
#include <gtk/gtk.h>

#include "base/app.hpp"

typedef struct _AppIndicator AppIndicator;

namespace lumora::host::gtk {

class Tray {
  public:
    explicit Tray(App &app);
    ~Tray();
    Tray(const Tray &) = delete;
    Tray &operator=(const Tray &) = delete;

    GtkMenu *menu() const { return menu_; }
    AppIndicator *indicator() const { return indicator_; }
    // The menu's items by label, for tests.
    GtkMenuItem *item(const char *label) const;

  private:
    App &app_;
    AppIndicator *indicator_ = nullptr;
    GtkMenu *menu_ = nullptr;
};

// Builds the tray and keeps it as a shared state for the application's lifetime; throws
// lumora::Error when it cannot be built. Main thread only.
void build_tray(App &app);

} // namespace lumora::host::gtk
