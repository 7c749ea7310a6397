/*
 * Finds default PortAudio devices and runs one callback-driven stream per Stream object. A Device
 * carries a shared Library reference that the Stream copies, so PortAudio stays initialised while
 * either exists. The constructor opens the stream; start() runs it and launches the watchdog. The
 * audio thread's data() stamps last_call_, which watch() reads to notice silence.
 */
#include "platform/portaudio_lib.hpp"

#include <algorithm>
#include <utility>

#include "base/error.hpp"

namespace lumora::portaudio {

namespace {

// How long a started stream may go without a call from the device before it counts as gone.
constexpr auto kStallLimit = std::chrono::seconds(2);

int max_channels(const PaDeviceInfo *info, Direction direction) {
    if (!info)
        return 0;
    return direction == Direction::Input ? info->maxInputChannels : info->maxOutputChannels;
}

} // namespace

std::optional<Device> default_device(Direction direction) {
    auto lib = std::make_shared<Library>();
    if (!lib->ok())
        return std::nullopt;
    PaDeviceIndex index =
        direction == Direction::Input ? Pa_GetDefaultInputDevice() : Pa_GetDefaultOutputDevice();
    // On this return the local reference is the last one, so PortAudio is terminated again.
    if (index == paNoDevice || max_channels(Pa_GetDeviceInfo(index), direction) <= 0)
        return std::nullopt;
    return Device{std::move(lib), index};
}

Shape default_shape(PaDeviceIndex index, Direction direction) {
    const PaDeviceInfo *info = Pa_GetDeviceInfo(index);
    const int channels = max_channels(info, direction);
    if (channels <= 0)
        throw Error(direction == Direction::Input ? "the device has no input channels"
                                                  : "the device has no output channels");
    // A null info counted as 0 channels and has thrown above. Eight channels become 2; one stays
    // 1.
    return Shape{static_cast<std::uint32_t>(info->defaultSampleRate),
                 static_cast<std::uint16_t>(std::min(channels, 2))};
}

Stream::Stream(const Device &device, Direction direction, const Shape &shape, OnBuffer on_buffer,
               OnError on_error, const char *stalled_text)
    : lib_(device.lib), on_buffer_(std::move(on_buffer)), on_error_(std::move(on_error)),
      stalled_text_(stalled_text) {
    const PaDeviceInfo *info = Pa_GetDeviceInfo(device.index);
    PaStreamParameters params{};
    params.device = device.index;
    params.channelCount = shape.channels;
    params.sampleFormat = paFloat32;
    const bool input = direction == Direction::Input;
    if (info)
        params.suggestedLatency =
            input ? info->defaultLowInputLatency : info->defaultLowOutputLatency;
    // A null parameter set leaves that direction out. PortAudio keeps `this` for its callbacks, so
    // the object must stay at its address.
    PaError err = Pa_OpenStream(&stream_, input ? &params : nullptr, input ? nullptr : &params,
                                shape.sample_rate, paFramesPerBufferUnspecified, paNoFlag,
                                &Stream::data, this);
    if (err != paNoError) {
        stream_ = nullptr;
        throw Error(pa_text(err));
    }
}

Stream::~Stream() {
    {
        std::lock_guard lock(mu_);
        closing_ = true;
    }
    cv_.notify_all();
    // The watchdog queries stream_, so it must end before the stream is closed. It is not joinable
    // when start() never ran or threw.
    if (watchdog_.joinable())
        watchdog_.join();
    if (stream_) {
        Pa_AbortStream(stream_);
        Pa_CloseStream(stream_);
    }
}

void Stream::start() {
    // Seeded before the device's first call; the initial 0 could look like a long stall.
    last_call_.store(Clock::now().time_since_epoch().count());
    PaError err = Pa_StartStream(stream_);
    if (err != paNoError)
        throw Error(pa_text(err));
    watchdog_ = std::thread([this] { watch(); });
}

int Stream::data(const void *input, void *output, unsigned long frames,
                 const PaStreamCallbackTimeInfo *, PaStreamCallbackFlags, void *user) {
    auto *self = static_cast<Stream *>(user);
    self->last_call_.store(Clock::now().time_since_epoch().count());
    self->on_buffer_(input, output, frames);
    return paContinue;
}

void Stream::watch() {
    std::unique_lock lock(mu_);
    while (!closing_) {
        cv_.wait_for(lock, std::chrono::milliseconds(100));
        if (closing_)
            return;
        auto last = Clock::time_point(Clock::duration(last_call_.load()));
        // Pa_IsStreamActive gives 1 while running, 0 or a negative error otherwise, so an error
        // counts as stopped too.
        bool stopped = Pa_IsStreamActive(stream_) != 1;
        if (stopped || Clock::now() - last > kStallLimit) {
            const PaHostErrorInfo *info = stopped ? Pa_GetLastHostErrorInfo() : nullptr;
            std::string text = info && info->errorText && *info->errorText
                                   ? std::string(info->errorText)
                                   : std::string(stalled_text_);
            // Unlocked so that a destructor on another thread can set closing_ meanwhile. The
            // callback runs on the watchdog thread and must not destroy this Stream, whose
            // destructor joins that thread.
            lock.unlock();
            if (on_error_)
                on_error_(text);
            return;
        }
    }
}

} // namespace lumora::portaudio
