// The local subtitle pipeline end to end: a spoken clip (espeak-ng after 2 s of silence), the
// scripted program for the late-onset rerun, and the real PocketSphinx companion.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include <gio/gio.h>
#include <gtest/gtest.h>

#include "commands/error.hpp"
#include "commands/speech/generation.hpp"
#include "commands/state.hpp"
#include "library/videos.hpp"
#include "media/ffmpeg.hpp"
#include "platform/launcher_entry.hpp"
#include "speech/generation/generation.hpp"
#include "speech/model_catalog/catalog.hpp"
#include "subtitles/cue_store.hpp"
#include "subtitles/srt.hpp"
#include "support/command_fixture.hpp"
#include "support/fake_http_server.hpp"
#include "support/fake_whisper.hpp"
#include "support/media_fixtures.hpp"
#include "support/scripted_program.hpp"
#include "support/test_support.hpp"
#include "support/tiny_whisper_model.hpp"

using namespace lumora;
using namespace lumora::commands::generation;
namespace fs = std::filesystem;

namespace {

// Speech by espeak-ng after `silence` seconds, as a small video with a still picture.
fs::path make_spoken_video(const fs::path &dir, double silence) {
    fs::path speech = dir / "speech.wav";
    // The recording goes into a file with a fixed name, and so does the video below: a test that
    // needs two clips has to use two folders.
    auto r = test::run_process({"espeak-ng", "-v", "en-us", "-s", "140", "-w", speech.string(),
                                "Hello world. This is a test of the speech recognizer."});
    if (r.exit_code != 0)
        throw std::runtime_error("espeak-ng failed: " + r.err);
    fs::path out = dir / "spoken.mp4";
    // The first input is endless silence, cut to `silence` seconds and joined in front of the
    // speech; 2.0 gives "atrim=0:2.000000". The picture is endless too, so -shortest ends the file
    // with the sound.
    test::run_ffmpeg_fixture(
        {"-f",
         "lavfi",
         "-i",
         "anullsrc=r=22050:cl=mono",
         "-i",
         speech.string(),
         "-f",
         "lavfi",
         "-i",
         "color=c=gray:s=160x120:r=10",
         "-filter_complex",
         "[0:a]atrim=0:" + std::to_string(silence) + "[s];[s][1:a]concat=n=2:v=0:a=1[a]",
         "-map",
         "[a]",
         "-map",
         "2:v",
         "-shortest",
         "-c:v",
         "libx264",
         "-preset",
         "ultrafast",
         "-pix_fmt",
         "yuv420p",
         "-c:a",
         "aac",
         out.string()});
    return out;
}

// add_video sets the pair video and video_id, and generate and cached_wav work on that pair. Each
// test brings its own clip and its own program before the first generate.
struct PipelineFixture : test::CommandTest {
    const test::TempDir work_tmp{"pipeline"};
    const std::filesystem::path &work = work_tmp.path();
    std::int64_t video_id = 0;
    fs::path video;
    std::unique_ptr<test::ScopedEnv> bin;

    // The base class is set up first, since the app and the database come from it. The
    // voice-activity model is removed here and again in the destructor, so a test starts without a
    // probe and has to ask for one through install_vad_model.
    void SetUp() override {
        CommandTest::SetUp();
        remove_vad_model();
    }
    ~PipelineFixture() override {
        remove_vad_model();
        std::error_code ec;
        fs::remove_all(work, ec);
    }
    static fs::path models() { return model_catalog::models_dir(); }
    static void remove_vad_model() {
        std::error_code ec;
        fs::remove(models() / "silero_vad_v5.onnx", ec);
    }
    static void install_vad_model() {
        fs::create_directories(models());
        fs::copy_file(fs::path(LUMORA_SOURCE_DIR) / "third_party/silero-vad/silero_vad_v5.onnx",
                      models() / "silero_vad_v5.onnx", fs::copy_options::overwrite_existing);
    }
    // Assigning straight away would build the new ScopedEnv while the old one is still alive. The
    // old one would then be destroyed last and put its saved value over the new program.
    void use_program(const fs::path &p) {
        bin.reset(); // the previous value goes back first
        bin = std::make_unique<test::ScopedEnv>("WHISPER_CLI_BIN", p.string());
    }
    // A second call moves the fixture to another video; cues and the WAV of the earlier one are
    // then no longer looked at.
    void add_video(const fs::path &path) {
        video = path;
        video_id = db::upsert_video(state_->db, path.string(), "Clip").id;
    }
    std::vector<db::models::Subtitle> generate(std::optional<std::string> lang = "en") {
        return generate_subtitles(app_.app, *state_, video_id, video.string(), lang);
    }
    // Stages come back in the order they were sent and with repeats, so a rerun shows as a second
    // "transcribing".
    std::vector<std::string> stages() {
        std::vector<std::string> out;
        for (const auto &[name, payload] : app_.events.events())
            if (name == "whisper-stage")
                out.push_back(payload.at("stage").get<std::string>());
        return out;
    }
    // The path depends on the id and on the video's path, so it has to be asked for again after
    // either changes.
    fs::path cached_wav() const { return cached_16k_wav_path(video_id, video.string()); }
};

// A program that puts a word at 0.2 s (as recognisers do over leading silence) and, for the
// probe, either answers the onset in $FAKE_ONSET or hands over to the real companion.
std::string early_word_script() {
    // FAKE_ONSET fills in the tail of the start time: "1,500" makes a cue from 00:00:01,500.
    // Without it, exec replaces the shell by the companion with the same arguments. Runs that are
    // not probes write three cues, at 0.2 s, 2.000 s and 2.010 s; the last two are near copies,
    // meant for the deduplication.
    return "if [ $VAD = 1 ]; then\n"
           "  if [ -n \"$FAKE_ONSET\" ]; then\n"
           "    printf '1\\n00:00:0%s --> 00:00:09,000\\nspeech\\n\\n' \"$FAKE_ONSET\" > "
           "\"$OUT.srt\"; exit 0\n"
           "  fi\n"
           "  exec '" +
           test::companion_cli().string() +
           "' \"$@\"\n"
           "fi\n"
           "printf '1\\n00:00:00,200 --> 00:00:01,000\\nHello\\n\\n2\\n00:00:02,000 --> "
           "00:00:03,000\\nworld\\n\\n3\\n00:00:02,010 --> 00:00:03,000\\nWorld!\\n\\n' > "
           "\"$OUT.srt\"";
}

} // namespace

