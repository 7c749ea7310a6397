#pragma once
// Playback: the system's default output device (PortAudio over ALSA on Linux), float32 samples
// in the device's own rate and channel count, pulled by the device through a data callback. The
// players see only these interfaces, so a test can put any sink in the device's place
// (platform/audio_fake).
//
// Callbacks run on the audio thread: they must not block. A stream lives as long as its object
// and is closed when it goes.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace lumora::audio_output {

inline constexpr const char *kNoOutputDevice = "No audio output device";

struct StreamConfig {
    std::uint32_t sample_rate = 0;
    std::uint16_t channels = 0;
};

struct Callbacks {
    // Fills `frames` x channels interleaved samples.
    std::function<void(float *interleaved, std::size_t frames)> on_data;
    // The stream failed or its device went away: the library's text, or what was observed.
    std::function<void(const std::string &text)> on_error;
};

class OutputStream {
  public:
    virtual ~OutputStream() = default;
    // Starts pulling samples. Throws lumora::Error with the library's text.
    virtual void play() = 0;
};

class OutputDevice {
  public:
    virtual ~OutputDevice() = default;
    // Throws lumora::Error with the library's text.
    virtual StreamConfig default_config() = 0;
    // An output stream of float32 samples in `config`, with the device's default buffer size.
    // Throws lumora::Error with the library's text.
    virtual std::unique_ptr<OutputStream> build_stream(const StreamConfig &config,
                                                       Callbacks callbacks) = 0;
};

// The device a player uses; none when there is no output device.
using DeviceProvider = std::function<std::unique_ptr<OutputDevice>()>;

// The default output device of the system, or none.
std::unique_ptr<OutputDevice> default_output_device();

// What is reported when a running stream stops pulling without a word from the library.
inline constexpr const char *kDeviceStalled = "the output device stopped playing";

} // namespace lumora::audio_output
