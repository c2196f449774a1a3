#pragma once

// Building blocks of the vectorised permanent kernels. A Gray-code walk over
// the low k columns is the same for every setting of the high columns, so
// W walks that differ only in their high columns run side by side, one per
// SIMD lane: row sum r of lane l at step t is base_r[l] + table[t][r], where
// base_r holds the fixed high-column part (summed afresh for every block, so
// rounding never drifts from block to block) and the table holds the part of
// the low columns, summed directly for every step.

#include <complex>
#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <vector>

namespace permanent_simd {

#if defined(__AVX512F__)
inline constexpr std::size_t kVectorBytes = 64;
#elif defined(__AVX__)
inline constexpr std::size_t kVectorBytes = 32;
#else
inline constexpr std::size_t kVectorBytes = 16;
#endif

/// Largest number of low columns walked inside one block (table of 2^k rows).
inline constexpr int kMaxLowBits = 10;
/// Smallest block worth the per-block base sums.
inline constexpr int kMinLowBits = 4;

template <class R>
struct NativeVector {
  typedef R type __attribute__((vector_size(kVectorBytes)));
};

/// Two native vectors of a real or modular-integer type: two independent
/// dependency chains per operation keep the multipliers busy.
template <class R>
struct RealLanes {
  using Real = R;
  using Scalar = R;
  using V = typename NativeVector<R>::type;
  static constexpr int kPer = static_cast<int>(kVectorBytes / sizeof(R));
  static constexpr int kVectors = 2;
  static constexpr int kWidth = kPer * kVectors;

  V v[kVectors];

  static RealLanes splat(R x) {
    RealLanes o;
    for (auto& e : o.v) e = V{} + x;
    return o;
  }
  R get(int l) const { return v[l / kPer][l % kPer]; }
  void set(int l, R x) { v[l / kPer][l % kPer] = x; }
  /// Every lane plus the same scalar (a broadcast table entry).
  RealLanes plus(R x) const {
    RealLanes o;
    for (int i = 0; i < kVectors; ++i) o.v[i] = v[i] + x;
    return o;
  }
  RealLanes operator-() const {
    RealLanes o;
    for (int i = 0; i < kVectors; ++i) o.v[i] = -v[i];
    return o;
  }
  RealLanes& operator+=(const RealLanes& b) {
    for (int i = 0; i < kVectors; ++i) v[i] += b.v[i];
    return *this;
  }
  RealLanes& operator-=(const RealLanes& b) {
    for (int i = 0; i < kVectors; ++i) v[i] -= b.v[i];
    return *this;
  }
  friend RealLanes operator*(const RealLanes& a, const RealLanes& b) {
    RealLanes o;
    for (int i = 0; i < kVectors; ++i) o.v[i] = a.v[i] * b.v[i];
    return o;
  }
  friend RealLanes operator-(const RealLanes& a, const RealLanes& b) {
    RealLanes o;
    for (int i = 0; i < kVectors; ++i) o.v[i] = a.v[i] - b.v[i];
    return o;
  }
  /// *this += a·b − c·d, one fused multiply-add per product.
  void add_product_difference(const RealLanes& a, const RealLanes& b, const RealLanes& c, const RealLanes& d) {
    for (int i = 0; i < kVectors; ++i) {
      v[i] += a.v[i] * b.v[i];
      v[i] -= c.v[i] * d.v[i];
    }
  }
};

/// Complex lanes in split form (real parts apart from imaginary parts), so a
/// complex product is two multiplications and two fused multiply-adds per vector.
template <class R>
struct ComplexLanes {
  using Real = R;
  using Scalar = std::complex<R>;
  using V = typename NativeVector<R>::type;
  static constexpr int kPer = static_cast<int>(kVectorBytes / sizeof(R));
  static constexpr int kVectors = 2;
  static constexpr int kWidth = kPer * kVectors;

  V re[kVectors];
  V im[kVectors];

