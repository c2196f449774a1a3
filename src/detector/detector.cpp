#include "detector/detector.hpp"

#include <stdexcept>
#include <utility>

#include <fmt/format.h>

#include "runtime/rng.hpp"
#include "states/distribution_math.hpp"

namespace Detector {

ADetector::ADetector(int behaviour, std::string name) : _behaviour(behaviour), _name(std::move(name)) {}

void ADetector::check_photon_count(int n) {
  if (n < 0) throw std::invalid_argument(fmt::format("Invalid photon count: {}", n));
}

std::vector<double> const& ADetector::detect(int n) const {
  check_photon_count(n);
  if (static_cast<std::size_t>(n) >= _cache.size()) _cache.resize(static_cast<std::size_t>(n) + 1);
  auto& entry = _cache[static_cast<std::size_t>(n)];
  // A distribution has n + 1 >= 1 entries, so empty means not computed; a failure leaves it so.
  if (entry.empty()) entry = _inner_detect(n);
  return entry;
}

int ADetector::sample(int n) const {
  auto const& weights = detect(n);
  if (weights.size() < 2) return 0;
  double sum = 0.0;
  for (double w : weights) sum += w;
  double const u = MathUtils::details::DiscreteTable::canonical(RNG::rng);
  // The first running sum of normalised weights that reaches u; the last one counts as exactly 1.
  double running = 0.0;
  int const last = static_cast<int>(weights.size()) - 1;
  for (int k = 0; k < last; ++k) {
    running += weights[static_cast<std::size_t>(k)] / sum;
    if (running >= u) return k;
  }
  return last;
}

}  // namespace Detector