namespace {

// What a dock hears: the launcher entry's "Update" signals on the bus, received on a thread of
// the listener's own.
class LauncherListener {
  public:
    // The defaults stay when a signal lacks the property, so a progress of -1 means that none was
    // sent.
    struct Update {
        std::string app_uri;
        double progress = -1;
        bool visible = false;
    };
    // The constructor returns only after the subscription was tried: a signal sent before that
    // would be lost. subscribed_ is set even when the connection failed, so the wait here ends in
    // that case too, and the test fails later for want of updates.
    explicit LauncherListener(const std::string &address) : context_(g_main_context_new()) {
        ready_ = std::thread([this, address] { run(address); });
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return subscribed_; });
    }
    ~LauncherListener() {
        // The thread sleeps inside the context's iteration, so setting the flag is not enough: the
        // wakeup makes it return and look at stop_. The context is released after the join because
        // the thread uses it to the end.
        stop_ = true;
        g_main_context_wakeup(context_);
        ready_.join();
        g_main_context_unref(context_);
    }
    std::vector<Update> updates() {
        // A copy is returned, as the listener's thread may add to the list at any time.
        std::lock_guard lock(mu_);
        return updates_;
    }
    // Waits (bounded) until an update after the first `after` hides the bar.
    bool wait_hidden(std::size_t after = 0, int seconds = 10) {
        // `after` is a number of updates already seen: with 5, the wait needs a sixth and a hidden
        // bar in the latest one. Without it, the hidden state left by an earlier run would satisfy
        // the wait at once.
        std::unique_lock lock(mu_);
        return cv_.wait_for(lock, std::chrono::seconds(seconds),
                            [&] { return updates_.size() > after && !updates_.back().visible; });
    }

  private:
    void run(const std::string &address) {
        // GDBus delivers signals to the context that is the thread's default at the time of
        // subscribing. It therefore has to be pushed before the subscription, or the callbacks
        // would go to the global context, which this thread does not run.
        g_main_context_push_thread_default(context_);
        GDBusConnection *conn = g_dbus_connection_new_for_address_sync(
            address.c_str(),
            GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                 G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, nullptr);
        guint id = 0;
        if (conn) {
            // The private bus may go away before this connection does, and that must not end the
            // test process.
            g_dbus_connection_set_exit_on_close(conn, FALSE);
            // Sender and object path are left open, so the match goes by interface and signal name
            // alone. `this` is handed over as a bare pointer; it stays valid because the
            // destructor joins the thread before the object goes.
            id = g_dbus_connection_signal_subscribe(
                conn, nullptr, launcher_entry::kInterface, launcher_entry::kSignal, nullptr,
                nullptr, G_DBUS_SIGNAL_FLAGS_NONE, &LauncherListener::on_signal, this, nullptr);
            // A round trip: the match rule is in place before anyone sends.
            GVariant *r = g_dbus_connection_call_sync(
                conn, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                "GetId", nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
            if (r)
                g_variant_unref(r);
        }
        {
            // Set under the lock, so the constructor cannot check the value, miss the change and
            // then sleep through the notification.
            std::lock_guard lock(mu_);
            subscribed_ = true;
        }
        cv_.notify_all();
        // on_signal runs inside this loop, on this thread. The iteration blocks until there is
        // work or a wakeup.
        while (!stop_)
            g_main_context_iteration(context_, TRUE);
        // The subscription is taken down on the thread and context that made it, before the
        // context is popped.
        if (conn) {
            g_dbus_connection_signal_unsubscribe(conn, id);
            g_object_unref(conn);
        }
        g_main_context_pop_thread_default(context_);
    }
    static void on_signal(GDBusConnection *, const gchar *, const gchar *, const gchar *,
                          const gchar *, GVariant *params, gpointer self) {
        auto *l = static_cast<LauncherListener *>(self);
        Update u;
        const gchar *uri = nullptr;
        GVariantIter *props = nullptr;
        // "&s" borrows the text from params, so it is copied into the update on the next line. The
        // iterator is owned here and has to be freed.
        g_variant_get(params, "(&sa{sv})", &uri, &props);
        u.app_uri = uri;
        const gchar *key = nullptr;
        GVariant *value = nullptr;
        // g_variant_iter_loop releases the previous value at every step. Leaving the loop early
        // would pass that duty to this code, so unwanted keys are skipped and the loop runs out.
        while (g_variant_iter_loop(props, "{&sv}", &key, &value)) {
            if (std::string_view(key) == "progress")
                u.progress = g_variant_get_double(value);
            else if (std::string_view(key) == "progress-visible")
                u.visible = g_variant_get_boolean(value);
        }
        g_variant_iter_free(props);
        {
            // The lock covers only the list; the notification follows once a waiter can take the
            // lock.
            std::lock_guard lock(l->mu_);
            l->updates_.push_back(u);
        }
        l->cv_.notify_all();
    }

    std::mutex mu_;
    std::condition_variable cv_;
    bool subscribed_ = false;
    // Atomic because the destructor sets it and the loop reads it without taking mu_.
    std::atomic<bool> stop_{false};
    GMainContext *context_;
    std::vector<Update> updates_;
    std::thread ready_;
};

} // namespace

