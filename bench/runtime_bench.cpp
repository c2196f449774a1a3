#include <benchmark/benchmark.h>

#include "runtime/memory.hpp"
#include "runtime/rng.hpp"

static void BM_RngDraw(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(RNG::rng());
}
BENCHMARK(BM_RngDraw);

// A check of a request that is looked at: what reading the limits costs a call that makes one.
static void BM_CheckMemory(benchmark::State& state) {
  for (auto _ : state) check_memory(memory_check_floor, "a structure", "its sizes");
}
BENCHMARK(BM_CheckMemory);
