/*
 * Starts the shell's states on an App from a made-up command line, then sends commands through a
 * Registry and checks the answers together with the state behind them. A sink that keeps event
 * names shows what start-up emitted, and a helper turns the callback-style dispatch into a plain
 * return value. The session bus address is process-wide, so it is replaced before the first set-up
 * and put back at the end.
 */
#include <gtest/gtest.h>

#include <future>
#include <mutex>

#include "commands/registry.hpp"
#include "host/headless.hpp"
#include "main/command_table.hpp"
#include "main/shell_setup.hpp"
#include "platform/media_session.hpp"
#include "platform/power.hpp"
#include "shell/opened_files.hpp"
#include "shell/picked_files.hpp"
#include "support/test_support.hpp"

namespace lumora::main {
namespace {
using nlohmann::json;

// Keeps event names in order of arrival and drops the payloads. The lock allows emits from several
// threads.
struct RecordingSink final : EventSink {
    std::mutex mu;
    std::vector<std::string> names;
    void emit(std::string_view name, const nlohmann::ordered_json &) override {
        std::lock_guard lock(mu);
        names.emplace_back(name);
    }
};

// Blocks until the reply callback has run, which is what keeps the captured reference to the local
// promise valid. A command that never replied would hang here, and a second reply would make
// set_value throw.
commands::Outcome call(commands::Registry &r, const std::string &name, json args) {
    std::promise<commands::Outcome> p;
    auto f = p.get_future();
    r.dispatch_or_reject({name, std::move(args), [&p](commands::Outcome o) { p.set_value(o); }});
    return f.get();
}

TEST(ShellSetup, QueuesCommandLineMediaAndServesTheCommands) {
    test::TempHome home;
    // No session bus: the media session and keep-awake only log, start-up goes on.
    const char *old_bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    // A copy, because the pointer from getenv may not survive the setenv below.
    std::optional<std::string> saved_bus;
    if (old_bus)
        saved_bus = old_bus;
    setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/lumora-bus", 1);
    RecordingSink sink;
    host::QueuedDialogs dialogs(nullptr, {});
    host::HeadlessWindow window;
    App app(sink, dialogs, window);
    // Of the four arguments only a.mp4 is queued: the two options and the text file are left out.
    setup_shell_states(app, SetupOptions{{"--hidden", "a.mp4", "-x", "b.txt"}, true});
    setup_picked_files(app);
    ASSERT_TRUE(app.states().try_get<power::KeepawakeState>());
    ASSERT_TRUE(app.states().try_get<media_session::MediaSessionState>());
    ASSERT_TRUE(app.states().try_get<picked_files::PickedFiles>());
    EXPECT_EQ(sink.names, (std::vector<std::string>{"opened-files"}));

    commands::Registry r(app, command_table());
    auto taken = call(r, "take_opened_files", json::object());
    ASSERT_TRUE(taken.ok);
    EXPECT_EQ(taken.value, json::array({"a.mp4"}));
    // The first take emptied the queue, so the second answers an empty array, not an error.
    EXPECT_EQ(call(r, "take_opened_files", json::object()).value, json::array());

    // A null videoId is accepted and leaves no current video; the number 4 then sets one.
    auto meta = call(r, "media_session_metadata", {{"title", "Clip"}, {"videoId", nullptr}});
    EXPECT_TRUE(meta.ok);
    EXPECT_TRUE(meta.value.is_null());
    EXPECT_FALSE(app.states().try_get<media_session::MediaSessionState>()->current_video());
    EXPECT_TRUE(call(r, "media_session_metadata", {{"title", "Clip"}, {"videoId", 4}}).ok);
    EXPECT_EQ(app.states().try_get<media_session::MediaSessionState>()->current_video()->video_id,
              4);
    EXPECT_TRUE(call(r, "media_session_playback", {{"playing", false}, {"positionSecs", -3}}).ok);

    // The number 1 is not taken for true: the refusal names the argument and the command.
    auto bad = call(r, "set_playback_keepawake", {{"active", 1}});
    EXPECT_FALSE(bad.ok);
    EXPECT_NE(bad.value.get<std::string>().find("invalid args `active` for command "
                                                "`set_playback_keepawake`"),
              std::string::npos);
    // Switching off succeeds even without a bus; only switching on needs one here.
    EXPECT_TRUE(call(r, "set_playback_keepawake", {{"active", false}}).ok);
    auto refused = call(r, "set_playback_keepawake", {{"active", true}});
    EXPECT_FALSE(refused.ok); // no bus: the reason is answered as text
    EXPECT_TRUE(refused.value.is_string());
    app.states().clear();

    // An empty list emits nothing.
    RecordingSink quiet;
    App app2(quiet, dialogs, window);
    setup_shell_states(app2, SetupOptions{{"--hidden", "notes.txt"}, true});
    EXPECT_TRUE(quiet.names.empty());
    app2.states().clear();
    // An unset variable is not the same as an empty one, so the empty optional leads to unsetenv.
    if (saved_bus)
        setenv("DBUS_SESSION_BUS_ADDRESS", saved_bus->c_str(), 1);
    else
        unsetenv("DBUS_SESSION_BUS_ADDRESS");
}

} // namespace
} // namespace lumora::main
