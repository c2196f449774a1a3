/*
 * Builds and updates the subset coefficient vectors of the SLAP walk. repeatColumns expands the
 * unitary into one column per input photon, and initial_coefficients sets only the full-set entry.
 * Each node's update then rewrites the coefficients of subsets one photon smaller from those one
 * photon larger. SLAPComputer enumerates those subsets for up to 30 photons, while
 * SLAPComputer_unrolled dispatches to straight-line kernels for 1 to 4 photons. An update at
 * degree d reads the masks that degree d − 1 wrote, or the initial full set for d = 1, so updates
 * must come in increasing degree.
 */
#include "backend/slap/coefficients.hpp"

#include "backend/slap/errors.hpp"

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>

namespace Backend {

using cd = std::complex<double>;

// Mode by mode, each photon gets a copy of its mode's column: input (2, 0, 1) gives columns U0,
// U0, U2.
ComplexMatrix repeatColumns(const ComplexMatrix& unitary, const FockState& input) {
  const auto m = static_cast<int>(unitary.cols());
  ComplexMatrix columns(m, input.n());
  int next = 0;
  for (int mode = 0; mode < m; ++mode)
    for (int k = input[mode]; k > 0; --k) columns.col(next++) = unitary.col(mode).head(m);
  return columns;
}

std::vector<cd> initial_coefficients(const FockState& input) {
  const int n = input.n();
  // 2^n entries of 16 bytes, indexed by 32-bit subset masks.
  if (n >= 31) slap_errors::throw_too_many_photons();
  std::vector<cd> coefficients(std::size_t{1} << n, cd(0.0, 0.0));
  // Only the full mask 2^n − 1 is nonzero; input (2, 0, 1) has n = 3 and sets c[7] = 1/√(2!·0!·1!)
  // = 1/√2.
  coefficients.back() = cd(1.0 / std::sqrt(input.prodnfact()), 0.0);
  return coefficients;
}

// The kernels: c_T = (sum_{i not in T} u_i c_{T+i}) / divisor, every subset written out.

void update_coefficients_1_0(const cd* u, double d, std::vector<cd>& c) { c[0] = (u[0] * c[1]) / d; }

void update_coefficients_2_0(const cd* u, double d, std::vector<cd>& c) { c[0] = (u[0] * c[1] + u[1] * c[2]) / d; }

void update_coefficients_2_1(const cd* u, double d, std::vector<cd>& c) {
  c[1] = (u[1] * c[3]) / d;
  c[2] = (u[0] * c[3]) / d;
}

void update_coefficients_3_0(const cd* u, double d, std::vector<cd>& c) {
  c[0] = (u[0] * c[1] + u[1] * c[2] + u[2] * c[4]) / d;
}

// Masks 1, 2 and 4 each sum over the two photons outside them: c[1] reads c[3] = {0,1} and c[5] =
// {0,2}. Only 2-bit masks are read, so the writes never clobber an input.
void update_coefficients_3_1(const cd* u, double d, std::vector<cd>& c) {
  c[1] = (u[1] * c[3] + u[2] * c[5]) / d;
  c[2] = (u[0] * c[3] + u[2] * c[6]) / d;
  c[4] = (u[0] * c[5] + u[1] * c[6]) / d;
}

void update_coefficients_3_2(const cd* u, double d, std::vector<cd>& c) {
  c[3] = (u[2] * c[7]) / d;
  c[5] = (u[1] * c[7]) / d;
  c[6] = (u[0] * c[7]) / d;
}

void update_coefficients_4_0(const cd* u, double d, std::vector<cd>& c) {
  c[0] = (u[0] * c[1] + u[1] * c[2] + u[2] * c[4] + u[3] * c[8]) / d;
}

void update_coefficients_4_1(const cd* u, double d, std::vector<cd>& c) {
  c[1] = (u[1] * c[3] + u[2] * c[5] + u[3] * c[9]) / d;
  c[2] = (u[0] * c[3] + u[2] * c[6] + u[3] * c[10]) / d;
  c[4] = (u[0] * c[5] + u[1] * c[6] + u[3] * c[12]) / d;
  c[8] = (u[0] * c[9] + u[1] * c[10] + u[2] * c[12]) / d;
}

void update_coefficients_4_2(const cd* u, double d, std::vector<cd>& c) {
  c[3] = (u[2] * c[7] + u[3] * c[11]) / d;
  c[5] = (u[1] * c[7] + u[3] * c[13]) / d;
  c[6] = (u[0] * c[7] + u[3] * c[14]) / d;
  c[9] = (u[1] * c[11] + u[2] * c[13]) / d;
  c[10] = (u[0] * c[11] + u[2] * c[14]) / d;
  c[12] = (u[0] * c[13] + u[1] * c[14]) / d;
}

void update_coefficients_4_3(const cd* u, double d, std::vector<cd>& c) {
  c[7] = (u[3] * c[15]) / d;
  c[11] = (u[2] * c[15]) / d;
  c[13] = (u[1] * c[15]) / d;
  c[14] = (u[0] * c[15]) / d;
}

// Row N is indexed by photon count and entry K by subset size; SLAPComputer_unrolled takes row n
// and calls entry n − degree.
std::vector<std::vector<UpdateKernel>> create_update_coeff_function_group() {
  return {
      {},
      {update_coefficients_1_0},
      {update_coefficients_2_0, update_coefficients_2_1},
      {update_coefficients_3_0, update_coefficients_3_1, update_coefficients_3_2},
      {update_coefficients_4_0, update_coefficients_4_1, update_coefficients_4_2, update_coefficients_4_3},
  };
}

SLAPComputer::SLAPComputer(const FockState& input)
    : photon_count_(input.n()), coefficients_(initial_coefficients(input)) {}

void SLAPComputer::update(const cd* row, int count, int degree) {
  const int n = photon_count_;
  const int k = n - degree;
  const double scale = 1.0 / std::sqrt(static_cast<double>(count));
  const std::uint32_t full = (std::uint32_t{1} << n) - 1;
  cd* c = coefficients_.data();
  // u_i x as (re, im) pairs: x * (ur, ur) + swap(x) * (-ui, ui). Real arithmetic throughout: the matrix passed
  // the unitarity test, so every value is finite and the NaN recovery of std::complex's product has nothing
  // to recover.
  using lanes = double __attribute__((vector_size(16)));
  // initial_coefficients refuses 31 photons or more, so 32 slots hold every photon's factors.
  lanes direct[32], crossed[32];
  for (int i = 0; i < n; ++i) {
    direct[i] = lanes{row[i].real(), row[i].real()};
    crossed[i] = lanes{-row[i].imag(), row[i].imag()};
  }
  // Subsets of k bits start at the smallest, 2^k − 1. For k = 0 only the empty set is written, and
  // the loop stops at subset == 0.
  std::uint32_t subset = (std::uint32_t{1} << k) - 1;
  while (true) {
    lanes even{0.0, 0.0}, odd{0.0, 0.0};
    // The free bits are the photons outside T. Each reads a mask with one more bit, which this
    // call never writes, so the in-place update order does not matter.
    for (std::uint32_t free = ~subset & full; free != 0; free &= free - 1) {
      const int i = std::countr_zero(free);
      lanes x;
      // std::complex<double> is laid out as the real part followed by the imaginary part, which
      // matches the two lanes.
      std::memcpy(&x, c + (subset | (std::uint32_t{1} << i)), sizeof x);
      even += x * direct[i];
      odd += lanes{x[1], x[0]} * crossed[i];
    }
    const lanes sum = (even + odd) * scale;
    c[subset] = cd(sum[0], sum[1]);
    if (subset == 0) break;
    // Gosper's step: the next larger integer with as many set bits.
    const std::uint32_t low = subset & (~subset + 1);
    const std::uint32_t ripple = subset + low;
    subset = ripple | (((ripple ^ subset) >> 2) >> std::countr_zero(low));
    if (subset > full) break;
  }
}

SLAPComputer_unrolled::SLAPComputer_unrolled(const FockState& input)
    : photon_count_(input.n()),
      coefficients_(initial_coefficients(input)),
      kernels_(create_update_coeff_function_group().at(static_cast<std::size_t>(input.n()))) {}

void SLAPComputer_unrolled::update(const cd* row, int count, int degree) {
  // The kernels divide by √count, whereas the generic update multiplies by its reciprocal.
  kernels_[static_cast<std::size_t>(photon_count_ - degree)](row, std::sqrt(static_cast<double>(count)),
                                                              coefficients_);
}

}  // namespace Backend
