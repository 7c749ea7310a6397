// Keep-awake and the MPRIS media session against a private session bus with fake desktop services.
#include <gtest/gtest.h>

#include <condition_variable>

#include "base/app.hpp"
#include "base/error.hpp"
#include "host/headless.hpp"
#include "platform/media_session.hpp"
#include "platform/power.hpp"
#include "platform/private_bus.hpp"

namespace lumora {
namespace {

// Describes the fake service: Inhibit takes two strings and returns an unsigned cookie, which
// UnInhibit takes back to end that inhibit.
constexpr const char *kScreenSaverXml = R"(<node><interface name="org.freedesktop.ScreenSaver">
  <method name="Inhibit"><arg direction="in" type="s"/><arg direction="in" type="s"/>
    <arg direction="out" type="u"/></method>
  <method name="UnInhibit"><arg direction="in" type="u"/></method>
</interface></node>)";

// The session manager's Inhibit takes four arguments instead of two, and its release method is
// spelled Uninhibit, with a small i. A caller cannot reuse the screen saver's call.
constexpr const char *kGnomeSessionXml = R"(<node><interface name="org.gnome.SessionManager">
  <method name="Inhibit"><arg direction="in" type="s"/><arg direction="in" type="u"/>
    <arg direction="in" type="s"/><arg direction="in" type="u"/>
    <arg direction="out" type="u"/></method>
  <method name="Uninhibit"><arg direction="in" type="u"/></method>
</interface></node>)";

// Records every call it gets and answers Inhibit with increasing cookies.
struct InhibitRecorder {
    // Guards the calls, since the handler may run on another thread than the test that reads them.
    std::mutex mu;
    std::vector<std::string> calls; // "Inhibit (...)" / "UnInhibit (...)" with the parameters
    // Raised before use, so the first cookie handed out is 42.
    std::uint32_t next_cookie = 41;

    test::FakeService::Handler handler() {
        // The lambda keeps a pointer to this recorder, so the recorder must outlive the service.
        // The tests declare it first, which destroys it last.
        return [this](const std::string &method, GVariant *params) -> GVariant * {
            gchar *text = g_variant_print(params, FALSE);
            std::lock_guard lock(mu);
            calls.push_back(method + " " + text);
            // g_variant_print returns memory the caller owns. It is freed only after the text has
            // been copied into calls.
            g_free(text);
            if (method == "Inhibit")
                return g_variant_new("(u)", ++next_cookie);
            // The release methods have no out argument, so there is no value to hand back.
            return nullptr;
        };
    }
    // Returns a copy made under the lock, so the caller can compare it while further calls come
    // in.
    std::vector<std::string> taken() {
        std::lock_guard lock(mu);
        return calls;
    }
};

TEST(KeepAwake, OneInhibitForRepeatedRequestsReleasedOnStop) {
    // Declared first so that it outlives the fake service connected to it.
    test::PrivateBus bus;
    InhibitRecorder rec;
    test::FakeService screensaver("org.freedesktop.ScreenSaver", "/org/freedesktop/ScreenSaver",
                                  kScreenSaverXml, rec.handler());
    power::KeepawakeState state;
    power::set_keepawake(state, false); // nothing held: nothing to do
    power::set_keepawake(state, true);
    power::set_keepawake(state, true);
    // The second request sends nothing, because the inhibit of the first is still held.
    EXPECT_EQ(rec.taken(), (std::vector<std::string>{"Inhibit ('Lumora', 'Media playback')"}));
    power::set_keepawake(state, false);
    // The release must carry the cookie from the Inhibit reply. "(42,)" is how GVariant prints a
    // tuple of one element.
    EXPECT_EQ(rec.taken(), (std::vector<std::string>{"Inhibit ('Lumora', 'Media playback')",
                                                     "UnInhibit (42,)"}));
    EXPECT_FALSE(state.handle);
    power::set_keepawake(state, false);
    // Releasing twice sends nothing more: the handle was already dropped, so the count stays at
    // two.
    EXPECT_EQ(rec.taken().size(), 2u);
}

TEST(KeepAwake, FallsBackToTheSessionManagerAndRetriesAfterARefusal) {
    test::PrivateBus bus;
    power::KeepawakeState state;
    // No service at all: the request is refused with a reason and nothing is held.
    try {
        power::set_keepawake(state, true);
        ADD_FAILURE() << "expected a refusal";
    } catch (const Error &e) {
        // The message must name both services, so the reader can tell that neither the screen
        // saver nor the session manager took the request.
        EXPECT_NE(std::string(e.what()).find("org.freedesktop.ScreenSaver"), std::string::npos)
            << e.what();
        EXPECT_NE(std::string(e.what()).find("org.gnome.SessionManager"), std::string::npos)
            << e.what();
    }
    EXPECT_FALSE(state.handle);

    InhibitRecorder rec;
    // Only the session manager is on the bus now, so the request must get past the absent screen
    // saver. The earlier refusal left no handle, which is why the same state can ask again.
    test::FakeService gnome("org.gnome.SessionManager", "/org/gnome/SessionManager",
                            kGnomeSessionXml, rec.handler());
    power::set_keepawake(state, true); // tries again
    power::set_keepawake(state, false);
    EXPECT_EQ(rec.taken(),
              (std::vector<std::string>{"Inhibit ('com.lumora', 0, 'Media playback', 8)",
                                        "Uninhibit (42,)"}));
}

