/*
 * Times two optimizer paths on seeded Haar-like targets: rectangular decomposition of a unitary,
 * alone or with the circuit serialized, and one evaluation step of fidelity optimization over a
 * mesh whose angles are all free. The evaluation runs on a clone of the problem and reports its
 * variable count and evaluations per second.
 */
#include <atomic>
#include <memory>
#include <random>
#include <sstream>
#include <vector>

#include <benchmark/benchmark.h>

#include "circuit/beam_splitter.hpp"
#include "circuit/composite_circuit.hpp"
#include "circuit/phase_shifter.hpp"
#include "optimizer/circuit_optimizer.hpp"
#include "optimizer/fidelity.hpp"
#include "optimizer/rectangular_decomposer.hpp"
#include "serial/circuit_serializer.hpp"

namespace {

// Returns the Q factor of the Householder QR of a complex Gaussian matrix, which is unitary; the
// seed makes each size reproducible.
ComplexMatrix haarUnitary(int n, unsigned seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<double> gauss;
  ComplexMatrix a(n, n);
  for (Eigen::Index i = 0; i < a.size(); ++i) a.data()[i] = {gauss(rng), gauss(rng)};
  Eigen::HouseholderQR<ComplexMatrix> qr(a);
  return qr.householderQ();
}

// A template of m modes: m layers of free phase shifter + free Rx blocks on
// alternating pairs, m(m-1) variables in all.
std::shared_ptr<Circuit::CompositeCircuit> freeMesh(unsigned int m) {
  auto mesh = std::make_shared<Circuit::CompositeCircuit>(m, "mesh");
  for (unsigned int layer = 0; layer < m; ++layer)
    for (unsigned int mode = layer % 2; mode + 1 < m; mode += 2) {
      mesh->add(mode, std::make_shared<Circuit::PhaseShifter>(std::make_shared<Symb::Parameter>()));
      // The other four Rx parameters are fixed at 0, so each block adds two variables, the phase
      // and the Rx angle: m = 4 gives 6 blocks and 12 variables.
      auto fixed = [] { return std::make_shared<Symb::Parameter>(0.0); };
      mesh->add(mode, std::make_shared<Circuit::BeamSplitter_Rx>(std::make_shared<Symb::Parameter>(), fixed(),
                                                                 fixed(), fixed(), fixed()));
    }
  return mesh;
}

// Decomposition alone, then with the circuit built and written as bytes, as Python gets it.
void BM_RectangularDecompose(benchmark::State& state) {
  int const n = static_cast<int>(state.range(0));
  ComplexMatrix const u = haarUnitary(n, 137);
  Circuit::RectangularDecomposer decomposer(1e-6);
  for (auto _ : state) {
    decomposer.decompose(u);
    // The second argument selects the bytes case; keeping the string's size alive stops the
    // serialization from being dropped.
    if (state.range(1)) {
      std::ostringstream out;
      Serial::CircuitSerializer::toStream(*decomposer.getInterferometer(true), out);
      benchmark::DoNotOptimize(out.str().size());
    }
  }
}
BENCHMARK(BM_RectangularDecompose)
    ->ArgsProduct({{16, 32, 64}, {0, 1}})
    ->ArgNames({"m", "bytes"})
    ->Unit(benchmark::kMillisecond);

// One evaluation as the descent makes it: values into the wrappers, the unitary
// from them, the fitness and the analytic gradient.
void BM_OptimizerEvaluation(benchmark::State& state) {
  auto const m = static_cast<unsigned int>(state.range(0));
  Circuit::CircuitOptimizationFidelity problem(haarUnitary(static_cast<int>(m), 7), freeMesh(m), {});
  std::mt19937 rng(1);
  std::uniform_real_distribution<double> angle(0.0, 6.283185307179586);
  std::vector<double> x(problem.getVariableCount());
  for (double& v : x) v = angle(rng);
  std::vector<double> grad(x.size());
  auto clone = problem.clone();
  for (auto _ : state) {
    // Each pass hands in a slightly different vector.
    x[0] += 1e-9;
    clone->setVariableParameterValues(x);
    // One unitary feeds both the gradient and the fitness.
    ComplexMatrix const u = clone->computeUnitary();
    benchmark::DoNotOptimize(clone->computeGradient(u));
    benchmark::DoNotOptimize(clone->computeFitness(u));
  }
  state.counters["variables"] = static_cast<double>(x.size());
  state.counters["evals/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
// m = 4, 8, 12, 16, that is 12, 56, 132 and 240 variables.
BENCHMARK(BM_OptimizerEvaluation)->DenseRange(4, 16, 4)->Unit(benchmark::kMicrosecond);

}  // namespace
