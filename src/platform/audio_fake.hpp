#pragma once
// Stand-in audio devices, so every capture and playback path runs without a sound card: an input
// that delivers scripted chunks, and an output that pulls buffers on a simulated clock, either
// when told to (`pull`) or by itself at a chosen pace.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/audio_input.hpp"
#include "platform/audio_output.hpp"

namespace lumora::audio_fake {

struct InputScript {
    audio_input::StreamConfig config{48000, 2};
    // Interleaved chunks, delivered in order once the stream plays.
    std::vector<std::vector<float>> chunks;
    // Real time between two chunks.
    std::chrono::microseconds interval{1000};
    // The device is lost before this chunk: the error callback hears of it and nothing more comes.
    std::size_t lose_before = SIZE_MAX;
};

// The device a capture finds, playing `script`.
audio_input::DeviceProvider input_device(InputScript script);

inline constexpr const char *kDeviceLost = "device lost";

struct OutputOptions {
    audio_output::StreamConfig config{48000, 2};
    std::size_t buffer_frames = 480;
    // 0: buffers are pulled only by `pull`; otherwise a thread pulls them at this many times real
    // time while a stream plays.
    double pace = 0.0;
    // Off: played() stays empty, for a long run whose memory is measured without this record.
    bool keep_played = true;
};

// The output side of the fake: a device provider for the players, and the record of what the
// device played. One stream at a time.
class FakeOutput : public std::enable_shared_from_this<FakeOutput> {
  public:
    static std::shared_ptr<FakeOutput> make(OutputOptions options);

    audio_output::DeviceProvider provider();

    // Pulls up to `n` buffers from the playing stream; answers how many were pulled.
    std::size_t pull(std::size_t n);
    // The device's clock: seconds of buffers pulled so far.
    double clock_seconds() const;
    // The first channel of every buffer pulled, in order.
    std::vector<float> played() const;
    // Whether every frame pulled so far carried the same sample on all channels.
    bool channels_agree() const;
    std::size_t streams_opened() const;
    bool playing() const;
    // Waits until a stream plays (true) or the time is up.
    bool wait_playing(std::chrono::milliseconds timeout) const;
    // Waits until the buffers pulled reach a clock of `seconds` (true) or the time is up.
    bool wait_clock(double seconds, std::chrono::milliseconds timeout) const;
    // The device goes away: the stream's error callback hears of it and no more is pulled.
    void lose();

    const OutputOptions &options() const { return options_; }

    // For the fake's own streams.
    struct Stream;
    void attach(Stream *s);
    void detach(Stream *s);
    bool pull_one_from(Stream *s);

  private:
    explicit FakeOutput(OutputOptions options) : options_(options) {}
    bool pull_locked();

    OutputOptions options_;
    mutable std::mutex mu_;
    mutable std::condition_variable cv_;
    Stream *current_ = nullptr;
    bool lost_ = false;
    std::size_t opened_ = 0;
    std::size_t pulled_ = 0;
    bool agree_ = true;
    std::vector<float> played_;
    std::vector<float> scratch_;
};

} // namespace lumora::audio_fake
