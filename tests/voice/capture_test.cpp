// Turn detection, capture from the fake input device and from hands-free frames, and the one
// resampling rule.
#include <chrono>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "base/error.hpp"
#include "platform/audio_fake.hpp"
#include "support/recording_app.hpp"
#include "voice/capture.hpp"
#include "voice/resample.hpp"

using namespace lumora;
using namespace lumora::voice_chat;
using namespace std::chrono_literals;

namespace {

// Every sample has the same magnitude, so mean, peak and RMS agree and the level alone decides how
// the detector classes the frame.
std::vector<float> frame_at(float level) { return std::vector<float>(kFrameSamples, level); }
const std::vector<float> kSpeech = frame_at(0.1f);
const std::vector<float> kSilent = frame_at(0.0f);
// 0.006 lies between the levels taken as silence and as speech: it neither breaks a run of speech
// nor adds to it.
const std::vector<float> kAmbiguous = frame_at(0.006f);

// Runs f and gives the text of the Error it throws, or "" when it returns. Other exception types
// pass through and fail the test.
std::string error_of(const std::function<void()> &f) {
    try {
        f();
    } catch (const Error &e) {
        return e.what();
    }
    return "";
}

} // namespace

TEST(TurnDetector, StartNeedsFiveSpeechFramesUnbrokenBySilence) {
    TurnDetector d(50);
    // Eight speech frames in all, but the silent one in the middle splits them into two runs of
    // four, one short of a start.
    for (const auto *f :
         {&kSpeech, &kSpeech, &kSpeech, &kSpeech, &kSilent, &kSpeech, &kSpeech, &kSpeech, &kSpeech})
        EXPECT_EQ(d.push(*f), PushOutcome::Continue);
    EXPECT_FALSE(d.started);

    // An ambiguous frame does not break the count; the pre-roll (with it) comes along.
    TurnDetector a(50);
    // The levels rise from 0.10 to 0.13, so a sample's value tells which frame it came from.
    for (int i = 0; i < 4; ++i)
        a.push(frame_at(0.1f + 0.01f * i));
    EXPECT_EQ(a.push(kAmbiguous), PushOutcome::Continue);
    EXPECT_EQ(a.push(frame_at(0.5f)), PushOutcome::SpeechStarted);
    // Four speech frames, the ambiguous one and the frame that triggered the start, in order of
    // arrival: the ambiguous frame is at index 4, the trigger at index 5.
    ASSERT_EQ(a.samples.size(), 6 * kFrameSamples);
    EXPECT_FLOAT_EQ(a.samples[0], 0.1f);
    EXPECT_FLOAT_EQ(a.samples[4 * kFrameSamples], 0.006f);
    EXPECT_FLOAT_EQ(a.samples[5 * kFrameSamples], 0.5f);
}

TEST(TurnDetector, SilenceEndsTheTurnKeepingSevenFrames) {
    TurnDetector d(50);
    for (int i = 0; i < 5; ++i)
        d.push(kSpeech);
    // With an end silence of 50, the 49th silent frame must still continue and the next one
    // completes the turn.
    for (int i = 0; i < 49; ++i)
        ASSERT_EQ(d.push(kSilent), PushOutcome::Continue) << i;
    EXPECT_EQ(d.push(kSilent), PushOutcome::TurnComplete);
    // Of the 50 silent frames finish() keeps 7 and cuts 43. It is called on an rvalue, so d is
    // given up here.
    EXPECT_EQ(std::move(d).finish().size(), (5 + 7) * kFrameSamples);

    // An ambiguous frame in a pause starts the pause over.
    TurnDetector p(50);
    for (int i = 0; i < 5; ++i)
        p.push(kSpeech);
    for (int i = 0; i < 40; ++i)
        p.push(kSilent);
    p.push(kAmbiguous);
    // If the 40 silent frames before the ambiguous one still counted, the 10th frame of this loop
    // would complete the turn.
    for (int i = 0; i < 49; ++i)
        ASSERT_EQ(p.push(kSilent), PushOutcome::Continue) << i;
    EXPECT_EQ(p.push(kSilent), PushOutcome::TurnComplete);
}

