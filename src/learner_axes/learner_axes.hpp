#pragma once
// The learner model's axes: summaries of the learner's attempts that the progress views and the
// comparison replies share.
#include <optional>
#include <vector>

namespace lumora::learner_axes {

// The arithmetic mean, none for an empty list.
std::optional<float> mean(const std::vector<float> &values);

} // namespace lumora::learner_axes
