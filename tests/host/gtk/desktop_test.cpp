// The desktop host in a real window under Xvfb: the embedded page talks to a test command table
// through the bridge; closing, exiting and the "--hidden" start are checked on a real display.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <memory>
#include <mutex>
#include <numeric>
#include <sstream>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <utility>

#include <gtk/gtk.h>
#include <nlohmann/json.hpp>

#include "base/app_lifecycle.hpp"
#include "base/paths.hpp"
#include "host/gtk/desktop.hpp"
#include "host/gtk/main_thread.hpp"
#include "host/gtk/page.hpp"
#include "host/gtk/shell.hpp"
#include "host/gtk/tray.hpp"
#include "host/updater.hpp"
#include "platform/gpu.hpp"
#include "support/fake_http_server.hpp"
#include "support/test_support.hpp"

// Xlib defines macros (None, True, False, Status, Bool) that clash with ordinary names.
#include <X11/Xlib.h>
#include <gdk/gdkx.h>
#undef None
#undef True
#undef False
#undef Status
#undef Bool

namespace lumora {

// Bus address handed to the programs the tests start. main fills it from the environment, and the
// program tests swap in a private bus for their duration. While it is empty, spawn_desktop passes
// no address and the child inherits whatever this process has.
std::string g_session_bus;

namespace {

namespace fs = std::filesystem;
using host::gtk::Desktop;
using host::gtk::DesktopOptions;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

// ---- a test command table ------------------------------------------------------------------

json echo_text(const std::string &text) { return {{"text", text}}; }
// Takes no arguments and is registered as the table's one Sync command, so the tests can tell both
// kinds apart in the command listing.
std::string sync_ping() { return "pong"; }
// The exception text is the contract here: the entry is registered with FailureType::Text, and the
// page must receive exactly "it broke" as the rejection value.
void fail_always() { throw Error("it broke"); }
// Runs on a worker of the asynchronous pool, like every asynchronous command.
void emit_from_worker(App &app, int value) {
    // on_main_thread is evaluated here, on the thread that emits, not where the listener later
    // runs. The test expects false, which shows that the command really ran off the main thread.
    app.events().emit("test-event", {{"value", value}, {"onMain", host::gtk::on_main_thread()}});
}

// Takes the raw invocation instead of going through handler(), because the payload is not an
// object with named members: a typed array or buffer from the page arrives as a byte vector inside
// the args variant.
json byte_length(const commands::Invocation &inv) {
    // get_if gives null when the variant holds anything other than bytes, so a call with ordinary
    // JSON arguments ends in the error below instead of a bad variant access.
    const auto *bytes = std::get_if<std::vector<std::uint8_t>>(&inv.args);
    if (!bytes)
        throw Error("expected a byte payload");
    // The start value 0 makes accumulate add up in int. The test payloads stay far inside its
    // range: 99999 bytes of value 3 give 299997.
    return {{"length", bytes->size()}, {"sum", std::accumulate(bytes->begin(), bytes->end(), 0)}};
}

// A record whose members are not in alphabetical order, as the record forms declare them.
commands::Value ordered_record() {
    commands::Value v = commands::Value::object();
    // A container that sorted its keys would give alpha, mid, zeta, and b before y in the nested
    // record, so any reordering on the way to the page becomes visible.
    v["zeta"] = 1;
    v["alpha"] = {{"y", 2}, {"b", 3}};
    // A non-ASCII letter, quotes and a newline in one string: each of them needs correct encoding
    // or escaping to come back unchanged.
    v["mid"] = "caf\xc3\xa9 \"q\"\n";
    return v;
}

// A byte reply, as the waveform commands give.
commands::Value byte_reply(int size) {
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(size));
    // The low byte of i * 7, so byte 1 is 7 and byte 37 is 259 - 256 = 3. The factor is odd, so
    // the pattern runs through all 256 values before it repeats. The tests compute the same
    // formula in the page to check the content without a second copy.
    for (std::size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<std::uint8_t>(i * 7);
    return commands::Value::binary(std::move(bytes));
}

// A byte reply that waits until the test lets it go.
std::atomic<bool> g_release_late_reply{false};
// Set by the worker and read by the test on the main thread, hence atomic like the release flag.
// Both keep their values after a test, so the test resets them before it invokes the command.
std::atomic<bool> g_late_reply_done{false};
commands::Value late_byte_reply() {
    // The ten-second limit lets the worker go even when the test fails before it sets the release
    // flag; without it the worker would poll for good.
    auto deadline = Clock::now() + std::chrono::seconds(10);
    while (!g_release_late_reply && Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // Set before the reply is built and returned. A test that sees it true must therefore still
    // run the main loop for a while before the host can have dealt with the reply.
    g_late_reply_done = true;
    return byte_reply(16);
}

// The names listed for handler() are the keys looked up in the page's argument object. "app" is
// the exception: the page sends only a value to emit_from_worker, and the host supplies the App.
// Tests compare the command listing with this table's size, so a new entry needs no change there.
std::vector<commands::CommandSpec> test_table() {
    using commands::CommandKind;
    using commands::FailureType;
    using commands::handler;
    // get_all_videos is deliberately absent from this list: a test invokes that name and expects
    // the "not found" answer. Adding it here would break that case.
    return {
        {"echo_text", CommandKind::Async, FailureType::None, handler(&echo_text, {"text"})},
        {"sync_ping", CommandKind::Sync, FailureType::None, handler(&sync_ping)},
        {"fail_always", CommandKind::Async, FailureType::Text, handler(&fail_always)},
        {"emit_from_worker", CommandKind::Async, FailureType::None,
         handler(&emit_from_worker, {"app", "value"})},
        {"byte_length", CommandKind::Async, FailureType::Text, &byte_length},
        {"byte_reply", CommandKind::Async, FailureType::None, handler(&byte_reply, {"size"})},
        {"ordered_record", CommandKind::Async, FailureType::None, handler(&ordered_record)},
        {"late_byte_reply", CommandKind::Async, FailureType::None, handler(&late_byte_reply)},
    };
}

// ---- main loop and page helpers ------------------------------------------------------------

bool pump_until(const std::function<bool()> &done, double seconds = 20) {
    // Whole milliseconds, so 0.3 seconds becomes 300. The steady clock keeps the limit correct if
    // the system time is changed during a run.
    auto deadline = Clock::now() + std::chrono::milliseconds(static_cast<long>(seconds * 1000));
    // A ticking source keeps the blocking iteration from sleeping past the deadline.
    guint tick = g_timeout_add(
        10, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
    bool ok = true;
    // The condition is tested before the deadline. One that already holds returns at once without
    // running the loop, and one that came true during the last iteration still counts as success.
    while (!done()) {
        if (Clock::now() > deadline) {
            ok = false;
            break;
        }
        // GTK signals, WebKit callbacks and answers to the page are handled inside this call. Code
        // that merely sleeps or blocks on this thread makes none of them progress, which is why
        // the tests wait through this function.
        g_main_context_iteration(nullptr, TRUE);
    }
    // Both ways out of the loop pass here, because the timeout breaks instead of returning. A
    // source left behind would go on waking the main context every 10 ms.
    g_source_remove(tick);
    return ok;
}

// Compares whole JSON values, so for objects the order of members does not matter. A vector of
// strings converts to a JSON array on the call, which is how the dispatched names can be searched
// too.
bool has(const json &array, const json &value) {
    return std::find(array.begin(), array.end(), value) != array.end();
}

// Runs the main loop for a fixed time, for cases where the expected outcome is that nothing
// happens or where released memory needs a moment to go.
void pump_for(double seconds) {
    auto until = Clock::now() + std::chrono::milliseconds(static_cast<long>(seconds * 1000));
    // The outer limit is a second longer than the wait itself, so the condition normally ends the
    // loop and the timeout does not.
    pump_until([&] { return Clock::now() >= until; }, seconds + 1);
}

// Shared between the caller and the WebKit callback. Once done is true, either text holds the JSON
// of the result or error holds the failure message; before that both are meaningless.
struct JsResult {
    bool done = false;
    std::string text;
    std::string error;
};

// Runs an async function body in the page; its value comes back as JSON. `call(name, args)`
// settles every invoke into {ok, value} or {ok: false, error}.
std::shared_ptr<JsResult> start_js(WebKitWebView *view, const std::string &body) {
    // A refused command becomes ordinary data through `call`, while a body that throws, or awaits
    // a rejected invoke directly, ends as a script error. An undefined result is turned into null
    // because JSON.stringify(undefined) gives no JSON text, and finish_js could not parse that.
    std::string wrapped =
        "const call = (n, a) => window.__lumora.invoke(n, a).then("
        "  (value) => ({ ok: true, value }), (error) => ({ ok: false, error }));\n"
        "const result = await (async () => {\n" +
        body + "\n})();\nreturn JSON.stringify(result === undefined ? null : result);";
    auto result = std::make_shared<JsResult>();
    // The callback receives a plain pointer, so a second shared_ptr goes on the heap to carry
    // ownership through it. The result then outlives a caller that timed out and dropped its own
    // copy; the callback would otherwise write into freed memory.
    auto *holder = new std::shared_ptr<JsResult>(result);
    webkit_web_view_call_async_javascript_function(
        view, wrapped.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
        [](GObject *source, GAsyncResult *res, gpointer data) {
            // Takes the heap holder back, so it is freed on each path out of the callback.
            std::unique_ptr<std::shared_ptr<JsResult>> h(
                static_cast<std::shared_ptr<JsResult> *>(data));
            GError *error = nullptr;
            // Gives null and fills in error when the script threw or could not run. Otherwise the
            // value belongs to this callback and is released below, as is the string made from it.
            JSCValue *v = webkit_web_view_call_async_javascript_function_finish(
                WEBKIT_WEB_VIEW(source), res, &error);
            auto &r = **h;
            if (v) {
                char *s = jsc_value_to_string(v);
                r.text = s;
                g_free(s);
                g_object_unref(v);
            } else {
                r.error = error ? error->message : "no result";
                if (error)
                    g_error_free(error);
            }
            // Set last, after text or error is complete, since finish_js reads both as soon as it
            // sees the flag.
            r.done = true;
        },
        holder);
    // Nothing has been waited for yet: the callback runs when the main loop next gets to it. A
    // test can act in between, for example press a button in a dialog the script is waiting on.
    return result;
}

// Waits by running the main loop, so it belongs on the main thread. A timeout and a script error
// both throw, which GoogleTest reports as a failure of the running test; only a script that ended
// normally gets its text parsed.
json finish_js(const std::shared_ptr<JsResult> &r, double seconds = 20) {
    if (!pump_until([&] { return r->done; }, seconds))
        throw std::runtime_error("script timed out");
    if (!r->error.empty())
        throw std::runtime_error("script failed: " + r->error);
    return json::parse(r->text);
}

// Commands that the host serves on the main thread can be answered during this call, because the
// wait runs the loop. A script that needs the test to act first must go through start_js and
// finish_js.
json run_js(WebKitWebView *view, const std::string &body) {
    return finish_js(start_js(view, body));
}

// The baseline for hosts in this process: no single-instance handling, the test commands, a setup
// that does nothing, and a hidden window. The dispatched vector is written through a raw pointer,
// so it must outlive the Desktop made from these options.
DesktopOptions test_options(std::vector<std::string> *dispatched = nullptr) {
    DesktopOptions o;
    o.application_id = "com.lumora.tests";
    o.single_instance = false;
    o.command_table = test_table;
    o.setup = [](App &, bool) {};
    o.hidden = true; // shown by the tests that need it
    if (dispatched)
        o.on_dispatch = [dispatched](const std::string &n) { dispatched->push_back(n); };
    return o;
}

void wait_page_ready(Desktop &d) {
    // A fatal assertion in a helper returns from the helper alone. The calling test goes on with
    // its next line, although the failure is recorded; in SetUp it does keep the test body from
    // running.
    ASSERT_TRUE(pump_until([&] { return d.window()->page_ready(); })) << "page never got ready";
}

// What a window manager sends when the user closes a window.
void send_wm_delete(GtkWindow *window) {
    // This is null until the window is realized, and the calls below need a real X window. The
    // caller therefore waits for the window to be mapped first.
    GdkWindow *gdk = gtk_widget_get_window(GTK_WIDGET(window));
    Display *display = GDK_DISPLAY_XDISPLAY(gdk_window_get_display(gdk));
    XEvent ev{};
    ev.xclient.type = ClientMessage;
    ev.xclient.window = GDK_WINDOW_XID(gdk);
    ev.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", 0);
    // Format 32 says the payload is made of longs, which is why the protocol atom and the
    // timestamp go into data.l.
    ev.xclient.format = 32;
    ev.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", 0));
    ev.xclient.data.l[1] = CurrentTime;
    // With an empty event mask the X server delivers the event to the client that created the
    // window, which is this process. It comes back through the main loop and GTK treats it as a
    // close request.
    XSendEvent(display, GDK_WINDOW_XID(gdk), 0, NoEventMask, &ev);
    // XSendEvent just queues the request in Xlib's output buffer; the flush sends it to the
    // server.
    XFlush(display);
}

// ---- one host shared by the bridge tests ---------------------------------------------------

class DesktopBridge : public ::testing::Test {
  protected:
    // Builds one host for the whole suite, so state left by a test is seen by the next. The
    // temporary home comes first, so it is in place when the host is constructed and started.
    static void SetUpTestSuite() {
        home_ = new test::TempHome();
        dispatched_ = new std::vector<std::string>();
        auto o = test_options(dispatched_);
        // The library knows one file outside the media folders.
        o.library_check = [](App &app, const fs::path &canonical) {
            // desktop_ is static and read when the check runs, not when the lambda is made, so it
            // does not matter that it is still null at this point. Comparing the App shows that
            // the check is given the host's own one.
            return &app == desktop_->app() && canonical.filename() == "in-library.bin";
        };
        desktop_ = new Desktop(std::move(o));
        desktop_->start();
    }
    static void TearDownTestSuite() {
        // The host goes first: its dispatch hook still points at the vector, and it was started
        // with the temporary home in place.
        delete desktop_;
        delete dispatched_;
        delete home_;
    }
    // The window is shared: each test starts from it shown, not in full screen, its page ready,
    // whatever the test before left.
    void SetUp() override {
        auto *w = desktop_->window();
        // These calls request a state that the window manager may grant later, so SetUp waits
        // until both are true. If that fails, the fatal assertion keeps the test body from running
        // on a window in an unknown state.
        w->set_fullscreen(false);
        w->show();
        ASSERT_TRUE(pump_until([&] { return w->is_visible() && !w->is_fullscreen(); }))
            << "the window did not come back shown and not in full screen";
        wait_page_ready(*desktop_);
    }
    static WebKitWebView *view() { return desktop_->window()->web_view(); }

    static test::TempHome *home_;
    static std::vector<std::string> *dispatched_;
    static Desktop *desktop_;
};
// Null until SetUpTestSuite has run. They are static because the suite hooks are static and
// GoogleTest makes a new fixture object for each test.
test::TempHome *DesktopBridge::home_ = nullptr;
std::vector<std::string> *DesktopBridge::dispatched_ = nullptr;
Desktop *DesktopBridge::desktop_ = nullptr;

TEST_F(DesktopBridge, ResultsKeepTheirMemberOrder) {
    // The key order is joined into strings inside the page, where Object.keys follows the order of
    // the received text. Returning the object itself would lose it, since the JSON type used on
    // this side sorts its members.
    auto r = run_js(view(), "const v = await window.__lumora.invoke('ordered_record');"
                            "return [Object.keys(v).join(), Object.keys(v.alpha).join(), v.mid];");
    EXPECT_EQ(r, json::array({"zeta,alpha,mid", "y,b", "caf\xc3\xa9 \"q\"\n"}));
}

TEST_F(DesktopBridge, InvokeAnswersAndRejectsWithTheErrorText) {
    struct Case {
        const char *name;
        const char *args_js; // a JavaScript expression
        json expected;
    };
    // The subarray case passes a view that starts one byte into a larger buffer: 99999 bytes of 3
    // sum to 299997. Sending the whole underlying buffer would give 100000 and 300000 instead.
    // Names starting with "plugin:" are answered by the host itself, with errors of the same form
    // as those of the table's commands.
    const Case cases[] = {
        {"echo_text",
         "({ text: 'héllo \"x\"' })",
         {{"ok", true}, {"value", {{"text", "héllo \"x\""}}}}},
        {"sync_ping", "undefined", {{"ok", true}, {"value", "pong"}}},
        {"fail_always", "{}", {{"ok", false}, {"error", "it broke"}}},
        {"get_all_videos", "{}", {{"ok", false}, {"error", "Command get_all_videos not found"}}},
        {"echo_text",
         "{}",
         {{"ok", false},
          {"error", "invalid args `text` for command `echo_text`: command echo_text missing "
                    "required key text"}}},
        {"byte_length",
         "new Uint8Array([1, 2, 250])",
         {{"ok", true}, {"value", {{"length", 3}, {"sum", 253}}}}},
        {"byte_length",
         "new Uint8Array([7, 8]).buffer",
         {{"ok", true}, {"value", {{"length", 2}, {"sum", 15}}}}},
        {"byte_length",
         "new Uint8Array(100000).fill(3).subarray(1)",
         {{"ok", true}, {"value", {{"length", 99999}, {"sum", 299997}}}}},
        {"echo_text",
         "new Uint8Array([1])",
         {{"ok", false},
          {"error", "invalid args `text` for command `echo_text`: command echo_text expected a "
                    "value for key text but the IPC call used a bytes payload"}}},
        {"plugin:app|version", "undefined", {{"ok", true}, {"value", LUMORA_VERSION}}},
        {"plugin:window|set_title",
         "{}",
         {{"ok", false},
          {"error", "invalid args `value` for command `plugin:window|set_title`: command "
                    "plugin:window|set_title missing required key value"}}},
        {"plugin:nothing|here",
         "{}",
         {{"ok", false}, {"error", "Command plugin:nothing|here not found"}}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.name) + " " + c.args_js);
        // args_js is pasted in as source code, not as JSON, so a case can pass undefined, a typed
        // array or a bare buffer.
        std::string body = std::string("return await call('") + c.name + "', " + c.args_js + ");";
        EXPECT_EQ(run_js(view(), body), c.expected);
    }
}

TEST_F(DesktopBridge, ByteRepliesArriveAsAnArrayBuffer) {
    // Size 0 checks that an empty reply is still an ArrayBuffer and not null. The comparison with
    // (i * 7) & 255 repeats the cast to a byte in byte_reply.
    json r = run_js(view(), R"JS(
      const out = [];
      for (const size of [0, 5, 300000]) {
        const value = await window.__lumora.invoke('byte_reply', { size });
        const bytes = new Uint8Array(value);
        let same = true;
        for (let i = 0; i < bytes.length; i++) if (bytes[i] !== ((i * 7) & 255)) same = false;
        out.push({ buffer: value instanceof ArrayBuffer, length: bytes.length, same });
      }
      return out;
    )JS");
    EXPECT_EQ(r, json::parse(R"([{"buffer":true,"length":0,"same":true},
                                 {"buffer":true,"length":5,"same":true},
                                 {"buffer":true,"length":300000,"same":true}])"));
}

// Resident memory of this process and its peak since the last reset, in bytes.
struct Resident {
    // Both fields stay 0 if the kernel's status text lacks the matching line.
    long now = 0;
    long peak = 0;
};
Resident resident() {
    Resident r;
    // The kernel gives these values in kB after a six-character label, and stol skips the blanks
    // in front of the number. "VmRSS:  1234 kB" thus becomes 1234 * 1024 = 1263616 bytes.
    std::istringstream status(test::read_file("/proc/self/status"));
    for (std::string line; std::getline(status, line);) {
        if (line.starts_with("VmRSS:"))
            r.now = std::stol(line.substr(6)) * 1024;
        else if (line.starts_with("VmHWM:"))
            r.peak = std::stol(line.substr(6)) * 1024;
    }
    return r;
}
// Sets the peak back to the current resident size.
void reset_peak() { test::write_file("/proc/self/clear_refs", "5"); }

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// The sanitizers keep freed memory aside and shadow the rest: resident sizes say nothing.
constexpr bool kResidentSizesMeanSomething = false;
#else
// When false, the large-reply test still checks the delivered bytes and records the sizes, but
// returns before the memory bounds.
constexpr bool kResidentSizesMeanSomething = true;
#endif

TEST_F(DesktopBridge, LargeByteReplyHoldsOneCopyBesideItAndFreesItOnceDelivered) {
    // A two-hour film's spectrogram.
    constexpr long kSize = 92L << 20;
    // Lets work left over from loading the page or from the previous test finish, so it is not
    // counted against the reply.
    pump_for(0.3);
    const long before = resident().now;
    // Comes after the baseline reading and right before the call. The kernel keeps the highest
    // value since the last reset, so a larger peak from an earlier test would otherwise be
    // measured here.
    reset_peak();
    json r = run_js(view(), "const v = await window.__lumora.invoke('byte_reply', { size: " +
                                std::to_string(kSize) +
                                " });"
                                "const b = new Uint8Array(v);"
                                "return [v instanceof ArrayBuffer, v.byteLength, b[1], "
                                "b[b.length - 1]];");
    // The figures cover this process alone; the page's ArrayBuffer lives in WebKit's separate web
    // process. The peak is read at once, while the final size is read after the loop has had time
    // to release what was delivered.
    const long peak = resident().peak;
    pump_for(0.3);
    const long after = resident().now;
    // The size is a multiple of 256, so the last index ends in 255 and its byte is 255 * 7 = 1785,
    // of which the low eight bits are 249.
    EXPECT_EQ(r, json::array({true, kSize, 7, ((kSize - 1) * 7) & 255}));
    RecordProperty("resident_before_mib", std::to_string(before >> 20));
    RecordProperty("resident_peak_mib", std::to_string(peak >> 20));
    RecordProperty("resident_after_mib", std::to_string(after >> 20));
    if (!kResidentSizesMeanSomething)
        return;
    // The reply itself and at most one copy beside it, all of it freed once delivered.
    EXPECT_LT(peak - before, 2 * kSize)
        << "peak " << (peak >> 20) << " MiB from " << (before >> 20);
    // An eighth of the reply, 11.5 MiB, is allowed for unrelated growth. A reply still held after
    // delivery would add 92 MiB and fail clearly.
    EXPECT_LT(after - before, kSize / 8)
        << "after " << (after >> 20) << " MiB from " << (before >> 20);
}

TEST_F(DesktopBridge, ByteAnswerIsFetchedOnceInPiecesOfAtMostFourMebibytes) {
    // What the bridge does with the envelope, step by step.
    json r = run_js(view(), R"JS(
        const text = await window.webkit.messageHandlers.host.postMessage(
            { kind: 'invoke', name: 'byte_reply', args: JSON.stringify({ size: 5 * 1048576 + 3 }) });
        const envelope = JSON.parse(text);
        const get = async (range) => {
            const res = await fetch(envelope.fetch, { headers: range ? { Range: range } : {} });
            const body = await res.arrayBuffer();
            return [res.status, res.headers.get('Content-Range'),
                    res.status === 206 ? body.byteLength : null];
        };
        const steps = [];
        for (const range of ['bytes=9999999-', null, 'bytes=100-99999999', 'bytes=5242880-',
                             'bytes=0-'])
            steps.push(await get(range));
        return { ok: envelope.ok, bytes: envelope.bytes, steps };
    )JS");
    EXPECT_EQ(r["ok"], true);
    EXPECT_EQ(r["bytes"], 5 * 1048576 + 3);
    // A range past the end is refused with 416 and leaves the answer in place. No range gives the
    // first 4194304 bytes, and an overlong one is cut to the same length, 100 to 4194403. The
    // fourth request reaches the end of the answer, bytes 5242880 to 5242882, and after it the
    // address gives 404.
    EXPECT_EQ(r["steps"], json::parse(R"([
        [416, null, null],
        [206, "bytes 0-4194303/5242883", 4194304],
        [206, "bytes 100-4194403/5242883", 4194304],
        [206, "bytes 5242880-5242882/5242883", 3],
        [404, null, null]])"));
    EXPECT_EQ(desktop_->window()->held_byte_replies(), 0u);
}

TEST_F(DesktopBridge, ByteAnswerForAPageThatReloadedIsNotHeld) {
    dispatched_->clear();
    g_release_late_reply = false;
    g_late_reply_done = false;
    // Not awaited, so run_js returns while the command is still waiting on its worker. The catch
    // keeps the abandoned promise from being reported as an unhandled rejection.
    run_js(view(), "window.__lumora.invoke('late_byte_reply').catch(() => {});");
    // The command must have been dispatched before the reload; otherwise the request could vanish
    // with the old page and the test would prove nothing.
    ASSERT_TRUE(pump_until([] { return has(*dispatched_, "late_byte_reply"); }));
    webkit_web_view_reload(view());
    // Waits for the old page to stop being ready before waiting for the new one. Checking
    // readiness alone could be satisfied by the old page, before the reload has begun.
    ASSERT_TRUE(pump_until([] { return !desktop_->window()->page_ready(); }));
    wait_page_ready(*desktop_);
    g_release_late_reply = true;
    ASSERT_TRUE(pump_until([] { return g_late_reply_done.load(); }));
    // The worker raises its flag just before it returns the reply, so the loop runs on for a
    // moment to let the reply reach the host before the count is read.
    pump_for(0.3);
    EXPECT_EQ(desktop_->window()->held_byte_replies(), 0u);
    // The new page's own byte answers arrive as before.
    EXPECT_EQ(run_js(view(), "return (await window.__lumora.invoke('byte_reply', { size: 3 }))"
                             ".byteLength;"),
              3);
}

TEST_F(DesktopBridge, PluginCallsAreServedByTheHostNotTheRegistry) {
    // The list is shared by the whole suite; clearing it lets the final check compare for exact
    // equality.
    dispatched_->clear();
    json r = run_js(view(), R"JS(
        const commands = await call('plugin:app|commands');
        await call('plugin:window|set_fullscreen', { value: true });
        const on = await call('plugin:window|is_fullscreen');
        await call('plugin:window|set_fullscreen', { value: false });
        await call('plugin:window|set_title', { value: 'Lumora test' });
        await call('sync_ping');
        return { commands, on, title: document.title };
    )JS");
    // Read in the page between switching full screen on and off, so the state is reported right
    // after the set call was answered.
    EXPECT_EQ(r["on"], (json{{"ok", true}, {"value", true}}));
    EXPECT_FALSE(desktop_->window()->is_fullscreen());
    EXPECT_STREQ(gtk_window_get_title(desktop_->window()->gtk_window()), "Lumora test");
    // The window is shared, so the title is put back for the tests that follow.
    gtk_window_set_title(desktop_->window()->gtk_window(), "Lumora");
    ASSERT_TRUE(r["commands"]["ok"]);
    EXPECT_EQ(r["commands"]["value"].size(), test_table().size());
    EXPECT_TRUE(has(r["commands"]["value"], {{"name", "echo_text"}, {"kind", "async"}}));
    EXPECT_TRUE(has(r["commands"]["value"], {{"name", "sync_ping"}, {"kind", "sync"}}));
    // Only the table's own command reached the registry.
    EXPECT_EQ(*dispatched_, std::vector<std::string>{"sync_ping"});
}

TEST_F(DesktopBridge, ZoomChangesThePageAndIsReadBack) {
    // The layout follows a zoom change a little later, so the script polls the width instead of
    // reading it straight after the answer. At zoom 2 a page 1000 CSS pixels wide becomes 500, a
    // ratio of 2; the tolerance takes up rounding to whole pixels.
    json r = run_js(view(), R"JS(
        const width = () => document.documentElement.clientWidth;
        const before = width();
        const set = await call('plugin:webview|set_zoom', { value: 2 });
        while (width() === before) await new Promise((r) => setTimeout(r, 10));
        const zoomed = { set, zoom: await call('plugin:webview|zoom'), ratio: before / width() };
        const refused = [];
        for (const value of [0, -1, 6, 'big']) refused.push(await call('plugin:webview|set_zoom', { value }));
        const kept = await call('plugin:webview|zoom');
        await call('plugin:webview|set_zoom', { value: 1 });
        return { zoomed, refused, kept };
    )JS");
    EXPECT_EQ(r["zoomed"]["set"], (json{{"ok", true}, {"value", nullptr}}));
    EXPECT_EQ(r["zoomed"]["zoom"], (json{{"ok", true}, {"value", 2.0}}));
    // The page lays itself out in half as many CSS pixels.
    EXPECT_NEAR(r["zoomed"]["ratio"].get<double>(), 2.0, 0.05) << r;
    // The three numbers 0, -1 and 6 lie outside the accepted range and share one message. The
    // string 'big' is checked below just for being refused, not for its wording.
    for (std::size_t i = 0; i < 3; ++i)
        EXPECT_EQ(r["refused"][i],
                  (json{{"ok", false}, {"error", "zoom must be between 0.25 and 5"}}));
    EXPECT_FALSE(r["refused"][3]["ok"]);
    // A refused value leaves the previous zoom untouched, so it still reads 2 after all four
    // attempts.
    EXPECT_EQ(r["kept"], (json{{"ok", true}, {"value", 2.0}}));
    // The script's last call set the zoom back to 1, which also leaves the shared page at its
    // normal size for later tests.
    EXPECT_DOUBLE_EQ(webkit_web_view_get_zoom_level(view()), 1.0);
}

// What a second launch with links on its command line hands the running instance.
void open_uris(GApplication *gapp, const std::vector<std::string> &uris) {
    std::vector<GFile *> files;
    // An argument with a scheme is taken as a URI and anything else as a file path, the way a real
    // command line is read. That is how the plain path ends up in the same list as the links.
    for (const auto &u : uris)
        files.push_back(g_file_new_for_commandline_arg(u.c_str()));
    g_application_open(gapp, files.data(), static_cast<gint>(files.size()), "");
    // The references made above belong to this function, so it drops them once the open call has
    // returned.
    for (auto *f : files)
        g_object_unref(f);
}

TEST_F(DesktopBridge, DeepLinksOfOurSchemeReachThePageAndAreCurrent) {
    // Expects null because no link has been opened on this host so far. A test placed earlier in
    // this suite that opens a link would break this line.
    EXPECT_EQ(run_js(view(), "return await call('plugin:deep-link|get_current');"),
              (json{{"ok", true}, {"value", nullptr}}));
    run_js(view(), "window.__links = []; window.__lumora.listen('deep-link', (e) => "
                   "window.__links.push(e.payload)); return true;");
    // Of these six, two pass. The scheme is matched without regard to case and in full, so the
    // "lumora-ui" address does not count, and the link with 9000 extra characters is dropped as
    // well.
    open_uris(G_APPLICATION(desktop_->application()),
              {"http://example.com/x", "lumora://open/x", "lumora-ui://app/index.html",
               "LUMORA:open/y?z=1", "lumora://open/" + std::string(9000, 'a'), "/tmp/not-a-link"});
    // An opening in which nothing passes must send no event, not an empty one, and must not change
    // the current link.
    open_uris(G_APPLICATION(desktop_->application()), {"https://example.com/only"});
    open_uris(G_APPLICATION(desktop_->application()), {"lumora://open/last"});
    // After the two expected events the script waits another 100 ms, so a wrong extra event would
    // have time to show up in the list.
    json r = run_js(view(), R"JS(
        while (window.__links.length < 2) await new Promise((r) => setTimeout(r, 10));
        await new Promise((r) => setTimeout(r, 100));
        return { links: window.__links, current: await call('plugin:deep-link|get_current') };
    )JS");
    // Only our scheme, in order, one event for each opening that brought any.
    EXPECT_EQ(r["links"], json::parse(R"([["lumora://open/x", "LUMORA:open/y?z=1"],
                                          ["lumora://open/last"]])"));
    EXPECT_EQ(r["current"], (json{{"ok", true}, {"value", "lumora://open/last"}}));
}

// The updater's calls run off the main thread and answer like any call; this test program's
// folder is no bundle of ours, so the newer release is shown but not installed.
TEST_F(DesktopBridge, UpdaterCallsAnswerThroughTheHost) {
    test::FakeHttpServer server;
    // Offers a release far above the running one, with entries for both processor types so that
    // the test works on either machine.
    server.get("/updater/latest.json", [](const httplib::Request &, httplib::Response &res) {
        res.set_content(R"({"version": "99.0.0", "notes": "n", "pub_date": "d", "platforms":
            {"linux-x86_64": {"url": "https://example.invalid/p.tar.gz", "signature": "x"},
             "linux-aarch64": {"url": "https://example.invalid/p.tar.gz", "signature": "x"}}})",
                        "application/json");
    });
    // Points the updater at the local server while this object lives; the environment is put back
    // when the test ends.
    test::ScopedEnv proxy("NORVANE_PROXY_URL", server.url());
    // value() throws if the folder were installable after all, so the test stops here instead of
    // comparing against an empty reason.
    const std::string why = updater::not_installable_reason(paths::executable_dir()).value();
    const std::size_t before = dispatched_->size();
    json r = run_js(view(), "return [await call('plugin:updater|check'), "
                            "await call('plugin:updater|download_and_install')];");
    // The same reason appears in two roles: as the message of a successful check that reports
    // installable as false, and as the error when installing is attempted anyway.
    EXPECT_EQ(r, json::array({{{"ok", true},
                               {"value",
                                {{"version", "99.0.0"},
                                 {"currentVersion", LUMORA_VERSION},
                                 {"notes", "n"},
                                 {"date", "d"},
                                 {"installable", false},
                                 {"message", why}}}},
                              {{"ok", false}, {"error", why}}}));
    EXPECT_THAT(why, ::testing::HasSubstr("not a Lumora bundle folder"));
    EXPECT_EQ(dispatched_->size(), before);
}

TEST_F(DesktopBridge, EventFromAWorkerReachesListenersUntilUnlistened) {
    // The event and the command's answer may arrive in either order, so the script awaits a
    // promise resolved by the listener. The '*' listener serves as a marker: once it has seen both
    // values, the second event has been delivered, and its absence from `seen` shows that unlisten
    // worked.
    json r = run_js(view(), R"JS(
        const seen = [];
        let resolveFirst;
        const first = new Promise((resolve) => { resolveFirst = resolve; });
        const unlisten = window.__lumora.listen('test-event', (e) => {
            seen.push(e.payload.value);
            resolveFirst(e);
        });
        const all = [];
        window.__lumora.listen('*', (e) => { if (e.event === 'test-event') all.push(e.payload.value); });
        const answer = await call('emit_from_worker', { value: 7 });
        const event = await first;
        unlisten();
        await call('emit_from_worker', { value: 8 });
        while (all.length < 2) await new Promise((r) => setTimeout(r, 10));
        return { answer, event, seen, all };
    )JS");
    EXPECT_EQ(r["answer"], (json{{"ok", true}, {"value", nullptr}}));
    EXPECT_EQ(r["event"]["event"], "test-event");
    EXPECT_EQ(r["event"]["payload"], (json{{"value", 7}, {"onMain", false}}));
    EXPECT_EQ(r["seen"], json::array({7}));
    EXPECT_EQ(r["all"], json::array({7, 8}));
}

TEST_F(DesktopBridge, EventsWaitForTheReloadedPageAndTheConsoleShowsThem) {
    webkit_web_view_reload(view());
    // Emitted while the new document is not ready: held, then delivered to its listeners.
    ASSERT_TRUE(pump_until([] { return !desktop_->window()->page_ready(); }));
    // The emit comes from another thread, as it would from a worker. Joining blocks the main
    // thread, so the event is already queued before the loop runs again and the new page can
    // report itself ready.
    std::thread([] { desktop_->app()->events().emit("early-event", {{"n", 1}}); }).join();
    wait_page_ready(*desktop_);
    // The embedded page itself is a small console that lists events and commands and can invoke
    // them. The script drives its form as a user would, and polls because each part fills in at
    // its own time.
    json r = run_js(view(), R"JS(
        const text = () => document.getElementById('events').textContent;
        while (!text().includes('early-event')) await new Promise((r) => setTimeout(r, 10));
        while (document.querySelectorAll('#commands li').length === 0)
            await new Promise((r) => setTimeout(r, 10));
        document.getElementById('name').value = 'echo_text';
        document.getElementById('args').value = '{"text": "from the form"}';
        document.getElementById('invoke').click();
        const answer = () => document.getElementById('answer').textContent;
        while (!answer()) await new Promise((r) => setTimeout(r, 10));
        return { events: text(), commands: document.querySelectorAll('#commands li').length,
                 answer: JSON.parse(answer()) };
    )JS");
    EXPECT_NE(r["events"].get<std::string>().find(R"({"n":1})"), std::string::npos);
    EXPECT_EQ(r["commands"], test_table().size());
    EXPECT_EQ(r["answer"], (json{{"text", "from the form"}}));
}

TEST_F(DesktopBridge, PageRunsUnderThePolicyAndCannotNavigateAway) {
    // The violation listener is added before the attempts, so none is missed. Inline scripts and a
    // fetch to an unlisted address must be blocked, while eval is allowed by the policy. Each
    // attempt that can throw has its own try, so one refusal does not end the script early.
    json r = run_js(view(), R"JS(
        const blocked = [];
        document.addEventListener('securitypolicyviolation',
                                  (e) => blocked.push(e.effectiveDirective + ' ' + e.blockedURI));
        const inline = document.createElement('script');
        inline.textContent = 'window.__inlineRan = true;';
        document.body.append(inline);
        let evalRan = false;
        try { evalRan = eval('1 + 1') === 2; } catch (e) {}
        try { await fetch('http://127.0.0.1:9/'); } catch (e) {}
        // The page may fetch from "localvideo", whose admission refuses files outside the library.
        let outsideStatus = 0;
        try {
            outsideStatus = (await fetch('localvideo://localhost/' + encodeURIComponent('/etc/passwd'))).status;
        } catch (e) {}
        return { inlineRan: window.__inlineRan === true, evalRan, blocked, outsideStatus };
    )JS");
    // The counter runs on for the life of the window, so the test waits for it to exceed this
    // value rather than to reach a fixed number.
    const std::size_t refused = desktop_->window()->refused_navigations();
    // Port 9 is one WebKit refuses on its own, before asking the host: go to a host name instead.
    run_js(view(), "window.location.href = 'https://example.invalid/elsewhere'; return true;");
    ASSERT_TRUE(pump_until([&] { return desktop_->window()->refused_navigations() > refused; }));
    // That this script runs and reports the original address shows the page survived the refused
    // navigation.
    r["href"] = run_js(view(), "return window.location.href;");
    EXPECT_FALSE(r["inlineRan"]);
    EXPECT_TRUE(r["evalRan"]);
    EXPECT_TRUE(has(r["blocked"], "script-src-elem inline")) << r["blocked"];
    EXPECT_TRUE(has(r["blocked"], "connect-src http://127.0.0.1:9/")) << r["blocked"];
    EXPECT_EQ(r["outsideStatus"], 403);
    EXPECT_EQ(r["href"], host::gtk::kPageUri);
    EXPECT_STREQ(webkit_web_view_get_uri(view()), host::gtk::kPageUri);
}

TEST_F(DesktopBridge, LocalvideoServesWhatTheLibraryCheckKnows) {
    // The two files lie in the same folder and differ in name alone, so the different answers come
    // from the library check and not from the location.
    const fs::path dir = home_->path() / "videos";
    test::write_file(dir / "in-library.bin", "library bytes");
    test::write_file(dir / "elsewhere.bin", "other bytes");
    // Dumping the folder as JSON gives a correctly quoted JavaScript string whatever the path
    // contains; encodeURIComponent then turns the slashes into part of a single path segment.
    json r = run_js(view(), R"JS(
        const get = async (name) => {
            const res = await fetch('localvideo://localhost/' +
                                    encodeURIComponent()JS" +
                                json(dir.string()).dump() + R"JS( + '/' + name));
            return [res.status, await res.text()];
        };
        return [await get('in-library.bin'), await get('elsewhere.bin')];
    )JS");
    EXPECT_EQ(r[0][1], "library bytes") << r;
    // Any success status will do, so either a full or a partial answer passes.
    EXPECT_LT(r[0][0].get<int>(), 300) << r;
    EXPECT_EQ(r[1][0], 403) << r;
}

TEST_F(DesktopBridge, MessageDialogAnswersWithThePressedButton) {
    // The call does not settle until a button is pressed, and the test has to press it. run_js
    // would wait for the answer and never reach that step.
    auto pending = start_js(view(), R"JS(
        return await call('plugin:dialog|message',
                          { message: 'Continue?', title: 'Question', buttons: ['Yes', 'No'] });
    )JS");
    GtkWidget *dialog = nullptr;
    ASSERT_TRUE(pump_until([&] {
        GList *tops = gtk_window_list_toplevels();
        for (GList *l = tops; l; l = l->next)
            if (GTK_IS_MESSAGE_DIALOG(l->data))
                dialog = GTK_WIDGET(l->data);
        // Frees the list alone; the windows in it still belong to GTK.
        g_list_free(tops);
        return dialog != nullptr;
    }));
    EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(dialog)), "Question");
    // The response number is the button's position in the list the page gave, counted from 0, so 1
    // stands for 'No' and comes back as the value 1.
    gtk_dialog_response(GTK_DIALOG(dialog), 1);
    EXPECT_EQ(finish_js(pending), (json{{"ok", true}, {"value", 1}}));
}

