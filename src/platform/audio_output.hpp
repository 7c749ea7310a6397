#pragma once
// Playback on the system's default output device (PortAudio over ALSA on Linux): mono float
// samples at their own rate, blocking until they have been played.
#include <vector>

namespace lumora::audio_output {

inline constexpr const char *kNoOutputDevice = "No audio output device";

// Plays the samples at gain 1.0 and returns when they have been played. Throws lumora::Error:
// kNoOutputDevice when there is none, else the library's text.
void play_mono(const std::vector<float> &samples, int sample_rate);

} // namespace lumora::audio_output