// Collects events emitted from another thread and lets the test block until a given number has
// arrived.
struct WaitingSink final : EventSink {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::pair<std::string, nlohmann::json>> events;
    void emit(std::string_view name, const nlohmann::ordered_json &payload) override {
        std::lock_guard lock(mu);
        events.emplace_back(std::string(name), payload);
        cv.notify_all();
    }
    // The count starts at one: wait_for(3) gives the payload of the third event even if more have
    // come since, and nothing if it does not arrive within five seconds.
    std::optional<nlohmann::json> wait_for(std::size_t count) {
        std::unique_lock lock(mu);
        // The predicate is tested before sleeping, so an event that came before the wait is not
        // missed, and a spurious wake-up does not end it.
        if (!cv.wait_for(lock, std::chrono::seconds(5), [&] { return events.size() >= count; }))
            return std::nullopt;
        return events[count - 1].second;
    }
};

// Members are destroyed in reverse order, so state goes first, while the app, the sink and the bus
// still exist for whatever it has running.
struct MediaSessionTest : ::testing::Test {
    test::PrivateBus bus;
    WaitingSink sink;
    host::QueuedDialogs dialogs{nullptr, {}};
    host::HeadlessWindow window;
    App app{sink, dialogs, window};
    media_session::MediaSessionState state;

    // Runs gdbus as a separate process, so a command reaches the session over the bus, as one from
    // the desktop would. The args follow the method name as text values.
    test::ProcessResult player_call(const std::string &method, std::vector<std::string> args = {}) {
        std::vector<std::string> argv = {"gdbus",
                                         "call",
                                         "--session",
                                         "--dest",
                                         media_session::kBusName,
                                         "--object-path",
                                         media_session::kObjectPath,
                                         "--method",
                                         method};
        argv.insert(argv.end(), args.begin(), args.end());
        return test::run_process(argv);
    }
    // Returns the raw gdbus output, with the value wrapped in a tuple and a variant, so callers
    // search it for a fragment instead of comparing it whole.
    std::string property(const std::string &name) {
        auto r = player_call("org.freedesktop.DBus.Properties.Get",
                             {"org.mpris.MediaPlayer2.Player", name});
        return r.out;
    }
};

TEST_F(MediaSessionTest, RemoteCommandsBecomeMediaKeyEvents) {
    media_session::start(app, state);
    // The name appears on the bus some time after start returns; a call sent earlier would find no
    // player.
    ASSERT_TRUE(test::wait_for_name(media_session::kBusName));
    // Both positions set in this test, 12.5 and 30 seconds, lie within this duration of 42
    // seconds.
    media_session::report_metadata(state, "Episode 1", 42.0, 7);

    struct Case {
        std::string method;
        std::vector<std::string> args;
        nlohmann::json payload;
    };
    // MPRIS counts in microseconds and the events in seconds: 12500000 becomes 12.5 and -10000000
    // becomes -10.0. The "--" keeps gdbus from reading the negative number as an option. Commands
    // without a time carry a null.
    const Case cases[] = {
        {"org.mpris.MediaPlayer2.Player.SetPosition",
         {"/com/lumora/track/1", "12500000"},
         {{"action", "set_position"}, {"seconds", 12.5}}},
        {"org.mpris.MediaPlayer2.Player.Play", {}, {{"action", "play"}, {"seconds", nullptr}}},
        {"org.mpris.MediaPlayer2.Player.Pause", {}, {{"action", "pause"}, {"seconds", nullptr}}},
        {"org.mpris.MediaPlayer2.Player.PlayPause",
         {},
         {{"action", "toggle"}, {"seconds", nullptr}}},
        {"org.mpris.MediaPlayer2.Player.Next", {}, {{"action", "next"}, {"seconds", nullptr}}},
        {"org.mpris.MediaPlayer2.Player.Previous",
         {},
         {{"action", "previous"}, {"seconds", nullptr}}},
        {"org.mpris.MediaPlayer2.Player.Seek",
         {"--", "-10000000"},
         {{"action", "seek_by"}, {"seconds", -10.0}}},
    };
    std::size_t expected = 0;
    for (const auto &c : cases) {
        auto r = player_call(c.method, c.args);
        ASSERT_EQ(r.exit_code, 0) << c.method << r.err;
        // The running count makes each case wait for its own event instead of finding the previous
        // one.
        auto got = sink.wait_for(++expected);
        ASSERT_TRUE(got) << c.method;
        EXPECT_EQ(got->dump(), c.payload.dump()) << c.method; // key order included
        EXPECT_EQ(sink.events.back().first, "media-key");
    }
    // Stop has no counterpart in the player: no event.
    ASSERT_EQ(player_call("org.mpris.MediaPlayer2.Player.Stop").exit_code, 0);
    // Play serves as a marker: once its event is in and the total has grown by just one, Stop
    // cannot have sent an event before it.
    ASSERT_EQ(player_call("org.mpris.MediaPlayer2.Player.Play").exit_code, 0);
    ASSERT_TRUE(sink.wait_for(expected + 1));
    EXPECT_EQ(sink.events.size(), expected + 1);

    // A real MPRIS client drives the same path.
    auto pc = test::run_process({"playerctl", "--player=lumora", "position", "30"});
    EXPECT_EQ(pc.exit_code, 0) << pc.err;
    auto moved = sink.wait_for(expected + 2);
    ASSERT_TRUE(moved);
    EXPECT_EQ(moved->dump(), R"({"action":"set_position","seconds":30.0})");
}

