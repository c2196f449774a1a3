#pragma once

#include <array>
#include <cstdint>
#include <complex>
#include <memory>
#include <utility>
#include <vector>

#include <Eigen/Core>

#include <nlopt.h>

#include "circuit/composite_circuit.hpp"
#include "circuit/matrix.hpp"

namespace Circuit {

/// Decomposes an n x n unitary into a rectangular mesh of n(n-1)/2 two-mode
/// blocks followed by n phase shifters: U = D . M. Each block is
///   T(t1, t2) = B P(t2) B P(t1),  B = (1/sqrt 2) [[1, i], [i, 1]],  P(t) = diag(e^{it}, 1),
/// its two angles fitted with NLopt's PRAXIS so that it nulls one element.
class RectangularDecomposer {
public:
  using Matrix2 = Eigen::Matrix2cd;

  /// The squared modulus that one element takes once a block mixes it with
  /// its neighbour; `fromRight`: columns (w0, w1) . T^H, else rows T . (w0, w1).
  struct Objective {
    std::complex<double> w0, w1;
    bool fromRight;
    /// f(t1, t2) in the minimiser's callback form; the gradient is never asked for.
    static double evaluate(unsigned n, double const* x, double* grad, void* data);
    /// The angles at which f vanishes, in closed form: where the fit starts.
    std::array<double, 2> zero() const;
  };

  /// Every nulling must get below `precision` (a squared modulus).
  explicit RectangularDecomposer(double precision);

  /// The success bound of one nulling.
  double getPrecision() const { return precision_; }
  /// Replaces the success bound; not checked.
  void setPrecision(double precision) { precision_ = precision; }

  /// Decomposes a square unitary; std::runtime_error when it is not one or a
  /// fit fails. A failure keeps the result of the last success.
  void decompose(ComplexMatrix const& unitary);
  /// The mesh (the same shared object every call), or a new circuit holding the
  /// mesh's components followed by the phase layer.
  std::shared_ptr<CompositeCircuit> getInterferometer(bool addPhaseCorrection) const;

  /// T(t1, t2) written out.
  static Matrix2 blockMatrix(double theta1, double theta2);

private:
  struct LeftRecord {
    Matrix2 block;
    Eigen::Index row;
  };
  struct RightRecord {
    std::array<double, 2> angles;
    Eigen::Index column;
  };

  void _diagonalizeMatrix();
  void _reverseLeftMatrices();
  void _buildInterferometers();
  void _nullifyMatrixElement(Eigen::Index row, Eigen::Index column, bool fromRight);
  /// One PRAXIS run from the closed-form zero; the point found, or
  /// std::runtime_error when its value is not below the precision.
  std::array<double, 2> _solve(Objective const& objective) const;

  double precision_;
  ComplexMatrix target_;
  std::int64_t n_ = 0;
  std::int64_t workSize_ = 0;
  ComplexMatrix w_;
  std::vector<LeftRecord> left_;
  std::vector<RightRecord> right_;
  bool computed_ = false;
  std::unique_ptr<nlopt_opt_s, void (*)(nlopt_opt_s*)> solver_;
  std::shared_ptr<CompositeCircuit> mesh_;
  std::shared_ptr<CompositeCircuit> phaseCorrection_;
};

}  // namespace Circuit
