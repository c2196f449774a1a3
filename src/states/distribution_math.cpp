#include "states/distribution_math.hpp"

#include "runtime/logging.hpp"

#include <numeric>

namespace MathUtils::details {

void warn_null_components() {
  Logging::log(Logging::User, spdlog::level::warn, "Unable to normalize an object with only null components");
}

DiscreteTable::DiscreteTable(std::vector<double> weights) {
  if (weights.size() < 2) return;
  // Same operations in the same order as std::discrete_distribution, so seeded runs agree with it.
  const double sum = std::accumulate(weights.begin(), weights.end(), 0.0);
  for (double& w : weights) w /= sum;
  std::partial_sum(weights.begin(), weights.end(), weights.begin());
  weights.back() = 1.0;
  cumulative_ = std::move(weights);
}

}  // namespace MathUtils::details
