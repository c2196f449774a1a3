#include <benchmark/benchmark.h>

#include "runtime/rng.hpp"
#include "source/source.hpp"

#include "bench_util.hpp"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace {

// A realistic imperfect source: the strong and sampling simulators' main road.
Source noisy_source() { return Source(0.9, 0.03, 0.9, 0.2, true); }

// One photon in each of the first n modes of 2n.
FockState spread_input(int n) { return bench::spread_input(n, 2 * n); }

// Argument: photon count. Separated samples, the form the sampling workers consume.
void BM_SourceSamplerSeparated(benchmark::State& state) {
  const SourceSampler sampler = noisy_source().create_sampler(spread_input(static_cast<int>(state.range(0))), 1);
  RNG::set_seed(1);
  for (auto _ : state) benchmark::DoNotOptimize(sampler.generate_separated_samples(1000));
  state.SetItemsProcessed(state.iterations() * 1000);
}
BENCHMARK(BM_SourceSamplerSeparated)->Arg(4)->Arg(12);

// Argument: photon count. Noisy samples with their tags.
void BM_SourceSamplerNoisy(benchmark::State& state) {
  const SourceSampler sampler = noisy_source().create_sampler(spread_input(static_cast<int>(state.range(0))), 1);
  RNG::set_seed(1);
  for (auto _ : state) benchmark::DoNotOptimize(sampler.generate_samples(1000));
  state.SetItemsProcessed(state.iterations() * 1000);
}
BENCHMARK(BM_SourceSamplerNoisy)->Arg(4)->Arg(12);

// Arguments: photon count, threshold relative to max_p as 10^-e. The strong simulator's walk.
void BM_SimpleSourceIteratorWalk(benchmark::State& state) {
  SimpleSourceIterator it = noisy_source().create_simple_iterator(spread_input(static_cast<int>(state.range(0))), 0);
  it.prob_threshold = it.max_p() * std::pow(10.0, -static_cast<double>(state.range(1)));
  std::size_t events = 0;
  for (auto _ : state) {
    events = 0;
    for (auto e = it.begin(); e != it.end(); ++e) {
      benchmark::DoNotOptimize(e->second);
      ++events;
    }
  }
  state.counters["events"] = static_cast<double>(events);
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(events));
}
BENCHMARK(BM_SimpleSourceIteratorWalk)->Args({6, 6})->Args({10, 4});

// Argument: photon count. Table construction of the walk (quartic in the photon count).
void BM_SimpleSourceIteratorTable(benchmark::State& state) {
  const Source source = noisy_source();
  const FockState input = spread_input(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(source.create_simple_iterator(input, 0));
}
BENCHMARK(BM_SimpleSourceIteratorTable)->Arg(6)->Arg(20);

// Arguments: photon count, threshold 10^-e. The full input distribution.
void BM_SourceGenerateDistribution(benchmark::State& state) {
  const Source source = noisy_source();
  const FockState input = spread_input(static_cast<int>(state.range(0)));
  const double threshold = std::pow(10.0, -static_cast<double>(state.range(1)));
  std::size_t size = 0;
  for (auto _ : state) {
    const StateVectorDistribution d = source.generate_distribution(input, threshold);
    size = d.size();
  }
  state.counters["entries"] = static_cast<double>(size);
}
BENCHMARK(BM_SourceGenerateDistribution)->Args({4, 8})->Args({8, 6});

}  // namespace
