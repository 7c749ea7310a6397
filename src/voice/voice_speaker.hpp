#pragma once
// The reply speaker: a coach reply played while it is still being synthesised. Chunks arrive
// over a channel, a gate holds the sound back until enough is queued (2.0 s before the first
// sound, 1.5 s again after the queue runs dry mid-reply), and the live loudness is reported.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <variant>
#include <vector>

#include "platform/audio_output.hpp"

namespace lumora::voice_speaker {

using Flag = std::shared_ptr<std::atomic<bool>>;

struct SpeakerBuffering {
    std::optional<std::chrono::duration<double>> rebuffer; // absent: no re-buffering
    std::chrono::duration<double> prebuffer{2.0};
};
// What a reply plays with.
inline constexpr SpeakerBuffering kReplyBuffering{std::chrono::duration<double>(1.5),
                                                  std::chrono::duration<double>(2.0)};

struct Gate {
    bool rebuffer_enabled = false;
    std::size_t rebuffer_samples = 0;
    std::atomic<std::size_t> threshold{0};
    std::atomic<bool> is_open{false};
    std::atomic<bool> finished{false};
};

class Speaker {
  public:
    // Opens the output device and starts its stream. Throws Error: "No audio output device",
    // "Output config: {}", "Build output stream: {}", "Start playback: {}".
    static std::unique_ptr<Speaker>
    open(const SpeakerBuffering &buffering, Flag stop,
         const audio_output::DeviceProvider &device = &audio_output::default_output_device);
    ~Speaker();

    // Queues audio at `rate` (resampled to the device's); opens the gate once enough is queued.
    void push(const std::vector<float> &samples, std::uint32_t rate);
    bool is_empty() const;
    // The end of the reply is queued: the gate opens and stays open.
    void finish();
    float level() const;
    bool played() const { return shared_->played.load(); }
    std::uint32_t rate() const { return rate_; }

    struct Shared {
        std::mutex mu;
        std::deque<float> queue;
        Gate gate;
        std::atomic<std::uint32_t> level_bits{0};
        std::atomic<bool> played{false};
        Flag stop;
        std::size_t channels = 1;
    };

  private:
    Speaker() = default;
    std::unique_ptr<audio_output::OutputStream> stream_;
    std::shared_ptr<Shared> shared_;
    std::uint32_t rate_ = 0;
};

// What the player tells its owner.
class PlaybackEvents {
  public:
    virtual ~PlaybackEvents() = default;
    // The first reply audio reached the device.
    virtual void started() = 0;
    // The current output loudness (RMS of the last buffer).
    virtual void level(float value) = 0;
};

// ---- reply chunk channel
// -------------------------------------------------------------------------

struct EndOfReply {};
using ReplyMessage = std::variant<std::vector<float>, EndOfReply>;

class ReplyChannel;
// Sending ends; the channel closes when the last one goes.
class ReplySender {
  public:
    explicit ReplySender(std::shared_ptr<ReplyChannel> ch);
    ReplySender(const ReplySender &other);
    ReplySender &operator=(const ReplySender &) = delete;
    ~ReplySender();
    void send(ReplyMessage message) const;

  private:
    std::shared_ptr<ReplyChannel> ch_;
};
class ReplyReceiver {
  public:
    explicit ReplyReceiver(std::shared_ptr<ReplyChannel> ch) : ch_(std::move(ch)) {}
    enum class Got { Message, Nothing, Closed };
    Got recv_for(std::chrono::milliseconds wait, ReplyMessage &out);

  private:
    std::shared_ptr<ReplyChannel> ch_;
};
std::pair<ReplySender, ReplyReceiver> make_reply_channel();

// Plays one reply; answers every sample received (at `rate`). Blocks until the reply has been
// heard or `stop` was raised; throws the speaker's open failure.
std::vector<float>
play_reply(ReplyReceiver &chunks, std::uint32_t rate, const Flag &stop, PlaybackEvents &events,
           const audio_output::DeviceProvider &device = &audio_output::default_output_device);

} // namespace lumora::voice_speaker