TEST_F(PipelineFixture, LauncherShowsTheProgressAndLosesItWhenTheRunEnds) {
    // The order matters: the bus first, then the listener on its address, then the LauncherEntry.
    // The bus is declared first and so is also destroyed last.
    test::PrivateBus bus;
    LauncherListener dock(bus.address());
    app_.app.states().manage(std::make_shared<launcher_entry::LauncherEntry>());
    add_video(make_spoken_video(work, 0.5));
    // The stored length is set by hand, which makes the shares exact: a cue ending at 2 s is 0.5
    // and one ending at 4 s is 1.0.
    db::set_duration(state_->db, video.string(), 4.0);
    test::FakeWhisper fake(
        "printf '1\\n00:00:00,000 --> 00:00:02,000\\nHi\\n\\n' >> \"$OUT.srt\"; sleep 0.6\n"
        "printf '2\\n00:00:02,000 --> 00:00:04,000\\nThere\\n\\n' >> \"$OUT.srt\"; sleep 0.3");
    use_program(fake.path());
    generate();
    // Signals arrive on another thread after generate has returned, so the last one has to be
    // waited for before the list is read.
    ASSERT_TRUE(dock.wait_hidden());
    auto updates = dock.updates();
    std::vector<double> shown;
    for (const auto &u : updates) {
        EXPECT_EQ(u.app_uri, launcher_entry::kAppUri);
        if (u.visible)
            shown.push_back(u.progress);
    }
    // The extraction fills the bar once (the converter's report), then the transcription: half
    // way at the first cue, full at the second; the end hides it.
    ASSERT_GE(shown.size(), 3u) << ::testing::PrintToString(shown);
    EXPECT_NE(std::find(shown.begin(), shown.end(), 0.5), shown.end())
        << ::testing::PrintToString(shown);
    EXPECT_DOUBLE_EQ(shown.back(), 1.0);
    EXPECT_FALSE(updates.back().visible);
    // The list goes on growing through the second run; this count marks where that run's updates
    // begin.
    const std::size_t after_first = updates.size();

    // A run that fails hides it too.
    test::FakeWhisper fails("printf '1\\n00:00:00,000 --> 00:00:03,000\\nHi\\n\\n' >> "
                            "\"$OUT.srt\"; sleep 0.4; exit 3");
    use_program(fails.path());
    EXPECT_THROW(generate(), commands::CommandError);
    ASSERT_TRUE(dock.wait_hidden(after_first));
    updates = dock.updates();
    ASSERT_GT(updates.size(), after_first);
    // The entry before the last must show the bar: the failing run did put it up, with its cue at
    // 3 s of 4, before taking it down.
    EXPECT_TRUE(updates[updates.size() - 2].visible);
    EXPECT_FALSE(updates.back().visible);
}

TEST_F(PipelineFixture, RealProgramWithATinyModelAndWithADamagedOne) {
    // A multilingual ggml file present: another language runs on whisper.cpp's own program.
    add_video(make_spoken_video(work, 2.0));
    use_program(test::real_whisper_cli());
    fs::create_directories(models());
    const fs::path model = models() / "ggml-base.bin";
    test::write_tiny_whisper_model(model);
    // The fixture's destructor removes just the voice-activity model. This guard takes the ggml
    // file away however the test is left, so that later tests do not find a multilingual model.
    struct Remove {
        fs::path p;
        ~Remove() {
            std::error_code ec;
            fs::remove(p, ec);
        }
    } remove{model};
    // Korean is asked for because English could also be served without a ggml file; the model name
    // stored below shows which file was used.
    auto subs = generate("ko");
    EXPECT_EQ(stages(), (std::vector<std::string>{"extracting", "transcribing", "saving", "done"}));
    EXPECT_EQ(db::get_video_by_id(state_->db, video_id)->whisper_model, "ggml-base");
    // What the tiny model writes is not fixed, so the cues are checked for the order of their
    // times and not for their text.
    for (const auto &s : subs)
        EXPECT_LE(s.start_time, s.end_time);

    // A few random bytes under the model's name: a readable error, and nothing stored.
    fs::create_directories(work / "second");
    // The second clip needs a folder of its own because its file names are fixed. The new video
    // has no cues yet, so an empty list at the end means that the failed run stored nothing.
    add_video(make_spoken_video(work / "second", 1.0));
    test::write_file(model, "\x07\xfe\x10 not a model");
    try {
        generate("ko");
        ADD_FAILURE() << "a damaged model was used";
    } catch (const commands::CommandError &e) {
        EXPECT_EQ(e.display(), "The Whisper model ggml-base.bin is damaged (not a whisper.cpp "
                               "model file): delete it and download it again.");
    }
    EXPECT_TRUE(db::get_subtitles(state_->db, video_id).empty());
}

