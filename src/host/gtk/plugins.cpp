/*
 * Carries out the page's "plugin:" calls, which go to the host itself: dialogs, window, zoom,
 * links, process and updater. serve_plugin finds the call's name in a fixed table, wraps its
 * arguments in a strict reader and runs the matching operation, which answers through the call's
 * reply. Quick operations answer before they return, dialogs from a callback, and updater work
 * from a background thread. Exceptions thrown while an operation runs become failed answers, and
 * the background helper does the same for its own thread.
 */
#include "host/gtk/plugins.hpp"

#include <atomic>
#include <functional>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "base/json_decode.hpp"
#include "base/runtime.hpp"
#include "host/gtk/main_thread.hpp"
#include "host/gtk/main_window.hpp"
#include "host/updater.hpp"

namespace lumora::host::gtk {

bool is_plugin_call(std::string_view name) { return name.starts_with(kPluginPrefix); }

namespace {

using nlohmann::json;

// The argument object of a plugin call, read with the registry's strict decoding and texts.
class Args {
  public:
    // Arguments that are not a JSON object count as an empty one, so a required key is then
    // reported as missing. If "options" holds an object it replaces the whole argument object:
    // from {"options": {"title": "A"}, "title": "B"} the title read is "A".
    Args(const commands::Call &call) : name_(call.name) {
        if (const auto *j = std::get_if<json>(&call.args)) {
            obj_ = j->is_object() ? *j : json::object();
            // Dialog options may come wrapped.
            if (auto it = obj_.find("options"); it != obj_.end() && it->is_object())
                obj_ = *it;
        } else {
            // The payload is raw bytes and has no keys; optional() and required() then throw
            // instead of treating the key as absent.
            bytes_ = true;
        }
    }

    // A missing key and an explicit null both give no value, while a value of the wrong type
    // throws with the key and the command name in the text. A default applied with value_or
    // therefore never hides a mistyped argument.
    template <typename T> std::optional<T> optional(const char *key) const {
        if (bytes_)
            throw Error(commands::invalid_args_text(key, name_,
                                                    commands::bytes_payload_detail(name_, key)));
        auto it = obj_.find(key);
        if (it == obj_.end() || it->is_null())
            return std::nullopt;
        try {
            return commands::Decode<T>::from(*it);
        } catch (const commands::DecodeError &e) {
            throw Error(commands::invalid_args_text(key, name_, e.what()));
        }
    }
    // Null counts as missing here too, because the value is read through optional().
    template <typename T> T required(const char *key) const {
        auto v = optional<T>(key);
        if (!v)
            throw Error(
                commands::invalid_args_text(key, name_, commands::missing_key_detail(name_, key)));
        return std::move(*v);
    }

    // Strict about the list, lenient about its entries: anything but an array throws, but a name
    // that is not text or an extension that is not text is skipped, and the entry still yields a
    // filter.
    std::vector<DialogFilter> filters() const {
        std::vector<DialogFilter> out;
        auto it = obj_.find("filters");
        if (it == obj_.end() || it->is_null())
            return out;
        if (!it->is_array())
            throw Error(commands::invalid_args_text("filters", name_, "expected an array"));
        for (const auto &f : *it) {
            DialogFilter filter;
            if (f.contains("name") && f["name"].is_string())
                filter.name = f["name"];
            if (f.contains("extensions") && f["extensions"].is_array())
                for (const auto &e : f["extensions"])
                    if (e.is_string())
                        filter.extensions.push_back(e);
            out.push_back(std::move(filter));
        }
        return out;
    }

