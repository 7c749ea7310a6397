/*
 * Shows GTK file choosers and message boxes and brings back the user's answer. The three *_async
 * methods build a dialog, attach a heap-allocated callback to its response signal and return once
 * it is shown. The response handler passes on the answer, after which the callback and the dialog
 * are freed. The blocking methods run the same code through wait_for, which waits in a nested loop
 * on the main thread and on a future elsewhere.
 */
#include "host/gtk/dialogs.hpp"

#include <algorithm>
#include <filesystem>
#include <future>

#include "host/gtk/main_thread.hpp"

namespace lumora::host::gtk {
namespace fs = std::filesystem;

namespace {

void add_filters(GtkFileChooser *chooser, const std::vector<DialogFilter> &filters) {
    for (const auto &f : filters) {
        GtkFileFilter *filter = gtk_file_filter_new();
        gtk_file_filter_set_name(filter, f.name.c_str());
        for (const auto &ext : f.extensions) {
            if (ext == "*") {
                gtk_file_filter_add_pattern(filter, "*");
                continue;
            }
            // Patterns are case-sensitive: admit both spellings of the extension.
            std::string lower = ext, upper = ext;
            std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
            std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
            gtk_file_filter_add_pattern(filter, ("*." + lower).c_str());
            // "mp4" gives *.mp4 and *.MP4; an extension without letters, such as "001", gives one
            // pattern.
            if (upper != lower)
                gtk_file_filter_add_pattern(filter, ("*." + upper).c_str());
        }
        gtk_file_chooser_add_filter(chooser, filter); // takes the floating reference
    }
}

// Travels as the signal's user data from open_async or save_async to on_chooser_response, which
// deletes it. save tells which of the two callbacks is filled in.
struct ChooserCall {
    bool save = false;
    GtkDialogs::OpenDone open_done;
    GtkDialogs::SaveDone save_done;
};

void on_chooser_response(GtkNativeDialog *dialog, gint response, gpointer data) {
    auto *call = static_cast<ChooserCall *>(data);
    GtkFileChooser *chooser = GTK_FILE_CHOOSER(dialog);
    if (call->save) {
        std::optional<std::string> path;
        if (response == GTK_RESPONSE_ACCEPT) {
            // A choice with no local file name yields null here, and the caller then sees the same
            // empty optional as after a cancel.
            if (char *name = gtk_file_chooser_get_filename(chooser)) {
                path = name;
                g_free(name);
            }
        }
        call->save_done(std::move(path));
    } else {
        std::optional<std::vector<std::string>> paths;
        if (response == GTK_RESPONSE_ACCEPT) {
            // Engaged before the names are read: an accepted dialog gives a list, a cancelled one
            // gives no value.
            paths.emplace();
            GSList *names = gtk_file_chooser_get_filenames(chooser);
            for (GSList *l = names; l; l = l->next) {
                paths->emplace_back(static_cast<char *>(l->data));
                g_free(l->data);
            }
            g_slist_free(names);
        }
        call->open_done(std::move(paths));
    }
    // A callback from wait_for merely asks its nested loop to quit, so these two lines still run
    // before that loop returns.
    delete call;
    g_object_unref(dialog);
}

} // namespace

void GtkDialogs::open_async(const OpenDialogOptions &o, OpenDone done) {
    auto action =
        o.directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN;
    GtkFileChooserNative *native = gtk_file_chooser_native_new(
        o.title.empty() ? nullptr : o.title.c_str(), parent_(), action, "_Open", "_Cancel");
    GtkFileChooser *chooser = GTK_FILE_CHOOSER(native);
    gtk_file_chooser_set_select_multiple(chooser, o.multiple);
    add_filters(chooser, o.filters);
    if (o.default_path) {
        std::error_code ec;
        // With the error_code overload a missing or unreadable path does not throw; it counts as
        // no directory and is tried as a file name.
        if (fs::is_directory(*o.default_path, ec))
            gtk_file_chooser_set_current_folder(chooser, o.default_path->c_str());
        else
            gtk_file_chooser_set_filename(chooser, o.default_path->c_str());
    }
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(native), TRUE);
    auto *call = new ChooserCall{false, std::move(done), {}};
    g_signal_connect(native, "response", G_CALLBACK(on_chooser_response), call);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(native));
}