TEST_F(PipelineFixture, WhisperCppIsGivenOnlyItsOwnVoiceActivityFormat) {
    install_vad_model();
    // The plain lookup accepts the ONNX file. The second argument asks for the ggml form, and then
    // the ONNX file alone gives no answer rather than a wrong one.
    auto onnx = find_vad_model(app_.app);
    ASSERT_TRUE(onnx);
    EXPECT_EQ(fs::path(*onnx).filename(), "silero_vad_v5.onnx");
    EXPECT_EQ(find_vad_model(app_.app, true), std::nullopt);
    const fs::path ggml = models() / "ggml-silero-v5.1.2.bin";
    test::write_file(ggml, "ggml");
    EXPECT_EQ(find_vad_model(app_.app, true), ggml.string());
    // The fixture does not know this file, so the test removes it itself.
    fs::remove(ggml);
}

TEST_F(PipelineFixture, SpokenClipWithTheCompanion) {
    add_video(make_spoken_video(work, 2.0));
    use_program(test::companion_cli());
    // An edited cue stays; the cue before it is replaced.
    db::insert_subtitle(state_->db, video_id, 30.0, 31.0, "kept by the learner", std::nullopt);
    auto subs = generate();
    EXPECT_EQ(stages(), (std::vector<std::string>{"extracting", "transcribing", "saving", "done"}));
    auto events = app_.events.events();
    // The first event is the first stage. Its options are pairs written as two-element arrays, and
    // the model's name leads them.
    EXPECT_EQ(events.front().second.at("options").front(),
              (nlohmann::json{"--model", "pocketsphinx-en-us"}));
    ASSERT_GE(subs.size(), 2u);
    for (const auto &s : subs) {
        EXPECT_GE(s.start_time, 1.5) << s.text; // speech starts after 2 s of silence
        EXPECT_LT(s.start_time, s.end_time);
    }
    // The learner's cue begins at 30 s, so in order of time it is the last one.
    EXPECT_EQ(subs.back().text, "kept by the learner");
    EXPECT_TRUE(subs.back().is_edited);
    auto info = db::get_video_by_id(state_->db, video_id);
    EXPECT_EQ(info->whisper_model, "pocketsphinx-en-us");
    bool any_line = false;
    for (const auto &[name, payload] : events)
        any_line = any_line || name == "whisper-line";
    EXPECT_TRUE(any_line);
    EXPECT_TRUE(fs::exists(cached_wav()));

    // A second run reuses the WAV: the converter is not needed again.
    auto mtime = fs::last_write_time(cached_wav());
    // The pause makes sure that a WAV written again would carry a later time; without it an equal
    // time could hide a second conversion.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    generate();
    EXPECT_EQ(fs::last_write_time(cached_wav()), mtime);
}

TEST_F(PipelineFixture, LateOnsetRerunsFromTheProbedOnset) {
    add_video(make_spoken_video(work, 2.0));
    // The first cue at 0.2 s is the bait: the clip is silent until 2.0 s, and the probe is there
    // to find that out.
    test::FakeWhisper fake(early_word_script());
    use_program(fake.path());
    install_vad_model();
    auto subs = generate();
    auto calls = fake.calls();
    ASSERT_EQ(calls.size(), 3u); // run, probe, rerun
    // The fake keeps the arguments of its calls in order, so calls[0] is the full run, calls[1]
    // the probe and calls[2] the rerun. The fixed positions below depend on how the probe's
    // arguments are built.
    EXPECT_EQ(calls[1].size(), 17u);
    EXPECT_EQ(calls[1][9], "--vad");
    EXPECT_EQ(calls[1][11], (models() / "silero_vad_v5.onnx").string());
    // The real voice-activity model finds the speech after the silence; the rerun starts half a
    // second before it.
    auto onset = probe_speech_onset_secs(test::companion_cli().string(), calls[0][1], calls[1][11],
                                         cached_wav().string(), "en");
    // The test repeats the probe with the companion itself, using the model paths taken from the
    // recorded calls. That gives the expected onset without assuming the exact value.
    ASSERT_TRUE(onset);
    EXPECT_GT(*onset, 1.5);
    EXPECT_LT(*onset, 2.6);
    auto rerun = calls[2];
    ASSERT_EQ(rerun.size(), 18u);
    // Eighteen arguments instead of sixteen: the rerun is the plain command with "-ot" and its
    // value added.
    EXPECT_EQ(rerun[13], "-ot");
    // The fixture's speech starts at 2.0 s: the rerun starts near 1.5 s, exactly half a second
    // before the probed onset.
    const long offset_ms = std::stol(rerun[14]);
    EXPECT_GE(offset_ms, 1300) << rerun[14];
    EXPECT_LE(offset_ms, 1700) << rerun[14];
    // An onset of 2.0 s gives 2000 - 500 = 1500 ms. The tolerance of 1 ms covers the rounding to
    // whole milliseconds.
    EXPECT_NEAR(static_cast<double>(offset_ms), *onset * 1000.0 - 500.0, 1.0);
    EXPECT_EQ(stages(), (std::vector<std::string>{"extracting", "transcribing", "transcribing",
                                                  "saving", "done"}));
    // The second "transcribing" shows the offset.
    bool shown = false;
    for (const auto &[name, payload] : app_.events.events())
        if (name == "whisper-stage" && payload.contains("options"))
            for (const auto &pair : payload["options"])
                shown = shown || pair == nlohmann::json{"--offset", rerun[14] + "ms"};
    EXPECT_TRUE(shown);
    // "world" and its near copy 10 ms later are one cue.
    ASSERT_EQ(subs.size(), 2u);
    EXPECT_EQ(subs[1].text, "world");
}

