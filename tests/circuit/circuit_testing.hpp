#pragma once

// Random circuits and a dense reference product, shared by the circuit and
// serial tests.

#include <cmath>
#include <map>
#include <memory>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "circuit/barrier.hpp"
#include "circuit/beam_splitter.hpp"
#include "circuit/composite_circuit.hpp"
#include "circuit/permutation.hpp"
#include "circuit/phase_shifter.hpp"
#include "circuit/unitary.hpp"

namespace circuit_testing {

using cd = std::complex<double>;

inline double uniform(std::mt19937& rng, double lo, double hi) {
  return std::uniform_real_distribution<double>(lo, hi)(rng);
}

inline int pick(std::mt19937& rng, int lo, int hi) {
  return std::uniform_int_distribution<int>(lo, hi)(rng);
}

/// A Haar-ish random unitary: Q of the QR decomposition of a Gaussian matrix.
inline ComplexMatrix randomUnitary(int n, std::mt19937& rng) {
  std::normal_distribution<double> gauss;
  ComplexMatrix a(n, n);
  for (Eigen::Index i = 0; i < a.size(); ++i) a.data()[i] = cd(gauss(rng), gauss(rng));
  Eigen::HouseholderQR<ComplexMatrix> qr(a);
  return qr.householderQ();
}

/// How the random generator makes parameters.
enum class Params {
  Fixed,  ///< every parameter holds a value
  Free,   ///< a mix of values, named free parameters and anonymous free ones
};

inline std::shared_ptr<Symb::Parameter> randomParameter(std::mt19937& rng, Params mode) {
  static const char* const names[] = {"a", "b", "phi", "x1", "Theta"};
  int const kind = mode == Params::Fixed ? 0 : pick(rng, 0, 2);
  if (kind == 0) return std::make_shared<Symb::Parameter>(uniform(rng, -M_PI, 2 * M_PI));
  if (kind == 1) return std::make_shared<Symb::Parameter>(std::string(names[pick(rng, 0, 4)]));
  return std::make_shared<Symb::Parameter>();
}

inline std::shared_ptr<Circuit::ACircuit> randomLeaf(unsigned int room, std::mt19937& rng,
                                                      Params mode) {
  for (;;) {
    switch (pick(rng, 0, 6)) {
      case 0:
      case 1: {
        if (room < 2) break;
        auto p = [&] { return randomParameter(rng, mode); };
        switch (pick(rng, 0, 2)) {
          case 0: return std::make_shared<Circuit::BeamSplitter_Rx>(p(), p(), p(), p(), p());
          case 1: return std::make_shared<Circuit::BeamSplitter_Ry>(p(), p(), p(), p(), p());
          default: return std::make_shared<Circuit::BeamSplitter_H>(p(), p(), p(), p(), p());
        }
      }
      case 2:
        return std::make_shared<Circuit::PhaseShifter>(randomParameter(rng, mode));
      case 3: {
        int const k = pick(rng, 1, static_cast<int>(std::min(room, 4u)));
        return std::make_shared<Circuit::Unitary>(randomUnitary(k, rng), fmt::format("U{}", k),
                                                  false);
      }
      case 4: {
        std::vector<int> perm(pick(rng, 1, static_cast<int>(std::min(room, 5u))));
        std::iota(perm.begin(), perm.end(), 0);
        std::shuffle(perm.begin(), perm.end(), rng);
        return std::make_shared<Circuit::Permutation>(perm);
      }
      case 5:
        return std::make_shared<Circuit::Barrier>(pick(rng, 0, static_cast<int>(room)),
                                                  pick(rng, 0, 1) == 1);
      default:
        break;
    }
  }
}

/// A random circuit of m modes nesting sub-circuits up to `depth` levels. With
/// `shareComponents`, some components are added twice (same object).
inline std::shared_ptr<Circuit::CompositeCircuit> randomCircuit(unsigned int m, int depth,
                                                                std::mt19937& rng, Params mode,
                                                                bool shareComponents = false) {
  auto circuit = std::make_shared<Circuit::CompositeCircuit>(
      m, pick(rng, 0, 1) ? fmt::format("c{}", depth) : std::string());
  int const count = pick(rng, 0, 8);
  std::shared_ptr<Circuit::ACircuit> last;
  for (int i = 0; i < count; ++i) {
    std::shared_ptr<Circuit::ACircuit> component;
    if (shareComponents && last && pick(rng, 0, 4) == 0) {
      component = last;
    } else if (depth > 0 && m > 0 && pick(rng, 0, 3) == 0) {
      component = randomCircuit(pick(rng, 0, static_cast<int>(m)), depth - 1, rng, mode,
                                shareComponents);
    } else if (m > 0) {
      component = randomLeaf(m, rng, mode);
    } else {
      component = std::make_shared<Circuit::Barrier>(0, false);
    }
    unsigned int const start = pick(rng, 0, static_cast<int>(m - component->m));
    circuit->add(start, component);
    last = component;
  }
  return circuit;
}

/// The reference product: every element embedded as a full m x m matrix,
/// multiplied with the first element rightmost.
inline ComplexMatrix denseUnitary(Circuit::CompositeCircuit const& circuit) {
  ComplexMatrix u = ComplexMatrix::Identity(circuit.m, circuit.m);
  for (auto const& [start, component] : circuit.components()) {
    auto const* nested = dynamic_cast<Circuit::CompositeCircuit const*>(component.get());
    ComplexMatrix const v = nested ? denseUnitary(*nested) : component->unitary();
    ComplexMatrix e = ComplexMatrix::Identity(circuit.m, circuit.m);
    e.block(start, start, component->m, component->m) = v;
    u = (e * u).eval();
  }
  return u;
}

/// Gives every free parameter a value, walking the tree depth first: a named
/// parameter gets the value of its name, an anonymous one the value of its rank.
inline void assignFreeParameters(Circuit::ACircuit const& component,
                                 std::map<std::string, double>& byName, int& rank) {
  if (auto const* nested = dynamic_cast<Circuit::CompositeCircuit const*>(&component)) {
    for (auto const& element : nested->components())
      assignFreeParameters(*element.component, byName, rank);
    return;
  }
  for (auto const& parameter : component.parameters) {
    if (parameter->hasValue()) continue;
    if (parameter->isAnonymous()) {
      parameter->setValue(0.37 * ++rank);
    } else {
      auto [it, inserted] = byName.try_emplace(parameter->name(), 0.0);
      if (inserted) it->second = 0.21 * static_cast<double>(byName.size()) + 0.05;
      parameter->setValue(it->second);
    }
  }
}

inline void assignFreeParameters(Circuit::ACircuit const& component) {
  std::map<std::string, double> byName;
  int rank = 0;
  assignFreeParameters(component, byName, rank);
}

/// Named variables with their parameter counts, and the number of anonymous ones.
struct VariableShape {
  std::map<std::string, std::size_t> named;
  std::size_t anonymous = 0;
  bool operator==(VariableShape const&) const = default;
};

inline VariableShape variableShape(Circuit::ACircuit const& component) {
  VariableShape shape;
  for (auto const& variable : component.variableManager().variables()) {
    if (variable.front()->isAnonymous())
      ++shape.anonymous;
    else
      shape.named[variable.front()->name()] = variable.size();
  }
  return shape;
}

inline double maxDistance(ComplexMatrix const& a, ComplexMatrix const& b) {
  if (a.rows() != b.rows() || a.cols() != b.cols()) return INFINITY;
  return a.size() == 0 ? 0.0 : (a - b).cwiseAbs().maxCoeff();
}

}  // namespace circuit_testing
