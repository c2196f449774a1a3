#include "source/source.hpp"

#include "source/errors.hpp"
#include "states/any_fock_state.hpp"
#include "states/code_buffer.hpp"
#include "states/distribution_math.hpp"
#include "states/noisy_fock_state.hpp"
#include "states/state_vector.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

namespace {

// Tags of a one-mode noisy state (named, so that {0} cannot pick the photon-count overload).
using Tags = std::vector<std::uint8_t>;

}  // namespace

Source::Source(double emission_probability, double multiphoton_component, double indistinguishability, double losses,
               bool g2_distinguishable)
    : emission_probability_(emission_probability),
      multiphoton_component_(multiphoton_component),
      indistinguishability_(indistinguishability),
      losses_(losses),
      g2_distinguishable_(g2_distinguishable) {
  const double b = emission_probability;
  const double g = multiphoton_component;
  // Written as "not inside" so that NaN fails too.
  if (!(b > 0 && b <= 1)) source_errors::throw_emission_probability();
  if (!(g >= 0 && g <= 1)) source_errors::throw_multiphoton_component();
  if (b * g > 0.5) source_errors::throw_g2_product();
  if (!(indistinguishability >= 0 && indistinguishability <= 1)) source_errors::throw_indistinguishability();
  if (!(losses >= 0 && losses < 1)) source_errors::throw_losses();

  // p2 is the smaller root of g (b + p2)^2 = 2 p2, ((1 - b g) - sqrt(1 - 2 b g)) / g, written as
  //   p2 = g b^2 / (1 - b g + sqrt(1 - 2 b g))
  // so that nothing cancels for small g (and g = 0 gives 0 without a special case).
  const double p2 = g * b * b / (1 - b * g + std::sqrt(1 - 2 * b * g));
  const double p1 = b - p2;
  const double eta = 1 - losses;
  const double lambda = 1 - eta;
  two_photon_prob_ = (eta * eta) * p2;
  noise_photon_prob_ = (lambda * eta) * p2;
  signal_photon_prob_ = eta * p1 + noise_photon_prob_;
  zero_photon_prob_ = 1 - ((noise_photon_prob_ + signal_photon_prob_) + two_photon_prob_);
  distinguishable_fraction_ = 1 - std::sqrt(indistinguishability);
}

bool Source::is_perfect() const noexcept {
  return emission_probability_ == 1 && multiphoton_component_ == 0 && indistinguishability_ == 1 && losses_ == 0;
}

bool Source::is_partially_distinguishable() const noexcept {
  return indistinguishability_ != 1 || noise_distinguishable();
}

bool Source::operator==(const Source& other) const noexcept {
  return emission_probability_ == other.emission_probability_ &&
         multiphoton_component_ == other.multiphoton_component_ &&
         indistinguishability_ == other.indistinguishability_ && losses_ == other.losses_ &&
         g2_distinguishable_ == other.g2_distinguishable_;
}

void Source::insert_state(StateVectorDistribution& distribution, std::vector<std::uint8_t> tags, double probability,
                          double threshold) {
  if (!(probability > threshold)) return;
  check_code_buffer_length(tags.size());
  const int photons = static_cast<int>(tags.size());
  distribution[StateVector(AnyFockState(NoisyFockState(FockState(1, photons), tags, true)))] = probability;
  distribution.n_max = std::max(distribution.n_max, photons);
}

void Source::insert_state(StateVectorDistribution& distribution, int photons, double probability, double threshold) {
  if (!(probability > threshold)) return;
  distribution[StateVector(AnyFockState(FockState(1, photons)))] = probability;
  distribution.n_max = std::max(distribution.n_max, photons);
}

StateVectorDistribution Source::_generate_one_photon_distribution(double prob_threshold,
                                                                  std::uint8_t& tag_counter) const {
  StateVectorDistribution d;
  insert_state(d, 0, zero_photon_prob_, prob_threshold);
  if (!is_partially_distinguishable()) {
    insert_state(d, 1, signal_photon_prob_ + noise_photon_prob_, prob_threshold);
    insert_state(d, 2, two_photon_prob_, prob_threshold);
    return d;
  }

  // Fresh tags must stay unique over the whole input: a counter that wrapped would hand out tag 0
  // (the main group) or an earlier tag, silently merging photons that should not interfere.
  const int needed = g2_distinguishable_ ? 2 : 1;
  if (tag_counter > 255 - needed) source_errors::throw_tags_exhausted();
  const std::uint8_t s = tag_counter + 1;
  const std::uint8_t r = tag_counter + 2;
  tag_counter += needed;

  const double d_frac = distinguishable_fraction_;
  const double i_frac = 1.0 - d_frac;
  if (!g2_distinguishable_) {
    insert_state(d, Tags{s}, d_frac * signal_photon_prob_, prob_threshold);
    insert_state(d, Tags{0}, i_frac * signal_photon_prob_ + noise_photon_prob_, prob_threshold);
    insert_state(d, Tags{0, 0}, i_frac * two_photon_prob_, prob_threshold);
    insert_state(d, Tags{0, s}, d_frac * two_photon_prob_, prob_threshold);
  } else {
    // A lone extra photon shares s with a distinguishable lone signal photon: only one is there.
    insert_state(d, Tags{s}, d_frac * signal_photon_prob_ + noise_photon_prob_, prob_threshold);
    insert_state(d, Tags{0}, i_frac * signal_photon_prob_, prob_threshold);
    insert_state(d, Tags{0, r}, i_frac * two_photon_prob_, prob_threshold);
    insert_state(d, Tags{s, r}, d_frac * two_photon_prob_, prob_threshold);
  }
  return d;
}

StateVectorDistribution Source::probability_distribution(int n, double prob_threshold,
                                                         std::uint8_t& tag_counter) const {
  if (n == 0 || is_perfect()) {
    StateVectorDistribution d;
    d.emplace(StateVector(AnyFockState(FockState(1, n))), 1.0);
    d.n_max = n;
    return d;
  }
  if (n == 1) return _generate_one_photon_distribution(prob_threshold, tag_counter);

  std::vector<StateVectorDistribution> positions;
  positions.reserve(n);
  positions.push_back(_generate_one_photon_distribution(prob_threshold, tag_counter));
  // Every position has the same probabilities: when the first keeps nothing, none does.
  if (positions.front().empty()) source_errors::throw_empty_position(prob_threshold);
  for (int i = 1; i < n; ++i) positions.push_back(_generate_one_photon_distribution(prob_threshold, tag_counter));

  StateVectorDistribution result;
  for (const auto& position : positions) result.n_max += position.n_max;
  const int m = positions.front().begin()->first.modeCount();
  MathUtils::inner_merge(positions, result, StateVector(AnyFockState(FockState(m))), 1.0, prob_threshold);
  return result;
}

StateVectorDistribution Source::generate_distribution(const FockState& expected_input, double prob_threshold) const {
  std::uint8_t tag_counter = 0;  // one counter for the whole input: fresh tags are unique across modes
  const std::vector<int> counts = expected_input.to_vect();
  std::vector<StateVectorDistribution> modes;
  modes.reserve(counts.size());
  for (const int c : counts) modes.push_back(probability_distribution(c, prob_threshold, tag_counter));

  // A single mode needs no product; tensor_product would only copy it.
  StateVectorDistribution result = modes.size() == 1 ? std::move(modes.front()) : tensor_product(modes, prob_threshold);
  result.normalize();
  return result;
}
