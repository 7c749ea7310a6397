// Turn capture's processing cost and how soon a short reply is heard once its end mark arrives.
#include <chrono>
#include <future>
#include <thread>

#include <benchmark/benchmark.h>

#include "platform/audio_fake.hpp"
#include "voice/capture.hpp"
#include "voice/resample.hpp"
#include "voice/voice_speaker.hpp"

using namespace lumora;
using namespace lumora::voice_chat;

namespace {

// 60 s of 48 kHz stereo in 10 ms device chunks, speech-like and silent stretches alternating:
// mixed to mono, resampled to 16 kHz and pushed through the detector, as the capture loop does.
// Target: under 1% of real time, i.e. under 600 ms for the minute.
void BM_CaptureMinuteOf48kStereo(benchmark::State &state) {
    constexpr std::size_t kChunkFrames = 480;
    std::vector<std::vector<float>> chunks(6000);
    for (std::size_t c = 0; c < chunks.size(); ++c) {
        chunks[c].resize(kChunkFrames * 2);
        const float level = (c / 300) % 2 == 0 ? 0.2f : 0.0f;
        for (std::size_t i = 0; i < chunks[c].size(); ++i)
            chunks[c][i] = level * static_cast<float>((i % 7)) / 7.0f;
    }
    for (auto _ : state) {
        TurnDetector detector(1u << 30); // never ends by silence: the whole minute is processed
        std::vector<float> pending;
        std::size_t completed = 0;
        for (const auto &chunk : chunks) {
            std::vector<float> mono(kChunkFrames);
            for (std::size_t i = 0; i < kChunkFrames; ++i)
                mono[i] = (chunk[2 * i] + chunk[2 * i + 1]) / 2.0f;
            auto at16k = resample_linear(mono, 48000, 16000);
            pending.insert(pending.end(), at16k.begin(), at16k.end());
            std::size_t at = 0;
            while (pending.size() - at >= kFrameSamples) {
                std::vector<float> frame(pending.begin() + static_cast<long>(at),
                                         pending.begin() + static_cast<long>(at + kFrameSamples));
                at += kFrameSamples;
                completed += detector.push(std::move(frame)) == PushOutcome::TurnComplete;
            }
            pending.erase(pending.begin(), pending.begin() + static_cast<long>(at));
        }
        benchmark::DoNotOptimize(completed);
        benchmark::DoNotOptimize(detector.samples.data());
    }
}
BENCHMARK(BM_CaptureMinuteOf48kStereo)->Unit(benchmark::kMillisecond);

// A 1.5 s reply on a fake output pulling 10 ms buffers in real time: device-clock seconds from the
// end mark to the first sound. Target: under 150 ms.
void BM_ShortReplyHeardAfterItsEndMark(benchmark::State &state) {
    double worst = 0.0, total = 0.0;
    for (auto _ : state) {
        auto out = audio_fake::FakeOutput::make({{48000, 2}, 480, 1.0});
        auto [tx, rx] = voice_speaker::make_reply_channel();
        auto stop = std::make_shared<std::atomic<bool>>(false);
        struct Quiet final : voice_speaker::PlaybackEvents {
            void started() override {}
            void level(float) override {}
        } events;
        auto run = std::async(std::launch::async, [&, rx = std::move(rx)]() mutable {
            return voice_speaker::play_reply(rx, 24000, stop, events, out->provider());
        });
        tx.send(std::vector<float>(36000, 0.3f));
        out->wait_playing(std::chrono::seconds(5));
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        const double marked = out->clock_seconds();
        tx.send(voice_speaker::EndOfReply{});
        double heard = -1.0;
        while (heard < 0.0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            auto played = out->played();
            for (std::size_t i = 0; i < played.size(); ++i)
                if (played[i] != 0.0f) {
                    // The end of the first audible buffer: when it has surely been handed over.
                    heard = static_cast<double>((i / 480 + 1) * 480) / 48000.0;
                    break;
                }
            if (out->clock_seconds() > marked + 5.0)
                break;
        }
        stop->store(true);
        run.get();
        const double latency = heard - marked;

        worst = std::max(worst, latency);
        total += latency;
    }
    state.counters["latency_ms_mean"] = total / static_cast<double>(state.iterations()) * 1000.0;
    state.counters["latency_ms_worst"] = worst * 1000.0;
}
BENCHMARK(BM_ShortReplyHeardAfterItsEndMark)->Iterations(10)->UseRealTime();

} // namespace
