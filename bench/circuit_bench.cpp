/*
 * Times the full unitary of one fixed rectangular mesh of phase shifters and Rx beam splitters at
 * 64 and 256 modes. The mesh is built once, outside the timed loop, so only unitary() is timed,
 * and its component count is reported beside the time.
 */
#include <memory>
#include <random>

#include <benchmark/benchmark.h>

#include "circuit/beam_splitter.hpp"
#include "circuit/composite_circuit.hpp"
#include "circuit/phase_shifter.hpp"

namespace {

// A rectangular mesh of m modes: m layers of phase shifter + beam splitter
// blocks on alternating pairs, m(m-1)/2 blocks in all.
std::shared_ptr<Circuit::CompositeCircuit> rectangularMesh(unsigned int m) {
  // A fixed seed gives the same angles on every run, so timings compare across runs.
  std::mt19937 rng(137);
  std::uniform_real_distribution<double> angle(0.0, 6.283185307179586);
  auto mesh = std::make_shared<Circuit::CompositeCircuit>(m, "mesh");
  for (unsigned int layer = 0; layer < m; ++layer)
    for (unsigned int mode = layer % 2; mode + 1 < m; mode += 2) {
      mesh->add(mode, std::make_shared<Circuit::PhaseShifter>(angle(rng)));
      mesh->add(mode, std::make_shared<Circuit::BeamSplitter_Rx>(angle(rng)));
    }
  return mesh;
}

void BM_RectangularMeshUnitary(benchmark::State& state) {
  auto const mesh = rectangularMesh(static_cast<unsigned int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(mesh->unitary());
  // For m = 4 the layers hold pairs at modes 0 and 2, then 1, then 0 and 2, then 1: 6 blocks.
  state.counters["components"] = static_cast<double>(mesh->componentCount());
}
BENCHMARK(BM_RectangularMeshUnitary)->Arg(64)->Arg(256)->Unit(benchmark::kMillisecond);

}  // namespace
