// Dictation from the stand-in microphone: the session id and running flag rules, the stop token,
// the 120 s cap, mixing and conversion to 16 kHz, the 0.2 s minimum, and the real recognizer.
#include <chrono>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "base/error.hpp"
#include "media/wav_io.hpp"
#include "platform/audio_fake.hpp"
#include "speech/voice_input.hpp"
#include "support/media_fixtures.hpp"
#include "support/test_support.hpp"
#include "voice/voice_input/voice_input.hpp"

using namespace lumora;
using namespace lumora::voice_input;
using namespace std::chrono_literals;

namespace {

std::string error_of(const std::function<void()> &f) {
    try {
        f();
    } catch (const Error &e) {
        return e.what();
    }
    return "";
}

// A 48 kHz stereo device delivering `chunks` chunks of 480 frames, left and right as given.
audio_input::DeviceProvider stereo_device(std::size_t chunks, float left, float right,
                                          std::chrono::microseconds interval = 1000us) {
    audio_fake::InputScript script;
    script.config = {48000, 2};
    std::vector<float> chunk;
    for (int i = 0; i < 480; ++i) {
        chunk.push_back(left);
        chunk.push_back(right);
    }
    script.chunks.assign(chunks, chunk);
    script.interval = interval;
    return audio_fake::input_device(script);
}

bool wait_until(const std::function<bool()> &done, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

} // namespace

TEST(VoiceInput, SessionIdsAndTheRunningFlag) {
    VoiceInputState state;
    stt::SttSlot slot;
    EXPECT_EQ(error_of([&] { run_voice_input(state, slot, 0, "en", stereo_device(1, 0, 0)); }),
              kInvalidSessionId);
    EXPECT_FALSE(state.running->load());

    // A dictation under way: a second start fails, a stop for another id does nothing.
    auto first = std::async(std::launch::async, [&] {
        return run_voice_input(state, slot, 5, "en", stereo_device(3, 0.1f, 0.1f));
    });
    ASSERT_TRUE(wait_until([&] { return state.running->load(); }, 2000ms));
    EXPECT_EQ(error_of([&] { run_voice_input(state, slot, 6, "en", stereo_device(1, 0, 0)); }),
              kAlreadyRunning);
    EXPECT_TRUE(state.running->load());
    voice_input_stop(state, 6);
    EXPECT_EQ(first.wait_for(300ms), std::future_status::timeout);
    voice_input_stop(state, 5);
    ASSERT_EQ(first.wait_for(2000ms), std::future_status::ready);
    // 480 samples at 16 kHz: under the minimum, so no recognizer was built.
    EXPECT_EQ(first.get(), "");
    EXPECT_EQ(slot.backend, nullptr);
    EXPECT_FALSE(state.running->load());

    // The id of the last stop ends a new dictation at once, long before its 30 s of audio.
    const auto began = std::chrono::steady_clock::now();
    EXPECT_EQ(run_voice_input(state, slot, 5, "en", stereo_device(3000, 0.1f, 0.1f, 10ms)), "");
    EXPECT_LT(std::chrono::steady_clock::now() - began, 15s);

    // A failure lowers the flag again.
    EXPECT_EQ(error_of([&] { run_voice_input(state, slot, 9, "en", [] { return nullptr; }); }),
              "No audio input device");
    EXPECT_FALSE(state.running->load());
}

TEST(VoiceInput, StereoIsMixedAndBroughtTo16kHz) {
    std::atomic<std::uint64_t> token{0};
    auto recording = std::async(std::launch::async, [&] {
        return record_until_stop(token, 3, stereo_device(4, 0.1f, 0.5f));
    });
    std::this_thread::sleep_for(300ms);
    token = 3;
    const auto samples = recording.get();
    ASSERT_EQ(samples.size(), 4u * 160u);
    for (float s : samples)
        ASSERT_NEAR(s, 0.3f, 1e-6f);
}

TEST(VoiceInput, TheCapEndsARecordingWithoutAStop) {
    audio_fake::InputScript script;
    script.config = {16000, 1};
    script.chunks.assign(140, std::vector<float>(16000, 0.0f));
    script.interval = 300us;
    std::atomic<std::uint64_t> token{0};
    const auto samples = record_until_stop(token, 1, audio_fake::input_device(script));
    // Checked before each chunk; what was queued when the cap was reached comes along.
    EXPECT_GE(samples.size(), kMaxRecordingSamples);
    EXPECT_LE(samples.size(), 140u * 16000u);
}

TEST(VoiceInput, RecognisesSpeechFromTheDevice) {
    test::TempHome home;
    test::make_speech_wav(home.path() / "speech.wav", "Hello there, how are you today?");
    auto [speech, rate] = wav_io::load_mono_f32(home.path() / "speech.wav");
    audio_fake::InputScript script;
    script.config = {static_cast<std::uint32_t>(rate), 1};
    const std::size_t step = static_cast<std::size_t>(rate) / 10;
    for (std::size_t i = 0; i < speech.size(); i += step)
        script.chunks.emplace_back(
            speech.begin() + static_cast<std::ptrdiff_t>(i),
            speech.begin() + static_cast<std::ptrdiff_t>(std::min(i + step, speech.size())));
    script.interval = 1000us;

    VoiceInputState state;
    stt::SttSlot slot;
    auto text = std::async(std::launch::async, [&] {
        return run_voice_input(state, slot, 11, "en", audio_fake::input_device(script));
    });
    std::this_thread::sleep_for(800ms);
    voice_input_stop(state, 11);
    const std::string said = text.get();
    // The offline English stand-in hears espeak-ng's voice roughly; "there" comes through.
    EXPECT_NE(said.find("there"), std::string::npos) << said;
    // The recognizer stays in the slot for the next dictation and the conversation.
    EXPECT_NE(slot.backend, nullptr);
}

TEST(VoiceInput, TidyingRecognisedText) {
    struct Case {
        const char *in, *out;
    };
    for (const Case &c : std::initializer_list<Case>{
             {"[MUSIC]  hello   there (laughs)", "hello there"},
             {"*coughs*", ""},
             {"one (aside) two", "one (aside) two"},
             {"[noise] word (remark)", "word"},
             {"keep this *", "keep this *"},
             {"  \t spaced\n out  ", "spaced out"},
             // The leading removal comes before the trailing one in a pass.
             {"(x [y) z]", "z]"},
             {"[a] [b] c", "c"},
         })
        EXPECT_EQ(clean_voice_input(c.in), c.out) << c.in;
}