void GtkDialogs::save_async(const SaveDialogOptions &o, SaveDone done) {
    GtkFileChooserNative *native =
        gtk_file_chooser_native_new(o.title.empty() ? nullptr : o.title.c_str(), parent_(),
                                    GTK_FILE_CHOOSER_ACTION_SAVE, "_Save", "_Cancel");
    GtkFileChooser *chooser = GTK_FILE_CHOOSER(native);
    gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
    add_filters(chooser, o.filters);
    if (o.default_path) {
        fs::path p(*o.default_path);
        std::error_code ec;
        if (fs::is_directory(p, ec)) {
            gtk_file_chooser_set_current_folder(chooser, p.c_str());
        } else {
            // For /a/b/x.srt the chooser opens in /a/b, if that exists, and proposes x.srt; a bare
            // x.srt sets the name alone.
            if (p.has_parent_path() && fs::is_directory(p.parent_path(), ec))
                gtk_file_chooser_set_current_folder(chooser, p.parent_path().c_str());
            gtk_file_chooser_set_current_name(chooser, p.filename().c_str());
        }
    }
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(native), TRUE);
    auto *call = new ChooserCall{true, {}, std::move(done)};
    g_signal_connect(native, "response", G_CALLBACK(on_chooser_response), call);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(native));
}

void GtkDialogs::message_async(const MessageDialogOptions &o, MessageDone done) {
    GtkMessageType type = o.kind == MessageKind::Error     ? GTK_MESSAGE_ERROR
                          : o.kind == MessageKind::Warning ? GTK_MESSAGE_WARNING
                                                           : GTK_MESSAGE_INFO;
    // The text goes in through "%s", so a percent sign in a message stays a plain character.
    GtkWidget *dialog = gtk_message_dialog_new(
        parent_(), GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT), type,
        GTK_BUTTONS_NONE, "%s", o.message.c_str());
    if (!o.title.empty())
        gtk_window_set_title(GTK_WINDOW(dialog), o.title.c_str());
    std::vector<std::string> buttons =
        o.buttons.empty() ? std::vector<std::string>{"OK"} : o.buttons;
    // A button's index is its response id: with Delete and Cancel, Cancel answers 1. GTK's own
    // responses are negative, so closing the window (-4) cannot be taken for a button and is
    // reported as -1.
    for (std::size_t i = 0; i < buttons.size(); ++i)
        gtk_dialog_add_button(GTK_DIALOG(dialog), buttons[i].c_str(), static_cast<gint>(i));
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), 0);
    auto *cb = new MessageDone(std::move(done));
    // The connection owns the callback: its destroy notify deletes it when the dialog goes,
    // answered or not.
    g_signal_connect_data(
        dialog, "response", G_CALLBACK(+[](GtkDialog *d, gint response, gpointer data) {
            auto *cb = static_cast<MessageDone *>(data);
            // Closing the dialog any other way counts as dismissing it.
            (*cb)(response >= 0 ? response : -1);
            gtk_widget_destroy(GTK_WIDGET(d));
        }),
        cb, [](gpointer data, GClosure *) { delete static_cast<MessageDone *>(data); },
        GConnectFlags(0));
    gtk_widget_show_all(dialog);
}

namespace {

// Runs an async dialog to its answer: on a worker by handing it to the main loop and waiting; on
// the main thread (a synchronous command) in a nested loop.
template <typename R, typename Start> R wait_for(Start start) {
    // Blocking on a future here would stop the very loop that has to draw the dialog and deliver
    // its response.
    if (on_main_thread()) {
        std::optional<R> result;
        GMainLoop *loop = g_main_loop_new(nullptr, FALSE);
        start([&](R r) {
            result = std::move(r);
            g_main_loop_quit(loop);
        });
        // An answer given while start was still running came before the loop did; running the loop
        // now would wait for a quit that has already happened.
        if (!result)
            g_main_loop_run(loop);
        g_main_loop_unref(loop);
        return std::move(*result);
    }
    // Shared because std::function needs copyable callables, and a promise can only be moved.
    auto promise = std::make_shared<std::promise<R>>();
    auto fut = promise->get_future();
    run_on_main([start, promise] { start([promise](R r) { promise->set_value(std::move(r)); }); });
    return fut.get();
}

} // namespace

std::optional<std::vector<std::string>> GtkDialogs::open(const OpenDialogOptions &o) {
    using R = std::optional<std::vector<std::string>>;
    // The options are captured by copy, as the start function itself is copied on its way to the
    // main loop.
    return wait_for<R>([this, o](std::function<void(R)> done) { open_async(o, std::move(done)); });
}

std::optional<std::string> GtkDialogs::save(const SaveDialogOptions &o) {
    using R = std::optional<std::string>;
    return wait_for<R>([this, o](std::function<void(R)> done) { save_async(o, std::move(done)); });
}

int GtkDialogs::message(const MessageDialogOptions &o) {
    return wait_for<int>(
        [this, o](std::function<void(int)> done) { message_async(o, std::move(done)); });
}

} // namespace lumora::host::gtk
