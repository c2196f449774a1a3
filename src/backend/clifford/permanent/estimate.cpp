#include "backend/clifford/permanent/estimate.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <stdexcept>
#include <type_traits>

#include "backend/clifford/permanent/worker_share.hpp"
#include "runtime/blocks.hpp"
#include "runtime/config.hpp"
#include "runtime/parallel.hpp"
#include "runtime/rng.hpp"

namespace {

double squared_modulus(double x) { return x * x; }
double squared_modulus(const std::complex<double>& x) { return x.real() * x.real() + x.imag() * x.imag(); }

/// One task: reseeds the thread's generator, then sums its terms and their squared moduli.
template <class T>
std::pair<T, double> gurvits_task(const PermanentView<T>& a, unsigned int iterations, std::uint32_t seed) {
  RNG::rng.seed(seed);
  const int n = static_cast<int>(a.cols());
  std::uniform_int_distribution<int> coin(0, 1);
  std::vector<double> signs(n);
  T sum{};
  double squares = 0;
  for (unsigned int it = 0; it < iterations; ++it) {
    double s = 1;
    for (int c = 0; c < n; ++c) {
      signs[c] = coin(RNG::rng) == 0 ? -1.0 : 1.0;
      s *= signs[c];
    }
    T g = T(s);
    for (int r = 0; r < n; ++r) {
      T y{};
      for (int c = 0; c < n; ++c) y += a(r, c) * signs[c];
      g *= y;
    }
    sum += g;
    squares += squared_modulus(g);
  }
  return {sum, squares};
}

/// Seconds on one thread of `n_iter` iterations on an n×n matrix in `blocks` blocks, as measured:
/// a sign drawn per column and a product per entry for each term, and the seeding of each block.
template <class T>
double gurvits_seconds(int n, unsigned int n_iter, std::uint64_t blocks) {
  constexpr double product = std::is_same_v<T, double> ? 0.4e-9 : 0.7e-9;
  const double size = n;
  return n_iter * (size * 15e-9 + size * size * product) + static_cast<double>(blocks) * 2e-6;
}

template <class T>
std::pair<T, double> estimate_body(const PermanentView<T>& a, unsigned int n_iter, const Config& shared) {
  if (a.rows() != a.cols()) throw std::runtime_error("Input should have size [N,N]");
  // No sample has no mean: refused rather than answered with NaN.
  if (n_iter == 0) throw std::invalid_argument("n_iter must be at least 1 (here is 0)");
  const Config cfg = shared;
  return permanentGurvits<T>(a, n_iter, effective_thread_count(cfg));
}

}  // namespace

std::vector<unsigned int> computeIterationPerThread(unsigned int n_iter, unsigned int threads) {
  // A platform that reports no hardware thread still has the calling one.
  if (threads == 0) threads = 1;
  if (n_iter < threads) return {n_iter};
  if (n_iter % threads == 0) return std::vector<unsigned int>(threads, n_iter / threads);
  const unsigned int share = n_iter / threads + 1;
  std::vector<unsigned int> split(threads);
  unsigned int left = n_iter;
  for (auto& entry : split) {
    entry = std::min(share, left);
    left -= entry;
  }
  return split;
}

template <class T>
std::pair<T, double> permanentGurvits(const PermanentView<T>& a, unsigned int n_iter, unsigned int threads) {
  // Blocks of iterations of their own seeds, summed in block order: one seed gives one estimate
  // whatever the thread count.
  const std::uint32_t base_seed = RNG::task_seed();
  const std::uint64_t length = blocks::block_length(n_iter);
  const std::uint64_t block_count = (n_iter + length - 1) / length;
  std::vector<std::pair<T, double>> parts(block_count);
  // The calling thread draws blocks too; its own sequence must not depend on them.
  const std::mt19937 caller_rng = RNG::rng.get();
  const unsigned running = permanent_threads::threads_worth_starting(
      gurvits_seconds<T>(static_cast<int>(a.cols()), n_iter, block_count), block_count, std::max(threads, 1u));
  for_each_chunk(block_count, running, [&](std::size_t k) {
    const auto iterations = static_cast<unsigned int>(std::min<std::uint64_t>(length, n_iter - k * length));
    parts[k] = gurvits_task<T>(a, iterations, RNG::block_seed(base_seed, k));
  });
  RNG::rng.get() = caller_rng;
  T sum{};
  double squares = 0;
  for (const auto& [s, q] : parts) {
    sum += s;
    squares += q;
  }
  if (n_iter == 0) {
    // The mean of no term: not a number, every part of it.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    if constexpr (std::is_same_v<T, double>)
      return {nan, nan};
    else
      return {T(nan, nan), nan};
  }
  const double count = n_iter;
  const T mean = sum / count;
  // Rounding can push the difference of two nearly equal means below zero.
  const double variance = std::max(0.0, squares / count - squared_modulus(mean));
  return {mean, 2.58 * std::sqrt(variance / count)};
}

std::pair<double, double> estimate_permanent_fl(const PermanentView<double>& a, unsigned int n_iter,
                                                const std::string& /*ptype*/, const Config& cfg) {
  return estimate_body<double>(a, n_iter, cfg);
}

std::pair<std::complex<double>, double> estimate_permanent_cx(const PermanentView<std::complex<double>>& a,
                                                              unsigned int n_iter, const std::string& /*ptype*/,
                                                              const Config& cfg) {
  return estimate_body<std::complex<double>>(a, n_iter, cfg);
}

template std::pair<double, double> permanentGurvits<double>(const PermanentView<double>&, unsigned int, unsigned int);
template std::pair<std::complex<double>, double> permanentGurvits<std::complex<double>>(
    const PermanentView<std::complex<double>>&, unsigned int, unsigned int);
