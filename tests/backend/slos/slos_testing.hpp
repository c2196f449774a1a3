#pragma once

#include "circuit/matrix.hpp"
#include "states/fock_state.hpp"

#include <Eigen/QR>

#include <algorithm>
#include <cmath>
#include <complex>
#include <numeric>
#include <random>
#include <vector>

namespace slos_testing {

using cd = std::complex<double>;

/// The state of these per-mode photon counts.
inline FockState fs(const std::vector<int>& counts) { return FockState(counts); }

/// Haar-random m x m unitary: QR of a complex Gaussian matrix, R's diagonal phases moved into Q.
inline ComplexMatrix haar_unitary(int m, std::mt19937& gen) {
  std::normal_distribution<double> normal(0.0, 1.0 / std::sqrt(2.0));
  ComplexMatrix z(m, m);
  for (int r = 0; r < m; ++r)
    for (int c = 0; c < m; ++c) z(r, c) = cd(normal(gen), normal(gen));
  const Eigen::HouseholderQR<Eigen::MatrixXcd> qr(z);
  Eigen::MatrixXcd q = qr.householderQ();
  for (int c = 0; c < m; ++c) {
    const cd d = qr.matrixQR()(c, c);
    q.col(c) *= d / std::abs(d);
  }
  return q;
}

/// Any complex matrix (not unitary), for shapes the unitary generator does not cover.
inline ComplexMatrix random_matrix(int rows, int cols, std::mt19937& gen) {
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  ComplexMatrix a(rows, cols);
  for (int r = 0; r < rows; ++r)
    for (int c = 0; c < cols; ++c) a(r, c) = cd(u(gen), u(gen));
  return a;
}

/// The balanced beam splitter (1/sqrt 2) [[1, 1], [1, -1]].
inline ComplexMatrix beam_splitter() {
  ComplexMatrix u(2, 2);
  const double h = 1.0 / std::sqrt(2.0);
  u << h, h, h, -h;
  return u;
}

/// Every state of m modes and n photons in natural order.
inline std::vector<FockState> natural_order(int m, int n) {
  std::vector<FockState> states;
  if (m == 0 && n > 0) return states;
  FockState s(m, n);
  do states.push_back(s);
  while (s.increment());
  return states;
}

/// perm(U[t, s]) by the sum over permutations: rows repeated t_j times, columns s_i times.
inline cd permanent(const ComplexMatrix& u, const FockState& t, const FockState& s) {
  const int n = s.n();
  std::vector<int> rows(t.code().begin(), t.code().end());
  const std::vector<int> cols(s.code().begin(), s.code().end());
  std::vector<int> sigma(static_cast<std::size_t>(n));
  std::iota(sigma.begin(), sigma.end(), 0);
  cd sum = 0.0;
  do {
    cd product = 1.0;
    for (int k = 0; k < n; ++k) product *= u(rows[static_cast<std::size_t>(sigma[static_cast<std::size_t>(k)])], cols[static_cast<std::size_t>(k)]);
    sum += product;
  } while (std::next_permutation(sigma.begin(), sigma.end()));
  return sum;
}

/// perm(U[t, s]) / sqrt(prod t_j! prod s_i!).
inline cd expected_amplitude(const ComplexMatrix& u, const FockState& t, const FockState& s) {
  return permanent(u, t, s) / std::sqrt(t.prodnfact() * s.prodnfact());
}

}  // namespace slos_testing
