// Media in the real web view: a <video> element plays a generated MP4 from the loopback media
// server and seeks through range requests; the page's fetch() reads "localvideo" ranges.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>

#include <gtk/gtk.h>
#include <nlohmann/json.hpp>

#include "base/paths.hpp"
#include "host/gtk/desktop.hpp"
#include "support/test_support.hpp"

namespace lumora {
namespace {
namespace fs = std::filesystem;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

// Runs the default GLib main context until done() returns true or the time is up, and reports
// which of the two happened. done() is checked before the clock, so a condition that already holds
// gives true without a single iteration, even with a limit of 0 seconds.
bool pump(const std::function<bool()> &done, double seconds) {
    auto deadline = Clock::now() + std::chrono::milliseconds(static_cast<long>(seconds * 1000));
    // The callback does nothing; its only purpose is to wake the blocking iteration below every 10
    // ms. Without it an idle context could sleep past the deadline, as the clock is read only
    // between iterations.
    guint tick = g_timeout_add(
        10, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
    bool ok = true;
    while (!done()) {
        if (Clock::now() > deadline) {
            ok = false;
            break;
        }
        g_main_context_iteration(nullptr, TRUE);
    }
    // G_SOURCE_CONTINUE keeps the timer alive, so it has to be removed here on success and timeout
    // alike. The loop therefore leaves with break instead of returning early.
    g_source_remove(tick);
    return ok;
}

// Runs an async function body in the page and returns its value as JSON.
json page_eval(WebKitWebView *view, const std::string &body, double seconds = 60) {
    // Filled in by the completion callback: text on success, error on failure, and done in both
    // cases.
    struct Result {
        bool done = false;
        std::string text, error;
    };
    // Shared between this call and the callback. After a timeout this function throws and drops
    // its reference, yet a late callback still writes to a live Result instead of a dead stack
    // frame.
    auto result = std::make_shared<Result>();
    // The body must use return to hand back a value. undefined is turned into null because
    // JSON.stringify(undefined) gives no JSON text, which the parse at the end would reject. The
    // line breaks around the body keep a trailing // comment in it from swallowing the closing
    // brace.
    std::string wrapped = "const result = await (async () => {\n" + body +
                          "\n})();\nreturn JSON.stringify(result === undefined ? null : result);";
    // The length -1 means the script is NUL-terminated. The null world name selects the page's own
    // script world, so the body can read globals such as window.__lumoraMediaBase.
    webkit_web_view_call_async_javascript_function(
        view, wrapped.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
        [](GObject *source, GAsyncResult *res, gpointer data) {
            // Takes ownership of the heap-allocated shared_ptr passed as user data, so the
            // callback's reference is released on every path out of it.
            std::unique_ptr<std::shared_ptr<Result>> h(
                static_cast<std::shared_ptr<Result> *>(data));
            GError *error = nullptr;
            JSCValue *v = webkit_web_view_call_async_javascript_function_finish(
                WEBKIT_WEB_VIEW(source), res, &error);
            if (v) {
                // The string is a newly allocated copy, freed once it has been copied into text;
                // the JSCValue is a separate reference and is dropped too.
                char *s = jsc_value_to_string(v);
                (*h)->text = s;
                g_free(s);
                g_object_unref(v);
            } else {
                (*h)->error = error ? error->message : "no result";
                if (error)
                    g_error_free(error);
            }
            (*h)->done = true;
        },
        new std::shared_ptr<Result>(result));
    if (!pump([&] { return result->done; }, seconds))
        throw std::runtime_error("script timed out");
    if (!result->error.empty())
        throw std::runtime_error("script failed: " + result->error);
    return json::parse(result->text);
}

struct MediaPlayback : ::testing::Test {
    // Must stay the first member: it is constructed before the initializer of clip asks for the
    // app data directory, and destroyed after desktop.
    test::TempHome home;
    // The space in the name makes both tests depend on correct encoding: encodeURIComponent turns
    // it into %20 in the URL.
    fs::path clip = paths::app_data_dir() / "recordings" / "clip one.mp4";
    std::unique_ptr<host::gtk::Desktop> desktop;

    void SetUp() override {
        fs::create_directories(clip.parent_path());
        // Noisy frames at a high rate keep the file well above the 2 MiB window of "localvideo".
        // No sound track: the test machines have no sound device, and with one the web view's
        // player stalled now and then under load (2 runs in 30), its clock stuck near 0 s.
        auto r =
            test::run_process({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i",
                               "testsrc2=duration=6:size=640x360:rate=25,noise=alls=60:allf=t",
                               "-c:v", "libx264", "-preset", "ultrafast", "-b:v", "6M", "-pix_fmt",
                               "yuv420p", "-movflags", "+faststart", clip.string()},
                              {}, 120);
        // A fatal assertion in SetUp makes gtest skip the test body, so no test runs with a
        // missing clip or a null desktop.
        ASSERT_EQ(r.exit_code, 0) << r.err;
        // FetchOfLocalvideoGetsRanges expects an open range to be cut at 2097152 bytes, which a
        // shorter file could not show. Six seconds at the 6 Mbit/s target come to about 4.5 MB.
        ASSERT_GT(fs::file_size(clip), 2u * 1024 * 1024);
        // This file really exists, so the 403 expected for it later cannot be confused with the
        // 404 for an absent path.
        test::write_file(paths::app_data_dir() / "vuverodiv.db", "SQLite format 3");

        host::gtk::DesktopOptions o;
        o.application_id = "com.lumora.mediatests";
        o.single_instance = false;
        o.command_table = [] { return std::vector<commands::CommandSpec>{}; };
        o.setup = [](App &, bool) {};
        o.hidden = true;
        desktop = std::make_unique<host::gtk::Desktop>(std::move(o));
        desktop->start();
        // Scripts are evaluated only after the page reports ready, and that can happen only while
        // the main context is being pumped.
        ASSERT_TRUE(pump([&] { return desktop->window()->page_ready(); }, 30));
        // A hidden view does not play media.
        desktop->window()->show();
    }
    WebKitWebView *view() { return desktop->window()->web_view(); }
};

// The waits in the script add up to less than the 60 s limit of page_eval: at most about 20 s for
// play and the first 0.3 s of playback, 20 s for the seek and 15 s for playback after it, so 55 s.
TEST_F(MediaPlayback, VideoPlaysAndSeeksThroughTheMediaServer) {
    ASSERT_NE(desktop->media_server(), nullptr);
    // Read before the page creates the video element, so that the last check counts only answers
    // given during this test.
    const auto before = desktop->media_server()->partial_answers();
    json r = page_eval(view(), R"JS(
        const path = )JS" + json(clip.string()).dump() +
                                   R"JS(;
        const v = document.createElement('video');
        v.muted = true;
        v.src = window.__lumoraMediaBase + encodeURIComponent(path);
        document.body.appendChild(v);
        const once = (name) => new Promise((resolve, reject) => {
            v.addEventListener(name, resolve, { once: true });
            v.addEventListener('error', () => reject('media error ' + (v.error && v.error.code)),
                               { once: true });
        });
        const deadline = Date.now() + 15000;
        // Every wait is bounded and named, so a stalled pipeline fails with where it stalled
        // instead of running into the script's own limit.
        const state = () => ({ state: v.readyState, net: v.networkState, time: v.currentTime,
                               paused: v.paused, seeking: v.seeking,
                               error: v.error && v.error.code, src: v.src });
        const within = (what, promise) => Promise.race([promise, new Promise((_, reject) =>
            setTimeout(() => reject(what + ' did not finish within 20 s'), 20000))]);
        try { await within('play', v.play()); } catch (e) {
            return Object.assign({ playFailed: String(e) }, state());
        }
        while (v.currentTime < 0.3 && Date.now() < deadline) await new Promise((r) => setTimeout(r, 20));
        const played = v.currentTime;
        const seeked = once('seeked');
        v.currentTime = 5.0;
        try { await within('seek', seeked); } catch (e) {
            return Object.assign({ seekFailed: String(e), played }, state());
        }
        const at = v.currentTime;
        const end = Date.now() + 15000;
        while (v.currentTime < at + 0.2 && !v.ended && Date.now() < end)
            await new Promise((r) => setTimeout(r, 20));
        return { played, at, after: v.currentTime, duration: v.duration,
                 width: v.videoWidth, ended: v.ended };
    )JS");
    // Has to come first: a stalled run returns an object without "at" or "after", and reading
    // those as double would throw instead of printing the reported player state.
    ASSERT_FALSE(r.contains("playFailed") || r.contains("seekFailed")) << r;
    // The script's loop ends at 0.3 s or at its deadline, so a clock that hardly moved fails here.
    EXPECT_GT(r["played"].get<double>(), 0.29) << r;
    EXPECT_NEAR(r["at"].get<double>(), 5.0, 0.5) << r;
    // Shows that playback goes on after the seek. From 5.0 the script waits for 5.2, which still
    // lies inside the 6 s clip.
    EXPECT_GT(r["after"].get<double>(), r["at"].get<double>()) << r;
    EXPECT_NEAR(r["duration"].get<double>(), 6.0, 0.3) << r;
    EXPECT_EQ(r["width"], 640);
    // The player asks with a range from the start ("bytes=0-") and is answered with partial
    // content; a seek is served from what it buffered or with another range.
    EXPECT_GE(desktop->media_server()->partial_answers(), before + 1);
}

TEST_F(MediaPlayback, FetchOfLocalvideoGetsRanges) {
    // The total after the slash in Content-Range, taken from the file on disk because the
    // encoder's output size is not fixed.
    const std::string size = std::to_string(fs::file_size(clip));
    json r = page_eval(view(), R"JS(
        const get = async (path, range) => {
            const headers = range ? { Range: range } : {};
            try {
                const res = await fetch('localvideo://localhost/' + encodeURIComponent(path),
                                        { headers });
                const body = await res.arrayBuffer();
                return { status: res.status, range: res.headers.get('Content-Range'),
                         type: res.headers.get('Content-Type'), length: body.byteLength };
            } catch (e) {
                return { failed: String(e) };
            }
        };
        return {
            part: await get()JS" + json(clip.string()).dump() +
                                   R"JS(, 'bytes=100-199'),
            open: await get()JS" + json(clip.string()).dump() +
                                   R"JS(, 'bytes=0-'),
            multi: await get()JS" + json(clip.string()).dump() +
                                   R"JS(, 'bytes=0-1,5-6'),
            db: await get()JS" + json((paths::app_data_dir() / "vuverodiv.db").string()).dump() +
                                   R"JS(, null),
            missing: await get('/nowhere/x.mp4', null),
        };
    )JS");
    // Both ends of a byte range are inclusive: 199 - 100 + 1 = 100 bytes.
    EXPECT_EQ(r["part"], (json{{"status", 206},
                               {"range", "bytes 100-199/" + size},
                               {"type", "video/mp4"},
                               {"length", 100}}))
        << r;
    // An open range is answered with one window of 2 MiB, not the whole file, so the last byte is
    // 2097152 - 1 = 2097151.
    EXPECT_EQ(r["open"]["range"], "bytes 0-2097151/" + size) << r;
    EXPECT_EQ(r["open"]["length"], 2097152) << r;
    // Two ranges in one request are refused outright, although each would be valid alone.
    EXPECT_EQ(r["multi"]["status"], 416) << r;
    EXPECT_EQ(r["db"]["status"], 403) << r;
    EXPECT_EQ(r["missing"]["status"], 404) << r;
}

} // namespace
} // namespace lumora
