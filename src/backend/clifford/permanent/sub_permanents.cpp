/*
 * Computes, for an (n+1)×n matrix, the n+1 permanents of the n×n minors left by deleting each row,
 * all from one walk over Glynn's sign vectors δ. Each δ gives row sums v_i, and the minor without
 * row r needs the product of every v_i but v_r; the walk gets all of these from a prefix product
 * and a running suffix product rather than n+1 separate products. sub_permanents chooses between a
 * scalar walk over all 2^n vectors and a lane walk that fixes the last column's sign, takes k low
 * columns from a precomputed table and spreads the remaining columns across the lanes of L. Both
 * walks poll the interrupt flag once per pass. The public entry points check the shape and column
 * limit and copy strided input into a contiguous matrix before walking.
 */
#include "backend/clifford/permanent/sub_permanents.hpp"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstdint>
#include <stdexcept>
#include <vector>

#include <fmt/format.h>

#include "backend/clifford/permanent/gray_lanes.hpp"
#include "runtime/interrupt.hpp"

namespace {

using namespace permanent_simd;

// The real scalar of T: T itself, or R for std::complex<R>, so the ½ and ±1 factors multiply
// complex values as reals.
template <class T>
struct RealOf {
  using type = T;
};
template <class R>
struct RealOf<std::complex<R>> {
  using type = R;
};

[[noreturn, gnu::cold, gnu::noinline]] void throw_interrupted() {
  throw KeyboardInterruptException("Process interrupted by user.");
}

// Asked once per pass: the test stays inline, the throw out of the way.
inline void throw_if_interrupted() {
  if (InterruptSignalHandler::stop_requested()) [[unlikely]]
    throw_interrupted();
}

// One pass per sign vector, all 2^n of them, on the calling thread.
template <class T>
void sub_scalar(const T* a, int n, T* out) {
  using R = typename RealOf<T>::type;
  const int rows = n + 1;
  std::vector<T> v(rows);
  std::vector<T> prefix(rows);
  // The first δ has every δ_j = +1, so v_i starts as ½ Σ_j a(i, j).
  for (int i = 0; i < rows; ++i) {
    T s{};
    for (int j = 0; j < n; ++j) s += a[i * n + j];
    v[i] = s * R(0.5);
    out[i] = T{};
  }
  // prefix[i] = v_0 ⋯ v_i; it is rebuilt in full after each step, because a changed v_i alters
  // every later prefix.
  const auto fill_prefix = [&] {
    prefix[0] = v[0];
    for (int i = 1; i < rows; ++i) prefix[i] = mul(prefix[i - 1], v[i]);
  };
  fill_prefix();
  // sigma is Π_j δ_j; each step flips exactly one δ, so it alternates between +1 and −1.
  R sigma = 1;
  std::uint64_t gray = 0;
  // Each v carries ½, so a product over n rows carries 2^−n, and summing over all 2^n vectors
  // rather than half of them supplies the remaining factor of 2.
  const std::uint64_t passes = std::uint64_t{1} << n;
  for (std::uint64_t t = 0;;) {
    throw_if_interrupted();
    // Without row n the product is prefix[n−1]. For each r < n, s holds sigma · v_(r+1) ⋯ v_n, so
    // every minor costs one multiply, and out[0] finally receives sigma · v_1 ⋯ v_n.
    out[n] += prefix[n - 1] * sigma;
    T s = v[n] * sigma;
    for (int r = n - 1; r >= 1; --r) {
      out[r] += mul(prefix[r - 1], s);
      s = mul(s, v[r]);
    }
    out[0] += s;
    if (++t == passes) break;
    // The bit that changes between gray(t−1) and gray(t) is the lowest set bit of t: for n = 2, t
    // = 1, 2, 3 flips columns 0, 1, 0, and gray runs 00, 01, 11, 10.
    const int j = std::countr_zero(t);
    gray ^= std::uint64_t{1} << j;
    sigma = -sigma;
    // A set bit means δ_j went from +1 to −1, so each v_i falls from +½a to −½a, a change of a(i,
    // j); a cleared bit adds it back.
    if ((gray >> j) & 1) {
      for (int i = 0; i < rows; ++i) v[i] -= a[i * n + j];
    } else {
      for (int i = 0; i < rows; ++i) v[i] += a[i * n + j];
    }
    fill_prefix();
  }
}

// Flipping every sign leaves each term unchanged, so column n−1 keeps +1 and the
// sum over the other half is doubled. Columns 0..k−1 walk inside a block,
// columns k..n−2 are fixed per lane by the bits of the block number.
template <class T>
void sub_lanes(const T* a, int n, T* out, int k) {
  using L = typename LanesFor<T>::type;
  using R = typename RealOf<T>::type;
  constexpr int W = L::kWidth;
  const int rows = n + 1;
  // Because sub_permanents caps k at n − 1 − lane_bits<L>(), high is at least lane_bits<L>().
  const int high = n - 1 - k;
  const std::size_t steps = std::size_t{1} << k;
  // The row entries of step t sit at t·rows and are added to each lane's base, which holds ½ a(r,
  // n−1) plus the high columns' ±½ terms.
  const std::vector<T> table =
      gray_table<T>(rows, k, T(R(-0.5)), T(R(0.5)), [&](int r, int c) { return a[r * n + c]; });
  // Two consecutive steps at a time: their product chains are independent.
  std::vector<L> base(rows), v0(rows), v1(rows), prefix0(rows), prefix1(rows), acc(rows);
  std::vector<Accumulator<T>> totals(static_cast<std::size_t>(rows) * W);
  const std::uint64_t blocks = std::uint64_t{1} << high;
  for (std::uint64_t q0 = 0; q0 < blocks; q0 += W) {
    for (int l = 0; l < W; ++l) {
      const std::uint64_t q = q0 + l;
      for (int r = 0; r < rows; ++r) {
        T s = a[r * n + n - 1] * R(0.5);
        for (int c = 0; c < high; ++c) s += a[r * n + k + c] * (((q >> c) & 1) ? R(-0.5) : R(0.5));
        base[r].set(l, s);
      }
    }
    std::fill(acc.begin(), acc.end(), L::splat(T{}));
    for (std::size_t t = 0; t < steps; t += 2) {
      throw_if_interrupted();
      const T* e0 = table.data() + t * rows;
      const T* e1 = e0 + rows;
      for (int i = 0; i < rows; ++i) {
        v0[i] = base[i].plus(e0[i]);
        v1[i] = base[i].plus(e1[i]);
      }
      prefix0[0] = v0[0];
      prefix1[0] = v1[0];
      // prefix stops at n−1: no minor uses the product of all n+1 rows.
      for (int i = 1; i < n; ++i) {
        prefix0[i] = prefix0[i - 1] * v0[i];
        prefix1[i] = prefix1[i - 1] * v1[i];
      }
      // Step t is even (sign +), step t + 1 odd (sign −).
      acc[n] += prefix0[n - 1] - prefix1[n - 1];
      L s0 = v0[n];
      L s1 = -v1[n];
      for (int r = n - 1; r >= 1; --r) {
        acc[r] += prefix0[r - 1] * s0;
        acc[r] += prefix1[r - 1] * s1;
        s0 = s0 * v0[r];
        s1 = s1 * v1[r];
      }
      acc[0] += s0;
      acc[0] += s1;
    }
    for (int l = 0; l < W; ++l) {
      // The high columns contribute a sign of −1 when the block number has an odd popcount; the
      // low columns' sign was applied per step above.
      const bool negative = std::popcount(q0 + l) & 1;
      for (int r = 0; r < rows; ++r) {
        const T x = acc[r].get(l);
        totals[static_cast<std::size_t>(r) * W + l].add(negative ? -x : x);
      }
    }
  }
  for (int r = 0; r < rows; ++r) {
    Accumulator<T> total;
    for (int l = 0; l < W; ++l) total.add(totals[static_cast<std::size_t>(r) * W + l].value());
    // The factor 2 covers the half of the sign vectors with δ_(n−1) = −1, which this walk skips.
    out[r] = total.value() * R(2);
  }
}

template <class T>
auto sub_permanents_body(const PermanentView<T>& a) {
  if (a.rows() != a.cols() + 1)
    throw std::runtime_error(fmt::format("Input should have size [N+1,N], got [{},{}]", a.rows(), a.cols()));
  const int n = static_cast<int>(a.cols());
  // The pass counter has 64 bits and counts 2^n passes.
  if (n > kMaxSubPermanentColumns) throw std::invalid_argument("Sub-permanents support at most 63 columns");
  PermanentMatrix<T> packed;
  const T* data = a.data();
  // sub_permanents indexes a[i·n + j], so a view whose rows are not n apart is first copied into
  // packed.
  if (n > 1 && a.outerStride() != a.cols()) {
    packed = a;
    data = packed.data();
  }
  Eigen::Matrix<T, Eigen::Dynamic, 1> out(n + 1);
  sub_permanents<T>(data, n, out.data());
  return out;
}

}  // namespace

