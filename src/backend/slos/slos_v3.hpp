#pragma once

#include "backend/slos/prob_backend.hpp"
#include "backend/slos/slos_map.hpp"
#include "states/fock_space.hpp"

#include <complex>
#include <optional>
#include <vector>

namespace Backend {

/// Third SLOS generation: amplitudes propagated photon by photon over a precomputed link map,
///   A_0 = 1 / sqrt(prod s_i!),  A_{k+1}[dst] += U(j, q_k) A_k[src] for each link (src, dst, j),
/// then scaled by sqrt(prod t_j!): perm(U[t,s]) / sqrt(prod t_j! prod s_i!). The map is kept per
/// (m, n, predicate) and reused for every unitary and input of that size.
class SLOS_V3 : public FilteredProbBackend {
 public:
  SLOS_V3();
  ~SLOS_V3() override;

  /// The map's output states, compiled first; computes no amplitude.
  std::vector<FockState> getFockSpace() override;
  /// The states of probability above 1e-16.
  BasicStateDistribution computeProbabilityDistribution() override;
  /// The same divided by its mass, read straight from the map's codes.
  NormalizedDistribution computeNormalizedDistribution() override;
  /// The map, the work vectors, the amplitudes and their output scales.
  double heldBytes() const override;
  /// A map per size and mask, kept for the next input of the same size; the work vectors keep their storage.
  std::vector<PlannedMemory> planMemory(const std::vector<PlannedComputation>& run) const override;

  /// Link order used by the next map build; changes nothing by itself.
  void set_backward(bool backward) noexcept { this->backward = backward; }
  /// Sets the photon count and rebuilds the map unless it holds (m, k).
  void compile(int k);
  /// Fills the amplitudes; "Matrix/input state sizes mismatch" unless U is square with the input's mode count.
  void compute() override;
  /// Position of the state among the current map's output states; never builds the map.
  /// Prepares the space for the input's photon count first when it does not fit.
  std::optional<unsigned long long> get_index(const FockState& state);

 private:
  template <typename T>
  void propagate(const SlosMap_t<T>& map);
  void finish(const std::vector<FockState>& states);
  BasicStateDistribution kept_distribution(double divisor) const;
  void drop_space() override;

  SlosMap map;
  std::vector<std::complex<double>> current_layer;
  std::vector<std::complex<double>> next_layer;
};

}  // namespace Backend
