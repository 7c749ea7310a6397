#pragma once
// The median of a benchmark's paired ratios. A ratio whose two figures are timed seconds apart
// compares two states of a shared machine; timed back to back in each round, and the median of
// the rounds taken, one round slowed by the machine's other work does not move it.
#include <algorithm>
#include <vector>

namespace lumora::bench {

inline double median(std::vector<double> v) {
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    const std::size_t m = v.size() / 2;
    return v.size() % 2 ? v[m] : (v[m - 1] + v[m]) / 2;
}

} // namespace lumora::bench