TEST_F(PipelineFixture, NoRerunBelowTheThresholdOrWithoutTheModel) {
    add_video(make_spoken_video(work, 2.0));
    test::FakeWhisper fake(early_word_script());
    use_program(fake.path());
    // The early word alone does not cause a second call; the probe also needs the voice-activity
    // model.
    generate();
    EXPECT_EQ(fake.calls().size(), 1u); // no voice-activity model: no probe
    install_vad_model();
    {
        // An onset of 1.4 s is below the limit of 1.5 s. Two calls are added to the one before:
        // the run and its probe.
        test::ScopedEnv onset("FAKE_ONSET", "1,400");
        generate();
    }
    EXPECT_EQ(fake.calls().size(), 3u); // run and probe, no rerun
    {
        // 1.5 s is exactly the limit and counts. Run, probe and rerun bring the total to 3 + 3 =
        // 6, and the rerun starts at 1500 - 500 = 1000 ms.
        test::ScopedEnv onset("FAKE_ONSET", "1,500");
        generate();
    }
    auto calls = fake.calls();
    ASSERT_EQ(calls.size(), 6u);
    EXPECT_EQ(calls[5][14], "1000");
}

TEST_F(PipelineFixture, FailuresAnswerTheirTexts) {
    add_video(make_spoken_video(work, 0.5));
    // Texts are compared whole, since callers are shown them as they are. A run that does not fail
    // is reported with the text it should have given.
    auto expect_failure = [&](const std::string &text, std::optional<std::string> lang = "en") {
        try {
            generate(lang);
            ADD_FAILURE() << "no failure, expected " << text;
        } catch (const commands::CommandError &e) {
            EXPECT_EQ(e.display(), text);
        }
    };
    {
        // Both ways to a program are closed: the variable names a file that was not made, and PATH
        // names a folder without programs.
        test::ScopedEnv no_path("PATH", "/nonexistent");
        test::ScopedEnv no_bin("WHISPER_CLI_BIN", (work / "missing").string());
        expect_failure("whisper-cli not found");
    }
    // The status's own wording, "exit status: 1", is put behind the prefix, hence the doubled
    // "status" in the text.
    test::FakeWhisper fails("exit 1");
    use_program(fails.path());
    expect_failure("whisper exited with status: exit status: 1");
    {
        // With no ggml file there either, English falls back on the PocketSphinx model. Taking
        // that away leaves "no-model", while Korean is refused for want of a multilingual file.
        test::ScopedEnv no_model("LUMORA_POCKETSPHINX_MODEL", (work / "none").string());
        expect_failure("no-model");
        // Other languages need a multilingual whisper file.
        expect_failure(
            "multilingual-model-missing: no multilingual Whisper model installed (language: ko)",
            "ko");
    }
    // A code naming no language the recognizer has is refused before anything runs (transcribed
    // as the video's language, its cues would replace the track); no code settles on the video's
    // study language ("en" by default).
    test::FakeWhisper ok("printf '1\\n00:00:01,000 --> 00:00:02,000\\nHi\\n\\n' > \"$OUT.srt\"");
    use_program(ok.path());
    // The list covers two-letter codes that do not exist, a language's name in place of its code,
    // and a region with no language in front of it.
    for (const char *lang : {"zz", "xx", "english", "-US"}) {
        try {
            generate(std::string(lang));
            ADD_FAILURE() << "no failure for " << lang;
        } catch (const commands::CommandError &e) {
            EXPECT_EQ(e.display(), "unknown language code: Some(\"" + std::string(lang) + "\")")
                << e.display();
        }
    }
    // An empty list of calls shows that the codes were refused before the program was started, not
    // after its answer.
    EXPECT_TRUE(ok.calls().empty());
    generate(std::nullopt);
    ASSERT_EQ(ok.calls().size(), 1u);
    // Index 11 holds the value after "--language".
    EXPECT_EQ(ok.calls()[0][11], "en");
    // A broken character in the recognizer's own transcript is named as the recognizer's.
    test::FakeWhisper broken(
        "printf '1\\n00:00:01,000 --> 00:00:02,000\\nH\\377i\\n\\n' > \"$OUT.srt\"");
    // The \377 in the script is the byte 0xFF, which cannot occur in UTF-8, so the transcript does
    // not decode whatever surrounds it.
    use_program(broken.path());
    expect_failure(std::string("Failed to parse SRT: ") + kRecognizerNotUnicode);

    // A failed extraction leaves no WAV behind.
    add_video(work / "not-media.mp4");
    // The path was registered before this file existed; what matters is that the converter finds
    // no media in it.
    test::write_file(video, "not a video");
    try {
        generate();
        ADD_FAILURE();
    } catch (const commands::CommandError &e) {
        // Only the prefix is checked, as the rest is ffmpeg's own message.
        EXPECT_EQ(e.display().rfind("ffmpeg error: ", 0), 0u) << e.display();
    }
    EXPECT_FALSE(fs::exists(cached_wav()));
}