TEST_F(DesktopBridge, ConsoleShowsAByteAnswerAsItsSize) {
    json r = run_js(view(), R"JS(
        document.getElementById('name').value = 'byte_reply';
        document.getElementById('args').value = '{"size": 300000}';
        document.getElementById('invoke').click();
        const state = () => document.getElementById('answer-state').textContent;
        while (!state().startsWith('ok')) await new Promise((r) => setTimeout(r, 10));
        return document.getElementById('answer').textContent;
    )JS");
    // The console gives the kind and length of a byte answer instead of trying to print it as
    // JSON.
    EXPECT_EQ(r, "ArrayBuffer, 300000 bytes");
}

TEST_F(DesktopBridge, AboutShowsTheVersionAndTheApplicationIcon) {
    // Activates the application's action directly, without opening a menu.
    g_action_group_activate_action(G_ACTION_GROUP(desktop_->application()), "about", nullptr);
    GtkAboutDialog *about = nullptr;
    ASSERT_TRUE(pump_until([&] {
        GList *tops = gtk_window_list_toplevels();
        for (GList *l = tops; l; l = l->next)
            if (GTK_IS_ABOUT_DIALOG(l->data) && gtk_widget_get_visible(GTK_WIDGET(l->data)))
                about = GTK_ABOUT_DIALOG(l->data);
        g_list_free(tops);
        return about != nullptr;
    }));
    EXPECT_STREQ(gtk_about_dialog_get_program_name(about), "Lumora");
    EXPECT_STREQ(gtk_about_dialog_get_version(about), LUMORA_VERSION);
    EXPECT_STREQ(gtk_about_dialog_get_logo_icon_name(about), host::gtk::kAppIconName);
    // Hidden again so the dialog does not stay over the shared window in later tests.
    gtk_widget_hide(GTK_WIDGET(about));
    // The name leads to the embedded icon (not the theme's stand-in), the windows' icon too.
    GtkIconInfo *info = gtk_icon_theme_lookup_icon(
        gtk_icon_theme_get_default(), host::gtk::kAppIconName, 128, GtkIconLookupFlags(0));
    ASSERT_NE(info, nullptr);
    EXPECT_TRUE(std::string_view(gtk_icon_info_get_filename(info)).ends_with("/com.lumora.svg"))
        << gtk_icon_info_get_filename(info);
    GdkPixbuf *pixbuf = gtk_icon_info_load_icon(info, nullptr);
    ASSERT_NE(pixbuf, nullptr);
    // Loading at the requested 128 pixels shows that the file behind the name can really be drawn,
    // not just found.
    EXPECT_EQ(gdk_pixbuf_get_width(pixbuf), 128);
    g_object_unref(pixbuf);
    g_object_unref(info);
    EXPECT_STREQ(gtk_window_get_default_icon_name(), host::gtk::kAppIconName);
}

