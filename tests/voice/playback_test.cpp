// The clip player, the reply speaker and the reply playback thread on the fake output device.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <future>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "platform/audio_fake.hpp"
#include "platform/audio_output.hpp"
#include "support/recording_app.hpp"
#include "support/scoped_env.hpp"
#include "support/test_support.hpp"
#include "voice/playback.hpp"
#include "voice/recording.hpp"

using namespace lumora;
using namespace lumora::voice_chat;
using namespace std::chrono_literals;
namespace vs = lumora::voice_speaker;

namespace {

// The counters are atomic because play_reply calls these methods from the thread it runs on, not
// from the test's thread.
struct CountingEvents final : vs::PlaybackEvents {
    std::atomic<int> starts{0};
    std::atomic<int> levels{0};
    void started() override { ++starts; }
    void level(float) override { ++levels; }
};

// Returns the size when all is silent, so callers compare with size() to ask whether anything was
// heard.
std::size_t first_sound(const std::vector<float> &played) {
    for (std::size_t i = 0; i < played.size(); ++i)
        if (played[i] != 0.0f)
            return i;
    return played.size();
}

// Pulls buffers one at a time until `done` holds or the time is up.
template <typename F> bool pull_until(audio_fake::FakeOutput &out, F done) {
    // The limit turns a player that never gets there into a failed assertion instead of an endless
    // loop.
    const auto limit = std::chrono::steady_clock::now() + 10s;
    while (!done()) {
        if (std::chrono::steady_clock::now() > limit)
            return false;
        // One buffer at a time, with a pause after it, lets the player's thread queue samples
        // between pulls.
        out.pull(1);
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// Raises the stop flag when a test leaves early, so the player it waits for ends.
struct StopOnExit {
    // Declare the guard after the std::async future. Locals are destroyed in reverse order, so the
    // flag is raised first, and then the future's destructor, which waits for the task, can
    // finish.
    Flag stop;
    ~StopOnExit() { stop->store(true); }
};
struct JoinOnExit {
    // A reference, so the guard must be declared after the thread. It joins before the std::thread
    // is destroyed, since destroying one that is still joinable ends the program. A test that has
    // already joined is covered by the joinable() check.
    std::thread &thread;
    Flag stop;
    ~JoinOnExit() {
        stop->store(true);
        if (thread.joinable())
            thread.join();
    }
};

} // namespace

TEST(ReplySpeaker, ShortReplyWaitsForItsEndMarkThenPlaysWhole) {
    auto out = audio_fake::FakeOutput::make({{16000, 2}, 160, 0.0});
    auto [tx, rx] = vs::make_reply_channel();
    auto stop = make_flag();
    CountingEvents events;
    auto run = std::async(std::launch::async,
                          [&] { return vs::play_reply(rx, 16000, stop, events, out->provider()); });
    StopOnExit guard{stop};
    // 16000 samples at 16 kHz are 1.0 s, half of what the pre-buffer asks for.
    tx.send(std::vector<float>(16000, 0.25f));
    ASSERT_TRUE(out->wait_playing(5s));
    // Below the 2.0 s pre-buffer: silence however long the device pulls.
    out->pull(50);
    EXPECT_EQ(first_sound(out->played()), out->played().size());
    // The end mark opens the gate although the buffer is short, because no more samples will come.
    tx.send(vs::EndOfReply{});
    // The player returns only once the device has taken everything, so the test has to keep
    // pulling while it polls the future without blocking.
    ASSERT_TRUE(pull_until(*out, [&] { return run.wait_for(0ms) == std::future_status::ready; }));
    auto record = run.get();
    EXPECT_EQ(record.size(), 16000u);
    auto played = out->played();
    const auto at = first_sound(played);
    ASSERT_LT(at, played.size());
    // The reply must come out in one piece: one silent or changed sample within these 16000 fails
    // the test.
    for (std::size_t i = at; i < at + 16000; ++i)
        ASSERT_EQ(played[i], 0.25f) << i;
    EXPECT_TRUE(out->channels_agree());
    EXPECT_EQ(events.starts, 1);
}

TEST(ReplySpeaker, SlowChunksRebufferAtOneAndAHalfSeconds) {
    auto out = audio_fake::FakeOutput::make({{16000, 1}, 160, 0.0});
    auto [tx, rx] = vs::make_reply_channel();
    auto stop = make_flag();
    CountingEvents events;
    auto run = std::async(std::launch::async,
                          [&] { return vs::play_reply(rx, 16000, stop, events, out->provider()); });
    StopOnExit guard{stop};
    tx.send(std::vector<float>(32000, 0.5f)); // 2.0 s opens the gate
    ASSERT_TRUE(out->wait_playing(5s));
    // Sound has to be seen before waiting for silence. The output begins silent, so the check for
    // running dry could otherwise pass before a single sample had played.
    ASSERT_TRUE(
        pull_until(*out, [&] { return first_sound(out->played()) < out->played().size(); }));
    // Plays it all and runs dry.
    ASSERT_TRUE(pull_until(*out, [&] {
        // Two zero samples 799 places apart at the end of the output are taken as the sign that
        // the queue is empty.
        auto p = out->played();
        return p.size() > 800 && p[p.size() - 1] == 0.0f && p[p.size() - 800] == 0.0f;
    }));
    // From here on everything played belongs to the second buffering phase.
    auto dry = out->played().size();
    tx.send(std::vector<float>(16000, 0.5f)); // 1.0 s: below the 1.5 s to reopen
    // Gives the player time to take the chunk. Without the pause the silence below could merely
    // mean that the chunk hadn't arrived yet.
    std::this_thread::sleep_for(100ms);
    out->pull(20);
    auto p = out->played();
    for (std::size_t i = dry; i < p.size(); ++i)
        ASSERT_EQ(p[i], 0.0f) << i;
    // 16000 + 8000 = 24000 samples, which is 1.5 s at 16 kHz.
    tx.send(std::vector<float>(8000, 0.5f)); // 1.5 s queued: open again
    ASSERT_TRUE(pull_until(*out, [&] {
        auto q = out->played();
        // Only the part after `dry` is searched, since the first two seconds of sound come earlier
        // in the same recording.
        return first_sound(std::vector<float>(q.begin() + static_cast<long>(dry), q.end())) <
               q.size() - dry;
    }));
    stop->store(true);
    // The returned record holds all that was received, 32000 + 16000 + 8000, even though the stop
    // came before the last of it had played.
    EXPECT_EQ(run.get().size(), 56000u);
}

TEST(ReplyPlayback, InterruptSilencesAndStillArchives) {
    test::RecordingApp app;
    VoiceChatState state;
    auto out = audio_fake::FakeOutput::make({{24000, 2}, 240, 0.0});
    auto [tx, rx] = vs::make_reply_channel();
    auto clock = std::make_shared<TurnClock>(1.5s);
    auto thread = spawn_reply_playback(std::move(rx), 24000, state.interrupt, app.app, clock, state,
                                       out->provider());
    JoinOnExit guard{thread, state.interrupt};
    tx.send(std::vector<float>(72000, 0.5f)); // 3 s
    ASSERT_TRUE(out->wait_playing(5s));
    // Waits until the reply is reported as speaking, so that the interrupt hits a running playback
    // and not the pre-buffer.
    ASSERT_TRUE(pull_until(*out, [&] {
        auto e = app.events.events();
        return !e.empty() && e.front().second.value("state", "") == "speaking";
    }));
    state.interrupt->store(true);
    // One buffer is allowed to pass after the flag is raised; the silence is required from the
    // next one on.
    out->pull(1);
    const auto silent_from = out->played().size();
    out->pull(3);
    auto p = out->played();
    for (std::size_t i = silent_from; i < p.size(); ++i)
        ASSERT_EQ(p[i], 0.0f);
    // Join before reading events and tracks: the final event and the archive are complete only
    // when the thread has ended.
    thread.join();
    auto events = app.events.events();
    ASSERT_FALSE(events.empty());
    // The closing event with an empty envelope resets the level shown for the AI side.
    EXPECT_EQ(events.back().second,
              nlohmann::json::parse(R"({"side":"ai","envelope":[],"windowMs":50})"));
    std::lock_guard u(state.user_track->mu), a(state.ai_track->mu), c(state.combined_track->mu);
    const auto ai = state.ai_track->snapshot().all();
    // The whole 3 s chunk is archived, not just the part that was heard. 72000 samples at 24 kHz
    // become 48000 at the tracks' 16 kHz, and a gap follows.
    EXPECT_EQ(ai.size(), 48000u + kTrackGapSamples);
    EXPECT_EQ(state.user_track->size(), ai.size());
    EXPECT_EQ(state.combined_track->size(), ai.size());
    EXPECT_EQ(ai.front(), 0.0f); // faded in
    // The 5 ms fade covers 80 samples at 16 kHz, so sample 100 is back at full level.
    EXPECT_FLOAT_EQ(ai[100], 0.5f);
    EXPECT_NE(clock->summary(1).find("first audio +"), std::string::npos);
}

TEST(ReplyPlayback, OnlyAnEndMarkOpensNoDevice) {
    test::RecordingApp app;
    VoiceChatState state;
    auto out = audio_fake::FakeOutput::make({});
    auto [tx, rx] = vs::make_reply_channel();
    tx.send(vs::EndOfReply{});
    // The clock may be null. With no samples there is no stream to open and nothing to archive,
    // but the one closing level event is still sent.
    spawn_reply_playback(std::move(rx), 24000, state.interrupt, app.app, nullptr, state,
                         out->provider())
        .join();
    EXPECT_EQ(out->streams_opened(), 0u);
    auto events = app.events.events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].first, "voice:level");
    std::lock_guard u(state.user_track->mu);
    EXPECT_TRUE(state.user_track->empty());
}