TEST(TurnDetector, SixtySecondCap) {
    // 55 s of silence, then speech: complete at the 2,000th frame.
    TurnDetector late(50);
    // Integer division gives 1,833 frames of 30 ms, so the 167th speech frame is the 2,000th frame
    // seen.
    const int silent = 55 * 1000 / 30;
    for (int i = 0; i < silent; ++i)
        late.push(kSilent);
    // Zero means not completed yet, and the loop stops at the first completion. Without a cap it
    // would stay zero and the comparison would fail.
    std::uint64_t completed_at = 0;
    for (int i = 0; i < 1000 && !completed_at; ++i)
        if (late.push(kSpeech) == PushOutcome::TurnComplete)
            completed_at = late.frames_seen;
    EXPECT_EQ(completed_at, kMaxFrames);

    // 61 s: the frame that would start speech completes the turn, with no start reported.
    TurnDetector past(50);
    // 2,033 silent frames are already past the cap, yet the four speech frames after them still
    // continue: the cap ends a turn only once speech is established.
    for (int i = 0; i < 61 * 1000 / 30; ++i)
        past.push(kSilent);
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(past.push(kSpeech), PushOutcome::Continue);
    EXPECT_EQ(past.push(kSpeech), PushOutcome::TurnComplete);
    // The five speech frames and the one silent frame just before them; the rest of the long
    // silence is not kept.
    EXPECT_EQ(std::move(past).finish().size(), 6 * kFrameSamples);
}

TEST(Resample, OneLinearRule) {
    const std::vector<float> abc{0.2f, 0.4f, 0.8f};
    // The step is 24000 / 16000 = 1.5 input samples. Position 0 gives 0.2, position 1.5 gives the
    // midpoint of 0.4 and 0.8, and position 3 is past the end.
    EXPECT_EQ(resample_linear(abc, 24000, 16000), (std::vector<float>{0.2f, 0.6f}));
    // The output length is rounded up: 3 x 48000 / 44100 = 3.27 gives 4, and 1000 / 3 = 333.3
    // below gives 334.
    EXPECT_EQ(resample_linear(abc, 44100, 48000).size(), 4u);
    EXPECT_EQ(resample_linear(std::vector<float>(1000, 0.1f), 48000, 16000).size(), 334u);
    EXPECT_EQ(resample_linear(std::vector<float>(16000, 0.1f), 16000, 48000).size(), 48000u);
    EXPECT_EQ(resample_linear(abc, 16000, 16000), abc);
    EXPECT_TRUE(resample_linear({}, 48000, 16000).empty());
    EXPECT_EQ(resample_linear(abc, 0, 16000), abc); // no step to divide by
}

namespace {

// 30 ms of 48 kHz stereo at constant levels.
std::vector<float> stereo(float left, float right) {
    // 48,000 x 0.03 = 1,440 samples for each channel, interleaved left then right. At 16 kHz a
    // chunk comes to exactly one detector frame, so chunks can be counted as frames.
    std::vector<float> b(1440 * 2);
    for (std::size_t i = 0; i < b.size(); i += 2) {
        b[i] = left;
        b[i + 1] = right;
    }
    return b;
}

// Each call makes its own flags, so raising one in a test does not touch options built by another
// call. The script is taken by value and can be used again.
RecordTurnOptions options_for(audio_fake::InputScript script) {
    RecordTurnOptions o;
    o.stop = make_flag();
    o.force_turn = make_flag();
    o.end_silence_frames = 30;
    o.device = audio_fake::input_device(std::move(script));
    return o;
}

} // namespace