TEST_F(DesktopBridge, CtrlWFromTheMenuClosesTheWindow) {
    gchar **accels =
        gtk_application_get_accels_for_action(desktop_->application(), "app.close-window");
    ASSERT_NE(accels, nullptr);
    // The array ends with a null pointer, so its length gives the end of the range. It belongs to
    // the caller and is freed below.
    EXPECT_EQ(std::vector<std::string>(accels, accels + g_strv_length(accels)),
              std::vector<std::string>{"<Primary>w"});
    g_strfreev(accels);

    auto *w = desktop_->window();
    w->show();
    // The window needs an X window of its own before its id can be read, and it must be on the
    // screen before it can take the focus.
    ASSERT_TRUE(pump_until([&] { return gtk_widget_get_mapped(GTK_WIDGET(w->gtk_window())); }));
    // Pressed as the user would: the window focused, the keys through the X server.
    const std::string xid =
        std::to_string(GDK_WINDOW_XID(gtk_widget_get_window(GTK_WIDGET(w->gtk_window()))));
    // Makes sure the X server has handled this process's requests, since xdotool looks at the
    // window from a separate connection.
    gdk_display_sync(gdk_display_get_default());
    ASSERT_EQ(test::run_process({"xdotool", "windowfocus", "--sync", xid}, {}, 10).exit_code, 0);
    // The process call blocks this thread, so the key press waits in the X connection until the
    // loop runs on the next line.
    ASSERT_EQ(test::run_process({"xdotool", "key", "ctrl+w"}, {}, 10).exit_code, 0);
    ASSERT_TRUE(pump_until([&] { return !w->is_visible(); }, 5));
    // Closed as by its close button: hidden, still the application's window.
    EXPECT_NE(g_list_find(gtk_application_get_windows(desktop_->application()), w->gtk_window()),
              nullptr);
}

