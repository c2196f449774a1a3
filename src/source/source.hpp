#pragma once

#include "source/simple_source_iterator.hpp"
#include "source/source_sampler.hpp"
#include "states/fock_state.hpp"
#include "states/state_vector_distribution.hpp"

#include <array>
#include <cstdint>
#include <vector>

/// Imperfect single-photon source, a statistical mixture of Fock states. From its parameters it
/// derives once what one source position delivers after losses: nothing (P0), the signal photon
/// alone (P1), the extra photon of a two-photon emission alone (P1x) or both photons (P2). Noise
/// tags mark distinguishable photons: tag 0 is the indistinguishable main group, each fresh tag a
/// photon of its own. Immutable after construction.
class Source {
 public:
  /// Validates in this order: b in (0, 1], g in [0, 1], b g <= 0.5, indistinguishability in
  /// [0, 1], losses in [0, 1) (NaN fails its check); std::invalid_argument otherwise.
  Source(double emission_probability, double multiphoton_component, double indistinguishability, double losses,
         bool g2_distinguishable);

  /// b: probability of emitting at least one photon.
  double emission_probability() const noexcept { return emission_probability_; }
  /// g: g2(0), the second-order intensity autocorrelation at zero delay.
  double multiphoton_component() const noexcept { return multiphoton_component_; }
  /// Mean wavepacket overlap of two signal photons.
  double indistinguishability() const noexcept { return indistinguishability_; }
  /// Probability that a photon is lost.
  double losses() const noexcept { return losses_; }
  /// Whether the extra photon of a two-photon emission is distinguishable from all others.
  bool g2_distinguishable() const noexcept { return g2_distinguishable_; }

  /// P2 = eta^2 p2: both photons of a two-photon emission arrive.
  double two_photon_prob() const noexcept { return two_photon_prob_; }
  /// P1x = (1 - eta) eta p2: only the extra photon arrives.
  double noise_photon_prob() const noexcept { return noise_photon_prob_; }
  /// P1 = eta p1 + P1x: only the signal photon arrives.
  double signal_photon_prob() const noexcept { return signal_photon_prob_; }
  /// P0 = 1 - (P1x + P1 + P2): nothing arrives.
  double zero_photon_prob() const noexcept { return zero_photon_prob_; }
  /// d = 1 - sqrt(indistinguishability): chance that a signal photon is distinguishable.
  double distinguishable_fraction() const noexcept { return distinguishable_fraction_; }

  /// Always delivers exactly the expected photons: b = 1, g = 0, indistinguishability 1, no loss.
  bool is_perfect() const noexcept;
  /// Some delivered photon may carry a fresh tag.
  bool is_partially_distinguishable() const noexcept;
  /// The five parameters are equal (the derived values take no part).
  bool operator==(const Source& other) const noexcept;

  /// Input distribution of the source plugged on every photon of `expected_input`: per-mode
  /// tables tensored in mode order under `prob_threshold`, then normalised.
  StateVectorDistribution generate_distribution(const FockState& expected_input, double prob_threshold) const;
  /// Entries of generate_distribution for the per-mode photon `counts`, known before it is built:
  /// exact at `prob_threshold` 0, a bound above (some products fall below the threshold).
  double distribution_size(const std::vector<int>& counts, double prob_threshold) const;
  /// One-mode distribution of a mode expecting `n` photons; fresh tags come from `tag_counter`.
  StateVectorDistribution probability_distribution(int n, double prob_threshold, std::uint8_t& tag_counter) const;
  /// One-mode distribution of a single source position (up to five entries above `prob_threshold`).
  StateVectorDistribution _generate_one_photon_distribution(double prob_threshold, std::uint8_t& tag_counter) const;

  /// Sets the entry of the one-mode noisy state with `tags` to `probability` when it exceeds `threshold`.
  static void insert_state(StateVectorDistribution& distribution, std::vector<std::uint8_t> tags, double probability,
                           double threshold);
  /// Sets the entry of the one-mode state of `photons` to `probability` when it exceeds `threshold`.
  static void insert_state(StateVectorDistribution& distribution, int photons, double probability, double threshold);

  /// Sampler of noisy inputs of `expected_input` with at least `min_photons_filter` photons.
  SourceSampler create_sampler(const FockState& expected_input, int min_photons_filter) const;
  /// Event table of the sampler for `n` expected photons: multinomial weights of (signal alone,
  /// noise alone, both) counts that deliver at least `min_photons_filter` photons.
  SamplerProbTable _compute_sampler_prob_table(int n, int min_photons_filter) const;

  /// Walk over the input events of `expected_input` delivering at least `min_photons_filter` photons.
  SimpleSourceIterator create_simple_iterator(const FockState& expected_input, int min_photons_filter) const;
  /// Event table of the walk for `n` expected photons (per-assignment probabilities, events
  /// with a main group of at most one photon merged).
  IteratorProbTable _compute_iterator_prob_table(int n, int min_photons_filter) const;

 private:
  // probability_distribution on a threshold already checked; `watch` refuses a table that outgrows memory.
  StateVectorDistribution mode_distribution(int n, double prob_threshold, std::uint8_t& tag_counter,
                                            bool watch) const;
  // For each fresh-tag set (none, s, r, both), the bit set of tag-0 photon counts of the entries that
  // one position keeps above `prob_threshold`.
  std::array<unsigned, 4> position_shapes(double prob_threshold) const;

  // Extra photons carry tags of their own (and so are a group of their own) when emitted at all.
  bool noise_distinguishable() const noexcept { return g2_distinguishable_ && multiphoton_component_ > 0; }

  double emission_probability_;
  double multiphoton_component_;
  double indistinguishability_;
  double losses_;
  bool g2_distinguishable_;
  double two_photon_prob_ = 0;
  double noise_photon_prob_ = 0;
  double signal_photon_prob_ = 0;
  double zero_photon_prob_ = 0;
  double distinguishable_fraction_ = 0;
};
