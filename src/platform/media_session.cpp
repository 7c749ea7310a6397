/*
 * Presents the player to the desktop as an MPRIS media player and turns the desktop's media
 * commands into application events. Reports enter through report_metadata and report_playback,
 * pass through MediaSessionState to the Worker's queue, and are applied in order to the title,
 * status and position that property reads answer from. In the other direction, bus method calls
 * arrive in on_method and leave as media key events. Between reports the position is extrapolated
 * from a steady clock. start() must have installed a worker for reports to reach the bus; before
 * that they are dropped, apart from the current video.
 */
#include "platform/media_session.hpp"

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <thread>
#include <unistd.h>

#include <fmt/format.h>
#include <gio/gio.h>

#include "base/app.hpp"
#include "base/error.hpp"
#include "base/logging.hpp"
#include "platform/dbus.hpp"

namespace lumora::media_session {

namespace {

// GDBus checks calls and property values against this text. A property added here needs a branch
// in on_get_property returning exactly the declared type, and a method needs one in on_method if
// it is to do more than return an empty reply.
constexpr const char *kIntrospection = R"XML(
<node>
  <interface name="org.mpris.MediaPlayer2">
    <method name="Raise"/>
    <method name="Quit"/>
    <property name="CanQuit" type="b" access="read"/>
    <property name="CanRaise" type="b" access="read"/>
    <property name="HasTrackList" type="b" access="read"/>
    <property name="Identity" type="s" access="read"/>
    <property name="DesktopEntry" type="s" access="read"/>
    <property name="SupportedUriSchemes" type="as" access="read"/>
    <property name="SupportedMimeTypes" type="as" access="read"/>
  </interface>
  <interface name="org.mpris.MediaPlayer2.Player">
    <method name="Next"/>
    <method name="Previous"/>
    <method name="Pause"/>
    <method name="PlayPause"/>
    <method name="Stop"/>
    <method name="Play"/>
    <method name="Seek"><arg direction="in" name="Offset" type="x"/></method>
    <method name="SetPosition">
      <arg direction="in" name="TrackId" type="o"/>
      <arg direction="in" name="Position" type="x"/>
    </method>
    <method name="OpenUri"><arg direction="in" name="Uri" type="s"/></method>
    <signal name="Seeked"><arg name="Position" type="x"/></signal>
    <property name="PlaybackStatus" type="s" access="read"/>
    <property name="Rate" type="d" access="read"/>
    <property name="Metadata" type="a{sv}" access="read"/>
    <property name="Volume" type="d" access="read"/>
    <property name="Position" type="x" access="read"/>
    <property name="MinimumRate" type="d" access="read"/>
    <property name="MaximumRate" type="d" access="read"/>
    <property name="CanGoNext" type="b" access="read"/>
    <property name="CanGoPrevious" type="b" access="read"/>
    <property name="CanPlay" type="b" access="read"/>
    <property name="CanPause" type="b" access="read"/>
    <property name="CanSeek" type="b" access="read"/>
    <property name="CanControl" type="b" access="read"/>
  </interface>
</node>)XML";

constexpr const char *kRootInterface = "org.mpris.MediaPlayer2";
constexpr const char *kPlayerInterface = "org.mpris.MediaPlayer2.Player";
constexpr const char *kTrackPrefix = "/com/lumora/track/";
// Time spans beyond this many microseconds do not fit the bus's 64-bit integers.
constexpr double kMaxMicros = 9.0e18;

// Seconds to whole microseconds, cut toward zero: 1.5 gives 1500000. Absent, infinite and NaN
// values give nullopt. A negative value such as -0.2 becomes 0 when clamp_negative is set, as for
// positions, and nullopt otherwise, as for durations.
std::optional<std::int64_t> to_micros(std::optional<double> secs, bool clamp_negative) {
    if (!secs || !std::isfinite(*secs))
        return std::nullopt;
    double s = *secs;
    if (s < 0) {
        if (!clamp_negative)
            return std::nullopt;
        s = 0;
    }
    double us = s * 1e6;
    // Tested while still a double, because converting a value outside the integer's range is
    // undefined behaviour.
    if (us > kMaxMicros)
        return std::nullopt;
    return static_cast<std::int64_t>(us);
}

auto log() { return logging::logger("lumora_lib::media_session"); }

} // namespace

nlohmann::json media_key_payload(const std::string &action, std::optional<double> seconds) {
    nlohmann::json j = nlohmann::json::object();
    j["action"] = action;
    // The key is present even without a value, as null, so listeners see one shape for all
    // actions.
    j["seconds"] = seconds ? nlohmann::json(*seconds) : nlohmann::json(nullptr);
    return j;
}