TEST_F(DesktopBridge, ClosingHidesTheWindowAndTheHostKeepsServing) {
    auto *w = desktop_->window();
    w->show();
    ASSERT_TRUE(pump_until([&] { return gtk_widget_get_mapped(GTK_WIDGET(w->gtk_window())); }));

    // The first close goes through the X protocol, as from a window manager; the second one below
    // uses GTK's own call. Both must end in hiding, with the window still registered with the
    // application.
    send_wm_delete(w->gtk_window());
    ASSERT_TRUE(pump_until([&] { return !w->is_visible(); }, 5));
    EXPECT_FALSE(gtk_widget_get_visible(GTK_WIDGET(w->gtk_window())));
    EXPECT_NE(g_list_find(gtk_application_get_windows(desktop_->application()), w->gtk_window()),
              nullptr);
    // A hidden window must not stop the bridge: the page goes on running and its calls are
    // answered.
    EXPECT_EQ(run_js(view(), "return await call('sync_ping');"),
              (json{{"ok", true}, {"value", "pong"}}));

    // In full screen: full screen is left first and the window hides a little later.
    w->show();
    w->set_fullscreen(true);
    ASSERT_TRUE(pump_until([&] { return w->is_visible(); }));
    // Taken before the close, so the time measured at the end covers the whole delay.
    auto closed_at = Clock::now();
    gtk_window_close(w->gtk_window());
    pump_for(0.2);
    // After 200 ms the two steps can be told apart: full screen is already left while the window
    // still shows. Hiding in the same step would fail here, and the lower bound of 550 ms at the
    // end checks that the delay is kept.
    EXPECT_TRUE(w->is_visible());
    EXPECT_FALSE(w->is_fullscreen());
    ASSERT_TRUE(pump_until([&] { return !w->is_visible(); }, 5));
    EXPECT_GE(Clock::now() - closed_at, std::chrono::milliseconds(550));
}

