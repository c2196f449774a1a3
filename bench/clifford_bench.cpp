#include <benchmark/benchmark.h>

#include <algorithm>
#include <complex>
#include <random>
#include <vector>

#include "backend/clifford/clifford2017.hpp"
#include "backend/clifford/clifford2017_cpu.hpp"
#include "backend/clifford/permanent/sub_permanents.hpp"
#include "runtime/config.hpp"
#include "runtime/rng.hpp"

#include "bench_util.hpp"

// Argument: photon count n, one photon in each of the first n of m = min(n², 256) modes (a
// Fock state holds at most 256 modes). Set against BM_SubPermanentPasses, the sum over the
// steps of one sub-permanent call each, the runner's time shows what the per-step weights over
// m modes and the draws add; BM_Clifford2017Samples adds the worker threads.
namespace {

using cd = std::complex<double>;

using bench::modes_for;
using bench::spread_input;

/// The sub-permanent calls of one draw: one (k+1)×k matrix for every k < n.
template <class T>
void BM_SubPermanentPasses(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  std::mt19937 gen(137);
  std::normal_distribution<double> normal;
  std::vector<std::vector<T>> mats;
  for (int k = 1; k < n; ++k) {
    std::vector<T> a(static_cast<std::size_t>((k + 1) * k));
    for (auto& x : a) x = T(normal(gen), normal(gen));
    mats.push_back(std::move(a));
  }
  std::vector<T> out(static_cast<std::size_t>(n + 1));
  for (auto _ : state) {
    for (int k = 1; k < n; ++k) sub_permanents<T>(mats[static_cast<std::size_t>(k - 1)].data(), k, out.data());
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_SubPermanentPasses<cd>)->Arg(8)->Arg(12)->Arg(16)->Arg(20)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SubPermanentPasses<std::complex<float>>)->Arg(16)->Arg(20)->Unit(benchmark::kMicrosecond);

/// One runner drawing on the calling thread.
template <class Precision>
void BM_CliffordRunnerSample(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const int m = modes_for(n);
  Backend::Clifford2017CPU<Precision> runner;
  runner.setUnitaryMatrix(bench::haar_unitary(m), spread_input(n, m));
  RNG::set_seed(1);
  for (auto _ : state) benchmark::DoNotOptimize(runner.sample());
}
BENCHMARK(BM_CliffordRunnerSample<Backend::DoublePrecision>)->Arg(8)->Arg(12)->Arg(16)->Arg(20)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CliffordRunnerSample<Backend::SinglePrecision>)->Arg(16)->Arg(20)->Unit(benchmark::kMicrosecond);

/// The backend on every hardware thread; the rate counts samples per second of wall time.
void BM_Clifford2017Samples(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const int m = modes_for(n);
  const unsigned batch = static_cast<unsigned>(state.range(1));
  const Config saved = config;
  config.compute_max_thread_count = 0;
  Backend::Clifford2017 backend;
  backend.setUnitary(bench::haar_unitary(m));
  backend.setInputState(spread_input(n, m));
  backend.samples(1);  // runners made and loaded before timing
  for (auto _ : state) benchmark::DoNotOptimize(backend.samples(batch));
  config = saved;
  state.counters["samples/s"] =
      benchmark::Counter(static_cast<double>(batch) * static_cast<double>(state.iterations()),
                         benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Clifford2017Samples)
    ->Args({12, 20000})
    ->Args({16, 4000})
    ->Args({20, 400})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
