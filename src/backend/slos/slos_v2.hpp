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
class SLOS_V2 : public IProbBackend {
 public:
  SLOS_V2();
  ~SLOS_V2() override;

  /// Keeps the matrix; mode count = rows; discards the amplitudes, keeps the space.
  void setUnitary(ComplexMatrix unitary) override;
  /// Discards the amplitudes unless the state is the one held.
  void setInputState(const FockState& state) override;
  /// set_predicate with the mask's incomplete match, or with none; always discards.
  void setMask(std::optional<FsMask> mask) override;
  /// The kept states of the input's photon count, the space prepared first when it does not fit.
  std::vector<FockState> getFockSpace() override;
  /// Normalised amplitudes of the kept output states.
  const std::vector<std::complex<double>>& getAmplitudes() override;
  /// |a|^2 of every amplitude.
  std::vector<double> computeProbabilities() override;
  /// The states of probability above 1e-16.
  BasicStateDistribution computeProbabilityDistribution() override;

  /// Output filter (empty keeps every state); drops the space and the amplitudes.
  void set_predicate(FockStatePredicate predicate);
  /// Direction of the next computations; keeps what is computed.
  void set_backward(bool backward) noexcept { this->backward = backward; }
  /// Sets the photon count and prepares the space unless it has `m` modes and `count` layers.
  void compile(int count);
  /// Fills the amplitudes; "Matrix/input state sizes mismatch" when the input's modes are not the columns.
  void compute();
  /// Position of the state among the kept top-layer states of the prepared space.
  std::optional<unsigned long long> get_index(const FockState& state) const;

 private:
  template <bool Backward>
  void compute();

  ComplexMatrix unitary;
  FockState input;
  FockStatePredicate predicate;
  int m = 0;
  int n = 0;
  FockSpace fock_space{0, 0, {}};
  std::vector<std::complex<double>> amplitudes;
  bool backward = false;
  std::vector<double> output_scales;  // r_t of the kept top-layer states of the space, once computed
};

}  // namespace Backend
