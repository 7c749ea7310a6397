// One turn captured through PortAudio and ALSA without a sound card: ALSA's "file" plugin serves
// a raw 48 kHz stereo fixture as the default capture device, over a test device that keeps real
// time.
#include <chrono>
#include <fstream>
#include <future>

#include <gtest/gtest.h>

#include "support/scoped_env.hpp"
#include "support/test_support.hpp"
#include "voice/capture.hpp"

using namespace lumora;
using namespace lumora::voice_chat;
namespace fs = std::filesystem;

TEST(AlsaTurn, StereoDeviceGivesTheChannelMean) {
    test::TempHome home;
    const fs::path raw = home.path() / "mic.raw";
    {
        // 0.5 s of silence, 1 s with the channels at 0.3 and 0.1, then 2 s of silence.
        std::ofstream out(raw, std::ios::binary);
        auto put = [&](std::int16_t l, std::int16_t r, int frames) {
            for (int i = 0; i < frames; ++i) {
                out.write(reinterpret_cast<const char *>(&l), 2);
                out.write(reinterpret_cast<const char *>(&r), 2);
            }
        };
        put(0, 0, 24000);
        put(9830, 3277, 48000);
        put(0, 0, 96000);
    }
    const fs::path conf = home.path() / "asound.conf";
    test::write_file(conf, "pcm_type.lumora_clock { lib \"" LUMORA_ALSA_CLOCK_PLUGIN "\" }\n"
                           "pcm.!default { type plug; slave.pcm \"fixture\" }\n"
                           "pcm.fixture { type file; slave.pcm { type lumora_clock; "
                           "rate 48000; channels 2; } file \"/dev/null\" infile \"" +
                               raw.string() + "\" format \"raw\" }\n");
    test::ScopedEnv env("ALSA_CONFIG_PATH", conf.string());

    RecordTurnOptions o;
    o.stop = make_flag();
    o.force_turn = make_flag();
    o.end_silence_frames = 30;
    // A device that stalls (a starved machine) must fail the test, not hang it.
    auto run = std::async(std::launch::async, [&] { return record_turn(o); });
    if (run.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
        o.stop->store(true);
        run.wait();
        FAIL() << "no turn within 30 s";
    }
    auto turn = run.get();
    // About a second of speech plus the kept silence; its body is the mean of the channels.
    const double secs = static_cast<double>(turn.size()) / 16000.0;
    EXPECT_GT(secs, 0.9);
    EXPECT_LT(secs, 1.5);
    std::size_t near_mean = 0;
    for (float s : turn)
        near_mean += std::abs(s - 0.2f) < 0.01f;
    EXPECT_GT(near_mean, 14000u);
}
