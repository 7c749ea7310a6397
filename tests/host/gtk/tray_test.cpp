// The tray under Xvfb with no StatusNotifier host on the bus: it is built with the reminders'
// three items, and they reach the window, the interface and the exit.
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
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

// Builds the tray over an App made of a recording sink, queued dialogs and a headless window, then
// checks it from outside. One test activates the three menu items and reads the results off the
// window, the sink and the quit flag. The other builds the tray twice, first with no tray host and
// then with FakeWatcher answering on a bus, and compares the icon theme path each time. The
// watcher has to be up before build_tray runs, and each tray is dropped by clearing the app's
// states while its App still exists.
TEST(Tray, BuiltWithoutAHostAndItsItemsShowNavigateAndQuit) {
    test::RecordingSink events;
    host::QueuedDialogs dialogs{stderr, {}};
    host::HeadlessWindow window;
    App app{events, dialogs, window};

    ASSERT_NO_THROW(build_tray(app));
    auto *tray = app.states().try_get<Tray>();
    ASSERT_NE(tray, nullptr);

    // GTK hands over the list but not the widgets in it, so g_list_free below frees the links
    // alone.
    GList *children = gtk_container_get_children(GTK_CONTAINER(tray->menu()));
    std::vector<std::string> labels;
    for (GList *l = children; l; l = l->next)
        labels.push_back(GTK_IS_MENU_ITEM(l->data) ? gtk_menu_item_get_label(GTK_MENU_ITEM(l->data))
                                                   : "(separator)");
    g_list_free(children);
    // Each child of the menu adds an entry, so an extra, missing or reordered item fails here.
    EXPECT_EQ(labels, (std::vector<std::string>{"Open lumora", "Review now", "Quit"}));

    auto *open = tray->item("Open lumora");
    auto *review = tray->item("Review now");
    auto *quit = tray->item("Quit");
    // These stop the test at once, because the pointers go straight into GTK calls below.
    ASSERT_NE(open, nullptr);
    ASSERT_NE(review, nullptr);
    ASSERT_NE(quit, nullptr);

    EXPECT_FALSE(window.is_visible());
    // Activating an item emits its signal synchronously, so the effects can be checked on the next
    // line without running a main loop.
    gtk_menu_item_activate(open);
    EXPECT_TRUE(window.is_visible());
    EXPECT_TRUE(events.events().empty());
    // Hidden again so that the visible window below can only come from the second item.
    window.hide();
    gtk_menu_item_activate(review);
    EXPECT_TRUE(window.is_visible());
    // Stops on a wrong count, since the next two lines index the first event.
    ASSERT_EQ(events.events().size(), 1u);
    EXPECT_EQ(events.events()[0].first, "navigate");
    EXPECT_EQ(events.events()[0].second, "dashboard");

    // The flag does not belong to this App, so its earlier value is put back at the end for
    // whatever runs later in the process.
    bool was_quitting = quitting().load();
    EXPECT_FALSE(window.exit_code());
    gtk_menu_item_activate(quit);
    EXPECT_TRUE(quitting().load());
    // Comparing with a filled optional tells exit code 0 apart from no exit requested at all.
    EXPECT_EQ(window.exit_code(), std::optional<int>(0));
    quitting().store(was_quitting);

    // Drops the tray while the app, window and sink it was built over are still alive.
    app.states().clear();
}

// A StatusNotifier watcher with a host registered, served from a thread of its own so that the
// tray's synchronous question is answered while the test's thread waits.
class FakeWatcher {
  public:
    FakeWatcher() {
        // Started in the body, not the initialiser list, so the members declared after thread_
        // already exist when serve() uses them.
        thread_ = std::thread([this] { serve(); });
        std::unique_lock lock(mu_);
        // Waits for success or failure. Taking the mutex also makes context_ and loop_, written
        // earlier by the other thread, visible to the destructor.
        cv_.wait(lock, [this] { return state_ != 0; });
    }
    ~FakeWatcher() {
        // The quit is queued on the thread's own context. If the loop has not started yet, the
        // request waits for it; a direct quit could come too early and leave join() hanging.
        g_main_context_invoke(
            context_,
            [](gpointer loop) -> gboolean {
                g_main_loop_quit(static_cast<GMainLoop *>(loop));
                return G_SOURCE_REMOVE;
            },
            loop_);
        thread_.join();
    }
    bool owned() const { return state_ == 1; }