TEST(VoiceTracks, TurnsAndRepliesKeepTheSidesAligned) {
    VoiceChatState state;
    append_to_tracks(state, TrackSide::User, std::vector<float>(100, 0.1f));
    append_to_tracks(state, TrackSide::Ai, std::vector<float>(50, 0.2f));
    // Each append adds its samples and a gap of 8000 to all three tracks, with silence on the side
    // that isn't talking. The AI's first sample therefore sits at 100 + 8000 = 8100 in the
    // combined track.
    EXPECT_EQ(state.user_track->size(), 100u + 8000 + 50 + 8000);
    EXPECT_EQ(state.ai_track->size(), state.user_track->size());
    EXPECT_EQ(state.combined_track->size(), state.user_track->size());
    EXPECT_FLOAT_EQ(state.combined_track->snapshot().all()[8100], 0.2f);
    EXPECT_EQ(state.ai_track->snapshot().all()[50], 0.0f);
}

TEST(Fade, EndsOverFiveMilliseconds) {
    std::vector<float> s(100, 1.0f);
    // 5 ms at 16 kHz would be 80 samples, but a ramp may take at most half the clip, here 50.
    // Sample 25 is at 25/50, and sample 74, which is 25 from the end, has the same gain.
    apply_fade(s, 16000);
    EXPECT_EQ(s[0], 0.0f);
    EXPECT_EQ(s[99], 0.0f);
    EXPECT_FLOAT_EQ(s[25], 0.5f);
    EXPECT_FLOAT_EQ(s[74], 0.5f);
    std::vector<float> one{0.7f};
    // Half of one sample is no ramp at all, so the clip stays as it is and doesn't become silent.
    apply_fade(one, 16000);
    EXPECT_EQ(one[0], 0.7f);
    std::vector<float> long_clip(1000, 1.0f);
    // 44100 * 0.005 is 220.5, cut to 220: sample 110 is halfway up and sample 220 is the first at
    // full level.
    apply_fade(long_clip, 44100); // n = 220
    EXPECT_FLOAT_EQ(long_clip[110], 0.5f);
    EXPECT_FLOAT_EQ(long_clip[220], 1.0f);
}

