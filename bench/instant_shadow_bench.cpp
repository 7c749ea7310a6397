// Instant shadowing with the PocketSphinx recognizer (the English stand-in when no whisper model
// is present): the time from the end of a spoken utterance of about 3 s (espeak-ng) to its
// "instant-shadow:utterance" event. The end is the frame that completes the utterance's closing
// silence: everything before it is streamed and segmented first, then that one frame is sent
// and the clock runs until the event arrives. Target: under 1.5 s.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <benchmark/benchmark.h>

#include "base/app.hpp"
#include "host/headless.hpp"
#include "media/wav_io.hpp"
#include "platform/process.hpp"
#include "pronunciation/instant_shadow.hpp"
#include "speech/engine.hpp"
#include "voice/resample.hpp"

namespace {
namespace fs = std::filesystem;
using namespace lumora;
using Clock = std::chrono::steady_clock;

// Measures how long a listening session takes to answer once the closing frame of a synthesized
// sentence is sent. A dry run of the segmenter finds which frame ends the utterance. The frames
// before it go in untimed, the buffer is left to drain, and the clock covers the last frame alone.
// The session answers through the sink, whose counters are shared with the benchmark thread under
// one mutex and condition variable. The session must have reported that it listens before the
// first frame is sent.
class UtteranceSink final : public EventSink {
  public:
    void emit(std::string_view name, const nlohmann::ordered_json &payload) override {
        std::lock_guard lock(mu_);
        if (name == instant_shadow::kUtteranceEvent) {
            ++utterances_;
            last_text_ = payload.value("text", "");
            cv_.notify_all();
        } else if (name == instant_shadow::kStateEvent &&
                   payload.value("phase", "") == "listening") {
            // State events carry other phases too; they change no counter and wake nobody.
            ++listening_;
            cv_.notify_all();
        }
    }
    // Waits (at most 20 s) for more than `seen` utterance events; the time it came.
    bool wait_utterance(int seen) {
        std::unique_lock lock(mu_);
        // Comparing a count, not a flag, loses no event: with seen = 2, an event that comes before
        // this wait has already made the count 3, and the call returns at once. The result is
        // false only when the time runs out.
        return cv_.wait_for(lock, std::chrono::seconds(20), [&] { return utterances_ > seen; });
    }
    bool wait_listening() {
        std::unique_lock lock(mu_);
        // The count is never reset, so a listening event that came before this call satisfies it
        // too.
        return cv_.wait_for(lock, std::chrono::seconds(60), [&] { return listening_ > 0; });
    }
    int utterances() {
        std::lock_guard lock(mu_);
        return utterances_;
    }
    std::string last_text() {
        std::lock_guard lock(mu_);
        return last_text_;
    }