// The worker: its own thread and main context, the MPRIS objects on a private bus connection.
// Updates are queued under a lock and drained in order on the worker's context.
class Worker {
  public:
    explicit Worker(App &app) : app_(app) {
        // The context and loop must exist before the thread starts, since run() uses both at once.
        context_ = g_main_context_new();
        loop_ = g_main_loop_new(context_, FALSE);
        thread_ = std::thread([this] { run(); });
    }

    ~Worker() {
        g_main_context_invoke(
            context_,
            +[](gpointer loop) -> gboolean {
                g_main_loop_quit(static_cast<GMainLoop *>(loop));
                return G_SOURCE_REMOVE;
            },
            loop_);
        // The worker is joined before the loop and context are released, because run() goes on
        // using the context after the loop has quit, to withdraw the objects and finish pending
        // work.
        if (thread_.joinable())
            thread_.join();
        g_main_loop_unref(loop_);
        g_main_context_unref(context_);
    }

    void send(MsUpdate update) {
        bool wake = false;
        {
            std::lock_guard lock(queue_mu_);
            // A queue that already holds something has a drain on its way which will take this
            // update too, so a burst of three updates costs one wake-up.
            wake = queue_.empty();
            queue_.push_back(std::move(update));
        }
        // Outside the lock on purpose: g_main_context_invoke may run the callback directly when
        // the calling thread owns the context, and drain() takes the same non-recursive mutex.
        if (wake)
            g_main_context_invoke(
                context_,
                +[](gpointer self) -> gboolean {
                    static_cast<Worker *>(self)->drain();
                    return G_SOURCE_REMOVE;
                },
                this);
    }

  private:
    void run() {
        // Must come before the export: GDBus delivers method calls and property reads to the
        // context that was the thread's default when the object was registered.
        g_main_context_push_thread_default(context_);
        bool exported = export_objects();
        // The loop runs even when the export failed. Updates are then still drained and kept as
        // state, and the destructor has a loop to quit.
        g_main_loop_run(loop_);
        if (exported)
            unexport_objects();
        // Dispatches what is still ready on the context after the loop has ended and the
        // connection is gone, without blocking for more.
        while (g_main_context_iteration(context_, FALSE)) {
        }
        g_main_context_pop_thread_default(context_);
    }

    // Connects, parses the interface description, registers both interfaces and asks for the bus
    // name last, so that a client that sees the name finds the objects behind it. A failure before
    // the name is logged and undone, and gives false.
    bool export_objects() {
        try {
            bus_ = std::make_unique<platform::SessionBus>();
        } catch (const std::exception &e) {
            log()->warn("media session unavailable: {}", e.what());
            return false;
        }
        GError *err = nullptr;
        node_ = g_dbus_node_info_new_for_xml(kIntrospection, &err);
        if (!node_) {
            log()->warn("media session unavailable: {}", platform::take_error_text(err));
            bus_.reset();
            return false;
        }
        // The empty third slot is the property setter; all properties are declared read-only.
        static const GDBusInterfaceVTable vtable = {
            &Worker::on_method, &Worker::on_get_property, nullptr, {}};
        for (const char *iface : {kRootInterface, kPlayerInterface}) {
            GDBusInterfaceInfo *info = g_dbus_node_info_lookup_interface(node_, iface);
            // The worker itself is the user data and comes back as self in the callbacks, so the
            // registrations must be removed before it is destroyed.
            guint id = g_dbus_connection_register_object(bus_->get(), kObjectPath, info, &vtable,
                                                         this, nullptr, &err);
            if (id == 0) {
                log()->warn("media session unavailable: {}", platform::take_error_text(err));
                // Also removes the first interface when the second one fails. No name is held yet,
                // so the release inside does nothing.
                unexport_objects();
                return false;
            }
            registrations_.push_back(id);
        }
        // The result stays true even if no name is granted; the objects remain exported and are
        // withdrawn in the usual way at the end.
        own_name(kBusName, true);
        return true;
    }

    // Asks the bus for the name directly: GLib's owner helper sends ReleaseName at teardown even
    // for a name it was refused, which the bus answers with a warning on every second instance.
    bool request_name(const std::string &name) {
        GError *err = nullptr;
        // The reply is awaited on the worker thread with the default timeout.
        GVariant *reply = g_dbus_connection_call_sync(
            bus_->get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
            "RequestName", g_variant_new("(su)", name.c_str(), 4u /* DO_NOT_QUEUE */),
            G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &err);
        if (!reply) {
            log()->warn("media session unavailable: {}", platform::take_error_text(err));
            return false;
        }
        guint32 code = 0;
        g_variant_get(reply, "(u)", &code);
        g_variant_unref(reply);
        return code == 1 || code == 4; // primary owner, or already ours
    }

