#include "learner_axes/learner_axes.hpp"

namespace lumora::learner_axes {

std::optional<float> mean(const std::vector<float> &values) {
    if (values.empty())
        return std::nullopt;
    // Summed in double so a long list of scores does not lose the small ones.
    double sum = 0.0;
    for (float v : values)
        sum += v;
    return static_cast<float>(sum / static_cast<double>(values.size()));
}

} // namespace lumora::learner_axes
