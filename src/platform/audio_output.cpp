#include "platform/audio_output.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <portaudio.h>

#include "base/error.hpp"
#include "platform/portaudio_lib.hpp"

namespace lumora::audio_output {
namespace {

using Clock = std::chrono::steady_clock;

// How long a started stream may pull nothing before its device counts as gone.
constexpr auto kStallLimit = std::chrono::seconds(2);

using portaudio::Library;
using portaudio::pa_text;

class PaStreamHolder final : public OutputStream {
  public:
    PaStreamHolder(std::shared_ptr<Library> lib, Callbacks cb, std::uint16_t channels)
        : lib_(std::move(lib)), cb_(std::move(cb)), channels_(channels) {}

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
        params.suggestedLatency = info ? info->defaultLowOutputLatency : 0.0;
        PaError err =
            Pa_OpenStream(&stream_, nullptr, &params, config.sample_rate,
                          paFramesPerBufferUnspecified, paNoFlag, &PaStreamHolder::data, this);
        if (err != paNoError) {
            stream_ = nullptr;
            throw Error(pa_text(err));
        }
    }

    void play() override {
        last_pull_.store(Clock::now().time_since_epoch().count());
        PaError err = Pa_StartStream(stream_);
        if (err != paNoError)
            throw Error(pa_text(err));
        watchdog_ = std::thread([this] { watch(); });
    }

  private:
    static int data(const void *, void *output, unsigned long frames,
                    const PaStreamCallbackTimeInfo *, PaStreamCallbackFlags, void *user) {
        auto *self = static_cast<PaStreamHolder *>(user);
        self->last_pull_.store(Clock::now().time_since_epoch().count());
        auto *out = static_cast<float *>(output);
        if (!out)
            return paContinue;
        std::fill(out, out + frames * self->channels_, 0.0f);
        self->cb_.on_data(out, frames);
        return paContinue;
    }

    // A device that disappears leaves the stream without pulls; report that once.
    void watch() {
        std::unique_lock lock(mu_);
        while (!closing_) {
            cv_.wait_for(lock, std::chrono::milliseconds(100));
            if (closing_)
                return;
            auto last = Clock::time_point(Clock::duration(last_pull_.load()));
            bool stopped = Pa_IsStreamActive(stream_) != 1;
            if (stopped || Clock::now() - last > kStallLimit) {
                const PaHostErrorInfo *info = stopped ? Pa_GetLastHostErrorInfo() : nullptr;
                std::string text = info && info->errorText && *info->errorText
                                       ? std::string(info->errorText)
                                       : std::string(kDeviceStalled);
                lock.unlock();
                if (cb_.on_error)
                    cb_.on_error(text);
                return;
            }
        }
    }

    std::shared_ptr<Library> lib_;
    Callbacks cb_;
    std::uint16_t channels_;
    PaStream *stream_ = nullptr;
    std::atomic<Clock::rep> last_pull_{0};
    std::mutex mu_;
    std::condition_variable cv_;
    bool closing_ = false;
    std::thread watchdog_;
};

class PaDevice final : public OutputDevice {
  public:
    PaDevice(std::shared_ptr<Library> lib, PaDeviceIndex index)
        : lib_(std::move(lib)), index_(index) {}

    StreamConfig default_config() override {
        const PaDeviceInfo *info = Pa_GetDeviceInfo(index_);
        if (!info || info->maxOutputChannels <= 0)
            throw Error("the device has no output channels");
        // ALSA's "default" device offers many channels through its converter; stereo is what the
        // speakers are.
        StreamConfig c;
        c.sample_rate = static_cast<std::uint32_t>(info->defaultSampleRate);
        c.channels = static_cast<std::uint16_t>(std::min(info->maxOutputChannels, 2));
        return c;
    }

    std::unique_ptr<OutputStream> build_stream(const StreamConfig &config,
                                               Callbacks callbacks) override {
        if (config.channels == 0 || config.sample_rate == 0)
            throw Error("bad stream configuration");
        auto stream = std::make_unique<PaStreamHolder>(lib_, std::move(callbacks), config.channels);
        stream->open(index_, config);
        return stream;
    }

  private:
    std::shared_ptr<Library> lib_;
    PaDeviceIndex index_;
};

} // namespace

std::unique_ptr<OutputDevice> default_output_device() {
    auto lib = std::make_shared<Library>();
    if (!lib->ok())
        return nullptr;
    PaDeviceIndex index = Pa_GetDefaultOutputDevice();
    if (index == paNoDevice)
        return nullptr;
    const PaDeviceInfo *info = Pa_GetDeviceInfo(index);
    if (!info || info->maxOutputChannels <= 0)
        return nullptr;
    return std::make_unique<PaDevice>(std::move(lib), index);
}

} // namespace lumora::audio_output
