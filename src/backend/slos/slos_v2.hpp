#pragma once

#include "backend/slos/prob_backend.hpp"
#include "states/fock_space.hpp"

#include <complex>
#include <optional>
#include <vector>

namespace Backend {

/// Second SLOS generation: amplitudes propagated layer by layer over a FockSpace that keeps,
/// under an output predicate, only the states that can still reach an accepted output.
/// Forward, layer k - 1 pushes into s + 1_j; backward, layer k pulls from t - 1_j:
///   A_k[t] = sum_j U(j, c_k) A_{k-1}[t - 1_j],  A_0 = 1 / sqrt(prod s_i!),
/// and the top layer is scaled by sqrt(prod t_j!). Works with rectangular (rows x columns)
/// matrices: the input has `columns` modes, the outputs `rows`.
class SLOS_V2 : public FilteredProbBackend {
 public:
  SLOS_V2();
  ~SLOS_V2() override;

  /// The kept states of the input's photon count, the space prepared first when it does not fit.
  std::vector<FockState> getFockSpace() override;
  /// The states of probability above 1e-16.
  BasicStateDistribution computeProbabilityDistribution() override;
  /// The same divided by its mass.
  NormalizedDistribution computeNormalizedDistribution() override;
  /// The space, the amplitudes and their output scales.
  double heldBytes() const override;
  /// Two full layers of work per computation; the space is kept for the next input of the same size.
  std::vector<PlannedMemory> planMemory(const std::vector<PlannedComputation>& run) const override;

  /// Direction of the next computations; keeps what is computed.
  void set_backward(bool backward) noexcept { this->backward = backward; }
  /// Sets the photon count and prepares the space unless it has `m` modes and `count` layers.
  void compile(int count);
  /// Fills the amplitudes, forward or backward; "Matrix/input state sizes mismatch" when the
  /// input's modes are not the columns.
  void compute() override;
  /// Position of the state among the kept top-layer states of the prepared space.
  /// Prepares the space for the input's photon count first when it does not fit.
  std::optional<unsigned long long> get_index(const FockState& state);

 private:
  template <bool Backward>
  void compute();
  void drop_space() override;
  BasicStateDistribution kept_distribution(double divisor);

  FockSpace fock_space{0, 0, {}};
};

}  // namespace Backend