TEST_F(PipelineFixture, EveryLanguageOfTheRecognizerReachesItAsItsCode) {
    add_video(make_spoken_video(work, 0.5));
    fs::create_directories(models());
    const fs::path model = models() / "ggml-base.bin";
    // Languages other than English are refused without a multilingual model, and a file with
    // random content is refused as damaged, so a well-formed tiny one is put in place although the
    // fake does not read it.
    test::write_tiny_whisper_model(model);
    struct Remove {
        fs::path p;
        ~Remove() {
            std::error_code ec;
            fs::remove(p, ec);
        }
    } remove{model};
    test::FakeWhisper ok("printf '1\\n00:00:01,000 --> 00:00:02,000\\nOi\\n\\n' > \"$OUT.srt\"");
    use_program(ok.path());
    // The study language is set to German, which none of the rows asks for. A "de" can then come
    // from the fallback alone and not from a default of "en".
    state_->db.locked_conn()->execute("UPDATE videos SET study_lang = 'de' WHERE id = ?1",
                                      video_id);
    struct Case {
        std::optional<std::string> asked;
        const char *code;
    };
    const Case cases[] = {
        {"pt", "pt"}, {"pt-BR", "pt"},  {"EN", "en"}, {"en-US", "en"},      {"zh_Hant", "zh"},
        {"sw", "sw"}, {"auto", "auto"}, {"", "de"},   {std::nullopt, "de"},
    };
    // Case and region are dropped: "EN" becomes "en" and "zh_Hant" becomes "zh". "auto" is passed
    // on as it is. An empty text and no value both settle on the study language.
    for (const auto &c : cases) {
        // The fake's list of calls grows over the rows, so each row is held against the count
        // before it.
        const std::size_t before = ok.calls().size();
        EXPECT_FALSE(generate(c.asked).empty()) << c.asked.value_or("none");
        ASSERT_EQ(ok.calls().size(), before + 1) << c.asked.value_or("none");
        const auto args = ok.calls().back();
        // The flag is looked up by name so that the test does not depend on its place. Both
        // iterators are checked before the value is read.
        const auto flag = std::find(args.begin(), args.end(), "--language");
        ASSERT_NE(flag, args.end());
        ASSERT_NE(flag + 1, args.end());
        EXPECT_EQ(*(flag + 1), c.code) << c.asked.value_or("none");
    }
}

TEST_F(PipelineFixture, CancelStopsTheRunAndKeepsTheCues) {
    add_video(make_spoken_video(work, 0.5));
    // This cue stands for the existing track: a cancelled run must not have replaced or removed
    // it.
    db::insert_subtitle(state_->db, video_id, 1.0, 2.0, "before", std::nullopt);
    // Long enough to outlast any wait below, short enough that a cancel that does nothing fails
    // the test instead of hanging it.
    test::FakeWhisper hangs("sleep 20");
    use_program(hangs.path());
    // A cancel asked before the run is forgotten: the run clears the flag first.
    cancel_generation(*state_);
    std::string answer;
    std::thread runner([&] {
        try {
            generate();
        } catch (const commands::CommandError &e) {
            answer = e.display();
        }
    });
    // Waits up to 3000 x 10 ms for the second stage, "transcribing". A cancel before that would
    // hit the extraction, which has its own test.
    for (int i = 0; i < 3000 && stages().size() < 2; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(stages().size(), 2u);
    // The stage is announced before the program runs, so this gives the program time to start and
    // the cancel something to kill.
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    cancel_generation(*state_);
    runner.join();
    EXPECT_EQ(answer, "GENERATION_CANCELLED");
    auto subs = db::get_subtitles(state_->db, video_id);
    // One cue with the old text: nothing was added and nothing was lost.
    ASSERT_EQ(subs.size(), 1u);
    EXPECT_EQ(subs[0].text, "before");
    // The bar is gone after a cancelled run as well.
    EXPECT_EQ(dock_progress(), std::nullopt);
}

TEST_F(PipelineFixture, CancelDuringTheExtractionEndsTheConverterAtOnceAndLeavesNoWav) {
    add_video(make_spoken_video(work, 0.5));
    use_program(test::companion_cli());
    // A converter that writes part of its output and then works on for a long time.
    const fs::path pids = work / "converter.pids";
    // "${@: -1}" is the last argument, the output, and "${out#file:}" takes off a "file:" in front
    // of it. The pid is written after the partial output, so once it can be read that output
    // exists. exec lets the sleep take over the shell's pid, so a single process is left to end.
    auto converter = test::scripted_program(work, "ffmpeg",
                                            "out=\"${@: -1}\"; head -c 65536 /dev/zero > "
                                            "\"${out#file:}\"\n" +
                                                test::write_pids(pids) + "\nexec sleep 60");
    // The local variable hides the fixture's member of the same name, which goes on holding
    // WHISPER_CLI_BIN.
    test::ScopedEnv bin("FFMPEG_BIN", converter.string());
    std::string answer;
    std::thread runner([&] {
        try {
            generate();
        } catch (const commands::CommandError &e) {
            answer = e.display();
        }
    });
    // Waiting for the pid, and not for the stage, makes sure that the converter is at work when
    // the cancel comes.
    auto converter_pid = test::wait_for_pids(pids);
    ASSERT_EQ(converter_pid.size(), 1u);
    const auto asked = std::chrono::steady_clock::now();
    cancel_generation(*state_);
    runner.join();
    // A guard against waiting for the converter's end; the generation benchmark measures it.
    EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(5));
    EXPECT_EQ(answer, "GENERATION_CANCELLED");
    // The converter must have been waited for too, so that no dead process entry stays behind.
    EXPECT_TRUE(test::process_reaped(converter_pid[0]));
    // Neither the WAV nor the converter's partial output is left.
    EXPECT_TRUE(fs::is_empty(cached_wav().parent_path()));
    // "transcribing" is missing: a cancel during the extraction ends the pipeline before the
    // recognizer's turn.
    EXPECT_EQ(stages(), std::vector<std::string>{"extracting"});
}

