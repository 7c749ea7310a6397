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

// One round of two sides, each returning its own time, timed in the order one, other, other,
// one, so that a drift of the machine's pace weighs on both alike.
struct PairedRound {
    double ratio; // the other side's time over the first's
    double total; // all four times
};
template <typename One, typename Other> PairedRound paired_round(One &&one, Other &&other) {
    const double a = one(), b = other();
    const double c = other(), d = one();
    return {(b + c) / (a + d), a + b + c + d};
}

} // namespace lumora::bench