  private:
    std::mutex mu_;
    std::condition_variable cv_;
    int utterances_ = 0;
    int listening_ = 0;
    std::string last_text_;
};

// About 3 s of speech at 16 kHz, followed by silence enough to end it.
std::vector<float> spoken_utterance() {
    fs::path wav = fs::temp_directory_path() / "lumora-bench-instant-shadow.wav";
    auto out = process::capture("espeak-ng", {"-v", "en-us", "-s", "140", "-w", wav.string(),
                                              "please pass me the salt and the pepper"});
    // An empty vector stands for failure: it holds no whole frame, so frames_to_utterance returns
    // 0 and the benchmark is skipped.
    if (!out.success())
        return {};
    auto [samples, rate] = wav_io::load_mono_f32(wav);
    fs::remove(wav);
    std::vector<float> at16k =
        voice_chat::resample_linear(samples, static_cast<std::uint32_t>(rate), 16000);
    // The silence is counted in frames, so its length follows kFrameSamples.
    at16k.insert(at16k.end(), 80 * instant_shadow::kFrameSamples, 0.0f);
    return at16k;
}

// The number of whole frames after which the segmenter gives the utterance.
std::size_t frames_to_utterance(const std::vector<float> &samples) {
    instant_shadow::VadSegmenter seg;
    // The division drops a tail shorter than a frame: samples for 10.5 frames give n = 10.
    const std::size_t n = samples.size() / instant_shadow::kFrameSamples;
    for (std::size_t f = 0; f < n; ++f) {
        std::span<const float> frame(samples.data() + f * instant_shadow::kFrameSamples,
                                     instant_shadow::kFrameSamples);
        // A count is returned, not an index, which leaves 0 free to mean that no utterance was
        // found. If the frame at index 120 completes it, the result is 121.
        if (std::holds_alternative<instant_shadow::Utterance>(seg.push_frame(frame)))
            return f + 1;
    }
    return 0;
}

void wait_drained(instant_shadow::InstantShadowState &state) {
    for (;;) {
        {
            // The inner block releases the lock before the sleep, so the session can take samples
            // in the meantime.
            std::lock_guard lock(state.buffer->mu);
            if (state.buffer->samples.size() < instant_shadow::kFrameSamples)
                return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

void BM_UtteranceEndToEvent(benchmark::State &bench) {
    const fs::path model = speech::default_model_dir();
    if (!speech::is_model_dir(model)) {
        bench.SkipWithError("no PocketSphinx model");
        return;
    }
    const std::vector<float> speech = spoken_utterance();
    const std::size_t frames = frames_to_utterance(speech);
    if (frames == 0) {
        bench.SkipWithError("no utterance in the spoken sample");
        return;
    }
    // Zero frames are ruled out above, since the unsigned subtraction would wrap. With frames =
    // 121, lead gets the first 120 frames and last gets the one at index 120.
    const std::size_t before_end = (frames - 1) * instant_shadow::kFrameSamples;
    const std::vector<float> lead(speech.begin(), speech.begin() + static_cast<long>(before_end));
    const std::vector<float> last(speech.begin() + static_cast<long>(before_end),
                                  speech.begin() + static_cast<long>(before_end) +
                                      static_cast<long>(instant_shadow::kFrameSamples));

    UtteranceSink sink;
    host::QueuedDialogs dialogs{stderr, {}};
    host::HeadlessWindow window;
    App app{sink, dialogs, window};
    auto slot = std::make_shared<stt::SttSlot>();
    double worst = 0.0;
    {
        // The session lives in an inner scope, so it is destroyed before the app and the sink it
        // was started with.
        instant_shadow::InstantShadowState state;
        state.active->store(true);
        state.start_thread(app, {model.string(), "en", slot});
        if (!sink.wait_listening()) {
            bench.SkipWithError("the session did not start");
            return;
        }
        // All rounds play the same sentence into one session, so its start is paid once, before
        // the loop.
        for (auto _ : bench) {
            instant_shadow::instant_shadow_frame(state, lead, 16000);
            wait_drained(state);
            // The count is read before the last frame goes out. Read afterwards, it could already
            // include the awaited event, and the wait would run to its limit.
            const int seen = sink.utterances();
            const auto t0 = Clock::now();
            instant_shadow::instant_shadow_frame(state, last, 16000);
            if (!sink.wait_utterance(seen)) {
                bench.SkipWithError("no utterance event");
                break;
            }
            const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
            worst = std::max(worst, secs);
            bench.SetIterationTime(secs);
        }
        state.stop->store(true);
    }
    // This length runs up to the closing frame, so it includes the closing silence.
    bench.counters["utterance_secs"] =
        static_cast<double>(frames) * instant_shadow::kFrameSamples / 16000.0;
    bench.counters["worst_s"] = worst;
    bench.SetLabel("heard: " + sink.last_text());
}
// With manual time, the reported figure is what SetIterationTime was given; streaming the lead and
// draining the buffer stay out of it.
BENCHMARK(BM_UtteranceEndToEvent)->UseManualTime()->Iterations(8)->Unit(benchmark::kMillisecond);

} // namespace
