#pragma once
// Resampling one block of microphone samples to 16 kHz, as the recorders take it.
#include <cstdint>
#include <span>
#include <vector>

namespace lumora::voice_chat {

// The block at 16 kHz: ratio = rate / 16000, ceil(n / ratio) samples, output k read at k x ratio
// with linear interpolation (the last input sample when the next one is missing). Each block is
// resampled on its own. A rate of 16000 or 0, or no samples, answers the block unchanged.
std::vector<float> resample_linear(std::span<const float> samples, std::uint32_t rate);

} // namespace lumora::voice_chat
