#pragma once

#include <complex>

#include "circuit/matrix.hpp"

namespace Circuit {

/// a * b without the infinity and NaN recovery of std::complex's product
/// (C99 Annex G): its branch and library call keep the compiler from
/// holding values in registers in the two-mode updates, where every value is finite.
inline std::complex<double> mul(std::complex<double> a, std::complex<double> b) {
  return {a.real() * b.real() - a.imag() * b.imag(), a.real() * b.imag() + a.imag() * b.real()};
}

/// Rows p, p+1 of x <- a . (those rows), in place; a is any 2 x 2 matrix.
template <class Matrix2>
void mixRows(ComplexMatrix& x, Eigen::Index p, Matrix2 const& a) {
  std::complex<double> const a00 = a(0, 0), a01 = a(0, 1), a10 = a(1, 0), a11 = a(1, 1);
  std::complex<double>* top = x.data() + p * x.cols();
  std::complex<double>* bottom = top + x.cols();
  for (Eigen::Index c = 0; c < x.cols(); ++c) {
    std::complex<double> const y0 = top[c], y1 = bottom[c];
    top[c] = mul(a00, y0) + mul(a01, y1);
    bottom[c] = mul(a10, y0) + mul(a11, y1);
  }
}

/// Columns p, p+1 of x <- (those columns) . a, in place.
template <class Matrix2>
void mixColumns(ComplexMatrix& x, Eigen::Index p, Matrix2 const& a) {
  std::complex<double> const a00 = a(0, 0), a01 = a(0, 1), a10 = a(1, 0), a11 = a(1, 1);
  std::complex<double>* row = x.data() + p;
  for (Eigen::Index r = 0; r < x.rows(); ++r, row += x.cols()) {
    std::complex<double> const y0 = row[0], y1 = row[1];
    row[0] = mul(y0, a00) + mul(y1, a10);
    row[1] = mul(y0, a01) + mul(y1, a11);
  }
}

}  // namespace Circuit
