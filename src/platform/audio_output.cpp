#include "platform/audio_output.hpp"

#include <algorithm>

#include <portaudio.h>

#include "base/error.hpp"

namespace lumora::audio_output {
namespace {

// Frames handed to the device per write: small enough to start at once.
constexpr unsigned long kWriteFrames = 2048;

void check(PaError err) {
    if (err != paNoError)
        throw Error(Pa_GetErrorText(err));
}

// One initialisation of the library, and the stream, for one playback.
class Playback {
  public:
    Playback() { check(Pa_Initialize()); }
    ~Playback() {
        if (stream_) {
            Pa_AbortStream(stream_);
            Pa_CloseStream(stream_);
        }
        Pa_Terminate();
    }
    Playback(const Playback &) = delete;
    Playback &operator=(const Playback &) = delete;

    void open(int sample_rate) {
        if (Pa_GetDefaultOutputDevice() == paNoDevice)
            throw Error(kNoOutputDevice);
        check(Pa_OpenDefaultStream(&stream_, 0, 1, paFloat32, sample_rate,
                                   paFramesPerBufferUnspecified, nullptr, nullptr));
    }
    void play(const std::vector<float> &samples) {
        check(Pa_StartStream(stream_));
        for (std::size_t at = 0; at < samples.size(); at += kWriteFrames) {
            const auto n = std::min<std::size_t>(kWriteFrames, samples.size() - at);
            const PaError err = Pa_WriteStream(stream_, samples.data() + at, n);
            // An underflow only means a gap was heard; the rest is still played.
            if (err != paNoError && err != paOutputUnderflowed)
                throw Error(Pa_GetErrorText(err));
        }
        check(Pa_StopStream(stream_)); // returns once the buffered samples have been played
    }

  private:
    PaStream *stream_ = nullptr;
};

} // namespace

void play_mono(const std::vector<float> &samples, int sample_rate) {
    if (sample_rate <= 0)
        throw Error("bad sample rate");
    Playback p;
    p.open(sample_rate);
    p.play(samples);
}

} // namespace lumora::audio_output
