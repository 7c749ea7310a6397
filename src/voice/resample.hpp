#pragma once
// The one linear resampling rule of the voice code: capture, hands-free frames, playback, archive
// writing, and the recorders that bring device audio to 16 kHz.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace lumora::voice_chat {

// step = from_rate / to_rate; ceil(n / step) samples (counted exactly, so 16 kHz -> 48 kHz gives
// 3n); output i reads position i x step, (1 - f) x in[j] + f x in[min(j + 1, n - 1)]. Each call
// stands alone. Equal rates, a rate of 0 or no samples answer a copy.
std::vector<float> resample_linear(std::span<const float> samples, std::uint32_t from_rate,
                                   std::uint32_t to_rate);

// Audio frames the interface sends (hands-free listening, instant shadowing) are taken only at a
// rate a microphone can have and only up to ten seconds at the highest of them: a rate of 1 would
// make each sample 16,000 on the way to 16 kHz. A frame outside these bounds is dropped whole.
inline constexpr std::uint32_t kMinFrameRate = 8000;
inline constexpr std::uint32_t kMaxFrameRate = 192000;
inline constexpr std::size_t kMaxFrameSamples = 10 * kMaxFrameRate;
bool frame_acceptable(std::size_t samples, std::uint32_t sample_rate);

} // namespace lumora::voice_chat
