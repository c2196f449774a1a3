#include <benchmark/benchmark.h>

#include <algorithm>
#include <complex>
#include <memory>
#include <optional>
#include <random>
#include <vector>

#include "backend/clifford/clifford2017.hpp"
#include "detector/ppnr_detector.hpp"
#include "runtime/config.hpp"
#include "runtime/rng.hpp"
#include "simulators/sampling_simulator.hpp"
#include "source/source.hpp"

#include "bench_util.hpp"

// Arguments: photon count n (one photon in each of the first n of m = min(n², 256) modes) and the
// number of workers. A noisy source feeds the workers, lossy detectors and a zero herald on the
// last mode make every shot go through detection and selection; the rate is shots per second of
// wall time, so that worker counts compare directly.
namespace {

using bench::modes_for;

void BM_NoisySamplingShots(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const int m = modes_for(n);
  const Config saved = config;
  config.compute_max_thread_count = static_cast<std::uint32_t>(state.range(1));

  auto backend = std::make_shared<Backend::Clifford2017>();
  backend->setUnitary(bench::haar_unitary(m));
  simulators::SamplingSimulator sim(backend);
  simulators::DetectorList detectors;
  for (int i = 0; i < m; ++i) detectors.push_back(std::make_unique<Detector::PPNRDetector>(0, 0, 0.95, "D"));
  sim.set_detectors(std::move(detectors));
  sim.heralds = {{static_cast<unsigned char>(m - 1), 0}};
  sim.min_photons_filter = n / 2;

  const Source source(0.9, 0.02, 0.92, 0.1, false);
  std::vector<int> counts(static_cast<std::size_t>(m), 0);
  std::fill(counts.begin(), counts.begin() + n, 1);
  const FockState input(counts);
  const int shots = n <= 4 ? 50'000 : 400;
  RNG::set_seed(1);
  for (auto _ : state) benchmark::DoNotOptimize(sim.samples(source, input, 2'000'000'000, shots));
  config = saved;
  state.counters["shots/s"] = benchmark::Counter(static_cast<double>(shots) * static_cast<double>(state.iterations()),
                                                 benchmark::Counter::kIsRate);
}
BENCHMARK(BM_NoisySamplingShots)
    ->ArgsProduct({{4, 16}, {1, 2, 4, 8}})
    ->ArgNames({"n", "workers"})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