  private:
    void serve() {
        context_ = g_main_context_new();
        // GDBus delivers calls for a registered object to the context that was the thread's
        // default at registration, so this has to come first.
        g_main_context_push_thread_default(context_);
        loop_ = g_main_loop_new(context_, FALSE);
        static const char *xml =
            "<node><interface name='org.kde.StatusNotifierWatcher'>"
            "<method name='RegisterStatusNotifierItem'><arg type='s' direction='in'/></method>"
            "<property name='IsStatusNotifierHostRegistered' type='b' access='read'/>"
            "<property name='RegisteredStatusNotifierItems' type='as' access='read'/>"
            "<property name='ProtocolVersion' type='i' access='read'/>"
            "</interface></node>";
        GDBusNodeInfo *node = g_dbus_node_info_new_for_xml(xml, nullptr);
        // The method handler replies with an empty result, as the XML declares no output. The
        // getter answers the three declared properties, and the empty list is for the registered
        // items.
        static const GDBusInterfaceVTable vtable = {
            [](GDBusConnection *, const gchar *, const gchar *, const gchar *, const gchar *,
               GVariant *, GDBusMethodInvocation *call,
               gpointer) { g_dbus_method_invocation_return_value(call, nullptr); },
            [](GDBusConnection *, const gchar *, const gchar *, const gchar *, const gchar *name,
               GError **, gpointer) -> GVariant * {
                if (g_strcmp0(name, "IsStatusNotifierHostRegistered") == 0)
                    return g_variant_new_boolean(TRUE);
                if (g_strcmp0(name, "ProtocolVersion") == 0)
                    return g_variant_new_int32(0);
                return g_variant_new_strv(nullptr, 0);
            },
            nullptr,
            {}};
        // A connection of its own rather than GLib's shared one, so closing it below affects
        // nobody else. The message bus flag makes it introduce itself to the bus, which it needs
        // before it can own a name.
        GDBusConnection *conn = g_dbus_connection_new_for_address_sync(
            bus_.address().c_str(),
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, nullptr);
        // The object is registered before the name is requested, so whoever sees the name can
        // already call it. A registration id of 0 means failure.
        bool ok = conn && g_dbus_connection_register_object(conn, "/StatusNotifierWatcher",
                                                            node->interfaces[0], &vtable, nullptr,
                                                            nullptr, nullptr) != 0;
        if (ok) {
            GVariant *r = g_dbus_connection_call_sync(
                conn, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                "RequestName", g_variant_new("(su)", "org.kde.StatusNotifierWatcher", 4u),
                G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
            // Stays 0 when the call fails or times out, and then the ownership test below is
            // false.
            guint32 reply = 0;
            if (r) {
                g_variant_get(r, "(u)", &reply);
                g_variant_unref(r);
            }
            ok = reply == 1; // the primary owner
        }
        {
            // Set under the lock so the constructor cannot miss the wake-up between testing the
            // state and going to sleep.
            std::lock_guard lock(mu_);
            state_ = ok ? 1 : 2;
        }
        cv_.notify_all();
        // Runs after a failure too, so the quit queued by the destructor has a loop to end.
        g_main_loop_run(loop_);
        if (conn) {
            g_dbus_connection_close_sync(conn, nullptr, nullptr);
            g_object_unref(conn);
        }
        g_dbus_node_info_unref(node);
        g_main_loop_unref(loop_);
        g_main_context_pop_thread_default(context_);
        g_main_context_unref(context_);
    }

    // Declared first and so destroyed last, after the destructor has joined the thread that uses
    // its address.
    test::PrivateBus bus_;
    std::thread thread_;
    std::mutex mu_;
    std::condition_variable cv_;
    std::atomic<int> state_{0}; // 1 serving, 2 failed
    GMainContext *context_ = nullptr;
    GMainLoop *loop_ = nullptr;
};

// A tray host draws the icon in another process and is told the folder beside the program
// where it lies. Without a host the folder is never handed over: the library's stand-in icon
// reads past the end of the theme's search path when it has one (a sanitizer build dies there).
TEST(Tray, ShowsTheProgramsOwnIconFromTheFolderBesideIt) {
    test::RecordingSink events;
    host::QueuedDialogs dialogs{stderr, {}};
    host::HeadlessWindow window;
    {
        // First pass, with no host: the icon name is set but the theme path stays null.
        App app{events, dialogs, window};
        build_tray(app);
        AppIndicator *indicator = app.states().try_get<Tray>()->indicator();
        EXPECT_STREQ(app_indicator_get_icon(indicator), kAppIconName);
        EXPECT_EQ(app_indicator_get_icon_theme_path(indicator), nullptr);
        app.states().clear();
    }

    // Created before the second App, so it is already answering when build_tray asks, and
    // destroyed after that App.
    FakeWatcher watcher;
    ASSERT_TRUE(watcher.owned()) << "the stand-in watcher could not take its name";
    App app{events, dialogs, window};
    build_tray(app);
    AppIndicator *indicator = app.states().try_get<Tray>()->indicator();
    EXPECT_STREQ(app_indicator_get_icon(indicator), kAppIconName);
    const char *theme = app_indicator_get_icon_theme_path(indicator);
    ASSERT_NE(theme, nullptr);
    const auto svg = std::filesystem::path(theme) / "hicolor/scalable/apps/com.lumora.svg";
    EXPECT_TRUE(std::filesystem::is_regular_file(svg)) << svg;
    // Compares the bytes with the source tree's icon, so a stale copy beside the program fails as
    // well.
    EXPECT_EQ(test::read_file(svg), test::read_file(LUMORA_SOURCE_DIR "/resources/com.lumora.svg"));
    app.states().clear();
}

} // namespace
} // namespace lumora::host::gtk
