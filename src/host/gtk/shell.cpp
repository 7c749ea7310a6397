/*
 * Builds the menu bar on named GActions: a menu entry, a key and the code they run meet only
 * through the action's name, written with "app." in front. The actions of the custom table emit an
 * event through App, and the others call GTK, the main window or WebKit's editing commands.
 * install_app_menu needs the web view to be the window's direct child and moves it into a box, so
 * a second call on the same window throws. The other public functions are separate helpers for the
 * icon, the page's media address and opened files.
 */
#include "host/gtk/shell.hpp"

#include <functional>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/error.hpp"
#include "base/paths.hpp"
#include "host/gtk/main_window.hpp"
#include "shell/opened_files.hpp"

// The embedded resources (the build makes them from resources/lumora.gresource.xml).
extern "C" void lumora_register_resource(void);

namespace lumora::host::gtk {

void install_app_icon() {
    static bool installed = false;
    if (installed)
        return;
    installed = true;
    // Goes first: the icon path added next names a folder inside this bundle.
    lumora_register_resource();
    // Where the embedded icon lies, as an icon theme folder.
    gtk_icon_theme_add_resource_path(gtk_icon_theme_get_default(), "/com/lumora/icons");
    gtk_window_set_default_icon_name(kAppIconName);
}

// With the program in /opt/x/bin this tries /opt/x/bin/share/icons, then /opt/x/share/icons. The
// result is the theme folder, not the path of the svg inside it.
std::string app_icon_theme_dir() {
    const std::filesystem::path exe = paths::executable_dir();
    const std::string icon = std::string("hicolor/scalable/apps/") + kAppIconName + ".svg";
    for (const auto &dir : {exe / "share/icons", exe.parent_path() / "share/icons"}) {
        // With an error code, a missing or unreadable folder counts as "not here" and the next one
        // is tried, instead of an exception being thrown.
        std::error_code ec;
        if (std::filesystem::is_regular_file(dir / icon, ec))
            return dir.lexically_normal().string();
    }
    return {};
}

// dump() adds the quotes and escapes, so a base of a"b is written as "a\"b". A property defined
// with only a value is read-only and cannot be redefined, so page code cannot change the address
// later.
std::string media_base_script(const std::string &base) {
    // The base is our own address, still written as a JSON string rather than spliced raw.
    return "Object.defineProperty(window, '__lumoraMediaBase', { value: " +
           nlohmann::json(base).dump() + " });";
}

namespace {

// Both pointers are borrowed; the context itself belongs to the GtkWindow, which deletes it.
struct MenuContext {
    MainWindow *window;
    App *app;
};

struct CustomItem {
    const char *id;
    const char *label;
    const char *accel; // nullptr: none
    const char *event;
};
// The id is both the action's name and the key on_menu_item searches for. The menu built below
// writes the action names and shown keys out again, so a change here has to be made there too.
constexpr CustomItem kCustomItems[] = {
    {"open-file", "Open Media File", "<Primary>o", kMenuOpenFileEvent},
    {"keyboard-shortcuts", "Keyboard Shortcuts", "<Primary>slash", kMenuShowShortcutsEvent},
    {"contact-support", "Contact Support", nullptr, kMenuContactSupportEvent},
    {"toggle-fullscreen", "Toggle Full Screen", nullptr, kMenuToggleFullscreenEvent},
};

// Used for the binding as well as for the text beside the menu item, so the two cannot drift
// apart.
constexpr const char *kQuitKey = "<Primary>q";
constexpr const char *kCloseWindowKey = "<Primary>w";
constexpr std::pair<const char *, const char *> kBoundKeys[] = {
    {"app.quit", kQuitKey},
    {"app.close-window", kCloseWindowKey},
};

// The menu-event handler: the custom ids announce themselves; nothing else happens here.
void on_menu_item(const char *id, MenuContext *ctx) {
    for (const auto &item : kCustomItems) {
        if (std::string_view(id) != item.id)
            continue;
        // This runs inside a GLib signal handler, whose C frames an exception must not cross; a
        // failed emit therefore just leaves the click without effect.
        try {
            ctx->app->events().emit(item.event, nullptr);
        } catch (const std::exception &) {
        }
        return;
    }
}

void editing(MenuContext *ctx, const char *command) {
    webkit_web_view_execute_editing_command(ctx->window->web_view(), command);
}

void add_item(GMenu *menu, const char *label, const char *action, const char *accel = nullptr) {
    GMenuItem *item = g_menu_item_new(label, action);
    // Shown beside the label; the key itself reaches the page as usual.
    if (accel)
        g_menu_item_set_attribute(item, "accel", "s", accel);
    g_menu_append_item(menu, item);
    // Appending copies the item's attributes into the menu, so the item is no longer needed.
    g_object_unref(item);
}

GMenu *section(GMenu *parent) {
    GMenu *s = g_menu_new();
    g_menu_append_section(parent, nullptr, G_MENU_MODEL(s));
    // The parent now holds the section, so the returned pointer is borrowed and valid only as long
    // as the parent lives. Items added to it afterwards still show up.
    g_object_unref(s);
    return s;
}

} // namespace

void install_app_menu(GtkApplication *gapp, MainWindow &window, App &app) {
    GtkWindow *gtk_window = window.gtk_window();
    GtkWidget *view = GTK_WIDGET(window.web_view());
    // Checked before anything is changed, so a throw leaves the window and the application as they
    // were.
    if (gtk_bin_get_child(GTK_BIN(gtk_window)) != view)
        throw Error("the window does not hold the web view");

    auto *ctx = new MenuContext{&window, &app};
    g_object_set_data_full(G_OBJECT(gtk_window), "lumora-menu", ctx,
                           [](gpointer p) { delete static_cast<MenuContext *>(p); });

    // Custom items first, then the standard ones.
    struct Action {
        std::string name;
        std::function<void(MenuContext *)> run;
    };
    std::vector<Action> actions;
    // Capturing the bare pointer is enough: the ids are string literals and outlive every action.
    for (const auto &item : kCustomItems)
        actions.push_back({item.id, [id = item.id](MenuContext *c) { on_menu_item(id, c); }});
    // The logo is looked up by name in the icon theme, so the theme must know the icon, for
    // instance through install_app_icon.
    actions.push_back({"about", [](MenuContext *c) {
                           gtk_show_about_dialog(c->window->gtk_window(), "program-name", "Lumora",
                                                 "version", LUMORA_VERSION, "logo-icon-name",
                                                 kAppIconName, nullptr);
                       }});
    actions.push_back({"hide", [](MenuContext *c) { c->window->hide(); }});
    actions.push_back({"quit", [](MenuContext *c) { c->window->request_exit(0); }});
    // As the window's close button: hidden, after leaving full screen; destroyed when quitting.
    actions.push_back(
        {"close-window", [](MenuContext *c) { gtk_window_close(c->window->gtk_window()); }});
    actions.push_back({"undo", [](MenuContext *c) { editing(c, WEBKIT_EDITING_COMMAND_UNDO); }});
    actions.push_back({"redo", [](MenuContext *c) { editing(c, WEBKIT_EDITING_COMMAND_REDO); }});
    actions.push_back({"cut", [](MenuContext *c) { editing(c, WEBKIT_EDITING_COMMAND_CUT); }});
    actions.push_back({"copy", [](MenuContext *c) { editing(c, WEBKIT_EDITING_COMMAND_COPY); }});
    actions.push_back({"paste", [](MenuContext *c) { editing(c, WEBKIT_EDITING_COMMAND_PASTE); }});
    actions.push_back(
        {"select-all", [](MenuContext *c) { editing(c, WEBKIT_EDITING_COMMAND_SELECT_ALL); }});
    actions.push_back(
        {"minimize", [](MenuContext *c) { gtk_window_iconify(c->window->gtk_window()); }});
    actions.push_back({"maximize", [](MenuContext *c) {
                           GtkWindow *w = c->window->gtk_window();
                           if (gtk_window_is_maximized(w))
                               gtk_window_unmaximize(w);
                           else
                               gtk_window_maximize(w);
                       }});
    for (auto &a : actions) {
        GSimpleAction *action = g_simple_action_new(a.name.c_str(), nullptr);
        // The vector ends with this function, so the callable moves to the heap and is deleted
        // along with its action.
        auto *run = new std::function<void(MenuContext *)>(std::move(a.run));
        g_object_set_data_full(G_OBJECT(action), "run", run, [](gpointer p) {
            delete static_cast<std::function<void(MenuContext *)> *>(p);
        });
        // The signal's single user pointer carries the context, so the handler fetches the
        // callable from the action that fired.
        g_signal_connect(action, "activate",
                         G_CALLBACK(+[](GSimpleAction *act, GVariant *, gpointer c) {
                             auto *f = static_cast<std::function<void(MenuContext *)> *>(
                                 g_object_get_data(G_OBJECT(act), "run"));
                             (*f)(static_cast<MenuContext *>(c));
                         }),
                         ctx);
        g_action_map_add_action(G_ACTION_MAP(gapp), G_ACTION(action));
        // The action map holds its own reference and keeps the action alive.
        g_object_unref(action);
    }
    for (const auto &item : kCustomItems) {
        if (!item.accel)
            continue;
        std::string name = std::string("app.") + item.id;
        // GTK expects a null-terminated list. For the first table entry this binds "<Primary>o" to
        // "app.open-file".
        const char *accels[] = {item.accel, nullptr};
        gtk_application_set_accels_for_action(gapp, name.c_str(), accels);
    }
    // The editing keys reach the web view, which handles them; these it would not.
    for (const auto &[action, accel] : kBoundKeys) {
        const char *accels[] = {accel, nullptr};
        gtk_application_set_accels_for_action(gapp, action, accels);
    }

    GMenu *bar = g_menu_new();
    GMenu *lumora = g_menu_new();
    add_item(section(lumora), "About Lumora", "app.about");
    add_item(section(lumora), "Hide Lumora", "app.hide");
    add_item(section(lumora), "Quit Lumora", "app.quit", kQuitKey);
    GMenu *file = g_menu_new();
    add_item(section(file), "Open Media File", "app.open-file", "<Primary>o");
    add_item(section(file), "Close Window", "app.close-window", kCloseWindowKey);
    GMenu *edit = g_menu_new();
    // The keys in this menu are only displayed: no accelerator is set for these actions. Ctrl+Z is
    // left to the web view, while a click on Undo runs the editing command.
    GMenu *history = section(edit);
    add_item(history, "Undo", "app.undo", "<Primary>z");
    add_item(history, "Redo", "app.redo", "<Primary><Shift>z");
    GMenu *clipboard = section(edit);
    add_item(clipboard, "Cut", "app.cut", "<Primary>x");
    add_item(clipboard, "Copy", "app.copy", "<Primary>c");
    add_item(clipboard, "Paste", "app.paste", "<Primary>v");
    add_item(clipboard, "Select All", "app.select-all", "<Primary>a");
    GMenu *view_menu = g_menu_new();
    add_item(view_menu, "Toggle Full Screen", "app.toggle-fullscreen");
    GMenu *window_menu = g_menu_new();
    add_item(window_menu, "Minimize", "app.minimize");
    add_item(window_menu, "Maximize", "app.maximize");
    GMenu *help = g_menu_new();
    add_item(section(help), "Keyboard Shortcuts", "app.keyboard-shortcuts", "<Primary>slash");
    add_item(section(help), "Contact Support", "app.contact-support");
    const std::pair<const char *, GMenu *> submenus[] = {
        {"Lumora", lumora},  {"File", file},          {"Edit", edit},
        {"View", view_menu}, {"Window", window_menu}, {"Help", help}};
    for (auto &[label, menu] : submenus) {
        g_menu_append_submenu(bar, label, G_MENU_MODEL(menu));
        // The bar holds each submenu from here on, so the reference from g_menu_new is given up.
        g_object_unref(menu);
    }

    // The window's only child is the web view: put the menu bar above it.
    GtkWidget *menubar = gtk_menu_bar_new_from_model(G_MENU_MODEL(bar));
    g_object_unref(bar);
    gtk_widget_set_name(menubar, "lumora-menubar");
    // Removing the view drops the window's reference, which could be the last and destroy the web
    // view; this one carries it over into the box.
    g_object_ref(view);
    // A GtkWindow holds a single child, so the view has to leave before the box can go in.
    gtk_container_remove(GTK_CONTAINER(gtk_window), view);
    GtkWidget *box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    gtk_box_pack_start(GTK_BOX(box), menubar, FALSE, FALSE, 0);
    // Expand and fill give the view all the height that the menu bar leaves.
    gtk_box_pack_start(GTK_BOX(box), view, TRUE, TRUE, 0);
    g_object_unref(view);
    gtk_container_add(GTK_CONTAINER(gtk_window), box);
    // Shows the box and its contents but not the window, so a hidden window stays hidden.
    gtk_widget_show_all(box);
}

void open_files(App &app, GFile **files, int count) {
    auto *queue = app.states().try_get<opened_files::OpenedFilesState>();
    if (!queue)
        return;
    std::vector<std::string> urls;
    for (int i = 0; i < count; ++i) {
        gchar *uri = g_file_get_uri(files[i]);
        if (uri)
            urls.emplace_back(uri);
        // The URI is a fresh copy owned by the caller, and g_free accepts null.
        g_free(uri);
    }
    // Reached even when the list is empty, as with a count of 0.
    opened_files::enqueue(app, *queue, opened_files::paths_from_open_urls(urls));
}

} // namespace lumora::host::gtk
