#pragma once

#include "circuit/matrix.hpp"
#include "states/fock_state.hpp"

#include <cmath>
#include <complex>
#include <random>
#include <vector>

// GCC 12 misreports its own AVX-512 intrinsics inside Eigen's QR (GCC bug 105593).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <Eigen/QR>
#pragma GCC diagnostic pop

namespace clifford_testing {

/// Haar-random m × m unitary from a fixed seed.
inline ComplexMatrix haar(int m, unsigned seed = 137) {
  std::mt19937 gen(seed);
  std::normal_distribution<double> normal;
  Eigen::MatrixXcd z(m, m);
  for (int r = 0; r < m; ++r)
    for (int c = 0; c < m; ++c) z(r, c) = {normal(gen), normal(gen)};
  Eigen::HouseholderQR<Eigen::MatrixXcd> qr(z);
  Eigen::MatrixXcd q = qr.householderQ();
  const Eigen::MatrixXcd r = qr.matrixQR().triangularView<Eigen::Upper>();
  for (int c = 0; c < m; ++c) q.col(c) *= r(c, c) / std::abs(r(c, c));
  return q;
}

/// The 50:50 beam splitter [[1, 1], [1, -1]] / √2.
inline ComplexMatrix beam_splitter() {
  ComplexMatrix u(2, 2);
  const double h = std::sqrt(0.5);
  u << h, h, h, -h;
  return u;
}

}  // namespace clifford_testing
