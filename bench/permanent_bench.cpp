#include <benchmark/benchmark.h>

#include <complex>
#include <random>

#include "backend/clifford/permanent/estimate.hpp"
#include "backend/clifford/permanent/permanent.hpp"
#include "backend/clifford/permanent/sub_permanents.hpp"
#include "runtime/config.hpp"

// Argument: matrix size n. Counters report n·2^n row operations per second,
// the work unit of both exact formulas. Benchmarks whose work runs on worker
// threads are timed in real time: the timed thread only waits.
namespace {

using cd = std::complex<double>;

template <class T>
PermanentMatrix<T> gaussian(int rows, int cols) {
  std::mt19937 gen(137);
  std::normal_distribution<double> normal;
  PermanentMatrix<T> a(rows, cols);
  for (int r = 0; r < rows; ++r)
    for (int c = 0; c < cols; ++c) {
      if constexpr (std::is_same_v<T, cd>)
        a(r, c) = cd(normal(gen), normal(gen));
      else
        a(r, c) = T(normal(gen));
    }
  return a;
}

void set_work(benchmark::State& state) {
  const double n = static_cast<double>(state.range(0));
  state.counters["n2^n"] =
      benchmark::Counter(n * std::ldexp(1.0, static_cast<int>(n)) * static_cast<double>(state.iterations()),
                         benchmark::Counter::kIsRate);
}

/// Ryser on every hardware thread: the default route of permanent_cx.
void BM_PermanentCxAllThreads(benchmark::State& state) {
  const auto a = gaussian<cd>(static_cast<int>(state.range(0)), static_cast<int>(state.range(0)));
  const Config saved = config;
  config.compute_max_thread_count = 0;
  for (auto _ : state) benchmark::DoNotOptimize(permanent_cx(a, ""));
  config = saved;
  set_work(state);
}
BENCHMARK(BM_PermanentCxAllThreads)->DenseRange(20, 26, 2)->Unit(benchmark::kMillisecond)->UseRealTime();

/// Glynn on the calling thread.
void BM_PermanentCxGlynn(benchmark::State& state) {
  const auto a = gaussian<cd>(static_cast<int>(state.range(0)), static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(permanent_cx(a, "glynn"));
  set_work(state);
}
BENCHMARK(BM_PermanentCxGlynn)->DenseRange(20, 26, 2)->Unit(benchmark::kMillisecond);

/// One Ryser worker: the per-thread speed of the default route. The worker is not the timed
/// thread, so only real time measures it.
void BM_PermanentCxRyserOneThread(benchmark::State& state) {
  const auto a = gaussian<cd>(static_cast<int>(state.range(0)), static_cast<int>(state.range(0)));
  const Config saved = config;
  config.compute_max_thread_count = 1;
  for (auto _ : state) benchmark::DoNotOptimize(permanent_cx(a, "ryser"));
  config = saved;
  set_work(state);
}
BENCHMARK(BM_PermanentCxRyserOneThread)->Arg(20)->Arg(24)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PermanentFlGlynn(benchmark::State& state) {
  const auto a = gaussian<double>(static_cast<int>(state.range(0)), static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(permanent_fl(a, "glynn"));
  set_work(state);
}
BENCHMARK(BM_PermanentFlGlynn)->Arg(20)->Arg(24)->Unit(benchmark::kMillisecond);

void BM_PermanentInAllThreads(benchmark::State& state) {
  const PermanentMatrix<long long> a = PermanentMatrix<long long>::Ones(state.range(0), state.range(0));
  const Config saved = config;
  config.compute_max_thread_count = 0;
  for (auto _ : state) benchmark::DoNotOptimize(permanent_in(a, ""));
  config = saved;
  set_work(state);
}
BENCHMARK(BM_PermanentInAllThreads)->Arg(20)->Arg(24)->Unit(benchmark::kMillisecond)->UseRealTime();

/// Sub-permanents of an (n+1)×n matrix, as the sampling runners use them (small n) and from Python.
template <class T>
void BM_SubPermanents(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const auto a = gaussian<cd>(n + 1, n).template cast<T>().eval();
  Eigen::Matrix<T, Eigen::Dynamic, 1> out(n + 1);
  for (auto _ : state) {
    sub_permanents<T>(a.data(), n, out.data());
    benchmark::DoNotOptimize(out.data());
  }
  set_work(state);
}
BENCHMARK(BM_SubPermanents<cd>)->Arg(6)->Arg(12)->Arg(20)->Arg(24)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SubPermanents<std::complex<float>>)->Arg(6)->Arg(12)->Arg(20)->Unit(benchmark::kMicrosecond);

void BM_EstimateCx(benchmark::State& state) {
  const auto a = gaussian<cd>(static_cast<int>(state.range(0)), static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(estimate_permanent_cx(a, 100000, ""));
}
BENCHMARK(BM_EstimateCx)->Arg(20)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