TEST_F(PipelineFixture, NothingRecognisedLeavesTheCuesAsTheyWere) {
    add_video(work / "silence.m4a");
    test::run_ffmpeg_fixture(
        {"-f", "lavfi", "-i", "anullsrc=r=16000:cl=mono", "-t", "3", video.string()});
    // Two kinds of cue are set up: one stored as generated, which a successful run replaces, and
    // one inserted as the learner's edit, which it keeps.
    db::replace_subtitles(state_->db, video_id, {{1.0, 2.0, "generated before"}});
    db::insert_subtitle(state_->db, video_id, 3.0, 4.0, "edited by the learner", std::nullopt);
    // A made-up name that a run would not write itself, so any write to the field shows.
    db::set_whisper_model(state_->db, video_id, "earlier-model");
    auto texts = [&] {
        std::vector<std::string> out;
        for (const auto &c : db::get_subtitles(state_->db, video_id))
            out.push_back(c.text);
        return out;
    };
    const auto before = texts();
    ASSERT_EQ(before.size(), 2u);
    // What a recognizer writes over silence: an empty file, cues of white space alone, or cues
    // the store would drop as shorter than 0.3 s.
    for (const char *body :
         {": > \"$OUT.srt\"", "printf '1\\n00:00:00,000 --> 00:00:01,000\\n \\n\\n' > \"$OUT.srt\"",
          "printf '1\\n00:00:01,000 --> 00:00:01,250\\nUh\\n\\n"
          "2\\n00:00:02,000 --> 00:00:02,200\\nHm\\n\\n' > \"$OUT.srt\""}) {
        // The fake lives for one round; the next round points the variable at a new one before it
        // runs anything.
        test::FakeWhisper whisper(body);
        use_program(whisper.path());
        EXPECT_EQ(test::error_of([&] { generate(); }),
                  "Local transcription returned no subtitles — the existing track was left "
                  "unchanged")
            << body;
        // Compared after every body, so that a track emptied by one of them is not blamed on the
        // next.
        EXPECT_EQ(texts(), before) << body;
    }
    EXPECT_EQ(db::get_video_by_id(state_->db, video_id)->whisper_model, "earlier-model");

    // Heard, but only where the learner's own line is: the edited line stays, the rest of the
    // track is replaced, and the run succeeds.
    test::FakeWhisper heard("printf '1\\n00:00:02,900 --> 00:00:04,100\\nHm\\n\\n' > \"$OUT.srt\"");
    use_program(heard.path());
    // The heard cue, 2.9 to 4.1 s, covers the learner's line at 3.0 to 4.0 s and gives way to it.
    // "generated before" goes with the old track, so one text is left. Something was recognised,
    // so this is a success and the model's name is stored.
    generate();
    EXPECT_EQ(texts(), std::vector<std::string>{"edited by the learner"});
    EXPECT_NE(db::get_video_by_id(state_->db, video_id)->whisper_model, "earlier-model");
}

TEST_F(PipelineFixture, ARelinkedVideoIsTranscribedFromItsNewFile) {
    add_video(make_spoken_video(work, 0.5));
    test::FakeWhisper whisper(
        "printf '1\\n00:00:01,000 --> 00:00:02,000\\nHi\\n\\n' > \"$OUT.srt\"");
    use_program(whisper.path());
    generate();
    // The path is saved now, because cached_wav() answers for the new file once `video` changes.
    const fs::path first_wav = cached_wav();
    ASSERT_TRUE(fs::exists(first_wav));

    const fs::path other = work / "other.m4a";
    test::make_audio_only(other, 1);
    ok("relink_video", {{"videoId", video_id}, {"newPath", other.string()}});
    // The command changes the database; the fixture's own path has to be moved by hand, since
    // generate and cached_wav use it.
    video = other;
    generate();
    auto calls = whisper.calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[1][3], cached_wav().string()); // "-f": the new file's WAV
    EXPECT_NE(cached_wav(), first_wav);
    EXPECT_FALSE(fs::exists(first_wav)) << "the old file's WAV is removed";
    // The length proves the content: the new file was made one second long, so a WAV copied from
    // the old clip would not fit.
    EXPECT_NEAR(ffmpeg::wav_pcm_duration_secs(cached_wav()), 1.0, 0.05);
}

