// The hands-free recorder: its frame rules on synthetic frames, and whole recordings through the
// commands from a scripted input device (48 kHz stereo, a stream error, a learner who never
// speaks).
#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "commands/pronunciation/recording.hpp"
#include "media/wav_io.hpp"
#include "pronunciation/pron_recorder.hpp"
#include "pronunciation/recording_paths.hpp"
#include "support/command_fixture.hpp"
#include "voice/resample.hpp"

using namespace lumora;
using namespace lumora::pron_recorder;
namespace fs = std::filesystem;
using Step = TakeDetector::Step;

namespace {

std::vector<float> frame_at(float level) { return std::vector<float>(kFrameSamples, level); }
const auto kLoud = frame_at(0.02f);
const auto kBetween = frame_at(0.006f);
const auto kQuiet = frame_at(0.001f);

// Feeds frames until the take finishes, as the recorder does; answers the index of the first
// frame that gave `want`, or -1.
int first(TakeDetector &d, const std::vector<std::vector<float>> &frames, Step want) {
    int at = -1;
    for (std::size_t i = 0; i < frames.size(); ++i) {
        Step step = d.push_frame(frames[i]);
        if (step == want && at < 0)
            at = static_cast<int>(i);
        if (step == Step::Finished)
            break;
    }
    return at;
}

std::vector<std::vector<float>> repeat(const std::vector<float> &f, int n) {
    return std::vector<std::vector<float>>(static_cast<std::size_t>(n), f);
}

std::vector<std::vector<float>> join(std::initializer_list<std::vector<std::vector<float>>> parts) {
    std::vector<std::vector<float>> out;
    for (const auto &p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

} // namespace

TEST(RecorderFrames, StartNeedsFiveSpeechFrames) {
    TakeDetector four;
    EXPECT_EQ(first(four, join({repeat(kLoud, 4), repeat(kQuiet, 40)}), Step::Started), -1);
    EXPECT_TRUE(four.take().empty());

    // Frames between the thresholds do not break a run of speech frames; the lead-in is the five
    // frames before the one that starts the take.
    TakeDetector interleaved;
    auto frames =
        join({repeat(kQuiet, 3),
              {kLoud, kBetween, kLoud, kBetween, kLoud, kBetween, kLoud, kBetween, kLoud}});
    EXPECT_EQ(first(interleaved, frames, Step::Started), 11);
    EXPECT_EQ(interleaved.take().size(), 6 * kFrameSamples);
    EXPECT_EQ(interleaved.take().front(), kBetween.front());
}

TEST(RecorderFrames, SilenceThatEndsATake) {
    auto start = repeat(kLoud, 5);
    TakeDetector pause26;
    EXPECT_EQ(first(pause26, join({start, repeat(kQuiet, 26), {kLoud}}), Step::Finished), -1);
    TakeDetector pause27;
    EXPECT_EQ(first(pause27, join({start, repeat(kQuiet, 27)}), Step::Finished), 5 + 26);
    EXPECT_EQ(pause27.take().size(), (5 + 27) * kFrameSamples);
    // A frame above the silence level inside the pause starts the count again.
    TakeDetector restarted;
    EXPECT_EQ(first(restarted, join({start, repeat(kQuiet, 20), {kBetween}, repeat(kQuiet, 27)}),
                    Step::Finished),
              5 + 20 + 1 + 26);
}

TEST(RecorderFrames, ThirtySecondsCountFromTheTakesStart) {
    // 40 s of waiting, 2 s of speech, then the pause: the whole line is kept.
    TakeDetector late;
    auto frames = join({repeat(kQuiet, 1334), repeat(kLoud, 67), repeat(kQuiet, 27)});
    EXPECT_EQ(first(late, frames, Step::Finished), static_cast<int>(frames.size()) - 1);
    EXPECT_EQ(late.take().size(), (1 + 67 + 27) * kFrameSamples);
    // Speech that never pauses ends at 1000 frames from the frame that began the take.
    TakeDetector endless;
    EXPECT_EQ(first(endless, repeat(kLoud, 1200), Step::Finished), 4 + 999);
    EXPECT_EQ(endless.take().size(), 1004 * kFrameSamples);
}

TEST(RecorderFrames, BlocksResampleOnTheirOwn) {
    EXPECT_EQ(voice_chat::resample_linear(std::vector<float>(4410, 0.5f), 44100, 16000).size(),
              1600u);
    EXPECT_EQ(voice_chat::resample_linear(std::vector<float>(1441, 0.5f), 48000, 16000).size(),
              481u);
    auto same = voice_chat::resample_linear(std::vector<float>{0.1f, 0.2f}, 16000, 16000);
    EXPECT_EQ(same, (std::vector<float>{0.1f, 0.2f}));
    auto up = voice_chat::resample_linear(std::vector<float>{0.0f, 1.0f}, 8000, 16000);
    EXPECT_EQ(up, (std::vector<float>{0.0f, 0.5f, 1.0f, 1.0f}));
}

namespace {

// A scripted input device: `next(i)` gives the i-th block (interleaved) or none to stop sending;
// `fail_at` reports a stream error instead of that block.
struct Script {
    audio_input::StreamConfig config{48000, 2};
    std::function<std::optional<std::vector<float>>(int)> next;
    int fail_at = -1;
};

class ScriptedStream final : public audio_input::InputStream {
  public:
    ScriptedStream(Script script, audio_input::Callbacks cb)
        : script_(std::move(script)), cb_(std::move(cb)) {}
    ~ScriptedStream() override {
        done_ = true;
        if (thread_.joinable())
            thread_.join();
    }
    void play() override {
        thread_ = std::thread([this] {
            for (int i = 0; !done_; ++i) {
                if (i == script_.fail_at) {
                    cb_.on_error("device unplugged");
                    return;
                }
                auto block = script_.next(i);
                if (!block)
                    return;
                cb_.on_data(block->data(), block->size() / script_.config.channels);
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        });
    }

  private:
    Script script_;
    audio_input::Callbacks cb_;
    std::atomic<bool> done_{false};
    std::thread thread_;
};

class ScriptedDevice final : public audio_input::InputDevice {
  public:
    explicit ScriptedDevice(Script s) : script_(std::move(s)) {}
    audio_input::StreamConfig default_config() override { return script_.config; }
    std::unique_ptr<audio_input::InputStream> build_stream(const audio_input::StreamConfig &,
                                                           audio_input::Callbacks cb) override {
        return std::make_unique<ScriptedStream>(script_, std::move(cb));
    }

  private:
    Script script_;
};

// 30 ms of 48 kHz stereo, left and right at their own constant levels.
std::vector<float> stereo_block(float left, float right) {
    std::vector<float> b(1440 * 2);
    for (std::size_t i = 0; i < b.size(); i += 2) {
        b[i] = left;
        b[i + 1] = right;
    }
    return b;
}

class RecorderCommands : public test::CommandTest {
  protected:
    void SetUp() override {
        CommandTest::SetUp();
        recorder_ = &app_.app.states().manage(std::make_shared<PronRecorderState>());
    }
    void use(Script script) {
        recorder_->device = [script] { return std::make_unique<ScriptedDevice>(script); };
    }
    // The "pron-record:state" payloads so far.
    std::vector<nlohmann::json> states() {
        std::vector<nlohmann::json> out;
        for (const auto &[name, payload] : app_.events.events())
            if (name == kStateEvent)
                out.push_back(payload);
        return out;
    }
    // Waits for the n-th state event.
    nlohmann::json wait_state(std::size_t n) {
        for (int i = 0; i < 500 && states().size() < n; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        auto s = states();
        return s.size() >= n ? s[n - 1] : nlohmann::json();
    }
    std::vector<fs::path> takes() {
        std::vector<fs::path> out;
        std::error_code ec;
        for (const auto &e : fs::directory_iterator(recording_paths::recordings_root(), ec))
            out.push_back(e.path());
        return out;
    }
    PronRecorderState *recorder_ = nullptr;
};

Script silence_forever() {
    Script s;
    s.next = [](int) { return std::optional(stereo_block(0, 0)); };
    return s;
}

} // namespace

TEST_F(RecorderCommands, StereoAt48kBecomesA16kMonoTake) {
    Script s;
    s.next = [](int i) {
        return std::optional(i >= 3 && i < 23 ? stereo_block(0.3f, 0.1f) : stereo_block(0, 0));
    };
    use(s);
    ok("pron_record_start");
    auto saved = wait_state(3);
    auto all = states();
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(all[0], (nlohmann::json{{"state", "listening"}}));
    EXPECT_EQ(all[1], (nlohmann::json{{"state", "speaking"}}));
    ASSERT_EQ(saved["state"], "saved");
    fs::path path = saved["path"].get<std::string>();
    EXPECT_EQ(path.parent_path(), recording_paths::recordings_root());
    EXPECT_EQ(path.filename().string().rfind("pron_", 0), 0u);
    std::string bytes = test::read_file(path);
    ASSERT_GE(bytes.size(), 44u);
    auto u16 = [&](std::size_t at) {
        return static_cast<unsigned>(static_cast<unsigned char>(bytes[at]) |
                                     (static_cast<unsigned char>(bytes[at + 1]) << 8));
    };
    EXPECT_EQ(u16(22), 1u);                       // mono
    EXPECT_EQ(u16(24) | (u16(26) << 16), 16000u); // 16 kHz
    EXPECT_EQ(u16(34), 16u);                      // 16-bit
    auto [samples, rate] = wav_io::load_mono_f32(path);
    // One silent lead-in frame and four loud ones, the starting frame, 15 more and 27 silent.
    ASSERT_EQ(samples.size(), 48 * kFrameSamples);
    EXPECT_NEAR(samples[10 * kFrameSamples], 0.2f, 0.001f);
    EXPECT_EQ(samples.front(), 0.0f);
    EXPECT_EQ(samples.back(), 0.0f);
    // The next take starts at once.
    use(silence_forever());
    ok("pron_record_start");
    ok("pron_record_stop");
    EXPECT_EQ(wait_state(5), (nlohmann::json{{"state", "cancelled"}}));
}

TEST_F(RecorderCommands, OneAtATimeAndStoppingBeforeSpeech) {
    // A stop asked for while idle does not end the next recording.
    ok("pron_record_stop");
    use(silence_forever());
    ok("pron_record_start");
    EXPECT_EQ(wait_state(1), (nlohmann::json{{"state", "listening"}}));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    auto second = call("pron_record_start");
    EXPECT_FALSE(second.ok);
    EXPECT_EQ(second.value, kAlreadyRecording);
    EXPECT_EQ(states().size(), 1u);
    ok("pron_record_stop");
    EXPECT_EQ(wait_state(2), (nlohmann::json{{"state", "cancelled"}}));
    EXPECT_TRUE(takes().empty());
}

TEST_F(RecorderCommands, StreamErrorEndsTheRunAndTheNextStartIsAccepted) {
    Script s = silence_forever();
    s.fail_at = 10;
    use(s);
    ok("pron_record_start");
    EXPECT_EQ(wait_state(2),
              (nlohmann::json{{"state", "error"}, {"message", "audio input: device unplugged"}}));
    EXPECT_TRUE(takes().empty());
    // No device at all is an error event too, and still frees the recorder.
    recorder_->device = [] { return nullptr; };
    ok("pron_record_start");
    EXPECT_EQ(wait_state(3),
              (nlohmann::json{{"state", "error"}, {"message", "No default input device"}}));
    use(silence_forever());
    ok("pron_record_start");
    ok("pron_record_stop");
    EXPECT_EQ(wait_state(5), (nlohmann::json{{"state", "cancelled"}}));
}