// ---- lifecycle: each test has a host of its own ----------------------------------------------

class DesktopLifecycle : public ::testing::Test {
  protected:
    // The flag is shared by the whole process. Left set, it would make the next test's window
    // close for real instead of hiding.
    void TearDown() override { quitting().store(false); }
    test::TempHome home_;
};

TEST_F(DesktopLifecycle, CloseProceedsOnceQuittingHasBegun) {
    Desktop d(test_options());
    d.start();
    GtkWindow *window = d.window()->gtk_window();
    bool destroyed = false;
    // The plus sign turns the lambda into a plain function pointer, which G_CALLBACK needs; the
    // lambda can capture nothing, so the flag travels as user data.
    g_signal_connect(window, "destroy", G_CALLBACK(+[](GtkWidget *, gpointer flag) {
                         *static_cast<bool *>(flag) = true;
                     }),
                     &destroyed);
    // Raised before the close. The same gtk_window_close call hides the window while the flag is
    // down.
    quitting().store(true);
    gtk_window_close(window);
    EXPECT_TRUE(pump_until([&] { return destroyed; }, 5));
}

// The tray's "Quit" raises the flag first, so the window closes instead of hiding.
TEST_F(DesktopLifecycle, TrayQuitLetsTheWindowClose) {
    auto o = test_options();
    o.setup = [](App &app, bool) { host::gtk::build_tray(app); };
    Desktop d(std::move(o));
    d.start();
    // build_tray leaves the tray among the App's states during setup, so it can be looked up once
    // start has returned.
    auto *tray = d.app()->states().try_get<host::gtk::Tray>();
    ASSERT_NE(tray, nullptr);
    GtkWindow *window = d.window()->gtk_window();
    bool destroyed = false;
    g_signal_connect(window, "destroy", G_CALLBACK(+[](GtkWidget *, gpointer flag) {
                         *static_cast<bool *>(flag) = true;
                     }),
                     &destroyed);
    d.window()->show();
    ASSERT_TRUE(pump_until([&] { return d.window()->is_visible(); }));
    // The first close, with the flag still down, sets the baseline: the window hides and is not
    // destroyed. Without it the second half could pass on a host that destroys its window on each
    // close.
    gtk_window_close(window);
    ASSERT_TRUE(pump_until([&] { return !d.window()->is_visible(); }));
    EXPECT_FALSE(destroyed);

    d.window()->show();
    // Activates the menu entry by its label, so the test depends on the text "Quit" as well as on
    // what the entry does.
    gtk_menu_item_activate(tray->item("Quit"));
    EXPECT_TRUE(quitting().load());
    ASSERT_TRUE(pump_until([&] { return d.exit_requested(); }, 5));
    EXPECT_EQ(d.exit_code(), 0);
    gtk_window_close(window);
    EXPECT_TRUE(pump_until([&] { return destroyed; }, 5));
}