TEST(ClipPlayer, PlaysAClipResampledToTheDevice) {
    auto out = audio_fake::FakeOutput::make({{48000, 2}, 480, 50.0});
    std::vector<float> clip(2400, 0.0f);
    // Alternating 0 and 1 makes interpolation visible: the output sample between two neighbours
    // has to be 0.5.
    for (std::size_t i = 0; i < clip.size(); ++i)
        clip[i] = static_cast<float>(i % 2);
    play_pcm(clip, 24000, make_flag(), out->provider());
    auto p = out->played();
    // 2400 samples at 24 kHz need 4800 frames at 48 kHz. The played list has one value per frame,
    // whatever the channel count.
    ASSERT_GE(p.size(), 4800u);
    EXPECT_EQ(p[0], 0.0f);
    EXPECT_FLOAT_EQ(p[1], 0.5f); // step 0.5: upsampled to twice the length
    EXPECT_FLOAT_EQ(p[2], 1.0f);
    EXPECT_TRUE(out->channels_agree());
    EXPECT_FALSE(out->playing());

    auto none = [] { return std::unique_ptr<audio_output::OutputDevice>(); };
    EXPECT_THROW(
        try { play_pcm(clip, 24000, make_flag(), none); } catch (const Error &e) {
            // The message is checked here and the exception thrown again, so that EXPECT_THROW can
            // still check its type.
            EXPECT_STREQ(e.what(), "No audio output device");
            throw;
        },
        Error);
}

TEST(ClipPlayer, StopAndALostDeviceEndIt) {
    auto out = audio_fake::FakeOutput::make({{48000, 1}, 480, 20.0});
    auto stop = make_flag();
    auto run = std::async(std::launch::async, [&] {
        // Ten minutes of audio, so the clip can't reach its end while the test runs.
        play_pcm(std::vector<float>(48000 * 600, 0.1f), 48000, stop, out->provider());
    });
    ASSERT_TRUE(out->wait_playing(5s));
    out->lose();
    // Losing the device doesn't make the call return: it is still running 200 ms later, and the
    // stop flag is what ends it.
    EXPECT_EQ(run.wait_for(200ms), std::future_status::timeout);
    stop->store(true);
    EXPECT_EQ(run.wait_for(5s), std::future_status::ready);
}

