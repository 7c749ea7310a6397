#include "host/gtk/tray.hpp"

#include <cstring>
#include <memory>

#include <libayatana-appindicator/app-indicator.h>

#include "base/app_lifecycle.hpp"
#include "base/error.hpp"
#include "base/logging.hpp"

namespace lumora::host::gtk {
namespace {

void on_show(GtkMenuItem *, gpointer data) { static_cast<App *>(data)->window().show(); }

void on_quit(GtkMenuItem *, gpointer data) {
    // Closing the window is let through from here on.
    quitting().store(true);
    static_cast<App *>(data)->window().request_exit(0);
}

GtkWidget *add_item(GtkWidget *menu, const char *label, GCallback cb, App &app) {
    GtkWidget *item = gtk_menu_item_new_with_label(label);
    if (!item)
        throw Error(std::string("tray: cannot create the menu item ") + label);
    g_signal_connect(item, "activate", cb, &app);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
    return item;
}

} // namespace

Tray::Tray(App &app) : app_(app) {
    GtkWidget *menu = gtk_menu_new();
    if (!menu)
        throw Error("tray: cannot create the menu");
    g_object_ref_sink(menu);
    menu_ = GTK_MENU(menu);
    add_item(menu, kTrayShowLabel, G_CALLBACK(on_show), app_);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), gtk_separator_menu_item_new());
    add_item(menu, kTrayQuitLabel, G_CALLBACK(on_quit), app_);
    gtk_widget_show_all(menu);

    indicator_ = app_indicator_new("com.lumora", "multimedia-video-player",
                                   APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
    if (!indicator_) {
        g_object_unref(menu);
        throw Error("tray: cannot create the indicator");
    }
    app_indicator_set_title(indicator_, "Lumora");
    app_indicator_set_menu(indicator_, menu_);
    // Registers with the StatusNotifier watcher when there is one; otherwise the library warns
    // and the program runs on without an icon.
    app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
}

Tray::~Tray() {
    if (indicator_) {
        app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_PASSIVE);
        g_object_unref(indicator_);
    }
    if (menu_) {
        gtk_widget_destroy(GTK_WIDGET(menu_));
        g_object_unref(menu_);
    }
}

GtkMenuItem *Tray::item(const char *label) const {
    GList *children = gtk_container_get_children(GTK_CONTAINER(menu_));
    GtkMenuItem *found = nullptr;
    for (GList *l = children; l && !found; l = l->next) {
        if (!GTK_IS_MENU_ITEM(l->data))
            continue;
        const char *text = gtk_menu_item_get_label(GTK_MENU_ITEM(l->data));
        if (text && std::strcmp(text, label) == 0)
            found = GTK_MENU_ITEM(l->data);
    }
    g_list_free(children);
    return found;
}

void build_tray(App &app) {
    auto tray = std::make_shared<Tray>(app);
    app.states().manage(std::move(tray));
    logging::logger("lumora_lib::host")->info("tray built");
}

} // namespace lumora::host::gtk
