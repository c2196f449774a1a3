// SLOS_V2 and SLOS_V3 on m modes and n single photons: space/map build, propagation with a new
// unitary of the same size (the timed loop), probabilities, distribution and memory. The
// propagation is compared with a plain streaming loop doing as many complex multiply-adds
// (one per link) over contiguous arrays as large as the work vectors, timed in the same run.
#include <benchmark/benchmark.h>

#include "backend/slos/slos_v2.hpp"
#include "backend/slos/slos_v3.hpp"
#include "bench_util.hpp"

#include <malloc.h>

#include <chrono>
#include <cmath>
#include <complex>
#include <cstdio>
#include <fstream>
#include <random>
#include <string>
#include <vector>

namespace {

using bench::Clock;
using bench::haar_unitary;
using bench::reset_peak;
using bench::seconds_since;

/// A field of /proc/self/status ("VmRSS:", "VmHWM:") in MB of 10^6 bytes.
double status_mb(const std::string& field) { return bench::status_kb(field) * 1024.0 / 1e6; }

double binomial(int n, int k) {
  double c = 1;
  for (int i = 1; i <= k; ++i) c = c * (n - k + i) / i;
  return c;
}

/// y[i] += c * x[i] over arrays of `size` complex values, `macs` multiply-adds in all; seconds.
double streaming_loop(double macs, std::size_t size) {
  std::vector<double> x(2 * size, 0.5), y(2 * size, 0.0);
  const auto start = Clock::now();
  double done = 0;
  for (int pass = 0; done < macs; ++pass) {
    const std::size_t count = static_cast<std::size_t>(std::min<double>(static_cast<double>(size), macs - done));
    const double cr = std::cos(pass), ci = std::sin(pass);
    double* __restrict yy = y.data();
    const double* __restrict xx = x.data();
    for (std::size_t i = 0; i < count; ++i) {
      yy[2 * i] += cr * xx[2 * i] - ci * xx[2 * i + 1];
      yy[2 * i + 1] += cr * xx[2 * i + 1] + ci * xx[2 * i];
    }
    done += static_cast<double>(count);
  }
  benchmark::DoNotOptimize(y.data());
  return seconds_since(start);
}

// Args: m, n. The input holds one photon in each of the first n modes.
template <typename Backend_t>
void BM_Slos(benchmark::State& state) {
  const int m = static_cast<int>(state.range(0));
  const int n = static_cast<int>(state.range(1));
  // Freed pages go back to the system first, so that every page this run touches counts.
  malloc_trim(0);
  reset_peak();
  const double rss_start = status_mb("VmRSS:");
  std::mt19937 gen(137);
  const ComplexMatrix u1 = haar_unitary(m, gen), u2 = haar_unitary(m, gen);

  Backend_t backend;
  backend.setUnitary(u1);
  backend.setInputState(bench::spread_input(n, m));
  auto start = Clock::now();
  backend.compile(n);
  const double build = seconds_since(start);
  backend.getAmplitudes();
  const double held = status_mb("VmRSS:") - rss_start;

  bool flip = false;
  double propagation = 0;
  for (auto _ : state) {
    backend.setUnitary(flip ? u1 : u2);
    flip = !flip;
    start = Clock::now();
    benchmark::DoNotOptimize(backend.getAmplitudes().data());
    const double t = seconds_since(start);
    state.SetIterationTime(t);
    propagation += t;
  }
  propagation /= static_cast<double>(state.iterations());

  start = Clock::now();
  const std::vector<double> probabilities = backend.computeProbabilities();
  const double probs = seconds_since(start);
  start = Clock::now();
  const BasicStateDistribution distribution = backend.computeProbabilityDistribution();
  const double dist = seconds_since(start);
  const double peak = status_mb("VmHWM:") - rss_start;

  // One multiply-add per link: m for every state of layers 0 .. n-1, sum_k C(m+k-1, k) = C(m+n-1, n-1).
  const double links = m * binomial(m + n - 1, n - 1);
  const double stream = streaming_loop(links, static_cast<std::size_t>(binomial(m + n - 1, n)));

  state.counters["outputs"] = static_cast<double>(probabilities.size());
  state.counters["links"] = links;
  state.counters["build_ms"] = build * 1e3;
  state.counters["probs_ms"] = probs * 1e3;
  state.counters["dist_ms"] = dist * 1e3;
  state.counters["stream_ms"] = stream * 1e3;
  state.counters["ratio"] = propagation / stream;
  state.counters["ns_per_link"] = propagation / links * 1e9;
  state.counters["held_MB"] = held;
  state.counters["peak_MB"] = peak;
  benchmark::DoNotOptimize(distribution.size());
}

void slos_sizes(benchmark::internal::Benchmark* b) {
  b->Args({12, 6})->Args({20, 8})->Args({20, 10})->UseManualTime()->Unit(benchmark::kMillisecond);
}

}  // namespace

BENCHMARK_TEMPLATE(BM_Slos, Backend::SLOS_V3)->Apply(slos_sizes);
BENCHMARK_TEMPLATE(BM_Slos, Backend::SLOS_V2)->Apply(slos_sizes);
