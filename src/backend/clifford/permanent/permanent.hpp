#pragma once

#include <complex>
#include <cstddef>
#include <string>
#include <vector>

#include <Eigen/Core>

#include "runtime/config.hpp"

/// Dense row-major matrix of the permanent functions.
template <class T>
using PermanentMatrix = Eigen::Matrix<T, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;

/// Read-only view onto a caller's row-major buffer; never copied by the permanents.
template <class T>
using PermanentView = Eigen::Ref<const PermanentMatrix<T>, 0, Eigen::OuterStride<>>;

/// Exact permanent of a square int64 matrix by Ryser's formula on worker threads, modulo 2^64
/// (computed in unsigned arithmetic, returned as the two's-complement value). `cfg` gives the
/// thread count; callers that run without the interpreter lock pass a copy taken under it.
long long permanent_in(const PermanentView<long long>& a, const std::string& ptype, const Config& cfg = config);

/// Exact permanent of a square real matrix: Glynn ("glynn", or "" on 1 or 2 threads) or Ryser.
double permanent_fl(const PermanentView<double>& a, const std::string& ptype, const Config& cfg = config);

/// Exact permanent of a square complex matrix: Glynn ("glynn", or "" on 1 or 2 threads) or Ryser.
std::complex<double> permanent_cx(const PermanentView<std::complex<double>>& a, const std::string& ptype,
                                  const Config& cfg = config);

/// Largest order the exact permanents accept; larger matrices are refused before any element is read.
inline constexpr int kMaxExactPermanentSize = 64;

/// Glynn's formula on the calling thread:
/// perm(A) = 2^(1−n) Σ_{δ ∈ {±1}^n, δ_(n−1) = +1} (Π_c δ_c) Π_r Σ_c δ_c a(r, c); 1 for n = 0.
template <class T>
T permanentGlynn(const PermanentView<T>& a);

/// Ryser's terms of the subset indices first .. last − 1 of a contiguous n×n matrix:
/// Σ_i (−1)^(n−|S_i|) Π_r Σ_{c∈S_i} a(r, c), S_i the set bits of gray(i) = i XOR (i >> 1).
/// Integers wrap modulo 2^64. Instantiated for long long, double and std::complex<double>.
template <class T>
T permanentRyserChunk(const T* data, std::size_t first, std::size_t last, unsigned int n);

/// Moves the sorted column list (its first `count` entries) to the set bits of `gray`,
/// returns the new length and reports the step in `change`: c + 1 when column c was
/// added, NOT c when it was removed, 0 when the caller must recompute its row sums.
int dec2idxarr(std::vector<int>& columns, int& change, unsigned long gray, int count);
