#pragma once

#include <complex>

// GCC 12 reports a false "maybe uninitialized" inside its own AVX-512
// intrinsics once Eigen's product kernels inline them (GCC bug 105593).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <Eigen/Dense>
#pragma GCC diagnostic pop

/// The unitary-matrix type of the whole engine: dynamic size, row-major,
/// double-precision complex entries.
using ComplexMatrix =
    Eigen::Matrix<std::complex<double>, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;
