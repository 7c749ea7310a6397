#include "platform/audio_input.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include <portaudio.h>

#include "base/error.hpp"
#include "platform/portaudio_lib.hpp"

namespace lumora::audio_input {

namespace {

using Clock = std::chrono::steady_clock;

// How long a started stream may deliver nothing before its device counts as gone.
constexpr auto kStallLimit = std::chrono::seconds(2);

using portaudio::Library;
using portaudio::pa_text;

class PaStreamHolder final : public InputStream {
  public:
    PaStreamHolder(std::shared_ptr<Library> lib, Callbacks cb)
        : lib_(std::move(lib)), cb_(std::move(cb)) {}

    ~PaStreamHolder() override {
        {
            std::lock_guard lock(mu_);
            closing_ = true;
        }
        cv_.notify_all();
        if (watchdog_.joinable())
            watchdog_.join();
        if (stream_) {
            Pa_AbortStream(stream_);
            Pa_CloseStream(stream_);
        }
    }

    void open(PaDeviceIndex device, const StreamConfig &config) {
        const PaDeviceInfo *info = Pa_GetDeviceInfo(device);
        PaStreamParameters params{};
        params.device = device;
        params.channelCount = config.channels;
        params.sampleFormat = paFloat32;
        params.suggestedLatency = info ? info->defaultLowInputLatency : 0.0;
        PaError err =
            Pa_OpenStream(&stream_, &params, nullptr, config.sample_rate,
                          paFramesPerBufferUnspecified, paNoFlag, &PaStreamHolder::data, this);
        if (err != paNoError) {
            stream_ = nullptr;
            throw Error(pa_text(err));
        }
    }

    void play() override {
        last_data_.store(Clock::now().time_since_epoch().count());
        PaError err = Pa_StartStream(stream_);
        if (err != paNoError)
            throw Error(pa_text(err));
        watchdog_ = std::thread([this] { watch(); });
    }

  private:
    static int data(const void *input, void *, unsigned long frames,
                    const PaStreamCallbackTimeInfo *, PaStreamCallbackFlags, void *user) {
        auto *self = static_cast<PaStreamHolder *>(user);
        self->last_data_.store(Clock::now().time_since_epoch().count());
        if (input && frames > 0)
            self->cb_.on_data(static_cast<const float *>(input), frames);
        return paContinue;
    }

    // A device that disappears leaves the stream running without data; report that once.
    void watch() {
        std::unique_lock lock(mu_);
        while (!closing_) {
            cv_.wait_for(lock, std::chrono::milliseconds(100));
            if (closing_)
                return;
            auto last = Clock::time_point(Clock::duration(last_data_.load()));
            bool stopped = Pa_IsStreamActive(stream_) != 1;
            if (stopped || Clock::now() - last > kStallLimit) {
                const PaHostErrorInfo *info = stopped ? Pa_GetLastHostErrorInfo() : nullptr;
                std::string text = info && info->errorText && *info->errorText
                                       ? std::string(info->errorText)
                                       : std::string(kDeviceStalled);
                lock.unlock();
                cb_.on_error(text);
                return;
            }
        }
    }

    std::shared_ptr<Library> lib_;
    Callbacks cb_;
    PaStream *stream_ = nullptr;
    std::atomic<Clock::rep> last_data_{0};
    std::mutex mu_;
    std::condition_variable cv_;
    bool closing_ = false;
    std::thread watchdog_;
};

class PaDevice final : public InputDevice {
  public:
    PaDevice(std::shared_ptr<Library> lib, PaDeviceIndex index)
        : lib_(std::move(lib)), index_(index) {}

    StreamConfig default_config() override {
        const PaDeviceInfo *info = Pa_GetDeviceInfo(index_);
        if (!info || info->maxInputChannels <= 0)
            throw Error("the device has no input channels");
        // ALSA's "default" device offers any channel count through its converter; mono or
        // stereo is what a microphone gives.
        StreamConfig c;
        c.sample_rate = static_cast<std::uint32_t>(info->defaultSampleRate);
        c.channels = static_cast<std::uint16_t>(std::min(info->maxInputChannels, 2));
        return c;
    }

    std::unique_ptr<InputStream> build_stream(const StreamConfig &config,
                                              Callbacks callbacks) override {
        auto stream = std::make_unique<PaStreamHolder>(lib_, std::move(callbacks));
        stream->open(index_, config);
        return stream;
    }

  private:
    std::shared_ptr<Library> lib_;
    PaDeviceIndex index_;
};

} // namespace

std::unique_ptr<InputDevice> default_input_device() {
    auto lib = std::make_shared<Library>();
    if (!lib->ok())
        return nullptr;
    PaDeviceIndex index = Pa_GetDefaultInputDevice();
    if (index == paNoDevice)
        return nullptr;
    const PaDeviceInfo *info = Pa_GetDeviceInfo(index);
    if (!info || info->maxInputChannels <= 0)
        return nullptr;
    return std::make_unique<PaDevice>(std::move(lib), index);
}

std::unique_ptr<InputStream> start_stream(InputDevice &device, const StreamConfig &config,
                                          Callbacks callbacks) {
    std::unique_ptr<InputStream> stream;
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
