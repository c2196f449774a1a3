#pragma once

// Independent oracles for the permanent tests: the defining sum over
// permutations, Ryser's terms summed directly per subset, and Glynn's formula
// in extended precision.

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>
#include <numeric>
#include <random>
#include <vector>

#include "backend/clifford/permanent/permanent.hpp"

namespace permanent_reference {

/// perm(A) = Σ_σ Π_r a(r, σ(r)), summed over all n! permutations.
template <class T>
T brute_force(const PermanentMatrix<T>& a) {
  const int n = static_cast<int>(a.rows());
  std::vector<int> sigma(n);
  std::iota(sigma.begin(), sigma.end(), 0);
  T total{};
  do {
    T p = T(1);
    for (int r = 0; r < n; ++r) p *= a(r, sigma[r]);
    total += p;
  } while (std::next_permutation(sigma.begin(), sigma.end()));
  return total;
}

/// Integer permanent modulo 2^64 by brute force, with wrap-around made explicit.
inline long long brute_force_wrapped(const PermanentMatrix<long long>& a) {
  const int n = static_cast<int>(a.rows());
  std::vector<int> sigma(n);
  std::iota(sigma.begin(), sigma.end(), 0);
  std::uint64_t total = 0;
  do {
    std::uint64_t p = 1;
    for (int r = 0; r < n; ++r) p *= static_cast<std::uint64_t>(a(r, sigma[r]));
    total += p;
  } while (std::next_permutation(sigma.begin(), sigma.end()));
  return static_cast<long long>(total);
}

/// Ryser's signed terms of the indices first .. last − 1, each summed from
/// scratch, modulo 2^64.
inline long long ryser_terms(const PermanentMatrix<long long>& a, std::uint64_t first, std::uint64_t last) {
  const int n = static_cast<int>(a.rows());
  std::uint64_t total = 0;
  for (std::uint64_t i = first; i < last; ++i) {
    const std::uint64_t gray = i ^ (i >> 1);
    std::uint64_t p = 1;
    for (int r = 0; r < n; ++r) {
      std::uint64_t s = 0;
      for (int c = 0; c < n; ++c)
        if ((gray >> c) & 1) s += static_cast<std::uint64_t>(a(r, c));
      p *= s;
    }
    total += ((n - __builtin_popcountll(gray)) % 2 == 0) ? p : -p;
  }
  return static_cast<long long>(total);
}

/// Glynn's formula in long double; the row sums are summed afresh every 256
/// steps so that the reference keeps about 18 digits up to n = 24.
inline std::complex<long double> glynn_long_double(const PermanentMatrix<std::complex<double>>& a) {
  using LD = long double;
  const int n = static_cast<int>(a.rows());
  if (n == 0) return 1;
  std::vector<LD> re(n), im(n);
  const auto recompute = [&](std::uint64_t gray) {
    for (int r = 0; r < n; ++r) {
      LD sr = 0, si = 0;
      for (int c = 0; c < n; ++c) {
        const LD sign = ((gray >> c) & 1) ? -1 : 1;
        sr += sign * a(r, c).real();
        si += sign * a(r, c).imag();
      }
      re[r] = sr;
      im[r] = si;
    }
  };
  LD total_re = 0, total_im = 0;
  const std::uint64_t steps = std::uint64_t{1} << (n - 1);
  for (std::uint64_t t = 0; t < steps; ++t) {
    const std::uint64_t gray = t ^ (t >> 1);
    if (t % 256 == 0) {
      recompute(gray);
    } else {
      const int z = __builtin_ctzll(t);
      const LD sign = ((gray >> z) & 1) ? -2 : 2;
      for (int r = 0; r < n; ++r) {
        re[r] += sign * a(r, z).real();
        im[r] += sign * a(r, z).imag();
      }
    }
    LD pr = 1, pi = 0;
    for (int r = 0; r < n; ++r) {
      const LD nr = pr * re[r] - pi * im[r];
      pi = pr * im[r] + pi * re[r];
      pr = nr;
    }
    if (t & 1) {
      total_re -= pr;
      total_im -= pi;
    } else {
      total_re += pr;
      total_im += pi;
    }
  }
  const LD scale = std::ldexp(LD(1), 1 - n);
  return {total_re * scale, total_im * scale};
}

inline std::complex<double> to_double(const std::complex<long double>& z) {
  return {static_cast<double>(z.real()), static_cast<double>(z.imag())};
}

/// Matrix of standard normal entries (complex: both parts), from a fixed seed.
template <class T>
PermanentMatrix<T> random_matrix(int rows, int cols, std::mt19937& gen) {
  std::normal_distribution<double> normal;
  PermanentMatrix<T> a(rows, cols);
  for (int r = 0; r < rows; ++r)
    for (int c = 0; c < cols; ++c) {
      if constexpr (std::is_same_v<T, std::complex<double>> || std::is_same_v<T, std::complex<float>>)
        a(r, c) = T(normal(gen), normal(gen));
      else if constexpr (std::is_integral_v<T>)
        a(r, c) = std::uniform_int_distribution<int>(-9, 9)(gen);
      else
        a(r, c) = normal(gen);
    }
  return a;
}

/// Haar-random m×m unitary: Gram-Schmidt on the columns of a complex Gaussian
/// matrix (its QR factor with a positive diagonal in R).
inline PermanentMatrix<std::complex<double>> haar_unitary(int m, std::mt19937& gen) {
  PermanentMatrix<std::complex<double>> u = random_matrix<std::complex<double>>(m, m, gen);
  for (int c = 0; c < m; ++c) {
    for (int prev = 0; prev < c; ++prev) {
      std::complex<double> dot = 0;
      for (int r = 0; r < m; ++r) dot += std::conj(u(r, prev)) * u(r, c);
      for (int r = 0; r < m; ++r) u(r, c) -= dot * u(r, prev);
    }
    double norm = 0;
    for (int r = 0; r < m; ++r) norm += std::norm(u(r, c));
    for (int r = 0; r < m; ++r) u(r, c) /= std::sqrt(norm);
  }
  return u;
}

/// The matrix without row `skip`.
template <class T>
PermanentMatrix<T> without_row(const PermanentMatrix<T>& a, int skip) {
  PermanentMatrix<T> m(a.rows() - 1, a.cols());
  for (int r = 0, k = 0; r < a.rows(); ++r)
    if (r != skip) m.row(k++) = a.row(r);
  return m;
}

}  // namespace permanent_reference