TEST(RecordTurn, StereoBecomesTheChannelMeanAt16k) {
    audio_fake::InputScript s;
    for (int i = 0; i < 20; ++i)
        s.chunks.push_back(stereo(0.3f, 0.1f));
    // More silence than the 30 frames that end the turn, so it ends through the detector and not
    // because the device runs dry.
    for (int i = 0; i < 40; ++i)
        s.chunks.push_back(stereo(0.0f, 0.0f));
    auto o = options_for(s);
    auto [levels, receiver] = make_level_channel();
    o.level.emplace(levels);
    int started = 0;
    o.speech_started = [&] { ++started; };
    auto turn = record_turn(o);
    EXPECT_EQ(started, 1);
    // 20 speech frames and the 7 silent frames kept.
    ASSERT_EQ(turn.size(), 27 * kFrameSamples);
    EXPECT_NEAR(turn[0], 0.2f, 1e-6);
    EXPECT_NEAR(turn[20 * kFrameSamples - 1], 0.2f, 1e-6);
    EXPECT_EQ(turn.back(), 0.0f);
    float v = 0;
    // A wait of 0 ms is enough, since the levels were offered before record_turn returned.
    ASSERT_EQ(receiver.recv_for(0ms, v), LevelReceiver::Got::Value);
    EXPECT_NEAR(v, 1.0f, 1e-6); // 0.2 x 8, capped at 1
}

TEST(RecordTurn, StopAbortsWithinAPoll) {
    audio_fake::InputScript s; // a device that delivers nothing
    auto o = options_for(s);
    // record_turn blocks, so it runs on its own thread. error_of runs there too and turns the
    // exception into the future's value.
    auto run = std::async(std::launch::async, [&] { return error_of([&] { record_turn(o); }); });
    // Gives the thread time to open the device and start waiting, so the flag is raised in the
    // middle of a turn.
    std::this_thread::sleep_for(150ms);
    const auto raised = std::chrono::steady_clock::now();
    o.stop->store(true);
    EXPECT_EQ(run.get(), kAborted);
    // Noticed at the next 100 ms poll; the bound only tells a poll from none (the device never
    // delivers, so nothing else ends the turn).
    EXPECT_LT(std::chrono::steady_clock::now() - raised, 10s);
    // Here the flag is already up when the turn begins, and the outcome is the same abort.
    o.stop->store(true);
    EXPECT_EQ(error_of([&] { record_turn(o); }), kAborted);
}

