#pragma once
// What the PortAudio input and output layers share: one initialisation of the library held by
// each device and stream, the library's error text, the default device in either direction and
// the stream holder with its watchdog.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <portaudio.h>

namespace lumora::portaudio {

inline std::string pa_text(PaError err) {
    if (err == paUnanticipatedHostError) {
        const PaHostErrorInfo *info = Pa_GetLastHostErrorInfo();
        if (info && info->errorText && *info->errorText)
            return info->errorText;
    }
    return Pa_GetErrorText(err);
}

class Library {
  public:
    Library() : err_(Pa_Initialize()) {}
    ~Library() {
        if (err_ == paNoError)
            Pa_Terminate();
    }
    Library(const Library &) = delete;
    Library &operator=(const Library &) = delete;
    bool ok() const { return err_ == paNoError; }

  private:
    PaError err_;
};

enum class Direction { Input, Output };

struct Device {
    std::shared_ptr<Library> lib;
    PaDeviceIndex index = paNoDevice;
};

// The system's default device with channels in `direction`; none when the library does not start
// or there is no such device.
std::optional<Device> default_device(Direction direction);

struct Shape {
    std::uint32_t sample_rate = 0;
    std::uint16_t channels = 0;
};

// The device's default rate and at most two of its channels in `direction`: ALSA's "default"
// device offers any count through its converter, and mono or stereo is what a microphone gives
// and the speakers are. Throws lumora::Error "the device has no input channels" (or output).
Shape default_shape(PaDeviceIndex index, Direction direction);

// One stream of interleaved float32 samples in one direction, with the device's default buffer
// size; aborted and closed when it goes. Once started, a watchdog reports once through `on_error`
// when the stream stops or the device has not called for two seconds (ALSA through PortAudio
// says nothing when a device disappears): the host's error text, else `stalled_text`.
class Stream {
  public:
    // On the audio thread with PortAudio's buffers: `input` for an input stream, `output` for an
    // output stream; must not block.
    using OnBuffer = std::function<void(const void *input, void *output, unsigned long frames)>;
    using OnError = std::function<void(const std::string &text)>;

    // Opens the stream. Throws lumora::Error with the library's text.
    Stream(const Device &device, Direction direction, const Shape &shape, OnBuffer on_buffer,
           OnError on_error, const char *stalled_text);
    ~Stream();
    Stream(const Stream &) = delete;
    Stream &operator=(const Stream &) = delete;

    // Throws lumora::Error with the library's text.
    void start();

  private:
    using Clock = std::chrono::steady_clock;

    static int data(const void *input, void *output, unsigned long frames,
                    const PaStreamCallbackTimeInfo *, PaStreamCallbackFlags, void *user);
    void watch();

    std::shared_ptr<Library> lib_; // first in, last out: the library outlives the stream
    OnBuffer on_buffer_;
    OnError on_error_;
    const char *stalled_text_;
    PaStream *stream_ = nullptr;
    std::atomic<Clock::rep> last_call_{0};
    std::mutex mu_;
    std::condition_variable cv_;
    bool closing_ = false;
    std::thread watchdog_;
};

} // namespace lumora::portaudio