TEST_F(PipelineFixture, RealRecognitionOfRecordedSpeech) {
    const fs::path sample = "/usr/share/pocketsphinx/test/data/librivox/"
                            "sense_and_sensibility_01_austen_64kb-0870.wav";
    // An ASSERT with a hint, as a missing sample would otherwise surface as an unrelated error of
    // the pipeline.
    ASSERT_TRUE(fs::exists(sample)) << "pocketsphinx-testdata is installed by scripts/setup.sh";
    add_video(sample);
    use_program(test::companion_cli());
    // No language is given, so the run takes the video's study language, which is English by
    // default.
    auto subs = generate(std::nullopt);
    ASSERT_FALSE(subs.empty());
    std::string all;
    for (const auto &s : subs) {
        all += s.text + " ";
        EXPECT_GE(s.start_time, 0.0);
        EXPECT_LE(s.end_time, 9.0);
    }
    int found = 0;
    // Real recognition may get single words wrong, so three of the five are enough. Each hit adds
    // 1, since the comparison gives a bool.
    for (const char *word : {"leisure", "consider", "power", "might", "john"})
        found += all.find(word) != std::string::npos;
    EXPECT_GE(found, 3) << all;
}

TEST(Dedup, KeepsOrDropsAgainstTheLastKeptCue) {
    using subtitle_gen::GeneratedSubtitle;
    // A row is a name, the cues as recognised and the texts that should remain. The empty braces
    // leave the second field at its default.
    struct Case {
        const char *name;
        std::vector<GeneratedSubtitle> in;
        std::vector<std::string> kept;
    };
    const std::vector<Case> cases{
        {"case, punctuation and spacing 40 ms apart",
         {{"Hello, World!", {}, 1.0, 3.0}, {"hello   world", {}, 1.04, 3.0}},
         {"Hello, World!"}},
        {"50 ms apart with a small overlap",
         {{"hi", {}, 1.0, 1.06}, {"hi", {}, 1.05, 3.0}},
         {"hi", "hi"}},
        {"overlap above half of the shorter cue",
         {{"again", {}, 1.0, 3.0}, {"again", {}, 1.5, 3.2}},
         {"again"}},
        {"A B A compares with B only",
         {{"a", {}, 0, 1}, {"b", {}, 1, 2}, {"a", {}, 0, 1}},
         {"a", "b", "a"}},
        {"zero duration and an exact copy",
         {{"x", {}, 5, 5}, {"y", {}, 6, 7}, {"y", {}, 6, 7}},
         {"x", "y"}},
        {"non-ASCII punctuation is kept",
         {{"¿qué?", {}, 0, 1}, {"qué", {}, 0.01, 1}},
         {"¿qué?", "qué"}},
    };
    for (const auto &c : cases) {
        // Rule by numbers: with equal text, 1.0-1.06 and 1.05-3.0 start 50 ms apart and share 0.01
        // s of the shorter 0.06 s, so both stay. 1.0-3.0 and 1.5-3.2 share 1.5 s of the shorter
        // 1.7 s, more than half, so the second goes. Texts are compared without case, ASCII
        // punctuation and extra blanks. A cue is held against the last one kept, so a copy further
        // back is not noticed.
        std::vector<std::string> kept;
        for (const auto &s : dedup_segments(c.in))
            kept.push_back(s.text);
        EXPECT_EQ(kept, c.kept) << c.name;
    }
}

TEST(Onset, FirstSpeechlikeStartAndRerunOffset) {
    // Notes and dots at 0.0 and 0.1 s do not count as speech, so the start is that of the third
    // entry. A text needs a letter or a digit, and the full-width digit below is one.
    std::vector<srt::SrtEntry> entries{{0.0, 1.0, "♪ ♪"}, {0.1, 1.0, "..."}, {0.3, 2.0, "word"}};
    EXPECT_EQ(first_speechlike_start(entries), 0.3);
    EXPECT_EQ(first_speechlike_start({{0.0, 1.0, "[♪]"}}), std::nullopt);
    EXPECT_EQ(first_speechlike_start({{0.7, 1.0, "３"}}), 0.7);
    // The limit of 1.5 s is included, and half a second is taken off it.
    EXPECT_EQ(rerun_offset_ms(1.5), 1000u);
    // 2234.5 - 500 = 1734.5, which is rounded up to 1735 rather than cut.
    EXPECT_EQ(rerun_offset_ms(2.2345), 1735u);
    EXPECT_EQ(rerun_offset_ms(1.4), std::nullopt);
    // No onset gives no offset, the same answer as an onset below the limit, so a caller needs a
    // single test to decide against the rerun.
    EXPECT_EQ(rerun_offset_ms(std::nullopt), std::nullopt);
}
