#pragma once

#include "states/fock_state.hpp"
#include "states/noisy_fock_state.hpp"

#include <cstdint>
#include <random>
#include <vector>

/// Draws noisy inputs of one expected input of a photon source without building their
/// distribution: one event of a weighted table per sample, spread over the photons at random.
/// Made by Source::create_sampler; self-contained (no reference to the source).
class SourceSampler {
 public:
  /// Counts of source positions delivering the signal photon alone, the noise photon alone, both.
  struct Event {
    std::int32_t signal = 0;
    std::int32_t noise = 0;
    std::int32_t both = 0;

    /// Photons delivered: signal + noise + 2 both.
    int photons() const noexcept { return signal + noise + 2 * both; }
    bool operator==(const Event&) const = default;
  };

  /// What one source position delivers in a sample.
  enum class PhotonType : std::int32_t { nothing = 0, signal = 1, both = 2, noise = 3 };

  /// Indistinguishability class of the source's signal photons.
  enum class HOMType : std::int32_t {
    distinguishable = 0,    ///< indistinguishability 0: always a group of their own
    indistinguishable = 1,  ///< indistinguishability 1: always in the main group
    partial = 2,            ///< main group with probability sqrt(indistinguishability), per photon
  };

  /// The event table of N expected photons, filtered by a minimum photon count.
  struct ProbTable {
    std::vector<Event> events;
    std::discrete_distribution<int>::param_type event_distribution;
    double zpp = 0;
    double physical_perf = 0;
    int min_photons_filter = 0;
  };

  /// Takes the table over; the remaining fields describe the source.
  SourceSampler(ProbTable&& table, const FockState& expected_input, double indistinguishability,
                bool noise_distinguishable, bool perfect);

  /// `n` samples as noisy states: tag 0 for the main group, fresh tags 1, 2, ... mode by mode.
  /// std::length_error for a negative `n`, std::out_of_range when the table is empty.
  std::vector<NoisyFockState> generate_samples(int n) const;
  /// `n` samples, each the list of its mutually distinguishable groups (one-photon groups first,
  /// then the main group unless it is empty and other groups exist).
  std::vector<std::vector<FockState>> generate_separated_samples(int n) const;

  /// Probability that no position delivers anything: P0^N.
  double zpp() const noexcept { return zpp_; }
  /// Probability that at least min_photons_filter photons are delivered (the table's mass).
  double physical_perf() const noexcept { return physical_perf_; }
  /// Minimum photon count of the events drawn.
  int min_photons_filter() const noexcept { return min_photons_filter_; }
  /// The expected input (m modes, N photons).
  const FockState& expected_input() const noexcept { return expected_input_; }
  /// The events drawn from, in enumeration order.
  const std::vector<Event>& events() const noexcept { return events_; }
  /// Normalised weights of the events.
  std::vector<double> event_probabilities() const { return event_distribution_.probabilities(); }

 private:
  // Buffers of the separated conversion, reused by every sample of one call.
  struct GroupScratch {
    std::vector<unsigned char> main;
    std::vector<unsigned char> alone;
  };

  template <bool NoiseDistinguishable, HOMType Hom>
  std::vector<NoisyFockState> generate_samples_impl(int n) const;
  template <bool NoiseDistinguishable, HOMType Hom>
  void convert_event(std::vector<NoisyFockState>& out, const Event& event, int m, std::vector<PhotonType>& outcomes,
                     const FockState::code_buffer_t& code, std::vector<int>& counters,
                     std::bernoulli_distribution& signal_draw) const;
  template <bool NoiseDistinguishable, HOMType Hom>
  std::vector<std::vector<FockState>> generate_separated_samples_impl(int n) const;
  template <bool NoiseDistinguishable, HOMType Hom>
  void convert_separated_event(std::vector<std::vector<FockState>>& out, const Event& event, int m,
                               std::vector<PhotonType>& outcomes, const FockState::code_buffer_t& code,
                               std::bernoulli_distribution& signal_draw, GroupScratch& scratch) const;

  // Index of the next event on the calling thread's generator (bounds-tested lookup by the caller).
  int draw_event() const;
  // HOM class of the source's indistinguishability (exact comparisons with 0 and 1).
  HOMType hom_type() const noexcept;

  std::vector<Event> events_;
  std::discrete_distribution<int>::param_type event_distribution_;
  double zpp_ = 0;
  double physical_perf_ = 0;
  int min_photons_filter_ = 0;
  FockState expected_input_;
  double indistinguishability_ = 1;
  bool noise_distinguishable_ = false;
  bool perfect_ = false;
};

/// The event table of Source::_compute_sampler_prob_table.
using SamplerProbTable = SourceSampler::ProbTable;
