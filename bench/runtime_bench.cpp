#include <benchmark/benchmark.h>

#include "runtime/rng.hpp"

static void BM_RngDraw(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(RNG::rng());
}
BENCHMARK(BM_RngDraw);