TEST_F(MediaSessionTest, ReportsReachNowPlaying) {
    // Before the worker starts, reports are dropped but the current video is recorded.
    media_session::report_metadata(state, "Early", 5.0, 3);
    EXPECT_EQ(state.current_video()->video_id, 3);

    media_session::start(app, state);
    ASSERT_TRUE(test::wait_for_name(media_session::kBusName));
    EXPECT_NE(property("PlaybackStatus").find("'Stopped'"), std::string::npos);

    media_session::report_metadata(state, "Episode 2", 90.5, 11);
    // Without a video id this changes the title shown on the bus but not the recorded current
    // video, which stays "Episode 2" with id 11.
    media_session::report_metadata(state, "Renamed", std::nullopt, std::nullopt);
    // A negative position must show as 0, which the Position check below expects.
    media_session::report_playback(state, false, -3.0);
    auto current = state.current_video();
    ASSERT_TRUE(current);
    EXPECT_EQ(current->title, "Episode 2");
    EXPECT_EQ(current->video_id, 11);

    // Reports are applied in order on the worker; poll until the last one shows.
    std::string status;
    // Asks up to 100 times with a pause of 20 ms, so at least two seconds pass before giving up.
    // As the playback report came last, seeing Paused means the metadata before it is in place
    // too.
    for (int i = 0; i < 100 && status.find("Paused") == std::string::npos; ++i) {
        status = property("PlaybackStatus");
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_NE(status.find("'Paused'"), std::string::npos) << status;
    auto meta = property("Metadata");
    EXPECT_NE(meta.find("'xesam:title': <'Renamed'>"), std::string::npos) << meta;
    EXPECT_EQ(meta.find("mpris:length"), std::string::npos) << meta; // no duration given
    EXPECT_NE(property("Position").find("<int64 0>"), std::string::npos);

    media_session::report_metadata(state, "Long", 90.5, std::nullopt);
    media_session::report_playback(state, true, 12.0);
    // The status still holds the Paused reply from above, so this loop asks at least once.
    for (int i = 0; i < 100 && status.find("Playing") == std::string::npos; ++i) {
        status = property("PlaybackStatus");
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_NE(status.find("'Playing'"), std::string::npos) << status;
    // 90.5 seconds are 90500000 microseconds.
    EXPECT_NE(property("Metadata").find("'mpris:length': <int64 90500000>"), std::string::npos);
    auto pc = test::run_process({"playerctl", "--player=lumora", "metadata", "title"});
    EXPECT_EQ(pc.out, "Long\n");
}

// An unreachable bus must not disturb the player: start and the reports return without throwing
// and the current video is still recorded. Keep-awake differs, as it throws when no service takes
// the request.
TEST(MediaSessionWithoutBus, StartsAndDropsReports) {
    struct Sink final : EventSink {
        void emit(std::string_view, const nlohmann::ordered_json &) override {}
    } sink;
    host::QueuedDialogs dialogs{nullptr, {}};
    host::HeadlessWindow window;
    App app{sink, dialogs, window};
    const char *old = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    // Copied before setenv, which may invalidate the pointer that getenv returned.
    std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
    setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/lumora-bus", 1);
    {
        // Lives in its own block, so it is also torn down while the bus is unreachable, before the
        // address is restored.
        media_session::MediaSessionState state;
        media_session::start(app, state);
        media_session::report_metadata(state, "t", 1.0, 1);
        media_session::report_playback(state, true, 0.5);
        EXPECT_EQ(state.current_video()->title, "t");
        power::KeepawakeState keep;
        EXPECT_THROW(power::set_keepawake(keep, true), Error);
    }
    // A variable that was not set must be unset again, not left with the false address, or later
    // tests in this process would inherit it.
    if (saved)
        setenv("DBUS_SESSION_BUS_ADDRESS", saved->c_str(), 1);
    else
        unsetenv("DBUS_SESSION_BUS_ADDRESS");
}

} // namespace
} // namespace lumora
