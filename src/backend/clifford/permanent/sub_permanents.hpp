#pragma once

#include <complex>

#include <Eigen/Core>

#include "backend/clifford/permanent/permanent.hpp"

/// The n+1 permanents of the n×n minors of an (n+1)×n row-major matrix a
/// (entry r of out: A without row r), by one Glynn walk with prefix and suffix
/// products of the row sums v_i = ½ Σ_j δ_j a(i, j). n ≥ 1; n = 0 gives out[0] = 1.
/// Throws KeyboardInterruptException when a stop that the calling thread hears comes (stop_requested).
/// Instantiated for double, std::complex<float> and std::complex<double>.
template <class T>
void sub_permanents(const T* a, int n, T* out);

/// Most columns the sub-permanents accept (their pass counter has 64 bits); wider matrices are
/// refused before any element is read.
inline constexpr int kMaxSubPermanentColumns = 63;

/// The sub-permanents of a real (n+1)×n matrix, entry i the permanent of the matrix without row i;
/// "Input should have size [N+1,N], got [rows,cols]" for another shape. Callers arm Ctrl-C (InterruptSignalHandler::Scope) around it.
Eigen::VectorXd sub_permanents_fl(const PermanentView<double>& a);

/// The sub-permanents of a complex (n+1)×n matrix, as `sub_permanents_fl`.
Eigen::VectorXcd sub_permanents_cx(const PermanentView<std::complex<double>>& a);
