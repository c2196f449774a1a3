#include <benchmark/benchmark.h>

#include "runtime/rng.hpp"
#include "states/basic_state_distribution.hpp"
#include "states/state_vector_distribution.hpp"
#include "states/state_vector_measure.hpp"

#include <cmath>
#include <complex>
#include <random>
#include <vector>

namespace {

// One-mode factor with `entries` photon counts 0, 1, ... weighted by ratio^k, normalised: the
// shape of a lossy source, where the threshold prunes most of the product tree.
BasicStateDistribution geometric_factor(int entries, double ratio) {
  BasicStateDistribution d;
  for (int k = 0; k < entries; ++k) d[FockState(std::vector<int>{k})] = std::pow(ratio, k);
  d.normalize();
  return d;
}

// Arguments: factor count, threshold exponent (threshold 10^-e, 0 for no threshold).
void BM_BSDistributionNaryTensorProduct(benchmark::State& state) {
  const std::vector<BasicStateDistribution> list(static_cast<std::size_t>(state.range(0)), geometric_factor(20, 0.3));
  const double threshold = state.range(1) ? std::pow(10.0, -static_cast<double>(state.range(1))) : 0.0;
  std::size_t size = 0;
  for (auto _ : state) {
    const BasicStateDistribution product = tensor_product(list, threshold);
    size = product.size();
    benchmark::DoNotOptimize(size);
  }
  state.counters["entries"] = static_cast<double>(size);
}
// 20^10 entries cannot be held: the unpruned product runs on 4 factors.
BENCHMARK(BM_BSDistributionNaryTensorProduct)
    ->Args({10, 3})
    ->Args({10, 6})
    ->Args({4, 0})
    ->Unit(benchmark::kMillisecond);

// Argument: factor count of an n-ary product of one-mode state-vector distributions at 1e-6.
void BM_SVDistributionNaryTensorProduct(benchmark::State& state) {
  StateVectorDistribution factor;
  for (const auto& [s, p] : geometric_factor(8, 0.3)) factor[StateVector(s)] = p;
  factor.n_max = 7;
  const std::vector<StateVectorDistribution> list(static_cast<std::size_t>(state.range(0)), factor);
  for (auto _ : state) benchmark::DoNotOptimize(tensor_product(list, 1e-6));
}
BENCHMARK(BM_SVDistributionNaryTensorProduct)->Arg(6)->Unit(benchmark::kMillisecond);

// 10^4 components of 4 modes (counts 0..9 each), 10^6 draws per iteration.
void BM_StateVectorSamples(benchmark::State& state) {
  std::mt19937 gen(137);
  std::uniform_real_distribution<double> amplitude(-1.0, 1.0);
  StateVector v;
  for (int i = 0; i < 10000; ++i) {
    const AnyFockState s = FockState(std::vector<int>{i % 10, i / 10 % 10, i / 100 % 10, i / 1000});
    v += StateVector(s) * std::complex<double>(amplitude(gen), amplitude(gen));
  }
  RNG::set_seed(137);
  for (auto _ : state) benchmark::DoNotOptimize(samples(v, static_cast<unsigned long>(state.range(0))));
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_StateVectorSamples)->Arg(1000000)->Unit(benchmark::kMillisecond);

// 10^4 entries, 10^6 draws per iteration.
void BM_BSDistributionSample(benchmark::State& state) {
  BasicStateDistribution d;
  for (int i = 0; i < 10000; ++i)
    d[FockState(std::vector<int>{i % 10, i / 10 % 10, i / 100 % 10, i / 1000})] = 1.0 + i % 7;
  RNG::set_seed(137);
  for (auto _ : state) benchmark::DoNotOptimize(d.sample(static_cast<unsigned long>(state.range(0))));
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_BSDistributionSample)->Arg(1000000)->Unit(benchmark::kMillisecond);

}  // namespace