TEST_F(DesktopLifecycle, ExitRequestRunsTheExitWorkWithTheCode) {
    Desktop d(test_options());
    std::vector<std::string> work;
    d.start();
    // The two hooks record their names, so the final comparison checks both that each ran once and
    // that they ran in the order they were added.
    d.app()->add_exit_hook("flush", [&] { work.push_back("flush"); });
    d.app()->add_exit_hook("shutdown", [&] { work.push_back("shutdown"); });
    wait_page_ready(d);
    json r =
        run_js(d.window()->web_view(), "return await call('plugin:process|exit', { code: 3 });");
    // The page still gets its answer to the exit call, so the request is answered before the host
    // is gone.
    EXPECT_EQ(r, (json{{"ok", true}, {"value", nullptr}}));
    ASSERT_TRUE(pump_until([&] { return d.exit_requested(); }, 5));
    EXPECT_EQ(d.exit_code(), 3);
    EXPECT_EQ(work, (std::vector<std::string>{"flush", "shutdown"}));
    EXPECT_TRUE(quitting().load());
}

TEST_F(DesktopLifecycle, WindowComesBackWhereItWasLeftAndFittedToTheScreen) {
    // Resolved while the fixture's temporary home is in place, so the three hosts below share one
    // state file and the user's own is not touched.
    const fs::path file = paths::user_config_dir() / host::gtk::kWindowStateFile;
    auto placed = [](GtkWindow *w) {
        int x = 0, y = 0, width = 0, height = 0;
        gtk_window_get_position(w, &x, &y);
        gtk_window_get_size(w, &width, &height);
        return std::vector<int>{x, y, width, height};
    };
    {
        Desktop d(test_options());
        d.start();
        GtkWindow *w = d.window()->gtk_window();
        d.window()->show();
        ASSERT_TRUE(pump_until([&] { return gtk_widget_get_mapped(GTK_WIDGET(w)); }));
        gtk_window_move(w, 90, 40);
        gtk_window_resize(w, 1150, 720);
        // The size is written while the host runs, not just at its end. Waiting for width 1150
        // makes sure that the file holds the resized window and not an earlier state.
        ASSERT_TRUE(pump_until([&] {
            return fs::exists(file) && json::parse(test::read_file(file))["main"]["width"] == 1150;
        })) << test::read_file(file);
    }
    {
        Desktop d(test_options());
        d.start();
        GtkWindow *w = d.window()->gtk_window();
        d.window()->show();
        ASSERT_TRUE(pump_until([&] { return gtk_widget_get_mapped(GTK_WIDGET(w)); }));
        // The result is ignored on purpose: on a timeout the comparison below fails too, and it
        // prints the actual numbers.
        pump_until([&] { return placed(w) == std::vector<int>{90, 40, 1150, 720}; }, 3);
        EXPECT_EQ(placed(w), (std::vector<int>{90, 40, 1150, 720}));
    }
    // Saved on a larger screen than this one: fitted to it.
    test::write_file(file, R"({"main": {"width": 5000, "height": 4000, "x": 3000, "y": 10,
                                        "maximized": false}})");
    Desktop d(test_options());
    d.start();
    GtkWindow *w = d.window()->gtk_window();
    d.window()->show();
    ASSERT_TRUE(pump_until([&] { return gtk_widget_get_mapped(GTK_WIDGET(w)); }));
    GdkRectangle screen;
    // The work area leaves out panels and docks, so the restored window has to fit what is really
    // usable. The saved x of 3000 with a width of 5000 must end up between the left and right
    // edges.
    gdk_monitor_get_workarea(gdk_display_get_monitor(gdk_display_get_default(), 0), &screen);
    pump_until([&] { return placed(w)[2] == screen.width; }, 3);
    auto p = placed(w);
    EXPECT_LE(p[2], screen.width);
    EXPECT_LE(p[3], screen.height);
    EXPECT_GE(p[0], screen.x);
    EXPECT_LE(p[0] + p[2], screen.x + screen.width);
}