TEST(WavClip, GainAndTheCardStopFlag) {
    test::TempHome home;
    const auto path = home.path() / "clip.wav";
    save_wav_at_sr({0.25f, 0.6f, -0.75f}, 24000, path);
    struct Case {
        // A gain this close to 1 leaves the samples alone: 0.75 * 1.005 would be off by 0.00375,
        // far more than the tolerance. A gain of 2 is limited to the range -1 to 1, so 0.6 gives
        // 1.0 and not 1.2.
        float gain;
        std::vector<float> expect;
    };
    for (const auto &c : std::vector<Case>{
             {1.005f, {0.25f, 0.6f, -0.75f}},
             {2.0f, {0.5f, 1.0f, -1.0f}},
         }) {
        auto out = audio_fake::FakeOutput::make({{24000, 1}, 240, 50.0});
        // Raised before the call: lowered at its start, so the clip still plays.
        card_tts_abort()->store(true);
        play_wav_file_gain(path.string(), c.gain, out->provider());
        EXPECT_FALSE(card_tts_abort()->load());
        auto p = out->played();
        ASSERT_GE(p.size(), 3u);
        for (std::size_t i = 0; i < 3; ++i)
            EXPECT_NEAR(p[i], c.expect[i], 1e-4) << c.gain << " " << i;
    }
    try {
        play_wav_file_gain((home.path() / "missing.wav").string(), 1.0f);
        FAIL();
    } catch (const Error &e) {
        // rfind with position 0 tests for a prefix, leaving the reason after it open.
        EXPECT_EQ(std::string(e.what()).rfind("WAV open: ", 0), 0u) << e.what();
    }
}

// The real output path, PortAudio over ALSA, without a sound card: the default device is ALSA's
// "file" plugin over its null device, so what the stream pulled lands in a file.
TEST(AlsaPlayback, TheDefaultDeviceReceivesWhatTheStreamPulls) {
    test::TempHome home;
    const std::filesystem::path played = home.path() / "played.raw";
    const std::filesystem::path conf = home.path() / "asound.conf";
    test::write_file(conf, "pcm.!default { type plug; slave.pcm \"sink\" }\n"
                           "pcm.sink { type file; slave.pcm { type null } file \"" +
                               played.string() + "\" format \"raw\" }\n");
    // Has to be set before the default device is looked up, so that ALSA reads this configuration
    // and not the machine's own.
    test::ScopedEnv env("ALSA_CONFIG_PATH", conf.string());

    auto device = audio_output::default_output_device();
    ASSERT_TRUE(device) << "no default output device";
    const auto config = device->default_config();
    ASSERT_GT(config.sample_rate, 0u);
    ASSERT_GT(config.channels, 0u);
    // The callbacks below use these three by reference from another thread. They are declared
    // before the stream so that they outlive it.
    std::atomic<std::size_t> frames{0};
    std::mutex mu;
    std::string error;
    auto stream =
        device->build_stream(config, {[&](float *out, std::size_t n) {
                                          // n counts frames and the buffer is interleaved, so n *
                                          // channels values have to be filled.
                                          std::fill(out, out + n * config.channels, 0.25f);
                                          frames += n;
                                      },
                                      [&](const std::string &text) {
                                          std::lock_guard lock(mu);
                                          error = text;
                                      }});
    stream->play();
    const auto limit = std::chrono::steady_clock::now() + 30s * test::time_factor();
    // Waits for half a second of audio, with a generous limit for slow machines.
    while (frames < config.sample_rate / 2 && std::chrono::steady_clock::now() < limit)
        std::this_thread::sleep_for(10ms);
    // Closing the stream ends the callbacks and the writing, so the frame count, the error text
    // and the file are final when they are read.
    stream.reset();
    ASSERT_GE(frames.load(), config.sample_rate / 2) << "the device stopped pulling";
    {
        std::lock_guard lock(mu);
        EXPECT_EQ(error, "");
    }
    const std::string bytes = test::read_file(played);
    EXPECT_GT(bytes.size(), 0u);
    // A constant 0.25 can't be all zero bytes, so one nonzero byte shows that the signal itself
    // arrived.
    EXPECT_NE(bytes.find_first_not_of('\0'), std::string::npos) << "only silence reached ALSA";
}
