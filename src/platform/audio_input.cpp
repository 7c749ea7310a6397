/*
 * Implements the capture interfaces over PortAudio. default_input_device wraps the system's
 * device, the device builds streams, and a stream passes each buffer from the library to the
 * caller's on_data. start_stream joins building and starting for callers and works with any
 * InputDevice, not only the one made here.
 */
#include "platform/audio_input.hpp"

#include <string>
#include <utility>

#include "base/error.hpp"
#include "platform/portaudio_lib.hpp"

namespace lumora::audio_input {

namespace {

using portaudio::Direction;

class PaInputStream final : public InputStream {
  public:
    PaInputStream(const portaudio::Device &device, const StreamConfig &config, Callbacks cb)
        : stream_(
              device, Direction::Input, {config.sample_rate, config.channels},
              [on_data = std::move(cb.on_data)](const void *input, void *, unsigned long frames) {
                  // A buffer that is missing or has no frames is skipped, so on_data always gets a
                  // valid pointer and at least one frame.
                  if (input && frames > 0)
                      on_data(static_cast<const float *>(input), frames);
              },
              std::move(cb.on_error), kDeviceStalled) {}

    void play() override { stream_.start(); }

  private:
    portaudio::Stream stream_;
};

class PaDevice final : public InputDevice {
  public:
    explicit PaDevice(portaudio::Device device) : device_(std::move(device)) {}

    StreamConfig default_config() override {
        const auto shape = portaudio::default_shape(device_.index, Direction::Input);
        return {shape.sample_rate, shape.channels};
    }

    std::unique_ptr<InputStream> build_stream(const StreamConfig &config,
                                              Callbacks callbacks) override {
        return std::make_unique<PaInputStream>(device_, config, std::move(callbacks));
    }

  private:
    portaudio::Device device_;
};

} // namespace

std::unique_ptr<InputDevice> default_input_device() {
    auto device = portaudio::default_device(Direction::Input);
    // No input device is an ordinary answer, given as null and not as an exception.
    if (!device)
        return nullptr;
    return std::make_unique<PaDevice>(std::move(*device));
}

std::unique_ptr<InputStream> start_stream(InputDevice &device, const StreamConfig &config,
                                          Callbacks callbacks) {
    std::unique_ptr<InputStream> stream;
    // Building and starting are caught separately so that the prefix tells which step failed. If
    // play() throws, the stream just built is destroyed on the way out.
    try {
        stream = device.build_stream(config, std::move(callbacks));
    } catch (const std::exception &e) {
        throw Error(std::string("Build input stream: ") + e.what());
    }
    try {
        stream->play();
    } catch (const std::exception &e) {
        throw Error(std::string("Start recording: ") + e.what());
    }
    return stream;
}

} // namespace lumora::audio_input
