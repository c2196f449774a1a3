#pragma once

#include "circuit/matrix.hpp"
#include "states/basic_state_distribution.hpp"
#include "states/fock_state.hpp"
#include "states/fs_mask.hpp"

#include <complex>
#include <functional>
#include <optional>
#include <vector>

namespace Backend {

/// Strong simulation of one unitary on one perfect input state over the whole output space of
/// the input's photon count, optionally restricted by a mask. Results come in the natural order
/// of `getFockSpace()`, are computed on the first request and kept until a setter discards them.
class IProbBackend {
 public:
  virtual ~IProbBackend() = default;

  /// The unitary U: row j is output mode j, column i input mode i.
  virtual void setUnitary(ComplexMatrix unitary) = 0;
  /// The input state of the next results.
  virtual void setInputState(const FockState& state) = 0;
  /// Restricts the output space to the states matching the mask; none lifts the restriction.
  virtual void setMask(std::optional<FsMask> mask) = 0;
  /// The output space of the input's photon count, in natural order.
  virtual std::vector<FockState> getFockSpace() = 0;
  /// One amplitude per output state; a reference valid until the next setter call.
  virtual const std::vector<std::complex<double>>& getAmplitudes() = 0;
  /// One probability per output state, zeros included.
  virtual std::vector<double> computeProbabilities() = 0;
  /// The output states whose probability is above 1e-16.
  virtual BasicStateDistribution computeProbabilityDistribution() = 0;
};

/// Probabilities at or below this are left out of distributions.
inline constexpr double distribution_threshold = 1e-16;

/// "Matrix/input state sizes mismatch": the input does not fit the unitary.
[[noreturn]] void throw_size_mismatch();

/// The predicate keeping the states that can still match `mask` (missing photons allowed).
std::function<bool(const FockState&)> mask_predicate(FsMask mask);

}  // namespace Backend
