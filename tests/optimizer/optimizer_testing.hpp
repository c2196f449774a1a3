#pragma once

// Templates for the optimiser tests: every free parameter drives exactly one
// component, as the optimiser requires.

#include <array>
#include <cmath>
#include <memory>
#include <numeric>
#include <random>
#include <vector>

#include "circuit/circuit_testing.hpp"
#include "optimizer/fidelity.hpp"

namespace optimizer_testing {

using circuit_testing::pick;
using circuit_testing::randomUnitary;
using circuit_testing::uniform;
using cd = std::complex<double>;

inline std::shared_ptr<Symb::Parameter> freeParameter() { return std::make_shared<Symb::Parameter>(); }
inline std::shared_ptr<Symb::Parameter> fixedParameter(double v) { return std::make_shared<Symb::Parameter>(v); }

/// A beam splitter of convention `BS` with free theta and the given fixed phases (tl, bl, tr, br).
template <class BS>
std::shared_ptr<BS> variableBeamSplitter(std::array<double, 4> phases = {0, 0, 0, 0}) {
  return std::make_shared<BS>(freeParameter(), fixedParameter(phases[0]), fixedParameter(phases[1]),
                              fixedParameter(phases[2]), fixedParameter(phases[3]));
}

inline std::shared_ptr<Circuit::PhaseShifter> variablePhaseShifter() {
  return std::make_shared<Circuit::PhaseShifter>(freeParameter());
}

/// A leaf of any kind, variable or fixed, fitting in `room` modes (room >= 1).
inline std::shared_ptr<Circuit::ACircuit> randomLeaf(unsigned int room, std::mt19937& rng) {
  auto phases = [&] {
    return std::array<double, 4>{uniform(rng, -3, 3), uniform(rng, -3, 3), uniform(rng, -3, 3), uniform(rng, -3, 3)};
  };
  for (;;) {
    switch (pick(rng, 0, 8)) {
      case 0: if (room >= 2) return variableBeamSplitter<Circuit::BeamSplitter_Rx>(phases()); break;
      case 1: if (room >= 2) return variableBeamSplitter<Circuit::BeamSplitter_Ry>(phases()); break;
      case 2: if (room >= 2) return variableBeamSplitter<Circuit::BeamSplitter_H>(phases()); break;
      case 3: return variablePhaseShifter();
      case 4: return std::make_shared<Circuit::PhaseShifter>(uniform(rng, -3, 3));
      case 5: if (room >= 2) return std::make_shared<Circuit::BeamSplitter_H>(uniform(rng, -3, 3)); break;
      case 6: {
        int const k = pick(rng, 1, static_cast<int>(std::min(room, 3u)));
        return std::make_shared<Circuit::Unitary>(randomUnitary(k, rng), "U", false);
      }
      case 7: {
        std::vector<int> perm(pick(rng, 1, static_cast<int>(std::min(room, 4u))));
        std::iota(perm.begin(), perm.end(), 0);
        std::shuffle(perm.begin(), perm.end(), rng);
        return std::make_shared<Circuit::Permutation>(perm);
      }
      default: return std::make_shared<Circuit::Barrier>(pick(rng, 1, static_cast<int>(room)), true);
    }
  }
}

/// A random template of m modes (m >= 1) nesting sub-circuits up to `depth` levels.
inline std::shared_ptr<Circuit::CompositeCircuit> randomTemplate(unsigned int m, int depth, std::mt19937& rng) {
  auto circuit = std::make_shared<Circuit::CompositeCircuit>(m, "template");
  int const count = pick(rng, 4, 12);
  for (int i = 0; i < count; ++i) {
    std::shared_ptr<Circuit::ACircuit> component;
    if (depth > 0 && pick(rng, 0, 4) == 0)
      component = randomTemplate(pick(rng, 1, static_cast<int>(m)), depth - 1, rng);
    else
      component = randomLeaf(m, rng);
    circuit->add(pick(rng, 0, static_cast<int>(m - component->m)), component);
  }
  return circuit;
}

/// A universal template: m layers of (free phase shifter, free Rx) blocks on alternating pairs.
inline std::shared_ptr<Circuit::CompositeCircuit> meshTemplate(unsigned int m) {
  auto mesh = std::make_shared<Circuit::CompositeCircuit>(m, "mesh");
  for (unsigned int layer = 0; layer < m; ++layer)
    for (unsigned int mode = layer % 2; mode + 1 < m; mode += 2) {
      mesh->add(mode, variablePhaseShifter());
      mesh->add(mode, variableBeamSplitter<Circuit::BeamSplitter_Rx>());
    }
  for (unsigned int mode = 0; mode < m; ++mode) mesh->add(mode, variablePhaseShifter());
  return mesh;
}

/// The fitness of a problem at parameter vector x.
inline double fitnessAt(Circuit::ACircuitOptimizationProblem& problem, std::vector<double> const& x) {
  return problem.computeFitness(problem.generateCircuit(x)->unitary());
}

/// The analytic gradient of a problem at x.
inline std::vector<double> gradientAt(Circuit::ACircuitOptimizationProblem& problem, std::vector<double> const& x) {
  ComplexMatrix const u = problem.generateCircuit(x)->unitary();
  problem.setVariableParameterValues(x);
  return problem.computeGradient(u);
}

}  // namespace optimizer_testing
