/*
 * Times the basic operations of a Fock state, from building and copying to hashing, comparing and
 * stepping through the natural order, at photon counts on either side of the inline limit.
 */
#include <benchmark/benchmark.h>

#include "states/fock_state.hpp"

#include <vector>

// Argument: photon count; 8 and below stay inline, above goes to the heap.
namespace {

// Photon p lands in mode (p*7) % modes; 7 shares no factor with 24, so up to 24 photons get a mode
// each (4 photons: modes 0, 7, 14, 21), and 200 photons give 8 or 9 per mode.
std::vector<int> spread(int modes, int photons) {
  std::vector<int> counts(static_cast<std::size_t>(modes), 0);
  for (int p = 0; p < photons; ++p) ++counts[static_cast<std::size_t>((p * 7) % modes)];
  return counts;
}

void BM_FockFromCounts(benchmark::State& state) {
  const std::vector<int> counts = spread(24, static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(FockState(counts));
}
BENCHMARK(BM_FockFromCounts)->Arg(4)->Arg(8)->Arg(24);

void BM_FockCopy(benchmark::State& state) {
  const FockState s(spread(24, static_cast<int>(state.range(0))));
  for (auto _ : state) {
    FockState c(s);
    benchmark::DoNotOptimize(c);
  }
}
BENCHMARK(BM_FockCopy)->Arg(8)->Arg(24);

void BM_FockHash(benchmark::State& state) {
  const FockState s(spread(24, static_cast<int>(state.range(0))));
  for (auto _ : state) benchmark::DoNotOptimize(s.hash());
}
BENCHMARK(BM_FockHash)->Arg(4)->Arg(8)->Arg(24)->Arg(200);

void BM_FockCompare(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  FockState a(24, n);
  FockState b(24, n);
  // b is moved one increment from the state a starts at, so both operators compare two states
  // built the same way.
  b.increment();
  for (auto _ : state) {
    benchmark::DoNotOptimize(a == b);
    benchmark::DoNotOptimize(a < b);
  }
}
BENCHMARK(BM_FockCompare)->Arg(8)->Arg(24);

// Walks the whole natural order of 6 photons (inline) or 10 photons (heap) in 8 modes.
void BM_FockIncrement(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  std::int64_t steps = 0;
  for (auto _ : state) {
    FockState s(8, n);
    // The do-while counts the starting state and then one step per successful increment; steps
    // adds up over all iterations, which SetItemsProcessed needs.
    do ++steps;
    while (s.increment());
    benchmark::DoNotOptimize(s);
  }
  state.SetItemsProcessed(steps);
}
BENCHMARK(BM_FockIncrement)->Arg(6)->Arg(10);

}  // namespace
