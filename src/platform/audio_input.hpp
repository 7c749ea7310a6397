#pragma once
// Microphone capture: the system's default input device (PortAudio over ALSA on Linux), float32
// samples in the device's own rate and channel count. Recorders see only these interfaces, so a
// test can put any source in the device's place.
//
// Callbacks run on the audio thread: they must not block. A stream lives as long as its object
// and is closed when it goes.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace lumora::audio_input {

struct StreamConfig {
    std::uint32_t sample_rate = 0;
    std::uint16_t channels = 0;
};

struct Callbacks {
    // Interleaved samples, `frames` x channels of them.
    std::function<void(const float *interleaved, std::size_t frames)> on_data;
    // The stream failed or its device went away: the library's text, or where it has none what
    // was observed.
    std::function<void(const std::string &text)> on_error;
};

class InputStream {
  public:
    virtual ~InputStream() = default;
    // Starts delivering samples. Throws lumora::Error with the library's text.
    virtual void play() = 0;
};

class InputDevice {
  public:
    virtual ~InputDevice() = default;
    // Throws lumora::Error with the library's text.
    virtual StreamConfig default_config() = 0;
    // An input stream of float32 samples in `config`, with the device's default buffer size.
    // Throws lumora::Error with the library's text.
    virtual std::unique_ptr<InputStream> build_stream(const StreamConfig &config,
                                                      Callbacks callbacks) = 0;
};

// The device a capture uses; none when there is no input device.
using DeviceProvider = std::function<std::unique_ptr<InputDevice>()>;

// The default input device of the system, or none.
std::unique_ptr<InputDevice> default_input_device();

// Builds a stream on `device` and starts it. Throws lumora::Error "Build input stream: {}" or
// "Start recording: {}" with the library's text.
std::unique_ptr<InputStream> start_stream(InputDevice &device, const StreamConfig &config,
                                          Callbacks callbacks);

// What is reported when a running stream stops delivering without a word from the library (ALSA
// through PortAudio says nothing when a device disappears).
inline constexpr const char *kDeviceStalled = "the input device stopped delivering audio";

} // namespace lumora::audio_input
