// A real capture through PortAudio and ALSA without a sound card: ALSA's "file" plugin serves a
// raw fixture (a second of silence, then espeak-ng speech) as the default capture device, over a
// test device that keeps real time.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <thread>

#include <gtest/gtest.h>

#include "media/wav_io.hpp"
#include "pronunciation/pron_recorder.hpp"
#include "pronunciation/recording_paths.hpp"
#include "support/command_fixture.hpp"
#include "support/media_fixtures.hpp"
#include "support/scoped_env.hpp"

using namespace lumora;
using namespace lumora::pron_recorder;
namespace fs = std::filesystem;

namespace {

class AlsaCapture : public test::CommandTest {
  protected:
    void SetUp() override {
        CommandTest::SetUp();
        recorder_ = &app_.app.states().manage(std::make_shared<PronRecorderState>());
        fs::path dir = home_.path() / "alsa";
        fs::create_directories(dir);
        speech_ = dir / "speech.wav";
        test::make_speech_wav(speech_, "Please repeat after me, the weather is lovely today.");
        raw_ = dir / "mic.raw";
        test::run_ffmpeg_fixture({"-f", "lavfi", "-i", "anullsrc=r=48000:cl=stereo", "-i",
                                  speech_.string(), "-filter_complex",
                                  "[0:a]atrim=0:1[s];[1:a]aresample=48000,aformat=sample_fmts=s16:"
                                  "channel_layouts=stereo[v];[s][v]concat=n=2:v=0:a=1",
                                  "-f", "s16le", "-acodec", "pcm_s16le", raw_.string()});
        conf_ = dir / "asound.conf";
    }
    void TearDown() override {
        CommandTest::TearDown();
        env_.reset();
    }

    // The default capture device: the fixture at 48 kHz stereo, optionally gone after some time.
    void use_device(const std::string &extra = "") {
        test::write_file(conf_, "pcm_type.lumora_clock { lib \"" LUMORA_ALSA_CLOCK_PLUGIN "\" }\n"
                                "pcm.!default { type plug; slave.pcm \"fixture\" }\n"
                                "pcm.fixture { type file; slave.pcm { type lumora_clock; "
                                "rate 48000; channels 2; " +
                                    extra + "} file \"/dev/null\" infile \"" + raw_.string() +
                                    "\" format \"raw\" }\n");
        env_.emplace("ALSA_CONFIG_PATH", conf_.string());
    }

    std::vector<nlohmann::json> states() {
        std::vector<nlohmann::json> out;
        for (const auto &[name, payload] : app_.events.events())
            if (name == kStateEvent)
                out.push_back(payload);
        return out;
    }
    // The capture keeps real time, and a busy machine slows the recording thread further: wait
    // for the event itself, with a ceiling far above the few seconds a take lasts.
    nlohmann::json wait_state(std::size_t n) {
        app_.events.wait_until(
            [&](const auto &events) {
                return static_cast<std::size_t>(
                           std::count_if(events.begin(), events.end(), [](const auto &e) {
                               return e.first == kStateEvent;
                           })) >= n;
            },
            std::chrono::seconds(90));
        auto s = states();
        return s.size() >= n ? s[n - 1] : nlohmann::json();
    }

    PronRecorderState *recorder_ = nullptr;
    fs::path speech_, raw_, conf_;
    std::optional<test::ScopedEnv> env_;
};

// Seconds from the first 30 ms frame at speech level to the end of the last frame that is not
// silence, by the recorder's own levels.
double speech_extent(const fs::path &wav) {
    auto [mono, rate] = wav_io::load_mono_f32(wav);
    auto s = wav_io::ensure_16k(mono, rate);
    long first = -1, last = -1;
    for (std::size_t f = 0; (f + 1) * kFrameSamples <= s.size(); ++f) {
        float sum = 0;
        for (std::size_t i = 0; i < kFrameSamples; ++i)
            sum += s[f * kFrameSamples + i] * s[f * kFrameSamples + i];
        float rms = std::sqrt(sum / kFrameSamples);
        if (rms >= kSpeechRms && first < 0)
            first = static_cast<long>(f);
        if (rms >= kSilenceRms)
            last = static_cast<long>(f);
    }
    return static_cast<double>(last + 1 - first) * 0.03;
}

} // namespace

TEST_F(AlsaCapture, SpeechFromTheDefaultDeviceIsSavedWhole) {
    use_device();
    ok("pron_record_start");
    auto saved = wait_state(3);
    auto all = states();
    ASSERT_EQ(all.size(), 3u) << nlohmann::json(all).dump();
    EXPECT_EQ(all[0], (nlohmann::json{{"state", "listening"}}));
    EXPECT_EQ(all[1], (nlohmann::json{{"state", "speaking"}}));
    ASSERT_EQ(saved["state"], "saved") << saved.dump();
    fs::path take = saved["path"].get<std::string>();
    EXPECT_EQ(take.parent_path(), recording_paths::recordings_root());
    auto [samples, rate] = wav_io::load_mono_f32(take);
    EXPECT_EQ(rate, 16000);
    std::string header = test::read_file(take).substr(0, 36);
    EXPECT_EQ(header[22], 1); // mono
    EXPECT_EQ(header[34], 16);
    // The speech, at most 150 ms of lead-in before it and the 810 ms pause after it, give or take
    // a frame for the levels at the edges.
    const double secs = static_cast<double>(samples.size()) / 16000.0;
    const double speech = speech_extent(speech_);
    EXPECT_GE(secs, speech - 0.06);
    EXPECT_LE(secs, speech + 0.15 + 0.81 + 0.06);
}

TEST_F(AlsaCapture, StopBeforeSpeechCancels) {
    use_device();
    ok("pron_record_start");
    EXPECT_EQ(wait_state(1), (nlohmann::json{{"state", "listening"}}));
    ok("pron_record_stop");
    EXPECT_EQ(wait_state(2), (nlohmann::json{{"state", "cancelled"}}));
    std::error_code ec;
    EXPECT_TRUE(fs::is_empty(recording_paths::recordings_root(), ec));
}

TEST_F(AlsaCapture, DeviceThatDisappearsEndsTheRunWithAnError) {
    use_device("fail_after_ms 300; ");
    ok("pron_record_start");
    EXPECT_EQ(wait_state(2), (nlohmann::json{{"state", "error"},
                                             {"message", std::string(kStreamErrorPrefix) +
                                                             audio_input::kDeviceStalled}}));
    std::error_code ec;
    EXPECT_TRUE(fs::is_empty(recording_paths::recordings_root(), ec));
}
