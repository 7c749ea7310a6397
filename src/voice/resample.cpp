#include "voice/resample.hpp"

#include <algorithm>

namespace lumora::voice_chat {

std::vector<float> resample_linear(std::span<const float> samples, std::uint32_t from_rate,
                                   std::uint32_t to_rate) {
    // A rate of 0 has no step; the samples are passed on rather than divided by it.
    if (samples.empty() || from_rate == to_rate || from_rate == 0 || to_rate == 0)
        return {samples.begin(), samples.end()};
    const double step = static_cast<double>(from_rate) / static_cast<double>(to_rate);
    // ceil(n / step) in integers: the double quotient can land a hair above a whole number.
    const std::uint64_t n = samples.size();
    const std::uint64_t out_len = (n * to_rate + from_rate - 1) / from_rate;
    std::vector<float> out(static_cast<std::size_t>(out_len));
    const std::size_t last = samples.size() - 1;
    for (std::size_t i = 0; i < out.size(); ++i) {
        const double x = static_cast<double>(i) * step;
        const auto j = std::min(static_cast<std::size_t>(x), last);
        const std::size_t k = std::min(j + 1, last);
        const auto f = static_cast<float>(x - static_cast<double>(j));
        out[i] = (1.0f - f) * samples[j] + f * samples[k];
    }
    return out;
}

bool frame_acceptable(std::size_t samples, std::uint32_t sample_rate) {
    return samples > 0 && samples <= kMaxFrameSamples && sample_rate >= kMinFrameRate &&
           sample_rate <= kMaxFrameRate;
}

} // namespace lumora::voice_chat