template <class T>
void sub_permanents(const T* a, int n, T* out) {
  using L = typename LanesFor<T>::type;
  if (n <= 0) {
    // One row, no column: the minor left is the empty matrix.
    out[0] = T(1);
    return;
  }
  // Deleting row 0 of [a0; a1] leaves [a1]; deleting row 1 leaves [a0].
  if (n == 1) {
    out[0] = a[1];
    out[1] = a[0];
    return;
  }
  // The lane walk needs k ≥ kMinLowBits; below that, the scalar walk runs all 2^n passes.
  const int k = std::min(kMaxLowBits, n - 1 - lane_bits<L>());
  if (k >= kMinLowBits)
    sub_lanes(a, n, out, k);
  else
    sub_scalar(a, n, out);
}

Eigen::VectorXd sub_permanents_fl(const PermanentView<double>& a) { return sub_permanents_body<double>(a); }

Eigen::VectorXcd sub_permanents_cx(const PermanentView<std::complex<double>>& a) {
  return sub_permanents_body<std::complex<double>>(a);
}

// sub_permanents_fl and sub_permanents_cx use the double and complex<double> instantiations.
template void sub_permanents<double>(const double*, int, double*);
template void sub_permanents<std::complex<float>>(const std::complex<float>*, int, std::complex<float>*);
template void sub_permanents<std::complex<double>>(const std::complex<double>*, int, std::complex<double>*);
