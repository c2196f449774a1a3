/*
 * Times four StateVector operations, each sized by the benchmark argument: building by += of
 * states, building by subscript accumulation, the product of two vectors and an integer power. The
 * states come from first_states, which walks FockState::increment from the starting state of m
 * modes and n photons. Items processed count components per iteration.
 */
#include <benchmark/benchmark.h>

#include "states/state_vector.hpp"

#include <complex>
#include <cstddef>
#include <vector>

// Argument: number of components of the vector built (insertion) or of the product (tensor).
namespace {

// The first `count` states of `m` modes and `n` photons in natural order.
std::vector<AnyFockState> first_states(int m, int n, std::size_t count) {
  std::vector<AnyFockState> states;
  states.reserve(count);
  FockState s(m, n);
  // The do-while keeps the starting state before incrementing, so even a count of 0 yields one
  // state; the walk also ends when increment returns false.
  do states.emplace_back(s);
  while (states.size() < count && s.increment());
  return states;
}

void BM_StateVectorSum(benchmark::State& state) {
  const auto states = first_states(24, 5, static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    StateVector v;
    for (const AnyFockState& s : states) v += s;
    benchmark::DoNotOptimize(v);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_StateVectorSum)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond);

void BM_StateVectorSubscript(benchmark::State& state) {
  const auto states = first_states(24, 5, static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    StateVector v;
    // The same states as BM_StateVectorSum, but each adds 0.5+0.5i through operator[] instead of
    // adding the state itself.
    for (const AnyFockState& s : states) v[s] += std::complex<double>(0.5, 0.5);
    benchmark::DoNotOptimize(v);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_StateVectorSubscript)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond);

// 100 components times range/100 components.
void BM_StateVectorTensor(benchmark::State& state) {
  StateVector a;
  for (const AnyFockState& s : first_states(12, 3, 100)) a += s;
  StateVector b;
  // With argument 100000, b gets 1000 states, so a * b has 100 × 1000 = 100000 components.
  for (const AnyFockState& s : first_states(16, 4, static_cast<std::size_t>(state.range(0)) / 100)) b += s;
  for (auto _ : state) {
    StateVector product = a * b;
    benchmark::DoNotOptimize(product);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_StateVectorTensor)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond);

// (|1,0> + |0,1>)^k has 2^k components: 2^14 and 2^17 bracket the range.
void BM_StateVectorPower(benchmark::State& state) {
  const StateVector v = StateVector(FockState(std::vector<int>{1, 0})) + FockState(std::vector<int>{0, 1});
  const auto k = static_cast<std::uint32_t>(state.range(0));
  for (auto _ : state) benchmark::DoNotOptimize(v.pow(k));
  // 1 << k components: k = 14 gives 16384.
  state.SetItemsProcessed(state.iterations() * (std::int64_t{1} << k));
}
BENCHMARK(BM_StateVectorPower)->Arg(14)->Arg(17)->Unit(benchmark::kMillisecond);

}  // namespace
