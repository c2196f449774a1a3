#include <benchmark/benchmark.h>

#include "states/fs_array.hpp"
#include "states/fs_map.hpp"

#include <unistd.h>

#include <cstdio>

#include <algorithm>
#include <complex>
#include <string>
#include <vector>

namespace {

/// Resident memory of the process in bytes.
double resident_bytes() {
  long pages = 0, resident = 0;
  if (std::FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE));
}

// Args: m, n, masked (exactly one photon in mode 0, any count elsewhere).
void BM_FsArrayGenerate(benchmark::State& state) {
  const int m = static_cast<int>(state.range(0));
  const int n = static_cast<int>(state.range(1));
  std::optional<FsMask> mask;
  if (state.range(2)) {
    std::string condition(static_cast<std::size_t>(m), '*');
    condition[0] = '1';
    mask = FsMask(m, n, condition);
  }
  unsigned long long states = 0, bytes = 0;
  double grown = 0;
  for (auto _ : state) {
    const double before = resident_bytes();
    const FsArray array(m, n, mask);  // counting walks the space too when masked
    array.generate();
    grown = std::max(grown, resident_bytes() - before);
    states = array.count();
    bytes = array.size();
    benchmark::DoNotOptimize(array.get_buffer(states - 1));
  }
  state.counters["states/s"] = benchmark::Counter(static_cast<double>(states), benchmark::Counter::kIsIterationInvariantRate);
  state.counters["buffer_MB"] = static_cast<double>(bytes) / 1e6;
  // Memory the construction and generation made resident: the buffer plus a few small vectors.
  state.counters["peak_MB"] = grown / 1e6;
}
BENCHMARK(BM_FsArrayGenerate)
    ->Args({12, 6, 0})
    ->Args({12, 6, 1})
    ->Args({20, 10, 0})
    ->Args({20, 10, 1})
    ->Unit(benchmark::kMillisecond);

// One SLOS layer from 11 to 12 photons over 12 modes; a MAC is one link's complex multiply-add.
void BM_ComputeSlosLayer(benchmark::State& state) {
  const int m = 12, n = 12;
  const FsArray larger(m, n), smaller(m, n - 1);
  const FsMap map(larger, smaller, true);
  std::vector<std::complex<double>> u(static_cast<std::size_t>(m * m));
  for (std::size_t i = 0; i < u.size(); ++i) u[i] = {0.1 * static_cast<double>(i % 7), 0.05 * static_cast<double>(i % 5)};
  std::vector<std::complex<double>> in(smaller.count(), {0.5, 0.25}), out(larger.count());
  for (auto _ : state) {
    map.compute_slos_layer(u.data(), m, 3, out.data(), out.size(), in.data(), in.size());
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["MACs/s"] =
      benchmark::Counter(static_cast<double>(smaller.count()) * m, benchmark::Counter::kIsIterationInvariantRate);
  state.counters["links_MB"] = static_cast<double>(map.size()) / 1e6;
}
BENCHMARK(BM_ComputeSlosLayer)->Unit(benchmark::kMillisecond);

}  // namespace