TEST_F(DesktopLifecycle, SetupFailureStopsWithItsText) {
    auto o = test_options();
    // The exception does not leave start(): the host keeps the text behind a fixed prefix, has no
    // command registry, and leaves its window hidden.
    o.setup = [](App &, bool) { throw Error("no data folder"); };
    Desktop d(std::move(o));
    d.start();
    EXPECT_EQ(d.setup_error(), "Failed to setup app: no data folder");
    EXPECT_EQ(d.registry(), nullptr);
    EXPECT_FALSE(d.window()->is_visible());
}

// ---- the real program ---------------------------------------------------------------------

int xdotool_search(pid_t pid, bool only_visible) {
    // "--all" requires the process id and the name to match together, and the anchored pattern
    // accepts just the exact title. Without --onlyvisible, windows that exist but are not mapped
    // match as well, which is how a hidden start is recognised.
    std::vector<std::string> args = {"xdotool", "search", "--all", "--pid", std::to_string(pid)};
    if (only_visible)
        args.push_back("--onlyvisible");
    args.insert(args.end(), {"--name", "^Lumora$"});
    return test::run_process(args, {}, 10).exit_code; // 0: a window matched
}

// The program, started by the one module that starts children: this process runs threads, so the
// child may do nothing between the fork and the exec but system calls. Killed and reaped when it
// goes, if still running.
struct Child {
    std::unique_ptr<process::Child> proc;
    pid_t pid = -1;
    // The exit status, or nullopt when still running after `seconds`.
    std::optional<int> wait(double seconds) {
        auto deadline = Clock::now() + std::chrono::milliseconds(static_cast<long>(seconds * 1000));
        while (Clock::now() < deadline) {
            // A child ended by a signal is reported as the negative signal number, so SIGTERM
            // would give -15 and cannot be confused with a normal exit code.
            if (const auto status = proc->try_wait())
                return status->signal ? -status->signal : status->code;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return std::nullopt;
    }
};

Child spawn_desktop(const std::vector<std::string> &extra_args, const fs::path &home) {
    // The XDG folders are set along with HOME, because values inherited from the user's session
    // would take precedence over the defaults below HOME. NO_AT_BRIDGE is removed since main sets
    // it for this process, and the program should start without it.
    process::Options options{.in = process::Stdio::null,
                             .out = process::Stdio::null,
                             .err = process::Stdio::null,
                             .set_env = {{"HOME", home.string()},
                                         {"XDG_DATA_HOME", (home / ".local/share").string()},
                                         {"XDG_CACHE_HOME", (home / ".cache").string()},
                                         {"XDG_STATE_HOME", (home / ".local/state").string()},
                                         {"XDG_CONFIG_HOME", (home / ".config").string()}},
                             .unset_env = {"NO_AT_BRIDGE"}};
    // Without this the child would inherit the unusable address that main puts into the
    // environment.
    if (!g_session_bus.empty())
        options.set_env.emplace_back("DBUS_SESSION_BUS_ADDRESS", g_session_bus);
    Child c;
    c.proc = process::Child::spawn(LUMORA_DESKTOP_PATH, extra_args, options);
    c.pid = c.proc->pid();
    return c;
}

TEST(DesktopProgram, StartsShownOrHiddenKeepsRunningAndEndsOnSigterm) {
    // The programs claim their names on a bus of the test's own, never on the desktop's the
    // tests were started from.
    test::PrivateBus bus;
    // exchange installs the private bus and gives back the old address. The Restore object puts it
    // back even when a fatal assertion returns early; it holds a reference, so runner_bus has to
    // be declared before it.
    const std::string runner_bus = std::exchange(g_session_bus, bus.address());
    struct Restore {
        const std::string &saved;
        ~Restore() { g_session_bus = saved; }
    } restore{runner_bus};
    for (bool hidden : {true, false}) {
        SCOPED_TRACE(hidden ? "--hidden" : "shown");
        const test::TempDir home_tmp{"lumora-desktop"};
        const std::filesystem::path &home = home_tmp.path();
        Child c = spawn_desktop(
            hidden ? std::vector<std::string>{"--hidden"} : std::vector<std::string>{}, home);
        auto deadline = Clock::now() + std::chrono::seconds(30);
        bool found = false;
        while (!found && Clock::now() < deadline) {
            // For a hidden start any window of the program will do, mapped or not; for a normal
            // start it must be visible.
            found = xdotool_search(c.pid, !hidden) == 0;
            if (!found)
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        ASSERT_TRUE(found) << "no window of the program appeared";
        // The main window exists; started hidden it stays unmapped while the program runs on.
        std::this_thread::sleep_for(std::chrono::milliseconds(1000));
        // Checked a second after the window was found, so a hidden start that maps its window late
        // is caught.
        EXPECT_EQ(xdotool_search(c.pid, true) == 0, !hidden);
        EXPECT_EQ(c.wait(0), std::nullopt);
        kill(c.pid, SIGTERM);
        // Exit code 0 means that the program handled SIGTERM and ended in its regular way; being
        // killed by the signal would give a negative value.
        EXPECT_EQ(c.wait(20), std::optional<int>(0));
        std::error_code ec;
        fs::remove_all(home, ec);
    }
}

TEST(DesktopProgram, LinkGivenToASecondLaunchReachesTheRunningInstance) {
    test::PrivateBus bus;
    const std::string runner_bus = std::exchange(g_session_bus, bus.address());
    struct Restore {
        const std::string &saved;
        ~Restore() { g_session_bus = saved; }
    } restore{runner_bus};
    // All three launches share this home and the same private bus; the bus is where a later launch
    // finds the one already running.
    const test::TempDir home_tmp{"lumora-desktop"};
    const fs::path &home = home_tmp.path();
    Child first = spawn_desktop({"--hidden"}, home);
    auto deadline = Clock::now() + std::chrono::seconds(30);
    // The first instance must be up before the links are sent, or a later launch could become the
    // running instance itself and not end.
    while (xdotool_search(first.pid, false) != 0 && Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_EQ(xdotool_search(first.pid, false), 0) << "no window of the program appeared";

    // Lies below the XDG_STATE_HOME that spawn_desktop sets, so it holds the output of these
    // launches alone.
    const fs::path log = home / ".local/state/com.lumora/logs/vuverodiv.log";
    // The foreign link goes first and its launch has ended before the second starts. When the
    // accepted link shows up in the log, the earlier one has had its turn, so its absence means
    // something.
    for (const char *link : {"http://example.com/dropped", "lumora://open/x"}) {
        Child second = spawn_desktop({link}, home);
        // The second launch hands the link over and ends; the first goes on.
        EXPECT_EQ(second.wait(20), std::optional<int>(0)) << link;
    }
    deadline = Clock::now() + std::chrono::seconds(10);
    // The launch that carried the link may end before the running instance has written its line,
    // so the log is read again until the line appears or the time is up.
    while (test::read_file(log).find("deep link lumora://open/x") == std::string::npos &&
           Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const std::string text = test::read_file(log);
    EXPECT_NE(text.find("deep link lumora://open/x"), std::string::npos) << text;
    EXPECT_EQ(text.find("example.com"), std::string::npos) << text;
    EXPECT_EQ(first.wait(0), std::nullopt);
    kill(first.pid, SIGTERM);
    EXPECT_EQ(first.wait(20), std::optional<int>(0));
}

} // namespace
} // namespace lumora

int main(int argc, char **argv) {
    ::testing::InitGoogleTest(&argc, argv);
    // The programs get a bus of the test's own, never the desktop's the tests were started from.
    // The hosts of this process stay off the session bus: a GApplication leaves its objects
    // exported there until it is finalised, and several are made here one after another. The
    // programs started by the tests get the bus back.
    if (const char *bus = std::getenv("DBUS_SESSION_BUS_ADDRESS"))
        lumora::g_session_bus = bus;
    // The original address was copied into a string just before, since setenv may invalidate the
    // pointer that getenv returned. The replacement leads nowhere, so connecting to a session bus
    // fails in this process.
    setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent", 1);
    // Keeps GTK from starting its accessibility bridge, which would look for a bus as well.
    setenv("NO_AT_BRIDGE", "1", 1);
    // The same compositing choice as the program makes on this machine.
    lumora::platform::disable_compositing_without_gpu();
    // Comes after the environment is prepared, because GTK reads it while starting, and after
    // GoogleTest has taken its own flags out of argv. Without a display gtk_init ends the program,
    // so the tests need an X server.
    gtk_init(&argc, &argv);
    return RUN_ALL_TESTS();
}