TEST(RecordTurn, LostDeviceEndsOnlyByForceTurn) {
    audio_fake::InputScript s;
    for (int i = 0; i < 10; ++i)
        s.chunks.push_back(stereo(0.2f, 0.2f));
    s.chunks.push_back(stereo(0.2f, 0.2f));
    // The device goes away before the chunk at index 10, so the eleventh chunk is never heard and
    // ten frames remain.
    s.lose_before = 10;
    auto o = options_for(s);
    auto run = std::async(std::launch::async, [&] { return record_turn(o); });
    // Still running after 400 ms: losing the device neither fails the turn nor completes it.
    EXPECT_EQ(run.wait_for(400ms), std::future_status::timeout);
    o.force_turn->store(true);
    ASSERT_EQ(run.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(run.get().size(), 10 * kFrameSamples);
    // record_turn lowers the flag when it acts on it; left up, it would cut the next turn short.
    EXPECT_FALSE(o.force_turn->load());
}

TEST(RecordTurn, ForceTurnBeforeSpeechAndTheWaitBound) {
    audio_fake::InputScript s;
    for (int i = 0; i < 5; ++i)
        s.chunks.push_back(stereo(0, 0));
    auto o = options_for(s);
    o.force_turn->store(true);
    // Only silence was heard, so there is no turn to hand over and forcing one reports that no
    // speech came. The flag is lowered on this path too.
    EXPECT_EQ(error_of([&] { record_turn(o); }), kNoSpeech);
    EXPECT_FALSE(o.force_turn->load());

    auto bounded = options_for(s);
    // Nobody raises a flag here; the 200 ms limit on waiting for speech ends the turn by itself.
    bounded.speech_wait = 200ms;
    EXPECT_EQ(error_of([&] { record_turn(bounded); }), kNoSpeech);

    RecordTurnOptions none = options_for(s);
    // A factory that returns a null pointer is how a missing microphone shows itself to
    // record_turn.
    none.device = [] { return std::unique_ptr<audio_input::InputDevice>(); };
    EXPECT_EQ(error_of([&] { record_turn(none); }), kNoInputDevice);
}

// Frames at a rate no microphone has, or longer than ten seconds at the highest, are dropped
// before any resampling (a rate of 1 once made each sample 16,000).
TEST(HandsFree, FramesOutsideMicrophoneRatesOrTooLongAreDropped) {
    // Each row breaks one limit by itself: three rates outside 8,000 to 192,000, then one sample
    // too many at the highest rate. The limits themselves are accepted, as the checks after the
    // loop show.
    const struct {
        std::size_t samples;
        std::uint32_t rate;
    } dropped[] = {{1000, 1}, {1000, 7999}, {1000, 192001}, {kMaxFrameSamples + 1, 192000}};
    VoiceChatState state;
    for (const auto &f : dropped) {
        EXPECT_FALSE(frame_acceptable(f.samples, f.rate)) << f.samples << " at " << f.rate;
        voice_hfp_frame(state, std::vector<float>(f.samples, 0.1f), f.rate);
    }
    EXPECT_TRUE(frame_acceptable(kMaxFrameSamples, 192000));
    EXPECT_TRUE(frame_acceptable(160, 8000));
    std::lock_guard lock(state.hfp->mu);
    EXPECT_TRUE(state.hfp->buffer.samples.empty());
}

TEST(HandsFree, FramesAreBroughtTo16kAndDroppedAtTheNextTurn) {
    VoiceChatState state;
    // 320 samples at 8 kHz are 40 ms, which is 640 samples at 16 kHz. The empty frame and the zero
    // rate that follow add nothing and leave the recorded source rate at 8000.
    voice_hfp_frame(state, std::vector<float>(320, 0.1f), 8000);
    voice_hfp_frame(state, {}, 8000);
    voice_hfp_frame(state, std::vector<float>(10, 0.1f), 0);
    {
        std::lock_guard lock(state.hfp->mu);
        EXPECT_EQ(state.hfp->buffer.samples.size(), 640u);
        EXPECT_EQ(state.hfp->buffer.source_rate, 8000u);
    }
    // A minute at most waits between turns.
    for (int i = 0; i < 70; ++i)
        voice_hfp_frame(state, std::vector<float>(16000, 0.1f), 16000);
    {
        std::lock_guard lock(state.hfp->mu);
        // 70 seconds were offered on top of the 640 samples, but the buffer stops growing at its
        // limit.
        EXPECT_EQ(state.hfp->buffer.samples.size(), kHfpMaxSamples);
    }

    RecordTurnOptions o;
    o.stop = make_flag();
    o.force_turn = make_flag();
    o.end_silence_frames = 10;
    auto run = std::async(std::launch::async, [&] { return record_turn_hfp(o, *state.hfp); });
    // Lets the turn start and discard the waiting minute first. Frames fed before that point would
    // be discarded with it.
    std::this_thread::sleep_for(50ms);
    // Only what arrives during the turn counts (no level channel: nothing is measured for it).
    voice_hfp_frame(state, std::vector<float>(6 * kFrameSamples, 0.1f), 16000);
    // One hands-free frame may span many detector frames. These 20 exceed the 10 that end the
    // turn, and 7 of them are kept.
    voice_hfp_frame(state, std::vector<float>(20 * kFrameSamples, 0.0f), 16000);
    ASSERT_EQ(run.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(run.get().size(), (6 + 7) * kFrameSamples);

    o.stop->store(true);
    EXPECT_EQ(error_of([&] { record_turn_hfp(o, *state.hfp); }), kAborted);
}

TEST(LevelMeter, EmitsUserLevelsUntilTheSendersGo) {
    test::RecordingApp app;
    // The lambda's scope ends the sender's life while the receiver moves on to the meter. A sender
    // still alive in the test body would keep join() waiting forever.
    auto thread = [&] {
        auto [sender, receiver] = make_level_channel();
        sender.offer(0.5f);
        return spawn_user_level_meter(app.app, std::move(receiver));
    }();
    thread.join(); // ends once the only sender is gone
    auto events = app.events.events();
    // The level offered before the sender went away is still delivered, once.
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].first, "voice:level");
    EXPECT_EQ(events[0].second.dump(), R"({"level":0.5,"side":"user"})");
}