  static ComplexLanes splat(Scalar x) {
    ComplexLanes o;
    for (int i = 0; i < kVectors; ++i) {
      o.re[i] = V{} + x.real();
      o.im[i] = V{} + x.imag();
    }
    return o;
  }
  Scalar get(int l) const { return {re[l / kPer][l % kPer], im[l / kPer][l % kPer]}; }
  void set(int l, Scalar x) {
    re[l / kPer][l % kPer] = x.real();
    im[l / kPer][l % kPer] = x.imag();
  }
  ComplexLanes plus(const Scalar& x) const {
    ComplexLanes o;
    const R xr = x.real();
    const R xi = x.imag();
    for (int i = 0; i < kVectors; ++i) {
      o.re[i] = re[i] + xr;
      o.im[i] = im[i] + xi;
    }
    return o;
  }
  ComplexLanes operator-() const {
    ComplexLanes o;
    for (int i = 0; i < kVectors; ++i) {
      o.re[i] = -re[i];
      o.im[i] = -im[i];
    }
    return o;
  }
  ComplexLanes& operator+=(const ComplexLanes& b) {
    for (int i = 0; i < kVectors; ++i) {
      re[i] += b.re[i];
      im[i] += b.im[i];
    }
    return *this;
  }
  ComplexLanes& operator-=(const ComplexLanes& b) {
    for (int i = 0; i < kVectors; ++i) {
      re[i] -= b.re[i];
      im[i] -= b.im[i];
    }
    return *this;
  }
  friend ComplexLanes operator*(const ComplexLanes& a, const ComplexLanes& b) {
    ComplexLanes o;
    for (int i = 0; i < kVectors; ++i) {
      o.re[i] = a.re[i] * b.re[i] - a.im[i] * b.im[i];
      o.im[i] = a.re[i] * b.im[i] + a.im[i] * b.re[i];
    }
    return o;
  }
  friend ComplexLanes operator-(const ComplexLanes& a, const ComplexLanes& b) {
    ComplexLanes o;
    for (int i = 0; i < kVectors; ++i) {
      o.re[i] = a.re[i] - b.re[i];
      o.im[i] = a.im[i] - b.im[i];
    }
    return o;
  }
  /// *this += a·b − c·d, one fused multiply-add per real product.
  void add_product_difference(const ComplexLanes& a, const ComplexLanes& b, const ComplexLanes& c,
                              const ComplexLanes& d) {
    for (int i = 0; i < kVectors; ++i) {
      re[i] += a.re[i] * b.re[i];
      re[i] -= a.im[i] * b.im[i];
      re[i] -= c.re[i] * d.re[i];
      re[i] += c.im[i] * d.im[i];
      im[i] += a.re[i] * b.im[i];
      im[i] += a.im[i] * b.re[i];
      im[i] -= c.re[i] * d.im[i];
      im[i] -= c.im[i] * d.re[i];
    }
  }
};

/// The lane type of each arithmetic scalar (integers wrap modulo 2^64).
template <class T>
struct LanesFor {
  using type = RealLanes<T>;
};
template <class R>
struct LanesFor<std::complex<R>> {
  using type = ComplexLanes<R>;
};

/// Product without the NaN recovery of the library operator: the kernels only
/// ever multiply finite sums, and the recovery path costs a call per product.
template <class T>
inline T mul(const T& a, const T& b) {
  return a * b;
}
template <class R>
inline std::complex<R> mul(const std::complex<R>& a, const std::complex<R>& b) {
  return {a.real() * b.real() - a.imag() * b.imag(), a.real() * b.imag() + a.imag() * b.real()};
}

/// Neumaier-compensated running sum of block results (one add per block, so
/// the cost is nil); plain wrap-around addition for integers.
template <class T>
struct Accumulator {
  T sum{};
  T carry{};
  void add(T x) {
    if constexpr (std::is_integral_v<T>) {
      sum += x;
    } else {
      const T s = sum + x;
      if ((sum < 0 ? -sum : sum) >= (x < 0 ? -x : x))
        carry += (sum - s) + x;
      else
        carry += (x - s) + sum;
      sum = s;
    }
  }
  T value() const { return sum + carry; }
};
template <class R>
struct Accumulator<std::complex<R>> {
  Accumulator<R> re, im;
  void add(std::complex<R> x) {
    re.add(x.real());
    im.add(x.imag());
  }
  std::complex<R> value() const { return {re.value(), im.value()}; }
};

/// Row sums of the low columns for every step of a k-column Gray walk:
/// entry [t·rows + r] = Σ_{c<k} w_c(t) a(r, c), where w_c(t) is `in` when bit c
/// of gray(t) = t XOR (t >> 1) is set and `out` otherwise. `at(r, c)` reads the matrix.
/// Built column by column with the reflection gray(2^(j+1) − 1 − t) = gray(t) XOR 2^j,
/// so every entry is summed in column order at one addition per entry and column.
template <class T, class At>
std::vector<T> gray_table(int rows, int k, T in, T out, At&& at) {
  const std::size_t steps = std::size_t{1} << k;
  std::vector<T> table(steps * static_cast<std::size_t>(rows));
  std::vector<T> added(rows), kept(rows);
  for (int j = 0; j < k; ++j) {
    for (int r = 0; r < rows; ++r) {
      added[r] = mul(in, at(r, j));
      kept[r] = mul(out, at(r, j));
    }
    const std::size_t half = std::size_t{1} << j;
    for (std::size_t t = half; t < 2 * half; ++t) {
      const T* mirror = table.data() + (2 * half - 1 - t) * rows;
      T* entry = table.data() + t * rows;
      for (int r = 0; r < rows; ++r) entry[r] = mirror[r] + added[r];
    }
    for (std::size_t t = 0; t < half; ++t) {
      T* entry = table.data() + t * rows;
      for (int r = 0; r < rows; ++r) entry[r] += kept[r];
    }
  }
  return table;
}

/// Σ_t (-1)^t Π_r (base_r + table[t][r]) per lane over t = 0 .. steps − 1
/// (steps even, rows ≥ 2). Two steps and two row halves at a time give four
/// independent product chains. The terms go into one running sum in walk order:
/// neighbours differ by one column and have opposite signs, so they cancel as
/// they come, where separate sums of the even and the odd steps would each grow
/// to many times the largest term and lose its digits on the final subtraction
/// (matrices of one sign make Ryser's terms far larger than the permanent).
template <class L>
L alternating_product_sum(const L* base, const typename L::Scalar* table, int rows, std::size_t steps) {
  using S = typename L::Scalar;
  L acc = L::splat(S{});
  for (std::size_t t = 0; t < steps; t += 2) {
    const S* e0 = table + t * rows;
    const S* e1 = e0 + rows;
    L p0 = base[0].plus(e0[0]);
    L q0 = base[1].plus(e0[1]);
    L p1 = base[0].plus(e1[0]);
    L q1 = base[1].plus(e1[1]);
    int r = 2;
    for (; r + 1 < rows; r += 2) {
      p0 = p0 * base[r].plus(e0[r]);
      q0 = q0 * base[r + 1].plus(e0[r + 1]);
      p1 = p1 * base[r].plus(e1[r]);
      q1 = q1 * base[r + 1].plus(e1[r + 1]);
    }
    if (r < rows) {
      p0 = p0 * base[r].plus(e0[r]);
      p1 = p1 * base[r].plus(e1[r]);
    }
    acc.add_product_difference(p0, q0, p1, q1);
  }
  return acc;
}

/// log2 of the lane count.
template <class L>
constexpr int lane_bits() {
  int b = 0;
  while ((1 << b) < L::kWidth) ++b;
  return b;
}

}  // namespace permanent_simd