  private:
    std::string name_;
    json obj_ = json::object();
    bool bytes_ = false;
};

// An empty optional equals no text, so an absent kind gives Info, as does an unknown one.
MessageKind message_kind(const std::optional<std::string> &kind) {
    if (kind == "error")
        return MessageKind::Error;
    if (kind == "warning")
        return MessageKind::Warning;
    return MessageKind::Info;
}

using Op = std::function<void(MainWindow &, const Args &, Reply)>;

void ok(const Reply &reply, json value) { reply(commands::Outcome{true, std::move(value)}); }

// Network and disk work off the main thread; the answer finds its way back through the reply.
template <typename F> void answer_blocking(const Reply &reply, F &&work) {
    // The work runs after the operation has returned, out of reach of the catch in serve_plugin,
    // so failures have to be turned into an answer here. The reply is captured by copy for the
    // same reason.
    runtime::spawn_blocking([reply, work = std::forward<F>(work)] {
        try {
            reply(commands::Outcome{true, work()});
        } catch (const std::exception &e) {
            reply(commands::Outcome{false, commands::display_text(e)});
        }
    });
}

// One install at a time: two would swap the same folder.
std::atomic<bool> g_installing{false};

// Built once, on the first call, and then shared. Names are matched whole, and the argument checks
// inside each entry come before its answer, so a rejected call gets only the failure.
const std::vector<std::pair<std::string_view, Op>> &operations() {
    static const std::vector<std::pair<std::string_view, Op>> ops = {
        {"plugin:dialog|open",
         [](MainWindow &w, const Args &a, Reply reply) {
             OpenDialogOptions o;
             o.title = a.optional<std::string>("title").value_or("");
             o.multiple = a.optional<bool>("multiple").value_or(false);
             o.directory = a.optional<bool>("directory").value_or(false);
             o.filters = a.filters();
             o.default_path = a.optional<std::string>("defaultPath");
             // Copied out because `o` is a local of this operation and the callback may run after
             // it is gone.
             bool multiple = o.multiple;
             w.dialogs().open_async(o, [reply, multiple](auto paths) {
                 // A cancelled dialog and an empty selection both answer null. Otherwise the shape
                 // follows the request: choosing /a/x.mp4 gives ["/a/x.mp4"] with `multiple`, and
                 // plain "/a/x.mp4" without it.
                 if (!paths || paths->empty())
                     return ok(reply, nullptr);
                 ok(reply, multiple ? json(*paths) : json(paths->front()));
             });
         }},
        {"plugin:dialog|save",
         [](MainWindow &w, const Args &a, Reply reply) {
             SaveDialogOptions o;
             o.title = a.optional<std::string>("title").value_or("");
             o.filters = a.filters();
             o.default_path = a.optional<std::string>("defaultPath");
             auto chosen = w.hooks().on_save_chosen;
             w.dialogs().save_async(o, [reply, chosen](auto path) {
                 // The hook hears of the location before the page gets its answer, so a command
                 // the page sends next with this path finds it already recorded. A cancelled
                 // dialog records nothing.
                 if (path && chosen)
                     chosen(*path);
                 ok(reply, path ? json(*path) : json(nullptr));
             });
         }},
        {"plugin:dialog|message",
         [](MainWindow &w, const Args &a, Reply reply) {
             MessageDialogOptions o;
             o.message = a.required<std::string>("message");
             o.title = a.optional<std::string>("title").value_or("");
             o.kind = message_kind(a.optional<std::string>("kind"));
             o.buttons = a.optional<std::vector<std::string>>("buttons").value_or(
                 std::vector<std::string>{});
             w.dialogs().message_async(o, [reply](int index) { ok(reply, index); });
         }},
        {"plugin:window|set_fullscreen",
         [](MainWindow &w, const Args &a, Reply reply) {
             w.set_fullscreen(a.required<bool>("value"));
             ok(reply, nullptr);
         }},
        {"plugin:window|is_fullscreen",
         [](MainWindow &w, const Args &, Reply reply) { ok(reply, w.is_fullscreen()); }},
        {"plugin:window|set_title",
         [](MainWindow &w, const Args &a, Reply reply) {
             w.set_title(a.required<std::string>("value"));
             ok(reply, nullptr);
         }},
        {"plugin:window|show",
         [](MainWindow &w, const Args &, Reply reply) {
             w.show();
             ok(reply, nullptr);
         }},
        {"plugin:window|hide",
         [](MainWindow &w, const Args &, Reply reply) {
             w.hide();
             ok(reply, nullptr);
         }},
        {"plugin:deep-link|get_current",
         [](MainWindow &w, const Args &, Reply reply) {
             const auto &link = w.current_deep_link();
             ok(reply, link ? json(*link) : json(nullptr));
         }},
        {"plugin:webview|set_zoom",
         [](MainWindow &w, const Args &a, Reply reply) {
             double value = a.required<double>("value");
             // Written as a negated range test so that NaN is refused too: every comparison with
             // NaN is false. Both limits themselves are allowed.
             if (!(value >= kMinZoom && value <= kMaxZoom))
                 throw Error(fmt::format("zoom must be between {} and {}", kMinZoom, kMaxZoom));
             webkit_web_view_set_zoom_level(w.web_view(), value);
             ok(reply, nullptr);
         }},
        {"plugin:webview|zoom",
         [](MainWindow &w, const Args &, Reply reply) {
             ok(reply, webkit_web_view_get_zoom_level(w.web_view()));
         }},
        {"plugin:process|exit",
         [](MainWindow &w, const Args &a, Reply reply) {
             int code = a.optional<int>("code").value_or(0);
             // The answer is handed over before the exit is requested, while the window still
             // exists to take it; restart keeps the same order.
             ok(reply, nullptr);
             w.request_exit(code);
         }},
        {"plugin:process|restart",
         [](MainWindow &w, const Args &, Reply reply) {
             ok(reply, nullptr);
             w.request_restart();
         }},
        {"plugin:updater|check",
         [](MainWindow &, const Args &, Reply reply) {
             answer_blocking(
                 reply, [] { return updater::to_json(updater::check(updater::default_config())); });
         }},
        {"plugin:updater|download_and_install",
         [](MainWindow &w, const Args &, Reply reply) {
             // exchange() sets the flag and returns its old value in one step, so of two
             // simultaneous calls exactly one sees false and goes on. The other throws before any
             // work is queued and leaves the flag alone.
             if (g_installing.exchange(true))
                 throw Error("An update is already being installed.");
             answer_blocking(reply, [&w] {
                 // Clears the flag whether the install returns or throws. It is destroyed as the
                 // work ends, before answer_blocking replies, so a page that retries on a failed
                 // answer is not turned away.
                 struct Done {
                     ~Done() { g_installing = false; }
                 } done;
                 // Called from the install's work, off the main thread, which emit() allows. A
                 // total of 0 is sent as null: 500 bytes with no known total gives {"downloaded":
                 // 500, "total": null}.
                 auto progress = [&w](std::uint64_t downloaded, std::uint64_t total) {
                     w.emit(updater::kProgressEvent,
                            {{"downloaded", downloaded}, {"total", total ? json(total) : json()}});
                 };
                 return updater::to_json(
                     updater::download_and_install(updater::default_config(), progress));
             });
         }},
        {"plugin:app|version",
         [](MainWindow &, const Args &, Reply reply) { ok(reply, LUMORA_VERSION); }},
        {"plugin:app|commands",
         [](MainWindow &w, const Args &, Reply reply) {
             json list = json::array();
             // Before a registry is attached the list is empty rather than an error.
             if (const auto *registry = w.registry())
                 for (const auto &spec : registry->commands())
                     list.push_back(
                         {{"name", spec.name}, {"kind", commands::kind_name(spec.kind)}});
             ok(reply, std::move(list));
         }},
    };
    return ops;
}

} // namespace

// Runs the operation with a copy of the reply, so the call's own one is still usable in the catch
// below. Bad arguments, a zoom out of range and a second install all surface there as failed
// answers.
void serve_plugin(MainWindow &window, commands::Call &&call) {
    for (const auto &[name, op] : operations()) {
        if (name != call.name)
            continue;
        try {
            Args args(call);
            op(window, args, call.reply);
        } catch (const std::exception &e) {
            call.reply(commands::Outcome{false, commands::display_text(e)});
        }
        return;
    }
    // A name with the plugin prefix but no entry in the table still gets an answer, so the page's
    // call does not stay pending.
    call.reply(commands::Outcome{false, commands::not_found_text(call.name)});
}

} // namespace lumora::host::gtk