    // Tries at most two names: the plain one, then for process 4711 the same name with
    // ".instance4711". The second call passes first as false, which ends the recursion. name_ is
    // set on success alone, and release_name relies on that.
    void own_name(const std::string &name, bool first) {
        if (request_name(name)) {
            name_ = name;
            return;
        }
        // Another player of ours holds the plain name: take an instance name instead.
        if (first)
            own_name(fmt::format("{}.instance{}", kBusName, getpid()), false);
        else
            log()->warn("media session unavailable: bus name {} not granted", name);
    }

    void release_name() {
        // An empty name_ means that none was granted, so there is nothing to give back.
        if (name_.empty() || !bus_)
            return;
        GVariant *reply = g_dbus_connection_call_sync(
            bus_->get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
            "ReleaseName", g_variant_new("(s)", name_.c_str()), G_VARIANT_TYPE("(u)"),
            G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
        if (reply)
            g_variant_unref(reply);
        name_.clear();
    }

    // Takes things down in the reverse order of the export: the name first, so that clients stop
    // finding the player, then the objects, then the connection they are registered on. It also
    // serves a half-finished export, where the name or some registrations are still absent.
    void unexport_objects() {
        release_name();
        for (guint id : registrations_)
            g_dbus_connection_unregister_object(bus_->get(), id);
        registrations_.clear();
        if (node_)
            g_dbus_node_info_unref(node_);
        node_ = nullptr;
        bus_.reset();
    }

    void drain() {
        std::deque<MsUpdate> batch;
        {
            std::lock_guard lock(queue_mu_);
            // Swapping empties the queue in one short step, so senders do not wait while updates
            // are applied. An update that arrives meanwhile finds the queue empty and schedules
            // another drain.
            batch.swap(queue_);
        }
        for (auto &u : batch)
            std::visit([this](auto &v) { apply(v); }, u);
    }

    // Each metadata report counts as a new track, even with an unchanged title: it gets a fresh
    // track id and starts at position 0. The playback status is left as it was. A negative or
    // unusable duration leaves the length out.
    void apply(const MetadataUpdate &m) {
        title_ = m.title;
        length_us_ = to_micros(m.duration_secs, false);
        ++track_;
        position_us_ = 0;
        position_at_ = std::chrono::steady_clock::now();
        properties_changed({{"Metadata", metadata()}});
    }

    void apply(const PlaybackUpdate &p) {
        // Read before status_ changes, because current_position() extrapolates according to the
        // status. Both the kept position and the seek test below need the value from before the
        // report.
        auto before = current_position();
        const char *old_status = status_;
        status_ = p.playing ? "Playing" : "Paused";
        auto pos = to_micros(p.position_secs, true);
        if (pos) {
            position_us_ = *pos;
            position_at_ = std::chrono::steady_clock::now();
        } else if (old_status == std::string_view("Playing")) {
            // Keep the extrapolated position when the state changes without one.
            position_us_ = before;
            position_at_ = std::chrono::steady_clock::now();
        }
        // Position is not announced here: MPRIS clients work it out themselves from the status and
        // rate, and are told of jumps by Seeked.
        if (old_status != status_)
            properties_changed({{"PlaybackStatus", g_variant_new_string(status_)}});
        // A jump the extrapolation did not expect is a seek for the listeners.
        if (pos && std::llabs(*pos - before) > 1'000'000)
            emit_seeked(*pos);
    }

    // Where playback stands now: the stored position while not playing, else that plus the time
    // since it was stored. 5 s stored 2.5 s ago gives 7500000. The steady clock keeps changes of
    // the system time out of it.
    std::int64_t current_position() const {
        if (status_ != std::string_view("Playing"))
            return position_us_;
        auto elapsed = std::chrono::duration_cast<std::chrono::microseconds>(
                           std::chrono::steady_clock::now() - position_at_)
                           .count();
        return position_us_ + elapsed;
    }

    std::string track_path() const { return fmt::format("{}{}", kTrackPrefix, track_); }

    // Returns a floating GVariant that the receiver takes over. Before the first track the
    // dictionary is empty; after that the length is present only when it is known.
    GVariant *metadata() const {
        GVariantBuilder b;
        g_variant_builder_init(&b, G_VARIANT_TYPE("a{sv}"));
        if (track_ > 0) {
            g_variant_builder_add(&b, "{sv}", "mpris:trackid",
                                  g_variant_new_object_path(track_path().c_str()));
            g_variant_builder_add(&b, "{sv}", "xesam:title", g_variant_new_string(title_.c_str()));
            if (length_us_)
                g_variant_builder_add(&b, "{sv}", "mpris:length", g_variant_new_int64(*length_us_));
        }
        return g_variant_builder_end(&b);
    }

    // Takes over the floating values in props, whether or not they can be sent.
    void properties_changed(std::initializer_list<std::pair<const char *, GVariant *>> props) {
        if (!bus_) {
            // The caller built the values before this check, so without a bus they are sunk and
            // released here; they would leak otherwise.
            for (auto &[k, v] : props)
                g_variant_unref(g_variant_ref_sink(v));
            return;
        }
        GVariantBuilder b;
        g_variant_builder_init(&b, G_VARIANT_TYPE("a{sv}"));
        for (auto &[k, v] : props)
            g_variant_builder_add(&b, "{sv}", k, v);
        // The null argument stands for an empty "as", the list of properties that changed without
        // their value. No error is collected, so a signal that cannot be sent is dropped silently.
        g_dbus_connection_emit_signal(bus_->get(), nullptr, kObjectPath,
                                      "org.freedesktop.DBus.Properties", "PropertiesChanged",
                                      g_variant_new("(sa{sv}as)", kPlayerInterface, &b, nullptr),
                                      nullptr);
    }

    void emit_seeked(std::int64_t pos) {
        if (!bus_)
            return;
        g_dbus_connection_emit_signal(bus_->get(), nullptr, kObjectPath, kPlayerInterface, "Seeked",
                                      g_variant_new("(x)", pos), nullptr);
    }

    void media_key(const char *action, std::optional<double> seconds = std::nullopt) {
        // This runs inside a callback called by GLib's C code, and an exception must not unwind
        // through C frames.
        try {
            app_.events().emit(kMediaKeyEvent, media_key_payload(action, seconds));
        } catch (const std::exception &) {
            // A lost key press is not worth more than the press itself.
        }
    }

    // Static because GLib takes a plain function pointer. GDBus has compared the argument types
    // with the introspection text before this runs, which is what makes the fixed formats passed
    // to g_variant_get fit.
    static void on_method(GDBusConnection *, const gchar *, const gchar *, const gchar *iface,
                          const gchar *method, GVariant *params, GDBusMethodInvocation *inv,
                          gpointer self) {
        auto *w = static_cast<Worker *>(self);
        std::string_view m(method);
        if (std::string_view(iface) == kPlayerInterface) {
            if (m == "Play")
                w->media_key("play");
            else if (m == "Pause")
                w->media_key("pause");
            else if (m == "PlayPause")
                w->media_key("toggle");
            else if (m == "Next")
                w->media_key("next");
            else if (m == "Previous")
                w->media_key("previous");
            else if (m == "Seek") {
                // The bus counts in microseconds and the event in seconds: an offset of -5000000
                // becomes "seek_by" with -5.0, a step backward.
                gint64 offset = 0;
                g_variant_get(params, "(x)", &offset);
                w->media_key("seek_by", static_cast<double>(offset) / 1e6);
            } else if (m == "SetPosition") {
                const gchar *track = nullptr;
                gint64 pos = 0;
                // "&o" lends a pointer into params instead of a copy, so track is not freed.
                g_variant_get(params, "(&ox)", &track, &pos);
                w->media_key("set_position", static_cast<double>(pos) / 1e6);
            }
            // Stop and OpenUri have no counterpart in the player.
        }
        // Raise and Quit are not offered (CanRaise and CanQuit are false).
        g_dbus_method_invocation_return_value(inv, nullptr);
    }

    static GVariant *on_get_property(GDBusConnection *, const gchar *, const gchar *,
                                     const gchar *iface, const gchar *prop, GError **error,
                                     gpointer self) {
        // Runs on the same context as drain(), which is why the worker's state is read without a
        // lock. Just two interfaces are registered, so whatever is not the root interface below is
        // the player.
        auto *w = static_cast<Worker *>(self);
        std::string_view p(prop);
        if (std::string_view(iface) == kRootInterface) {
            if (p == "CanQuit" || p == "CanRaise" || p == "HasTrackList")
                return g_variant_new_boolean(FALSE);
            if (p == "Identity")
                return g_variant_new_string("Lumora");
            if (p == "DesktopEntry")
                return g_variant_new_string("com.lumora");
            // A length of 0 gives an empty string array of the declared type, with no array needed
            // behind the null pointer.
            if (p == "SupportedUriSchemes" || p == "SupportedMimeTypes")
                return g_variant_new_strv(nullptr, 0);
        } else {
            if (p == "PlaybackStatus")
                return g_variant_new_string(w->status_);
            // Equal minimum and maximum rates tell clients that the speed cannot be changed from
            // their side.
            if (p == "Rate" || p == "MinimumRate" || p == "MaximumRate" || p == "Volume")
                return g_variant_new_double(1.0);
            if (p == "Metadata")
                return w->metadata();
            if (p == "Position")
                return g_variant_new_int64(w->current_position());
            if (p == "CanGoNext" || p == "CanGoPrevious" || p == "CanPlay" || p == "CanPause" ||
                p == "CanSeek" || p == "CanControl")
                return g_variant_new_boolean(TRUE);
        }
        // GDBus expects an error to be set whenever null is returned, so a property without a
        // branch above must end here.
        g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", prop);
        return nullptr;
    }

    App &app_;
    GMainContext *context_ = nullptr;
    GMainLoop *loop_ = nullptr;
    std::thread thread_;
    // Guards queue_ and nothing else.
    std::mutex queue_mu_;
    std::deque<MsUpdate> queue_;

    // Worker-thread state.
    std::unique_ptr<platform::SessionBus> bus_;
    GDBusNodeInfo *node_ = nullptr;
    std::vector<guint> registrations_;
    // The bus name actually held, or empty.
    std::string name_;
    std::string title_;
    std::optional<std::int64_t> length_us_;
    // Number of metadata reports so far and the last part of the track's object path, as in
    // "/com/lumora/track/3"; 0 means that there is no track yet.
    std::uint64_t track_ = 0;
    // Points to string literals, so nothing is freed. "Stopped" lasts until the first playback
    // report; after that the value is "Playing" or "Paused".
    const char *status_ = "Stopped";
    // The position at the moment position_at_; while playing, the two have a meaning only
    // together.
    std::int64_t position_us_ = 0;
    std::chrono::steady_clock::time_point position_at_ = std::chrono::steady_clock::now();
};

MediaSessionState::MediaSessionState() = default;

MediaSessionState::~MediaSessionState() {
    // Dropping the sending end ends the worker; it is joined here rather than left running past
    // the application it emits to.
    std::shared_ptr<Worker> w;
    {
        // The pointer is moved out under the lock, but w outlives this block, so the join happens
        // with the lock released and does not hold up a concurrent send(), which then finds no
        // worker.
        std::lock_guard lock(sender_mu_);
        w = std::move(worker_);
    }
}

std::optional<CurrentVideo> MediaSessionState::current_video() const {
    std::lock_guard lock(video_mu_);
    return current_;
}

void MediaSessionState::set_current_video(CurrentVideo v) {
    std::lock_guard lock(video_mu_);
    current_ = std::move(v);
}

void MediaSessionState::set_worker(std::shared_ptr<Worker> worker) {
    // Declared before the lock so that it is destroyed after it: the former worker is joined once
    // sender_mu_ is free again.
    std::shared_ptr<Worker> old;
    std::lock_guard lock(sender_mu_);
    old = std::move(worker_);
    worker_ = std::move(worker);
}

bool MediaSessionState::send(MsUpdate update) {
    // Held during the hand-over, so the worker cannot be replaced or destroyed between the null
    // test and its send(). That call queues the update and does not wait for the bus.
    std::lock_guard lock(sender_mu_);
    if (!worker_)
        return false;
    worker_->send(std::move(update));
    return true;
}

// Failure to create the thread is the error translated here. Trouble with the bus shows up later
// on the worker's thread, where it is logged, so start() still succeeds on a desktop without a
// session bus. A second call replaces the former worker and ends it.
void start(App &app, MediaSessionState &state) {
    std::shared_ptr<Worker> worker;
    try {
        worker = std::make_shared<Worker>(app);
    } catch (const std::system_error &e) {
        throw Error(std::string("failed to spawn thread: ") + e.what());
    }
    state.set_worker(std::move(worker));
}

void report_metadata(MediaSessionState &state, const std::string &title,
                     std::optional<double> duration_secs, std::optional<std::int64_t> video_id) {
    // Recorded whether or not a worker exists. Without an id the previous current video stays in
    // place, although the title on the bus changes.
    if (video_id)
        state.set_current_video({title, *video_id});
    state.send(MetadataUpdate{title, duration_secs});
}

void report_playback(MediaSessionState &state, bool playing, std::optional<double> position_secs) {
    // With no worker the update is dropped and the false result ignored, so a caller need not know
    // whether the media session is running.
    state.send(PlaybackUpdate{playing, position_secs});
}

} // namespace lumora::media_session
