#include "simulators/svd_sampler.hpp"

#include "runtime/logging.hpp"
#include "simulators/errors.hpp"
#include "simulators/photon_minimum.hpp"
#include "states/noisy_fock_state.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <variant>

namespace simulators {

namespace {

// Photon count of a single-component entry (the inputs were checked to have one component).
int photon_count(const StateVector& sv) {
  const auto counts = sv.n();
  return counts.empty() ? 0 : *counts.begin();
}

// trunc(value) as a shot count, where a plain conversion of NaN or of a value beyond int would be
// undefined: NaN and negative values give 0, large ones the largest int.
int to_shot_count(double value) {
  if (!(value > 0)) return 0;
  if (value >= static_cast<double>(std::numeric_limits<int>::max())) return std::numeric_limits<int>::max();
  return static_cast<int>(value);
}

}  // namespace

SVDSampler::SVDSampler(const StateVectorDistribution& input, int min_photons_filter, int herald_photons, int count,
                       std::optional<int>& max_shots) {
  double max_p = 0;
  for (const auto& [sv, p] : input)
    if (photon_count(sv) > 0) max_p = std::max(max_p, p);

  const double threshold = max_p / count;
  const int min_total = min_photons_with_heralds(min_photons_filter, herald_photons);
  for (const auto& [sv, p] : input) {
    if (photon_count(sv) < min_total)
      physical_perf_ -= p;
    else if (p >= threshold)
      distribution_[sv] = p;
  }
  distribution_.n_max = input.n_max;

  if (min_total > 1 && max_shots && !input.empty()) {
    // A shot counts every state with photons; the sampler only draws those with min_total.
    double limit = static_cast<double>(*max_shots) * physical_perf_;
    const StateVector vacuum{AnyFockState(FockState(input.begin()->first.modeCount()))};
    if (const auto it = input.find(vacuum); it != input.end()) limit /= 1 - it->second;
    max_shots = to_shot_count(limit);
  }

  double sum = 0;
  for (const auto& entry : distribution_) sum += entry.second;
  // Left unnormalised when it cannot be drawn from: the run refuses it (check_drawable).
  weight_ = std::isfinite(sum) && sum > 0 ? sum : 0;
  if (weight_ > 0)
    for (auto& entry : distribution_) entry.second /= sum;
  if (!distribution_.empty()) mode_count_ = distribution_.begin()->first.modeCount();

  Logging::log(Logging::General, spdlog::level::debug, "Reduced input SVD from {} to {} elements using {} threshold",
               static_cast<std::uint64_t>(input.size()), static_cast<std::uint64_t>(distribution_.size()), threshold);
}

void SVDSampler::check_drawable() const {
  if (distribution_.empty()) throw_nothing_to_draw();
  if (!drawable()) {
    double sum = 0;
    for (const auto& entry : distribution_) sum += entry.second;
    throw_null_input_weights(sum);
  }
}

std::vector<std::vector<FockState>> SVDSampler::generate_separated_samples(std::uint64_t count) const {
  const std::vector<StateVector> drawn = distribution_.sample(count);
  std::vector<std::vector<FockState>> out;
  out.reserve(drawn.size());
  for (const StateVector& sv : drawn) {
    const AnyFockState& state = sv.begin_unnormalized()->first;
    if (const auto* noisy = std::get_if<NoisyFockState>(&state))
      out.push_back(noisy->separate_state());
    else
      out.push_back({std::get<FockState>(state)});
  }
  return out;
}

}  // namespace simulators
