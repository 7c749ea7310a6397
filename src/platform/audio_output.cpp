/*
 * Implements the playback interfaces over PortAudio: default_output_device wraps the system's
 * device, the device builds streams, and a started stream asks the player's on_data to fill each
 * buffer. Failures and stalls are reported through on_error, which is handed to the underlying
 * stream.
 */
#include "platform/audio_output.hpp"

#include <algorithm>
#include <utility>

#include "base/error.hpp"
#include "platform/portaudio_lib.hpp"

namespace lumora::audio_output {
namespace {

using portaudio::Direction;

class PaOutputStream final : public OutputStream {
  public:
    PaOutputStream(const portaudio::Device &device, const StreamConfig &config, Callbacks cb)
        : stream_(
              device, Direction::Output, {config.sample_rate, config.channels},
              [on_data = std::move(cb.on_data),
               channels = config.channels](const void *, void *output, unsigned long frames) {
                  auto *out = static_cast<float *>(output);
                  if (!out)
                      return;
                  // Silence is written first, so a player that fills only part of the buffer
                  // leaves no stray samples. The size is in samples: 480 frames in 2 channels
                  // clear 960 floats. The channel count is captured by value because config is
                  // only a reference to the caller's object.
                  std::fill(out, out + frames * channels, 0.0f);
                  on_data(out, frames);
              },
              std::move(cb.on_error), kDeviceStalled) {}

    void play() override { stream_.start(); }

  private:
    portaudio::Stream stream_;
};

class PaDevice final : public OutputDevice {
  public:
    explicit PaDevice(portaudio::Device device) : device_(std::move(device)) {}

    StreamConfig default_config() override {
        const auto shape = portaudio::default_shape(device_.index, Direction::Output);
        return {shape.sample_rate, shape.channels};
    }

    std::unique_ptr<OutputStream> build_stream(const StreamConfig &config,
                                               Callbacks callbacks) override {
        // A zero rate or channel count is refused before any stream is constructed.
        if (config.channels == 0 || config.sample_rate == 0)
            throw Error("bad stream configuration");
        return std::make_unique<PaOutputStream>(device_, config, std::move(callbacks));
    }

  private:
    portaudio::Device device_;
};

} // namespace

std::unique_ptr<OutputDevice> default_output_device() {
    auto device = portaudio::default_device(Direction::Output);
    // Null means that there is no output device; it is left to the caller to report.
    if (!device)
        return nullptr;
    return std::make_unique<PaDevice>(std::move(*device));
}

} // namespace lumora::audio_output
