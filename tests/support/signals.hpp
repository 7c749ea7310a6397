#pragma once
// Test signals for the audio analyses: a pure tone and a rising sweep, as float samples.
#include <cmath>
#include <cstddef>
#include <vector>

namespace lumora::test {

inline std::vector<float> sine(double hz, double secs, int rate, float amp = 0.5f) {
    std::vector<float> s(static_cast<std::size_t>(secs * rate));
    for (std::size_t i = 0; i < s.size(); ++i)
        s[i] = amp * static_cast<float>(std::sin(2 * M_PI * hz * static_cast<double>(i) / rate));
    return s;
}

// A sweep whose frequency rises linearly from f0 to f1.
inline std::vector<float> sweep(double f0, double f1, double secs, int rate) {
    std::vector<float> s(static_cast<std::size_t>(secs * rate));
    double phase = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
        double f = f0 + (f1 - f0) * static_cast<double>(i) / static_cast<double>(s.size());
        phase += 2 * M_PI * f / rate;
        s[i] = 0.5f * static_cast<float>(std::sin(phase));
    }
    return s;
}

} // namespace lumora::test
