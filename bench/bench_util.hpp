#pragma once

#include "circuit/matrix.hpp"
#include "states/fock_state.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <random>
#include <string>
#include <vector>

// GCC 12 misreports its own AVX-512 intrinsics inside Eigen's QR (GCC bug 105593).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <Eigen/QR>
#pragma GCC diagnostic pop

namespace bench {

/// The wall clock the programs time with.
using Clock = std::chrono::steady_clock;

/// Seconds of wall time since `start`.
inline double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

/// A Haar-random m x m unitary drawn from `gen`: Q of a complex Gaussian matrix, the phases of R's diagonal taken out.
inline ComplexMatrix haar_unitary(int m, std::mt19937& gen) {
  std::normal_distribution<double> normal(0.0, 1.0 / std::sqrt(2.0));
  Eigen::MatrixXcd z(m, m);
  for (int r = 0; r < m; ++r)
    for (int c = 0; c < m; ++c) z(r, c) = {normal(gen), normal(gen)};
  const Eigen::HouseholderQR<Eigen::MatrixXcd> qr(z);
  Eigen::MatrixXcd q = qr.householderQ();
  for (int c = 0; c < m; ++c) q.col(c) *= qr.matrixQR()(c, c) / std::abs(qr.matrixQR()(c, c));
  return q;
}

/// The same from a generator of its own, seeded with `seed`.
inline ComplexMatrix haar_unitary(int m, unsigned seed = 137) {
  std::mt19937 gen(seed);
  return haar_unitary(m, gen);
}

/// A field of /proc/self/status ("VmRSS:", "VmHWM:") as the kernel gives it, in kB (units of 1024 bytes); 0 when absent.
inline double status_kb(const std::string& field) {
  std::ifstream status("/proc/self/status");
  std::string key;
  while (status >> key) {
    if (key == field) {
      double kb = 0;
      status >> kb;
      return kb;
    }
  }
  return 0.0;
}

/// Resets the peak resident size to the current one, where the kernel allows it.
inline void reset_peak() {
  if (std::FILE* f = std::fopen("/proc/self/clear_refs", "w")) {
    std::fputs("5", f);
    std::fclose(f);
  }
}

/// One photon in each of the first n of m modes.
inline FockState spread_input(int n, int m) {
  std::vector<int> counts(static_cast<std::size_t>(m), 0);
  std::fill(counts.begin(), counts.begin() + n, 1);
  return FockState(counts);
}

/// m = min(n², 256) modes for n photons: a Fock state holds at most 256 modes.
inline int modes_for(int n) { return std::min(n * n, 256); }

}  // namespace bench
