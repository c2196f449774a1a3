#pragma once

#include <complex>
#include <string>
#include <utility>
#include <vector>

#include "backend/clifford/permanent/permanent.hpp"

/// Gurvits estimate of a real permanent: (mean, half-width of its 99% confidence interval);
/// std::invalid_argument when `n_iter` is 0 (the mean of no sample). `cfg` gives the thread count.
std::pair<double, double> estimate_permanent_fl(const PermanentView<double>& a, unsigned int n_iter,
                                                const std::string& ptype, const Config& cfg = config);

/// Gurvits estimate of a complex permanent: (mean, half-width of its 99% confidence interval);
/// std::invalid_argument when `n_iter` is 0.
std::pair<std::complex<double>, double> estimate_permanent_cx(const PermanentView<std::complex<double>>& a,
                                                              unsigned int n_iter, const std::string& ptype,
                                                              const Config& cfg = config);

/// Gurvits' estimator over `threads` tasks: the mean of g = Π_c x_c · Π_r Σ_c a(r, c) x_c
/// over uniformly random signs x ∈ {±1}^n (E[g] = perm A), with half-width
/// 2.58 · sqrt((mean |g|² − |mean|²) / n_iter). Instantiated for double and complex.
template <class T>
std::pair<T, double> permanentGurvits(const PermanentView<T>& a, unsigned int n_iter, unsigned int threads);

/// Iterations per task: one task when n_iter < threads, else `threads` shares of at
/// most ceil(n_iter / threads) each, summing to n_iter (0 threads count as 1).
std::vector<unsigned int> computeIterationPerThread(unsigned int n_iter, unsigned int threads);
