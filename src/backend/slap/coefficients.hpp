#pragma once

#include "circuit/matrix.hpp"
#include "states/fock_state.hpp"

#include <complex>
#include <functional>
#include <vector>

namespace Backend {

// Input photons are numbered by the input's photon code (the photons of mode 0 first); a subset T of them is
// an n-bit mask. Along a walk path that placed output photons in modes o_1 .. o_d (per-mode counts c), the
// coefficient of a subset T of n - d photons is
//   c_T = sum over bijections of the d placed photons onto the photons outside T of prod_r S[o_r][k_r]
//         / sqrt(prod s_i! prod c_j!),
// so that at a leaf c_0 = Per(S[o, :]) / sqrt(prod s_i! prod t_j!), the output amplitude.

/// The photon-column matrix S: m rows (U's columns), column k = the column of U of input photon k's mode.
ComplexMatrix repeatColumns(const ComplexMatrix& unitary, const FockState& input);

/// An unrolled update: (row of S with N entries, divisor, coefficients); rewrites the subsets of K photons.
using UpdateKernel = std::function<void(const std::complex<double>*, double, std::vector<std::complex<double>>&)>;

/// c_T = (sum_{i not in T} u_i c_{T+i}) / divisor for the subsets T of K photons out of N, in increasing order;
/// update_coefficients_N_K for N = 1 .. 4, K < N.
void update_coefficients_1_0(const std::complex<double>* u, double divisor, std::vector<std::complex<double>>& c);
void update_coefficients_2_0(const std::complex<double>* u, double divisor, std::vector<std::complex<double>>& c);
void update_coefficients_2_1(const std::complex<double>* u, double divisor, std::vector<std::complex<double>>& c);
void update_coefficients_3_0(const std::complex<double>* u, double divisor, std::vector<std::complex<double>>& c);
void update_coefficients_3_1(const std::complex<double>* u, double divisor, std::vector<std::complex<double>>& c);
void update_coefficients_3_2(const std::complex<double>* u, double divisor, std::vector<std::complex<double>>& c);
void update_coefficients_4_0(const std::complex<double>* u, double divisor, std::vector<std::complex<double>>& c);
void update_coefficients_4_1(const std::complex<double>* u, double divisor, std::vector<std::complex<double>>& c);
void update_coefficients_4_2(const std::complex<double>* u, double divisor, std::vector<std::complex<double>>& c);
void update_coefficients_4_3(const std::complex<double>* u, double divisor, std::vector<std::complex<double>>& c);

/// Five rows: row 0 empty, row N (1 .. 4) the kernels of N photons in order of K.
std::vector<std::vector<UpdateKernel>> create_update_coeff_function_group();

/// The coefficient vector of one walk: 2^n entries, all 0 but c_{full set} = 1 / sqrt(prod s_i!).
/// std::length_error for 31 photons or more.
std::vector<std::complex<double>> initial_coefficients(const FockState& input);

/// Generic computer: the subsets of a size are enumerated by Gosper's next-bit-permutation step.
class SLAPComputer {
 public:
  explicit SLAPComputer(const FockState& input);

  /// The node at depth `degree` placed its photon on the row `row` of the current matrix, its mode now holding
  /// `count` photons: c_T = (1 / sqrt(count)) sum_{i not in T} row_i c_{T+i} for every T of n - degree photons.
  void update(const std::complex<double>* row, int count, int degree);
  /// The coefficients; entry 0 is the amplitude at a leaf.
  std::vector<std::complex<double>>& coefficients() noexcept { return coefficients_; }

 private:
  int photon_count_;
  std::vector<std::complex<double>> coefficients_;
};

/// Computer of 1 to 4 photons: one straight-line kernel per node.
class SLAPComputer_unrolled {
 public:
  explicit SLAPComputer_unrolled(const FockState& input);

  /// As SLAPComputer::update, by the kernel of n photons and n - degree subsets.
  void update(const std::complex<double>* row, int count, int degree);
  /// The coefficients; entry 0 is the amplitude at a leaf.
  std::vector<std::complex<double>>& coefficients() noexcept { return coefficients_; }

 private:
  int photon_count_;
  std::vector<std::complex<double>> coefficients_;
  std::vector<UpdateKernel> kernels_;
};

}  // namespace Backend
