#pragma once
// The one linear resampling rule of the voice code: capture, hands-free frames, playback, archive
// writing, and the recorders that bring device audio to 16 kHz.
#include <cstdint>
#include <span>
#include <vector>

namespace lumora::voice_chat {

// step = from_rate / to_rate; ceil(n / step) samples (counted exactly, so 16 kHz -> 48 kHz gives
// 3n); output i reads position i x step, (1 - f) x in[j] + f x in[min(j + 1, n - 1)]. Each call
// stands alone. Equal rates, a rate of 0 or no samples answer a copy.
std::vector<float> resample_linear(std::span<const float> samples, std::uint32_t from_rate,
                                   std::uint32_t to_rate);

} // namespace lumora::voice_chat
