#include "host/gtk/tray.hpp"

#include <cstring>
#include <memory>
#include <string>

#include <libayatana-appindicator/app-indicator.h>

#include "base/error.hpp"
#include "base/logging.hpp"
#include "host/gtk/shell.hpp"
#include "platform/dbus.hpp"
#include "scheduler/reminders/tray_menu.hpp"

namespace lumora::host::gtk {
namespace {

// The item's id rides on the widget; the handler reads it back.
constexpr const char *kItemIdKey = "lumora-tray-item";
constexpr const char *kWatcherName = "org.kde.StatusNotifierWatcher";

void on_activate(GtkMenuItem *item, gpointer data) {
    const auto *id = static_cast<const char *>(g_object_get_data(G_OBJECT(item), kItemIdKey));
    if (id)
        reminders::on_tray_item(*static_cast<App *>(data), id);
}

void add_item(GtkWidget *menu, const reminders::TrayItem &spec, App &app) {
    const std::string text(spec.text);
    GtkWidget *item = gtk_menu_item_new_with_label(text.c_str());
    if (!item)
        throw Error("tray: cannot create the menu item " + text);
    g_object_set_data_full(G_OBJECT(item), kItemIdKey, g_strndup(spec.id.data(), spec.id.size()),
                           g_free);
    g_signal_connect(item, "activate", G_CALLBACK(on_activate), &app);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
}

// Whether a StatusNotifier host (a panel that draws tray items) is registered with the watcher
// now. Any failure (no watcher, no bus) counts as none.
bool tray_host_registered() {
    try {
        platform::SessionBus bus;
        GError *err = nullptr;
        GVariant *reply = g_dbus_connection_call_sync(
            bus.get(), kWatcherName, "/StatusNotifierWatcher", "org.freedesktop.DBus.Properties",
            "Get", g_variant_new("(ss)", kWatcherName, "IsStatusNotifierHostRegistered"),
            G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NO_AUTO_START, 1000, nullptr, &err);
        if (!reply) {
            g_clear_error(&err);
            return false;
        }
        GVariant *value = nullptr;
        g_variant_get(reply, "(v)", &value);
        const bool registered =
            g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(value);
        g_variant_unref(value);
        g_variant_unref(reply);
        return registered;
    } catch (const std::exception &) {
        return false;
    }
}

} // namespace

Tray::Tray(App &app) : app_(app) {
    GtkWidget *menu = gtk_menu_new();
    if (!menu)
        throw Error("tray: cannot create the menu");
    g_object_ref_sink(menu);
    menu_ = GTK_MENU(menu);
    for (const auto &spec : reminders::kTrayMenu)
        add_item(menu, spec, app_);
    gtk_widget_show_all(menu);

    const std::string id(reminders::kTrayId);
    // Our own icon, by its theme name; the tray host draws it in another process, so it is told
    // the folder beside the program where the icon lies (an installed one is in the system theme).
    // Only a host is told: without one the library falls back to an icon of its own, whose
    // handling of an icon folder reads past the end of the theme's search path.
    const std::string theme_dir = tray_host_registered() ? app_icon_theme_dir() : std::string();
    indicator_ =
        theme_dir.empty()
            ? app_indicator_new(id.c_str(), kAppIconName, APP_INDICATOR_CATEGORY_APPLICATION_STATUS)
            : app_indicator_new_with_path(id.c_str(), kAppIconName,
                                          APP_INDICATOR_CATEGORY_APPLICATION_STATUS,
                                          theme_dir.c_str());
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
