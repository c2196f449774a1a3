#pragma once

#include "states/fock_state.hpp"
#include "states/state_vector_distribution.hpp"

#include <cstdint>
#include <optional>
#include <vector>

namespace simulators {

/// Input sampler of the sampling simulator's distribution road: the entries of an input
/// distribution of single-component states that hold enough photons and are likely enough to
/// be drawn, normalised; each draw comes out separated into its noise groups.
class SVDSampler {
 public:
  /// Keeps the entries holding at least `min_photons_filter` + `herald_photons` photons (the
  /// others leave `physical_perf`) whose probability reaches max_p / `count`, max_p being the
  /// largest probability of an entry with photons. When that photon minimum exceeds 1 and a shot
  /// limit is given, it becomes the limit on shots with photons:
  ///   max_shots <- trunc(max_shots · physical_perf / (1 − p_vacuum)).
  SVDSampler(const StateVectorDistribution& input, int min_photons_filter, int herald_photons, int count,
             std::optional<int>& max_shots);

  /// `count` draws, each the list of its noise groups as states of the full mode count (a plain
  /// Fock state is one group). Uses the calling thread's generator.
  std::vector<std::vector<FockState>> generate_separated_samples(std::uint64_t count) const;

  /// Whether draws can be made: some entry is kept and the kept probabilities sum above 0.
  bool drawable() const noexcept { return weight_ > 0; }
  /// std::runtime_error unless drawable(): "Unable to sample from empty distribution" when no
  /// entry is kept, else a message naming the sum of the kept probabilities.
  void check_drawable() const;

  /// The kept entries, normalised when drawable.
  const StateVectorDistribution& distribution() const noexcept { return distribution_; }
  /// Input mass of the entries holding enough photons.
  double physical_perf() const noexcept { return physical_perf_; }
  /// Mode count of the kept entries; -1 when none is kept.
  int mode_count() const noexcept { return mode_count_; }

 private:
  StateVectorDistribution distribution_;
  double physical_perf_ = 1.0;
  int mode_count_ = -1;
  double weight_ = 0;
};

}  // namespace simulators
